// The reference against the driver's own sources: every text the module can
// report appears in the troubleshooting table of docs/host-authors.md, so a
// new text without its row fails here. The texts are read from the driver's
// sources, as the string literals they hold; none is written out here.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace korvid::test {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_DIR = KORVID_SOURCE_DIR;

// The driver's folders. Their string literals are the texts the module
// reports, but for these: startup/file_names.cpp holds the device names a
// board may not ask for, "C" is a language linkage, "%s" copies a text that
// is already formatted, and the source name goes with every text.
const char* const DRIVER_FOLDERS[] = {"link", "startup", "channels", "module", "host"};
const char* const NOT_TEXTS_FILES[] = {"file_names.cpp"};
const std::set<std::string> NOT_TEXTS = {"C", "%s", "KORVID"};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The string literals of a C++ source, outside comments and #include lines,
// with their escapes undone (the driver's texts use none but \' and \").
std::vector<std::string> string_literals(const std::string& source) {
    std::vector<std::string> found;
    std::size_t i = 0;
    while (i < source.size()) {
        char const c = source[i];
        if (source.compare(i, 2, "//") == 0) {
            i = source.find('\n', i);
        } else if (source.compare(i, 2, "/*") == 0) {
            i = source.find("*/", i);
            if (i != std::string::npos) i += 2;
        } else if (source.compare(i, 8, "#include") == 0) {
            i = source.find('\n', i);
        } else if (c == '"' || c == '\'') {
            std::string literal;
            for (++i; i < source.size() && source[i] != c; ++i) {
                if (source[i] == '\\' && i + 1 < source.size()) ++i;
                literal += source[i];
            }
            ++i;
            if (c == '"') found.push_back(literal);
        } else {
            ++i;
        }
        if (i == std::string::npos) break;
    }
    return found;
}

// Every text the module can report, as the sources hold it.
std::set<std::string> driver_texts() {
    std::set<std::string> texts;
    for (const char* folder : DRIVER_FOLDERS) {
        for (const fs::directory_entry& e : fs::directory_iterator(SOURCE_DIR / folder)) {
            std::string const name = e.path().filename().string();
            std::string const ext = e.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            bool skip = false;
            for (const char* excluded : NOT_TEXTS_FILES) skip = skip || name == excluded;
            if (skip) continue;
            for (const std::string& literal : string_literals(read_all(e.path())))
                if (NOT_TEXTS.count(literal) == 0) texts.insert(literal);
        }
    }
    return texts;
}

// The Text cells of the troubleshooting table, without their quotes.
std::vector<std::string> troubleshooting_texts() {
    std::istringstream doc(read_all(SOURCE_DIR / "docs" / "host-authors.md"));
    std::vector<std::string> cells;
    std::string line;
    bool in_section = false;
    bool in_table = false;
    while (std::getline(doc, line)) {
        if (line.rfind("## ", 0) == 0) {
            if (in_section) break;
            in_section = line == "## Troubleshooting";
            continue;
        }
        if (!in_section) continue;
        if (line.rfind("|", 0) != 0) {
            if (in_table) break;  // the table of texts ends; the next one is of symptoms
            continue;
        }
        in_table = true;
        std::size_t const open = line.find('"');
        std::size_t const bar = line.find('|', 1);
        if (open == std::string::npos || open > bar) continue;  // the head and its rule
        std::size_t const close = line.rfind('"', bar);
        cells.push_back(line.substr(open + 1, close - open - 1));
    }
    return cells;
}

// A text's format as a pattern for the text it gives: each conversion stands
// for what it prints.
std::regex pattern_of(const std::string& format) {
    std::string p = "^";
    for (std::size_t i = 0; i < format.size(); ++i) {
        char const c = format[i];
        if (c == '%' && i + 1 < format.size()) {
            std::size_t j = i + 1;
            while (j < format.size() &&
                   std::string(".*0123456789-+ #").find(format[j]) != std::string::npos)
                ++j;
            switch (format[j]) {
                case 'd': p += "-?[0-9]+"; break;
                case 'u': p += "[0-9]+"; break;
                case 'X': p += "[0-9A-F]+"; break;
                case 'x': p += "[0-9a-f]+"; break;
                case 's': p += ".*"; break;
                case '%': p += "%"; break;
                default: ADD_FAILURE() << "a conversion this test does not know: " << format;
            }
            i = j;
        } else {
            if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) p += '\\';
            p += c;
        }
    }
    return std::regex(p);
}

TEST(reference, troubleshooting_table_lists_every_text_the_module_reports) {
    std::set<std::string> const texts = driver_texts();
    std::vector<std::string> const rows = troubleshooting_texts();
    ASSERT_FALSE(texts.empty()) << "no text found in the driver's sources";
    ASSERT_FALSE(rows.empty()) << "no troubleshooting table in docs/host-authors.md";
    for (const std::string& text : texts) {
        std::regex const pattern = pattern_of(text);
        bool listed = false;
        for (const std::string& row : rows) listed = listed || std::regex_search(row, pattern);
        EXPECT_TRUE(listed) << "\"" << text
                            << "\" has no row in the troubleshooting table of docs/host-authors.md";
    }
}

}  // namespace
}  // namespace korvid::test
