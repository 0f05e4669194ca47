// The script parser: a line at a time, and a whole script.
#include <gtest/gtest.h>

#include <sstream>

#include "capture/slots.h"
#include "korvid.h"
#include "tools/host/script.h"

namespace korvid::host {
namespace {

// ---- Script parser -------------------------------------------------------------------------

TEST(script_test, good_lines_become_commands) {
    // Arguments a row leaves out are zero in its array, so comparing whole arrays also checks that
    // the parser left the unused ones at 0.
    struct good_case {
        std::string_view line;
        script_op op;
        int channel;
        std::array<std::int32_t, 4> args;
        std::vector<std::uint8_t> bytes;
        std::string first;
        std::string second;
    };
    // The pieces of a write are joined in order: the quoted text, then the hex words two digits to
    // a byte, then pattern 3 as the bytes 0, 1, 2. A hexadecimal number may use all 32 bits and is
    // kept as a signed value, so 0xFFFFFFFF becomes -1. As a selector, read stands for 1 and write
    // for 0, and a plain number is taken as it is.
    const good_case cases[] = {
        {"read 3 16", script_op::read, 3, {16}, {}, "", ""},
        {"read 0 70000 \"a b\" bare", script_op::read, 0, {70000}, {}, "a b", "bare"},
        {"write 1 \"hi\\n\" 4b4f 52 pattern 3",
         script_op::write,
         1,
         {},
         {'h', 'i', '\n', 0x4B, 0x4F, 0x52, 0, 1, 2},
         "",
         ""},
        {"write 2", script_op::write, 2, {}, {}, "", ""},
        {"write 2 \"\\x00\\\"\"  # a comment", script_op::write, 2, {}, {0x00, '"'}, "", ""},
        {"r30 0 0x101 2 3 4", script_op::r30, 0, {0x101, 2, 3, 4}, {}, "", ""},
        {"r3f 5 -1 0xFFFFFFFF", script_op::r3f, 5, {-1, -1}, {}, "", ""},
        {"r36 4 -2147483648", script_op::r36, 4, {INT32_MIN}, {}, "", ""},
        {"r3d 5", script_op::r3d, 5, {}, {}, "", ""},
        {"cancel 1", script_op::cancel, 1, {}, {}, "", ""},
        {"param 2 7 read", script_op::set_param, 2, {7, 1}, {}, "", ""},
        {"set-param 2 7 write", script_op::set_param, 2, {7, 0}, {}, "", ""},
        {"param 2 7 -1", script_op::set_param, 2, {7, -1}, {}, "", ""},
        {"  poll\t", script_op::poll, 0, {}, {}, "", ""},
        {"slot6", script_op::slot6, 0, {}, {}, "", ""},
    };
    for (const good_case& c : cases) {
        // The line number is passed through unchanged; 7 differs from the field's default of 0, so
        // a parser that forgot to set it would fail.
        parsed_line const p = parse_script_line(c.line, 7);
        ASSERT_TRUE(std::holds_alternative<script_command>(p))
            << c.line << ": " << std::get<script_error>(p).message;
        const script_command& s = std::get<script_command>(p);
        EXPECT_EQ(s.op, c.op) << c.line;
        EXPECT_EQ(s.channel, c.channel) << c.line;
        EXPECT_EQ(s.args, c.args) << c.line;
        EXPECT_EQ(s.bytes, c.bytes) << c.line;
        EXPECT_EQ(s.first, c.first) << c.line;
        EXPECT_EQ(s.second, c.second) << c.line;
        EXPECT_EQ(s.line, 7);
    }
    // Copied into an object of its own, since the parsed line is a temporary that ends with this
    // statement.
    auto const wait = std::get<script_command>(parse_script_line("wait 250", 1));
    EXPECT_EQ(wait.wait_ms, 250u);
    // A bare wait leaves the time unset, which differs from "wait 0" and lets whoever runs the
    // command supply the default.
    EXPECT_EQ(std::get<script_command>(parse_script_line("wait", 1)).wait_ms, std::nullopt);
    // The space before the comment sign goes along with the comment.
    EXPECT_EQ(std::get<script_command>(parse_script_line("read 1 2 # why", 1)).text, "read 1 2");
}

// Each command calls the slot korvid.h names, and takes after its channel as
// many numbers as the slots' description gives that slot: a line with one
// fewer or one more is refused. The help names the same slot.
TEST(script_test, each_command_takes_the_arguments_its_slot_is_described_with) {
    struct slot_case {
        script_op op;
        std::string_view slot;
    };
    const slot_case cases[] = {
        {script_op::r30, "channel_request_30"}, {script_op::r3d, "channel_request_3d"},
        {script_op::r3f, "channel_request_3f"}, {script_op::r36, "channel_request_36"},
        {script_op::cancel, "channel_cancel"},  {script_op::set_param, "channel_set_param"},
        {script_op::read, "channel_read"},      {script_op::write, "channel_write"},
        {script_op::poll, "device_poll"},       {script_op::wait, "device_poll"},
        {script_op::slot2, "driver_slot_2"},    {script_op::slot5, "driver_slot_5"},
        {script_op::slot6, "driver_slot_6"},
    };
    for (const slot_case& c : cases) {
        std::string const name = script_op_name(c.op);
        int const slot = capture::slot_index(c.slot);
        ASSERT_LT(slot, KORVID_TABLE_SLOTS) << c.slot;
        EXPECT_EQ(script_op_slot(c.op), slot) << name;
        const capture::slot_description& d = capture::SLOTS[static_cast<std::size_t>(slot)];
        if (d.arguments == 0 || d.args[0] != capture::argument::record || c.op == script_op::read ||
            c.op == script_op::write)
            continue;
        std::size_t numbers = 0;
        for (std::size_t i = 1; i < d.arguments; ++i)
            numbers += d.args[i] == capture::argument::number ? 1 : 0;
        EXPECT_EQ(script_op_numbers(c.op), numbers) << name;
        auto const line = [&](std::size_t n) {
            std::string text = name + " " + std::to_string(KORVID_CHANNELS - 1);
            for (std::size_t i = 0; i < n; ++i) text += " " + std::to_string(i + 2);
            return text;
        };
        EXPECT_TRUE(std::holds_alternative<script_command>(parse_script_line(line(numbers), 1)))
            << line(numbers);
        EXPECT_TRUE(std::holds_alternative<script_error>(parse_script_line(line(numbers + 1), 1)))
            << line(numbers + 1);
        if (numbers > 0) {
            EXPECT_TRUE(
                std::holds_alternative<script_error>(parse_script_line(line(numbers - 1), 1)))
                << line(numbers - 1);
        }
        std::string const help = script_help();
        EXPECT_NE(help.find(" slot " + std::to_string(slot) + ":"), std::string::npos) << name;
    }
    // The channels run from 0 to the last korvid.h offers, and no further.
    EXPECT_TRUE(std::holds_alternative<script_error>(
        parse_script_line("r3d " + std::to_string(KORVID_CHANNELS), 1)));
}

TEST(script_test, bad_lines_say_what_is_wrong) {
    struct bad_case {
        std::string_view line;
        std::string message_part;
    };
    // Quoting matters: "read" in quotes is not accepted as a command, though it is spelled right.
    // 0x100000000 is one more than the largest 32-bit value. The channel counts as argument 1, so
    // "r30 1 2 3 4" has four and lacks the fifth. The 65536 limit belongs to pattern lengths; a
    // read count of 70000 is accepted in the test above.
    const bad_case cases[] = {
        {"jump 1", "unknown command 'jump'"},
        {"\"read\" 1 2", "unknown command 'read'"},
        {"read", "needs a channel"},
        {"read 6 10", "channel '6' is not a number from 0 to 5"},
        {"read x 10", "channel 'x'"},
        {"read 1", "needs a count"},
        {"read 1 ten", "'ten' is not a number"},
        {"read 1 2 a b c", "too many arguments"},
        {"read 1 0x100000000", "is not a number"},
        {"write 1 \"open", "no closing \""},
        {"write 1 \"\\q\"", "unknown escape"},
        {"write 1 abc", "'abc' is neither"},
        {"write 1 pattern", "needs a pattern length"},
        {"write 1 pattern 70000", "from 0 to 65536"},
        {"r30 1 2 3 4", "needs argument 5"},
        {"r36 1 2 3", "too many arguments"},
        {"param 1 2", "needs a selector"},
        {"param 1 2 sideways", "'sideways' is not a number"},
        {"poll 1", "takes no arguments"},
        {"wait -5", "cannot be negative"},
    };
    for (const bad_case& c : cases) {
        parsed_line const p = parse_script_line(c.line, 3);
        ASSERT_TRUE(std::holds_alternative<script_error>(p)) << c.line;
        const script_error& e = std::get<script_error>(p);
        EXPECT_EQ(e.line, 3);
        EXPECT_NE(e.message.find(c.message_part), std::string::npos) << c.line << ": " << e.message;
    }
}

TEST(script_test, a_script_counts_every_line_and_stops_at_the_first_bad_one) {
    std::istringstream good("# setup\n\nwrite 0 \"x\"\n   # indented comment\npoll\n");
    auto const commands = std::get<std::vector<script_command>>(parse_script(good));
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].line, 3);
    EXPECT_EQ(commands[1].line, 5);

