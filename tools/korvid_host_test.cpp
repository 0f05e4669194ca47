// korvid-host's parts that stand alone: the command line, the script parser
// and the trace decoder with its outputs. The program as a whole is run by
// the end-to-end tests in tools/e2e.
#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

#include "tools/host_options.h"
#include "tools/script.h"
#include "tools/trace_decoder.h"
#include "tools/trace_output.h"

namespace korvid::host {
namespace {

// ---- Command line ------------------------------------------------------------------------

std::variant<host_options, usage_error> parse(std::initializer_list<std::string_view> args) {
    return parse_options(std::vector<std::string_view>(args));
}

// Covers both ways of giving a value, as the next argument and after =, and flags in mixed order.
// Without a workload flag the result stays at the demo.
TEST(host_options_test, good_flags_set_their_options) {
    auto const r = parse({"--port", "0x3f0", "--first-unit=-2", "--decline", "1,3", "--verbose"});
    ASSERT_TRUE(std::holds_alternative<host_options>(r));
    const host_options& o = std::get<host_options>(r);
    EXPECT_EQ(o.port, 0x3F0);
    EXPECT_EQ(o.first_unit, -2);
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(o.declined, (std::array<bool, CHANNELS>{false, true, false, true, false, false}));
    EXPECT_EQ(o.workload, workload_kind::demo);

    // A second command line, at the upper limit of 500 for --size. Any of these three flags turns
    // the workload into a throughput run.
    auto const t = parse({"--requests", "40", "--size", "500", "--channels", "2"});
    ASSERT_TRUE(std::holds_alternative<host_options>(t));
    EXPECT_EQ(std::get<host_options>(t).workload, workload_kind::throughput);
}

TEST(host_options_test, bad_flags_are_refused_with_a_reason) {
    struct bad_case {
        // The arguments and a part of the expected message. Matching a part leaves the rest of the
        // wording free to change.
        std::vector<std::string_view> args;
        std::string message_part;
    };
    // The port cases fail for different reasons: 2G0 stops the parse at G, 10000 needs a
    // seventeenth bit, and FFFE leaves no room for four ports. An empty value after --port is a
    // bad value, while --port at the end of the line has none, so the messages differ.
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
        ASSERT_TRUE(std::holds_alternative<usage_error>(r)) << c.message_part;
        EXPECT_NE(std::get<usage_error>(r).message.find(c.message_part), std::string::npos)
            << std::get<usage_error>(r).message;
    }
}

// Looks for the names in the joined text, so it also shows that the script commands from
// script_help() got in. A new flag or command is checked once its name is added to this list.
TEST(host_options_test, help_names_every_flag_and_script_command) {
    std::string const help = help_text();
    for (const char* word :
         {"--first-unit", "--port",     "--verbose", "--decline",  "--firmware", "--requests",
          "--size",       "--channels", "--script",  "--deadline", "--trace",    "--timeline",
          "--help",       "read CH",    "write CH",  "r30",        "r3d",        "r3f",
          "r36",          "cancel",     "param",     "poll",       "wait",       "slot6"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

// ---- Script parser -------------------------------------------------------------------------

TEST(script_test, good_lines_become_commands) {
    // What one line should give. Fields that a command does not use are expected to be zero or
    // empty, so a parser that filled them by mistake would fail here.
    struct good_case {
        std::string_view line;
        script_op op;
        int channel;
        std::array<std::int32_t, 4> args;
        std::vector<std::uint8_t> bytes;
        std::string first;
        std::string second;
    };
    // The parser leaves a read count of 70000 uncut, since transfer_count deals with the limit
    // later. 0xFFFFFFFF is taken as 32 bits and gives -1. A pattern of 3 gives the bytes 0, 1 and
    // 2, and a # after a closed string starts a comment. For the selector, read means 1 and write
    // means 0, and a plain number is accepted too.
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
        parsed_line const p = parse_script_line(c.line, 7);
        // The text after << is evaluated only when the check fails, so std::get does not throw for
        // a line that parsed well.
        ASSERT_TRUE(std::holds_alternative<script_command>(p))
            << c.line << ": " << std::get<script_error>(p).message;
        const script_command& s = std::get<script_command>(p);
        EXPECT_EQ(s.op, c.op) << c.line;
        EXPECT_EQ(s.channel, c.channel) << c.line;
        // Compares four numbers in each case; {16} stands for 16, 0, 0, 0.
        EXPECT_EQ(s.args, c.args) << c.line;
        EXPECT_EQ(s.bytes, c.bytes) << c.line;
        EXPECT_EQ(s.first, c.first) << c.line;
        EXPECT_EQ(s.second, c.second) << c.line;
        EXPECT_EQ(s.line, 7);
    }
    auto const wait = std::get<script_command>(parse_script_line("wait 250", 1));
    EXPECT_EQ(wait.wait_ms, 250u);
    // A wait without a number has no value at all, which keeps it apart from a wait of 0.
    EXPECT_EQ(std::get<script_command>(parse_script_line("wait", 1)).wait_ms, std::nullopt);
    // The text kept for display loses the comment and the space before it.
    EXPECT_EQ(std::get<script_command>(parse_script_line("read 1 2 # why", 1)).text, "read 1 2");
}

TEST(script_test, bad_lines_say_what_is_wrong) {
    struct bad_case {
        std::string_view line;
        std::string message_part;
    };
    // A quoted word is not accepted as a command name. 0x100000000 is one more than 32 bits can
    // hold. In "r30 1 2 3 4" the channel counts as the first argument, so the fifth is the one
    // missing.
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
        // The line number passed in must come back in the error, as it is what points the user to
        // the place in the script.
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

// ---- Trace decoder ---------------------------------------------------------------------------

constexpr std::uint16_t BASE = 0x2A0;

// Builds an access log as the board records it, one microsecond an access.
class access_log {
public:
    // A repeat count stores a run of equal reads as one entry, which keeps 2000 empty reads from
    // taking 2000 entries.
    access_log& flags(std::uint8_t value, std::uint32_t repeat = 1) {
        return add(wire::PORT_FLAGS, false, value, repeat);
    }
    access_log& attention() { return flags(wire::ATTN); }
    access_log& status(std::uint8_t value) { return add(wire::PORT_CMD_STATUS, false, value); }
    access_log& command(std::uint8_t value) { return add(wire::PORT_CMD_STATUS, true, value); }
    // One access per byte, so a frame of 20 bytes takes 20 microseconds of log time.
    access_log& frame_out(std::vector<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) add(wire::PORT_DATA, true, b);
        return *this;
    }
    access_log& frame_in(std::vector<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) add(wire::PORT_DATA, false, b);
        return *this;
    }
    // Lets time pass without an access, for the pauses that the driver makes between attempts or
    // while it waits.
    access_log& wait_us(std::uint64_t us) {
        time_ += us;
        return *this;
    }
    // A send the board takes at once: CMD_MSG_WRITTEN, ACCEPTED, CMD_END, END.
    access_log& accepted_send(std::vector<std::uint8_t> frame) {
        return frame_out(std::move(frame))
            .command(wire::CMD_MSG_WRITTEN)
            .attention()
            .status(wire::ST_ACCEPTED)
            .command(wire::CMD_END)
            .attention()
            .status(wire::ST_END);
    }
    // A message of the board's read by the poll or the boot.
    access_log& received(std::vector<std::uint8_t> frame) {
        return attention()
            .status(wire::ST_MSG_READY)
            .frame_in(std::move(frame))
            .command(wire::CMD_MSG_READ)
            .attention()
            .status(wire::ST_END)
            .command(wire::CMD_END);
    }
    const std::vector<port_access>& log() const { return log_; }

private:
    access_log& add(std::uint16_t offset, bool write, std::uint8_t value,
                    std::uint32_t repeat = 1) {
        // The entry carries the time of its first access, and the clock then moves on by the
        // number of repeats. While there are no pauses, the time of an access is therefore its
        // position in the log.
        log_.push_back({time_, static_cast<std::uint16_t>(BASE + offset), write, value, repeat});
        time_ += repeat;
        return *this;
    }
    std::vector<port_access> log_;
    std::uint64_t time_ = 0;
};

std::vector<std::string> trace_lines(const decoded_trace& t) {
    std::vector<std::string> lines;
    for (const trace_event& e : t.events) lines.push_back(trace_line(e));
    return lines;
}

// Adds the accesses of the exchanges to the idle ones. The tests compare the sum with t.accesses,
// so an access that the decoder lost or counted twice would show up.
std::uint64_t accounted(const decoded_trace& t) {
    return std::accumulate(t.exchanges.begin(), t.exchanges.end(), t.idle_accesses,
                           [](std::uint64_t sum, const exchange& x) { return sum + x.accesses; });
}

// A write request under tag 1 with two payload bytes: 12 request bytes + 2.
const std::vector<std::uint8_t> WRITE_FRAME = {0x01, 0x72, 0xF0, 0xAD, 0x00, 0x0E, 0x34,
                                               0x02, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x4F, 0x4B};
// Its reply, tag 1 with bit 7 set.
const std::vector<std::uint8_t> WRITE_REPLY = {0x81, 0x36, 0xF0, 0xAD, 0x00,
                                               0x04, 0x34, 0x02, 0x00, 0x00};

TEST(trace_decoder_test, a_write_and_its_reply_read_as_they_happened) {
    access_log log;
    // The send takes times 0 to 25, the three empty flag reads 26 to 28, and the reply 29 to 44.
    log.accepted_send(WRITE_FRAME).flags(0x00, 3).received(WRITE_REPLY);
    decoded_trace const t = decode(BASE, log.log());

    // A flag read gets no line of its own here: it is folded into the status line after it, with
    // the reads and the time it took. The reply's attention came at 29, the fourth read since 26,
    // hence "4 flag reads, 3 us". In the frame line the magic is printed with its second byte
    // first, F0 AD as ADF0, while the length 00 0E reads as 14.
    std::vector<std::string> const expected = {
        "         0 S Do:2A0 m=01 cs=72 magic=ADF0 len=14 = 34020000 00020300 00000000 4f4b"
        "  write ch 2 tag 1 n=2",
        "        20 S Co:2A3 MSG_WRITTEN",
        "        22 C Si:2A3 ACCEPTED    ATTN after 1 flag read, 0 us",
        "        23 S Co:2A3 END",
        "        25 C Si:2A3 END         ATTN after 1 flag read, 0 us",
        "        30 C Si:2A3 MSG_READY   ATTN after 4 flag reads, 3 us",
        "        31 C Di:2A0 m=81 cs=36 magic=ADF0 len=4 = 34020000  write reply ch 2 tag 1",
        "        41 S Co:2A3 MSG_READ",
        "        43 C Si:2A3 END         ATTN after 1 flag read, 0 us",
        "        44 S Co:2A3 END",
    };
    EXPECT_EQ(trace_lines(t), expected);

    ASSERT_EQ(t.exchanges.size(), 2u);
    EXPECT_EQ(t.exchanges[0].kind, exchange_kind::write_request);
    // 20 bytes of frame and the 6 accesses around it make 26, which is also the least a send of 14
    // bytes after the header can take.
    EXPECT_EQ(t.exchanges[0].accesses, send_minimum(14));
    EXPECT_EQ(t.exchanges[0].minimum, send_minimum(14));
    EXPECT_EQ(t.exchanges[1].kind, exchange_kind::write_reply);
    EXPECT_EQ(t.exchanges[1].start_us, 29u);  // from the ATTN that announced it
    EXPECT_EQ(t.exchanges[1].accesses, 16u);  // ATTN, status, 10 bytes, 4 of the close
    EXPECT_EQ(t.exchanges[1].minimum, 16u);
    EXPECT_EQ(t.attentions, (std::vector<std::uint64_t>{21, 24, 29, 42}));
    // The empty reads before the reply belong to no exchange, though its status line mentions
    // them. So 26 + 16 + 3 gives the 45 accesses of the log.
    EXPECT_EQ(t.idle_accesses, 3u);
    EXPECT_EQ(accounted(t), t.accesses);
}

TEST(trace_decoder_test, boot_steps_are_named) {
    access_log log;
    // Five empty reads and the attention make the six flag reads over 5 us that the first trace
    // line reports.
    log.flags(0x00, 5).attention().status(wire::ST_BOOT_HELLO).command(wire::CMD_BOOT_HELLO);
    log.attention().status(wire::ST_BOOT_DRAIN).command(wire::CMD_BOOT_DRAIN);
    log.frame_in(std::vector<std::uint8_t>(1024, 0xFF)).command(wire::CMD_DRAIN_DONE);
    log.received({0x05, 0x13, 0xF0, 0xAD, 0x00, 0x01, 0x13});
    // The first byte answers the query's 05 with bit 7 set, 85, and the label shows it without
    // that bit, as m#05.
    log.accepted_send({0x85, 0x01, 0xF0, 0xAD, 0x00, 0x01, 0x01});
    log.received({0x00, 0x00, 0xF0, 0xAD, 0x00, 0x05, 0x10, 'a', '.', 'b', 0x00});
    // The length of 6 covers four bytes ahead of the data and the two data bytes AA and BB, which
    // the label counts as 2 bytes.
    log.accepted_send({0x00, 0x00, 0xF0, 0xAD, 0x00, 0x06, 0x10, 0x00, 0x00, 0x00, 0xAA, 0xBB});
    log.accepted_send({0x00, 0x00, 0xF0, 0xAD, 0x00, 0x05, 0x10, 0xFF, 0x00, 0x00, 0x00});
    log.received({0x00, 0x14, 0xF0, 0xAD, 0x00, 0x01, 0x14});
    log.command(wire::CMD_RESET);
    decoded_trace const t = decode(BASE, log.log());

    std::vector<std::pair<exchange_kind, std::string>> got;
    for (const exchange& x : t.exchanges) got.emplace_back(x.kind, x.label);
    std::vector<std::pair<exchange_kind, std::string>> const expected = {
        {exchange_kind::boot_hello, "boot: hello"},
        {exchange_kind::boot_drain, "boot: drain"},
        {exchange_kind::boot_message, "boot: query"},
        {exchange_kind::query_answer, "boot: answer to query m#05"},
        {exchange_kind::boot_message, "boot: file request A 'a.b'"},
        {exchange_kind::file_block, "file block 0: 2 bytes"},
        {exchange_kind::end_of_file, "end of file"},
        {exchange_kind::boot_message, "boot: done"},
        {exchange_kind::reset, "reset"},
    };
    EXPECT_EQ(got, expected);
    // The 1024 data reads, the attention, the status and the two commands make 1028.
    EXPECT_EQ(t.exchanges[1].accesses, 1028u);
    for (const exchange& x : t.exchanges) EXPECT_TRUE(x.ok) << x.label;
    // The reads before the first attention are the wait for it.
    EXPECT_EQ(trace_lines(t)[0],
              "         6 C Si:2A3 BOOT_HELLO  ATTN after 6 flag reads, 5 us  boot: hello");
    EXPECT_EQ(trace_lines(t)[4], "        11 C Di:2A0 drain, 1024 data reads over 1024 us");
    EXPECT_EQ(accounted(t), t.accesses);
}

// A send whose first attempt finds no attention: CMD_END, the pause, and
// CMD_MSG_WRITTEN again; then an acknowledgement that never comes, after
// which the poll reads the flag port again.
TEST(trace_decoder_test, time_outs_show_as_failures_and_end_the_exchange) {
    access_log log;
    // The frame takes times 0 to 19 and the command 20, so the 2000 empty reads start at 21 and
    // end before the CMD_END at 2021.
    log.frame_out(WRITE_FRAME).command(wire::CMD_MSG_WRITTEN).flags(0x00, 2000);
    log.command(wire::CMD_END).wait_us(1'000'000).command(wire::CMD_MSG_WRITTEN);
    log.attention().status(wire::ST_ACCEPTED).command(wire::CMD_END).flags(0x00, 100);
    log.wait_us(3'000'000).flags(0x00, 2).command(wire::CMD_RESET);
    decoded_trace const t = decode(BASE, log.log());

    std::vector<std::string> const lines = trace_lines(t);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[2],
              "        21 E Fi:2A2 no ATTN, 2000 flag reads over 2000 us  no status, attempt 1");
    // The CMD_END ends at 2022, and the pause of one second puts the second attempt at 1002022.
    EXPECT_EQ(lines[4], "   1002022 S Co:2A3 MSG_WRITTEN  attempt 2");
    // The duration runs to the next access and so includes the pause: 100 us of reads and 3000000
    // us of waiting.
    EXPECT_EQ(lines[7],
              "   1002026 E Fi:2A2 no ATTN, 100 flag reads over 3000100 us  no attention");
    EXPECT_EQ(lines[8], "   4002126 C Fi:2A2 idle, 2 flag reads without ATTN over 2 us");
    EXPECT_EQ(lines[9], "   4002128 S Co:2A3 RESET  reset");
    ASSERT_EQ(t.exchanges.size(), 2u);
    // The board accepted the second attempt, but the closing attention did not come, so the
    // exchange as a whole counts as failed.
    EXPECT_FALSE(t.exchanges[0].ok);
    EXPECT_EQ(t.exchanges[1].kind, exchange_kind::reset);
    // Of the 2129 accesses, the 2000 and the 100 empty reads belong to the failed send. The two
    // reads after the long pause are the idle ones.
    EXPECT_EQ(t.idle_accesses, 2u);
    EXPECT_EQ(accounted(t), t.accesses);
}

TEST(trace_decoder_test, a_refused_send_and_a_reply_without_a_request_are_marked) {
    access_log log;
    // A status other than ACCEPTED answers the command. It has no name in the trace, so the raw
    // value 0x02 is expected, with the event marked E.
    log.frame_out(WRITE_FRAME).command(wire::CMD_MSG_WRITTEN).attention().status(0x02);
    // The refused send is still closed with CMD_END and END, so the reply after it starts an
    // exchange of its own.
    log.command(wire::CMD_END).attention().status(wire::ST_END);
    log.received({0x85, 0x00, 0xF0, 0xAD, 0x00, 0x02, 0x35, 0x00});
    decoded_trace const t = decode(BASE, log.log());

    std::vector<std::string> const lines = trace_lines(t);
    EXPECT_EQ(lines[2],
              "        22 E Si:2A3 0x02        ATTN after 1 flag read, 0 us  send refused");
    ASSERT_EQ(t.exchanges.size(), 2u);
    EXPECT_FALSE(t.exchanges[0].ok);
    // The reply carries tag 5, under which the log holds no request, so its kind cannot be taken
    // from one.
    EXPECT_EQ(t.exchanges[1].kind, exchange_kind::other_reply);
}

TEST(trace_output_test, timeline_has_a_track_per_kind_and_an_event_per_message) {
    access_log log;
    // No empty reads lie between the two here, so the reply's attention is at 26 and not at 29 as
    // in the decoder test.
    log.accepted_send(WRITE_FRAME).received(WRITE_REPLY);
    std::ostringstream json;
    write_timeline_json(json, decode(BASE, log.log()));
    std::string const text = json.str();
    // A search backwards that starts at position 0 can match only there, so this checks how the
    // text begins.
    EXPECT_EQ(text.rfind("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 4), "\n]}\n");
    // A duration is the last access's time minus the first's: the send runs from 0 to 25, and the
    // reply below from 26 to 41, which makes 15. Each kind has its own tid, 4 for the request and
    // 5 for the reply.
    EXPECT_NE(
        text.find(R"("tid":4,"ts":0,"dur":25,"cat":"write request","name":"write ch 2 tag 1 n=2")"),
        std::string::npos);
    EXPECT_NE(text.find(R"("tid":5,"ts":26,"dur":15,"cat":"write reply")"), std::string::npos);
    // The attention at 26 is drawn as an instant, with ph "i" and no duration, on a track apart
    // from the messages.
    EXPECT_NE(text.find(R"({"ph":"i","pid":1,"tid":7,"ts":26,"s":"t")"), std::string::npos);
}

TEST(trace_output_test, json_strings_escape_what_the_board_may_send) {
    EXPECT_EQ(json_string("a\"b\\c"), R"("a\"b\\c")");
    // Control characters and bytes from 80 up are written as four-digit escapes, a newline
    // included, so the output stays plain ASCII whatever bytes a file name or message holds.
    EXPECT_EQ(json_string(std::string("\x01\n\xFF", 3)), R"("\u0001\u000a\u00ff")");
}

}  // namespace
}  // namespace korvid::host
