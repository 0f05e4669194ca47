// korvid-host's command line: flags, values, help and the safe showing of
// what the user typed.
#include <gtest/gtest.h>

#include "tools/host/host_options.h"
#include "tools/host/safe_text.h"

namespace korvid::host {
namespace {

// ---- Command line ------------------------------------------------------------------------

std::variant<host_options, usage_error> parse(std::initializer_list<std::string_view> args) {
    return parse_options(std::vector<std::string_view>(args));
}

// Values come both as the next argument and after "=", and fields no flag names keep their
// defaults, so the workload is still demo.
TEST(host_options_test, good_flags_set_their_options) {
    // "1,3" sets the entries at indexes 1 and 3 of declined and leaves the other four false.
    auto const r = parse({"--port", "0x3f0", "--first-unit=-2", "--decline", "1,3", "--verbose"});
    ASSERT_TRUE(std::holds_alternative<host_options>(r));
    const host_options& o = std::get<host_options>(r);
    EXPECT_EQ(o.port, 0x3F0);
    EXPECT_EQ(o.first_unit, -2);
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(o.declined, (std::array<bool, CHANNELS>{false, true, false, true, false, false}));
    EXPECT_EQ(o.workload, workload_kind::demo);

    // The throughput flags select that workload by themselves. 500 equals MAX_TRANSFER, so the
    // largest size must still be accepted.
    auto const t = parse({"--requests", "40", "--size", "500", "--channels", "2"});
    ASSERT_TRUE(std::holds_alternative<host_options>(t));
    EXPECT_EQ(std::get<host_options>(t).workload, workload_kind::throughput);
}

// Each message is matched by a fragment, so the wording around it may change without breaking the
// test.
TEST(host_options_test, bad_flags_are_refused_with_a_reason) {
    struct bad_case {
        std::vector<std::string_view> args;
        std::string message_part;
    };
    // Several cases sit just past a limit: hexadecimal 10000 needs 17 bits, FFFE fits 16 bits but
    // its fourth port would be 0x10001, channel 6 follows the last one, and 501 is one over
    // MAX_TRANSFER.
    const bad_case cases[] = {
        {{"--frobnicate"}, "unknown flag '--frobnicate'"},
        {{"extra"}, "unknown argument 'extra'"},
        {{"--port", "2G0"}, "'2G0' is not a hexadecimal port base"},
        {{"--port", "10000"}, "'10000' is not a hexadecimal port base"},
        {{"--port", "FFFE"}, "four ports must fit in 16 bits"},
        {{"--port", ""}, "is not a hexadecimal"},
        {{"--port"}, "--port needs a value"},
        {{"--first-unit", "3000000000"}, "fits 32 bits"},
        {{"--decline", "1,6"}, "channel numbers 0 to 5"},
        {{"--decline", "1,,3"}, "channel numbers 0 to 5"},
        {{"--size", "501"}, "from 1 to 500"},
        {{"--requests", "0"}, "from 1 to"},
        {{"--script", "x", "--requests", "5"}, "does not go with"},
    };
    for (const bad_case& c : cases) {
        auto const r = parse_options(c.args);
        // An assertion that stops the test, because std::get on the other alternative would throw.
        ASSERT_TRUE(std::holds_alternative<usage_error>(r)) << c.message_part;
        EXPECT_NE(std::get<usage_error>(r).message.find(c.message_part), std::string::npos)
            << std::get<usage_error>(r).message;
    }
}

TEST(host_options_test, help_names_every_flag_and_script_command) {
    std::string const help = help_text();
    // Words are looked up as plain substrings, and a missing one is reported by name while the
    // loop goes on to the rest.
    for (const char* word :
         {"--first-unit", "--port",     "--verbose", "--decline",  "--firmware", "--requests",
          "--size",       "--channels", "--script",  "--deadline", "--trace",    "--timeline",
          "--help",       "read CH",    "write CH",  "r30",        "r3d",        "r3f",
          "r36",          "cancel",     "param",     "poll",       "wait",       "slot6"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace korvid::host
