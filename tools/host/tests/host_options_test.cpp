// korvid-host's command line: flags, values, help and the safe showing of
// what the user typed.
#include <gtest/gtest.h>

#include "tools/host/host_options.h"
#include "tools/host/safe_text.h"

namespace korvid::host {
namespace {

// ---- Command line ------------------------------------------------------------------------

std::variant<host_options, usage_error> parse(std::initializer_list<std::string_view> args) {
    // The initializer list is copied into a temporary vector that dies once the call is over. The
    // views in it point at string literals, which last for the whole program.
    return parse_options(std::vector<std::string_view>(args));
}

// Two command lines are needed because the workload kind follows from which flags are present: the
// first leaves it at its default, the second changes it.
TEST(host_options_test, good_flags_set_their_options) {
    // Both ways of giving a value are mixed here, as the next argument and after an equals sign.
    // The joined form also carries a negative number, whose leading minus must not be taken for a
    // flag.
    auto const r = parse({"--port", "0x3f0", "--first-unit=-2", "--decline", "1,3", "--verbose"});
    ASSERT_TRUE(std::holds_alternative<host_options>(r));
    const host_options& o = std::get<host_options>(r);
    EXPECT_EQ(o.port, 0x3F0);
    EXPECT_EQ(o.first_unit, -2);
    EXPECT_TRUE(o.verbose);
    // Channel numbers are indexes from 0, so "1,3" sets the second and fourth entries and leaves
    // the other four false.
    EXPECT_EQ(o.declined, (std::array<bool, CHANNELS>{false, true, false, true, false, false}));
    EXPECT_EQ(o.workload, workload_kind::demo);

    // 500 is the largest size accepted; the table of bad flags has 501 refused.
    auto const t = parse({"--requests", "40", "--size", "500", "--channels", "2"});
    ASSERT_TRUE(std::holds_alternative<host_options>(t));
    EXPECT_EQ(std::get<host_options>(t).workload, workload_kind::throughput);
}

// Repeating --decline is allowed and merges the lists, whereas a second --port or --trace is an
// error.
TEST(host_options_test, list_flags_add_up_and_the_lowest_port_is_taken) {
    // A port base is read as hexadecimal with or without the 0x prefix, so "100" means 0x100
    // (256), the lowest base accepted.
    auto const r = parse({"--decline", "1", "--decline=3,4", "--port", "100", "--trace", "-"});
    // The streamed message is evaluated only when the assertion fails, that is, when r does hold a
    // usage_error. Evaluated on success, std::get would throw.
    ASSERT_TRUE(std::holds_alternative<host_options>(r)) << std::get<usage_error>(r).message;
    const host_options& o = std::get<host_options>(r);
    EXPECT_EQ(o.declined, (std::array<bool, CHANNELS>{false, true, false, true, true, false}));
    EXPECT_EQ(o.port, 0x100);
    EXPECT_EQ(o.trace, "-");
}

// Each row is one whole command line that must give a usage_error whose message contains the given
// text.
TEST(host_options_test, bad_flags_are_refused_with_a_reason) {
    struct bad_case {
        // These views own nothing. Some rows point into long_word, long_flag and long_switch, so
        // those strings must be declared before the table and outlive it.
        std::vector<std::string_view> args;
        // An owning string, since several rows build the expected text by concatenation and a view
        // would dangle once that temporary was gone.
        std::string message_part;
    };
    // 100 bytes in all. The cut after 40 bytes falls among the sevens, while the x's further on
    // keep the word from being a number.
    std::string const long_word = std::string(60, '7') + std::string(40, 'x');
    // Two dashes and 98 letters make 100 bytes, so the echoed length counts the dashes too.
    std::string const long_flag = "--" + std::string(98, 'f');
    // "--verbose=" takes 10 bytes, so the whole argument is 110 bytes and the 40 that are shown
    // hold only 30 of long_word.
    std::string const long_switch = "--verbose=" + long_word;
    // The port limits follow from four consecutive ports: FFFC + 3 is FFFF, the last 16-bit
    // address, while FFFE + 3 would be 10001.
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
        // Below 0x100 are a PC's own ports (0 to 3: the DMA controller).
        {{"--port", "0"}, "from 100 to FFFC"},
        {{"--port", "FF"}, "from 100 to FFFC"},
        {{"--port", "300", "--port", "2A0"}, "--port given twice"},
        {{"--trace", "a", "--trace=b"}, "--trace given twice"},
        {{"-v", "--verbose"}, "--verbose given twice"},
        {{"--", "--verbose"}, "unknown argument '--verbose'"},
        {{"--trace", "-", "--timeline", "-"}, "only one of --trace and --timeline"},
        {{"--trace", "t", "--timeline", "t"}, "name the same file"},
        {{"--capture", "c", "--replay", "c"}, "each go alone"},
        {{"--decode", "c", "--replay", "r"}, "each go alone"},
        {{"--decode", "c", "--trace", "-"}, "to files"},
        {{"--pcap", "-"}, "not to -"},
        {{"--capture"}, "--capture needs a value"},
        {{"--capture", "-"}, "--capture writes to a file, not to -"},
        // A switch takes no value, whatever the value says.
        {{"--verbose=0"}, "--verbose takes no value"},
        {{"--verbose=true"}, "--verbose takes no value"},
        {{"-v="}, "--verbose takes no value"},
        {{"--real-ports=1"}, "--real-ports takes no value"},
        // A flag that would do nothing in its mode is refused, not ignored.
        {{"--replay", "r", "--requests", "5"}, "--requests does not go with --replay"},
        {{"--replay", "r", "--trace", "t"}, "--trace does not go with --replay"},
        {{"--replay", "r", "--timeline", "t"}, "--timeline does not go with --replay"},
        {{"--replay", "r", "--pcap", "p"}, "--pcap does not go with --replay"},
        {{"--replay", "r", "--verbose"}, "--verbose does not go with --replay"},
        {{"--replay", "r", "--port", "300"}, "--port does not go with --replay"},
        {{"--decode", "c", "--script", "s"}, "--script does not go with --decode"},
        {{"--decode", "c", "--firmware", "f"}, "--firmware does not go with --decode"},
        {{"--decode", "c", "--deadline", "5"}, "--deadline does not go with --decode"},
        {{"--decode", "c", "--decline", "1"}, "--decline does not go with --decode"},
        {{"--replay", "r", "--report", "x.html"}, "--report does not go with --replay"},
        {{"--replay", "r", "--diagnose"}, "--diagnose does not go with --replay"},
        // --module names what a replay runs, and nothing else.
        {{"--module", "KORVID.dll"},
         "--module names the module a replay runs: it goes with --replay"},
        {{"--decode", "c", "--module", "m"}, "it goes with --replay"},
        {{"--capture", "c", "--module", "m"}, "it goes with --replay"},
        {{"--replay", "r", "--module", ""}, "--module: '' is not a file name"},
        {{"--replay", "r", "--module", "a", "--module", "b"}, "--module given twice"},
        {{"--report", "-"}, "--report writes to a file, not to -"},
        {{"--diagnose", "--trace", "-"}, "--diagnose writes to standard output"},
        {{"--diagnose=1"}, "--diagnose takes no value"},
        {{"--diagnose", "--diagnose"}, "--diagnose given twice"},
        // What the user typed comes back without its control bytes.
        {{"--port", "\x1b[2J"}, "'\\x1B[2J' is not"},
        {{"--\x1b]0;x\x07"}, "unknown flag '--\\x1B]0;x\\x07'"},
        // A value echoed back is cut after 40 bytes, with its length.
        {{"--port", long_word}, "'" + long_word.substr(0, 40) + "... (100 bytes)' is not"},
        {{"--size", long_word}, "'" + long_word.substr(0, 40) + "... (100 bytes)' is not"},
        {{long_flag}, "unknown flag '" + long_flag.substr(0, 40) + "... (100 bytes)'"},
        {{"--", long_word}, "unknown argument '" + long_word.substr(0, 40) + "... (100 bytes)'"},
        {{long_switch}, "'--verbose=" + long_word.substr(0, 30) + "... (110 bytes)'"},
    };
    for (const bad_case& c : cases) {
        auto const r = parse_options(c.args);
        // An accepted row ends the whole test here, because the std::get below would throw on the
        // wrong alternative.
        ASSERT_TRUE(std::holds_alternative<usage_error>(r)) << c.message_part;
        // Only a part of the message is compared, so the wording around it can change freely. A
        // mismatch is reported and the remaining rows still run.
        EXPECT_NE(std::get<usage_error>(r).message.find(c.message_part), std::string::npos)
            << std::get<usage_error>(r).message;
    }
}

// What each mode takes goes through, and a switch after -- is an argument.
TEST(host_options_test, each_mode_takes_its_own_flags) {
    // The first element spells out its type so that the list's element type can be deduced; the
    // bare braces after it then convert to the same vector.
    for (const std::vector<std::string_view>& args :
         {std::vector<std::string_view>{"--replay", "r", "--firmware", "f"},
          {"--replay", "r", "--module", "other/KORVID.dll", "--firmware", "f"},
          {"--decode", "c", "--trace", "t", "--timeline", "j", "--pcap", "p"},
          {"--decode", "c", "--diagnose", "--report", "r.html", "--trace", "t"},
          {"--requests", "5", "--diagnose", "--report", "r.html"},
          {"--capture", "c", "--requests", "5", "--trace", "t", "--verbose", "--port", "300"}}) {
        auto const r = parse_options(args);
        // Only acceptance is checked, not the parsed values. args[0] tells which row failed.
        EXPECT_TRUE(std::holds_alternative<host_options>(r))
            << args[0] << ": " << std::get<usage_error>(r).message;
    }
    // Both "--verbose=0" and this line are refused, but for different reasons: after -- the word
    // is no longer read as a switch, so the complaint about its value must not appear.
    auto const after_end = parse_options({"--", "--verbose=0"});
    ASSERT_TRUE(std::holds_alternative<usage_error>(after_end));
    EXPECT_NE(std::get<usage_error>(after_end).message.find("unknown argument"), std::string::npos);
}

TEST(host_options_test, help_names_every_flag_and_script_command) {
    std::string const help = help_text();
    // A plain substring search: a short word such as "wait" is also found inside a longer one. A
    // new flag or script command is checked only once it is added to this list.
    for (const char* word :
         {"--first-unit", "--port",     "--verbose", "--decline",  "--firmware", "--requests",
          "--size",       "--channels", "--script",  "--deadline", "--trace",    "--timeline",
          "--help",       "--version",  "read CH",   "--report",   "--diagnose", "write CH",
          "r30",          "r3d",        "r3f",       "r36",        "cancel",     "param",
          "poll",         "wait",       "slot6",     "--module"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

// Escaping works byte by byte, as \x and two uppercase hex digits, so a malformed three-byte
// sequence comes out as three escapes.
TEST(safe_text_test, control_and_stray_bytes_are_escaped) {
    struct shown_case {
        std::string_view text;
        std::string_view shown;
    };
    // Printable text must pass through unchanged, backslashes included, which keeps Windows paths
    // readable. Being well-formed UTF-8 is not enough: C2 9B decodes properly yet is escaped as a
    // control. C0 AF would be a two-byte spelling of the slash, 2F.
    const shown_case cases[] = {
        {"plain text, 100%", "plain text, 100%"},
        {"C:\\fw\\kernel.bin", "C:\\fw\\kernel.bin"},
        {"tab\there\n", "tab\\x09here\\x0A"},
        {"\x1b[31mred", "\\x1B[31mred"},
        {"del\x7f", "del\\x7F"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // whole UTF-8 characters
        {"\xc2\x9b", "\\xC2\\x9B"},                                // U+009B, a C1 control
        {"\xff\xc3", "\\xFF\\xC3"},                                // not UTF-8, cut short
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                       // a surrogate
        {"\xc0\xaf", "\\xC0\\xAF"},                                // an overlong form
    };
    for (const shown_case& c : cases) EXPECT_EQ(shown_safely(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace korvid::host
