// Which names the board may ask for: a name must stay inside the host's file
// location, subfolders included, on Windows as well as here.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "startup/startup.h"

namespace korvid::test {
namespace {

struct name_case {
    const char* name;
    bool allowed;
};

const name_case NAME_CASES[] = {
    // Plain names and subfolders stay inside.
    {"kernel.bin", true},
    {"sub/kernel.bin", true},
    {"sub\\deeper\\kernel.bin", true},
    {"a..b", true},
    {".hidden", true},
    {"x.", true},
    {"./kernel.bin", true},
    {"sub//kernel.bin", true},
    {"", true},
    // Device-like names that are not devices.
    {"CONFIG", true},
    {"CONSOLE.bin", true},
    {"COM10", true},
    {"COM\xB4", true},  // the byte beside the superscripts: no port
    {"CLOCK", true},
    {"LPT", true},
    {"NULL", true},
    {"sub/auxiliary", true},
    // Parent components, also in the forms Windows trims to "..".
    {"..", false},
    {"../secret", false},
    {"sub/../../secret", false},
    {"sub/..", false},
    {"..\\secret", false},
    {"sub\\..\\..\\secret", false},
    {"...", false},
    {".. ", false},
    {". .", false},
    {"sub/ ../secret", false},
    // Rooted, UNC and device paths.
    {"/etc/passwd", false},
    {"\\secret", false},
    {"\\\\server\\share\\x", false},
    {"\\\\?\\C:\\x", false},
    // Drive letters and streams.
    {"C:secret", false},
    {"C:\\secret", false},
    {"kernel.bin:stream", false},
    {"sub/a:b", false},
    // Device names, any case, any extension, in any folder.
    {"CON", false},
    {"con", false},
    {"PRN.txt", false},
    {"Aux.tar.gz", false},
    {"nul", false},
    {"NUL .log", false},
    {"CON.", false},
    {"COM1", false},
    {"com9.bin", false},
    {"LPT1", false},
    {"lpt9.x", false},
    {"sub/CON", false},
    {"sub\\lpt3.bin", false},
    {"CONIN$", false},
    {"conout$.txt", false},
    // The rest of the devices: port 0, the superscript ports as their single
    // bytes, and the clock.
    {"COM0", false},
    {"lpt0.bin", false},
    {"COM\xB9", false},
    {"com\xB2.txt", false},
    {"sub/COM\xB3", false},
    {"LPT\xB9", false},
    {"LPT\xB2", false},
    {"lpt\xB3.x", false},
    {"CLOCK$", false},
    {"clock$.bin", false},
    {"sub\\Clock$", false},
};

void PrintTo(const name_case& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class file_names : public ::testing::TestWithParam<name_case> {};

TEST_P(file_names, stay_inside_the_location) {
    EXPECT_EQ(board_file_name_allowed(GetParam().name), GetParam().allowed) << GetParam().name;
}

std::string case_label(const ::testing::TestParamInfo<name_case>& info) {
    std::string label = std::to_string(info.index) + "_";
    for (const char* c = info.param.name; *c != '\0'; ++c)
        label += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return label;
}

INSTANTIATE_TEST_SUITE_P(board_names, file_names, ::testing::ValuesIn(NAME_CASES), case_label);

}  // namespace
}  // namespace korvid::test