    std::istringstream bad("poll\n\nread 0 1\nread 0 one\nread 9 9\n");
    auto const e = std::get<script_error>(parse_script(bad));
    EXPECT_EQ(e.line, 4);
}

// A line is read up to SCRIPT_LINE_MAX bytes and no further: one byte more
// is an error that shows the line's first bytes only and ends the script.
TEST(script_test, a_line_is_taken_up_to_its_bound_and_no_further) {
    // Four bytes of "poll" and 262140 spaces make exactly 262144, and the trailing spaces do not
    // change the command.
    std::string const at_bound = "poll" + std::string(SCRIPT_LINE_MAX - 4, ' ');
    std::istringstream fits(at_bound + "\npoll\n");
    // Two commands show that the line end is not counted in the length and that reading goes on
    // properly at the next line.
    auto const commands = std::get<std::vector<script_command>>(parse_script(fits));
    EXPECT_EQ(commands.size(), 2u);

    std::istringstream past(at_bound + " \npoll\n");
    int line = 0;
    parsed_line parsed;
    // True even for a bad line: the result says that a line was read, and the error itself is in
    // parsed.
    ASSERT_TRUE(next_script_line(past, line, parsed));
    const script_error& e = std::get<script_error>(parsed);
    EXPECT_EQ(e.line, 1);
    EXPECT_TRUE(e.ends_script);
    EXPECT_NE(e.message.find("longer than 262144 bytes; it begins 'poll  "), std::string::npos)
        << e.message;
    // A loose bound that still fails if the message carried the whole line.
    EXPECT_LT(e.message.size(), 200u);
}

TEST(script_test, an_error_shows_a_long_word_cut_after_its_first_bytes) {
    std::string const word(1000, 'y');
    parsed_line const p = parse_script_line(word, 1);
    const script_error& e = std::get<script_error>(p);
    // The cut mark and the full length stand inside the quotes, after the first 40 of the 1000
    // bytes.
    EXPECT_EQ(e.message, "unknown command '" + std::string(SHOWN_BYTES_MAX, 'y') +
                             "... (1000 bytes)' (see --help)");
}

}  // namespace
}  // namespace korvid::host
