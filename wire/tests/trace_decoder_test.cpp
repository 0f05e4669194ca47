// The trace decoder on small access logs built by hand.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "wire/access_table.h"
#include "wire/tests/test_log.h"
#include "wire/trace_text.h"

namespace korvid::wire {
namespace {

using namespace testing;

std::vector<std::string> trace_lines(const decoded_trace& t) {
    std::vector<std::string> lines;
    for (const trace_event& e : t.events) lines.push_back(trace_line(e));
    return lines;
}

std::uint64_t accounted(const decoded_trace& t) {
    return std::accumulate(t.exchanges.begin(), t.exchanges.end(), t.idle_accesses,
                           [](std::uint64_t sum, const exchange& x) { return sum + x.accesses; });
}

TEST(trace_decoder_test, a_write_and_its_reply_read_as_they_happened) {
    access_log log;
    log.accepted_send(WRITE_FRAME).flags(0x00, 3).received(WRITE_REPLY);
    decoded_trace const t = decode(BASE, log.log());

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
    EXPECT_EQ(t.exchanges[0].kind, message_kind::write_request);
    EXPECT_EQ(t.exchanges[0].accesses, message_minimum(message_kind::write_request, 14));
    EXPECT_EQ(t.exchanges[0].minimum, message_minimum(message_kind::write_request, 14));
    EXPECT_EQ(t.exchanges[1].kind, message_kind::write_reply);
    EXPECT_EQ(t.exchanges[1].start_us, 29u);  // from the ATTN that announced it
    EXPECT_EQ(t.exchanges[1].accesses, 16u);  // ATTN, status, 10 bytes, 4 of the close
    EXPECT_EQ(t.exchanges[1].minimum, 16u);
    EXPECT_EQ(t.attentions, (std::vector<std::uint64_t>{21, 24, 29, 42}));
    EXPECT_EQ(t.idle_accesses, 3u);
    EXPECT_EQ(accounted(t), t.accesses);
}

TEST(trace_decoder_test, boot_steps_are_named) {
    access_log log;
    log.flags(0x00, 5).attention().status(wire::ST_BOOT_HELLO).command(wire::CMD_BOOT_HELLO);
    log.attention().status(wire::ST_BOOT_DRAIN).command(wire::CMD_BOOT_DRAIN);
    log.frame_in(std::vector<std::uint8_t>(1024, 0xFF)).command(wire::CMD_DRAIN_DONE);
    log.received({0x05, 0x13, 0xF0, 0xAD, 0x00, 0x01, 0x13});
    log.accepted_send({0x85, 0x01, 0xF0, 0xAD, 0x00, 0x01, 0x01});
    log.received({0x00, 0x00, 0xF0, 0xAD, 0x00, 0x05, 0x10, 'a', '.', 'b', 0x00});
    log.accepted_send({0x00, 0x00, 0xF0, 0xAD, 0x00, 0x06, 0x10, 0x00, 0x00, 0x00, 0xAA, 0xBB});
    log.accepted_send({0x00, 0x00, 0xF0, 0xAD, 0x00, 0x05, 0x10, 0xFF, 0x00, 0x00, 0x00});
    log.received({0x00, 0x14, 0xF0, 0xAD, 0x00, 0x01, 0x14});
    log.command(wire::CMD_RESET);
    decoded_trace const t = decode(BASE, log.log());

    std::vector<std::pair<message_kind, std::string>> got;
    for (const exchange& x : t.exchanges) got.emplace_back(x.kind, x.label);
    std::vector<std::pair<message_kind, std::string>> const expected = {
        {message_kind::boot_hello, "boot: hello"},
        {message_kind::boot_drain, "boot: drain"},
        {message_kind::boot_message, "boot: query"},
        {message_kind::query_answer, "boot: answer to query m#05"},
        {message_kind::boot_message, "boot: file request A 'a.b'"},
        {message_kind::file_block, "file block 0: 2 bytes"},
        {message_kind::end_of_file, "end of file"},
        {message_kind::boot_message, "boot: done"},
        {message_kind::reset, "reset"},
    };
    EXPECT_EQ(got, expected);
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
    log.frame_out(WRITE_FRAME).command(wire::CMD_MSG_WRITTEN).flags(0x00, 2000);
    log.command(wire::CMD_END).wait_us(1'000'000).command(wire::CMD_MSG_WRITTEN);
    log.attention().status(wire::ST_ACCEPTED).command(wire::CMD_END).flags(0x00, 100);
    log.wait_us(3'000'000).flags(0x00, 2).command(wire::CMD_RESET);
    decoded_trace const t = decode(BASE, log.log());

    std::vector<std::string> const lines = trace_lines(t);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[2],
              "        21 E Fi:2A2 no ATTN, 2000 flag reads over 2000 us  no status, attempt 1");
    EXPECT_EQ(lines[4], "   1002022 S Co:2A3 MSG_WRITTEN  attempt 2");
    EXPECT_EQ(lines[7],
              "   1002026 E Fi:2A2 no ATTN, 100 flag reads over 3000100 us  no attention");
    EXPECT_EQ(lines[8], "   4002126 C Fi:2A2 idle, 2 flag reads without ATTN over 2 us");
    EXPECT_EQ(lines[9], "   4002128 S Co:2A3 RESET  reset");
    ASSERT_EQ(t.exchanges.size(), 2u);
    EXPECT_FALSE(t.exchanges[0].ok);
    EXPECT_EQ(t.exchanges[1].kind, message_kind::reset);
    EXPECT_EQ(t.idle_accesses, 2u);
    EXPECT_EQ(accounted(t), t.accesses);
}

// A line that carries the time an idle run, a wait or a frame began is
// written when that run ends; a stray access during it follows it, so that
// the times never go back. A frame that stops inside its header has its line.
TEST(trace_decoder_test, lines_stay_in_time_order_and_a_frame_cut_short_has_its_line) {
    access_log log;
    log.flags(0x00, 3).stray().command(wire::CMD_RESET);
    log.frame_out(WRITE_FRAME).command(wire::CMD_MSG_WRITTEN).flags(0x00, 5).stray();
    log.flags(0x00, 5).wait_us(2'000'000).command(wire::CMD_END);
    log.attention().status(wire::ST_MSG_READY).frame_in({0x81, 0x00, 0xF0}).attention();
    decoded_trace const t = decode(BASE, log.log());

    std::vector<std::string> const lines = trace_lines(t);
    std::uint64_t previous = 0;
    for (const trace_event& e : t.events) {
        EXPECT_GE(e.time_us, previous) << trace_line(e);
        previous = e.time_us;
    }
    auto const stray_lines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("the unused port") != std::string::npos;
    });
    EXPECT_EQ(stray_lines, 2);
    ASSERT_FALSE(lines.empty());
    auto const cut = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Di:2A0 m=81") != std::string::npos;
    });
    ASSERT_NE(cut, lines.end());
    EXPECT_NE(cut->find("(cut short)"), std::string::npos) << *cut;
    EXPECT_EQ(accounted(t), t.accesses);
}

// More strays behind one line than the decoder holds (1024): behind an idle
// run, the run's line ends at the first stray past the bound and every
// stray is listed; behind a send's wait, the rest are counted on one line.
// Either way the times never go back.
TEST(trace_decoder_test, strays_past_what_is_held_stay_in_time_order) {
    struct stray_case {
        const char* name;
        bool in_a_wait;
        std::size_t listed;   // stray lines
        const char* counted;  // on the last stray line; "" for none
    };
    stray_case const cases[] = {
        {"behind an idle run", false, 1500, ""},
        {"behind a send's wait", true, 1025, "then 475 more accesses"},
    };
    for (const stray_case& c : cases) {
        access_log log;
        if (c.in_a_wait) log.frame_out(WRITE_FRAME).command(wire::CMD_MSG_WRITTEN);
        log.flags(0x00, 3);
        for (int i = 0; i < 1500; ++i) log.stray();
        log.flags(0x00, 2);
        if (c.in_a_wait) log.attention().status(wire::ST_ACCEPTED);
        decoded_trace const t = decode(BASE, log.log());
        std::uint64_t previous = 0;
        for (const trace_event& e : t.events) {
            EXPECT_GE(e.time_us, previous) << c.name << ": " << trace_line(e);
            previous = e.time_us;
        }
        std::vector<std::string> stray_lines;
        for (const std::string& l : trace_lines(t))
            if (l.find("the unused port") != std::string::npos) stray_lines.push_back(l);
        EXPECT_EQ(stray_lines.size(), c.listed) << c.name;
        ASSERT_FALSE(stray_lines.empty());
        if (*c.counted == '\0')
            EXPECT_EQ(stray_lines.back().find("not listed"), std::string::npos) << c.name;
        else
            EXPECT_NE(stray_lines.back().find(c.counted), std::string::npos)
                << c.name << ": " << stray_lines.back();
        EXPECT_EQ(accounted(t), t.accesses) << c.name;
    }
}

TEST(trace_decoder_test, a_refused_send_and_a_reply_without_a_request_are_marked) {
    access_log log;
    log.frame_out(WRITE_FRAME).command(wire::CMD_MSG_WRITTEN).attention().status(0x02);
    log.command(wire::CMD_END).attention().status(wire::ST_END);
    log.received({0x85, 0x00, 0xF0, 0xAD, 0x00, 0x02, 0x35, 0x00});
    decoded_trace const t = decode(BASE, log.log());

    std::vector<std::string> const lines = trace_lines(t);
    EXPECT_EQ(lines[2],
              "        22 E Si:2A3 0x02        ATTN after 1 flag read, 0 us  send refused");
    ASSERT_EQ(t.exchanges.size(), 2u);
    EXPECT_FALSE(t.exchanges[0].ok);
    EXPECT_EQ(t.exchanges[1].kind, message_kind::other_reply);
}

// The boot's wait for its next step, ended by the driver's reset: a wait
// that timed out, so an E line; the same reads after the boot are polls.
TEST(trace_decoder_test, a_boot_wait_that_ends_in_a_reset_timed_out) {
    access_log log;
    log.flags(0x00, 5).attention().status(wire::ST_BOOT_HELLO).command(wire::CMD_BOOT_HELLO);
    log.flags(0x00, 1000).command(wire::CMD_RESET);
    log.received({0x00, 0x14, 0xF0, 0xAD, 0x00, 0x01, wire::MSG_BOOT_DONE});
    log.flags(0x00, 7).command(wire::CMD_RESET);
    std::vector<std::string> const lines = trace_lines(decode(BASE, log.log()));
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[2],
              "         8 E Fi:2A2 no ATTN, 1000 flag reads over 1000 us  boot wait given up");
    EXPECT_EQ(lines[9], "      1022 C Fi:2A2 idle, 7 flag reads without ATTN over 7 us");
}

// A log of the boot, sends, replies, time-outs and stray accesses.
std::vector<port_access> mixed_log() {
    access_log log;
    log.flags(0x00, 5).attention().status(wire::ST_BOOT_HELLO).command(wire::CMD_BOOT_HELLO);
    log.attention().status(wire::ST_BOOT_DRAIN).command(wire::CMD_BOOT_DRAIN);
    log.frame_in(std::vector<std::uint8_t>(1024, 0xFF)).command(wire::CMD_DRAIN_DONE);
    log.received({0x00, 0x00, 0xF0, 0xAD, 0x00, 0x05, 0x10, 'a', '.', 'b', 0x00});
    log.accepted_send({0x00, 0x00, 0xF0, 0xAD, 0x00, 0x06, 0x10, 0x00, 0x00, 0x00, 0xAA, 0xBB});
    log.received({0x00, 0x14, 0xF0, 0xAD, 0x00, 0x01, 0x14});
    log.accepted_send(WRITE_FRAME).flags(0x00, 3).received(WRITE_REPLY);
    log.frame_out(WRITE_FRAME).command(wire::CMD_MSG_WRITTEN).flags(0x00, 2000);
    log.command(wire::CMD_END).wait_us(1'000'000).command(wire::CMD_MSG_WRITTEN);
    log.attention().status(wire::ST_ACCEPTED).command(wire::CMD_END).flags(0x00, 100);
    // The poll's reads after the window show a noise bit, so that the board
    // would not have joined them to the wait's.
    log.wait_us(3'000'000).flags(0x08, 2);
    log.frame_in({0x81, 0x00, 0xF0, 0xAD, 0x03, 0xFF, 0x35});  // cut short by the command
    log.command(wire::CMD_MSG_READ).command(wire::CMD_RESET);
    return log.log();
}

std::vector<port_access> one_by_one(const std::vector<port_access>& log) {
    std::vector<port_access> single;
    for (const port_access& a : log)
        for (std::uint32_t k = 0; k < a.repeat; ++k)
            single.push_back({a.time_us + k, a.port, a.write, a.value, 1});
    return single;
}

struct kind_count {
    message_kind kind;
    std::uint64_t accesses;
    std::uint64_t minimum;
    bool operator==(const kind_count&) const = default;
};

std::vector<kind_count> kinds_of(const std::vector<exchange>& exchanges) {
    std::vector<kind_count> kinds;
    for (const exchange& x : exchanges) kinds.push_back({x.kind, x.accesses, x.minimum});
    return kinds;
}

// Collects the exchanges a decoder gives.
struct exchange_list final : trace_sink {
    std::vector<exchange> exchanges;
    void on_exchange(const exchange& x) override { exchanges.push_back(x); }
};

// The board hands over one access at a time; joined again, they decode as
// the board's own log does. Without detail the counts are the same.
TEST(trace_decoder_test, streamed_accesses_decode_as_the_log_does) {
    std::vector<port_access> const log = mixed_log();
    decoded_trace const whole = decode(BASE, log);

    decoded_trace streamed;
    {
        exchange_list sink;
        trace_decoder decoder(BASE, sink);
        access_joiner joiner(decoder, BASE);
        for (const port_access& a : one_by_one(log)) joiner.feed(a);
        joiner.flush();
        decoder.finish();
        streamed.exchanges = sink.exchanges;
        streamed.accesses = decoder.totals().accesses;
        streamed.idle_accesses = decoder.totals().idle_accesses;
    }
    EXPECT_EQ(kinds_of(streamed.exchanges), kinds_of(whole.exchanges));
    EXPECT_EQ(streamed.accesses, whole.accesses);
    EXPECT_EQ(streamed.idle_accesses, whole.idle_accesses);

    exchange_list counts;
    trace_decoder lean(BASE, counts, false);
    for (const port_access& a : log) lean.feed(a);
    lean.finish();
    EXPECT_EQ(kinds_of(counts.exchanges), kinds_of(whole.exchanges));
    EXPECT_EQ(lean.totals().idle_accesses, whole.idle_accesses);
    EXPECT_EQ(accounted(whole), whole.accesses);
    for (const exchange& x : counts.exchanges) EXPECT_TRUE(x.label.empty());
}

TEST(trace_decoder_test, file_requests_and_blocks_name_the_download) {
    exchange_list sink;
    trace_decoder decoder(BASE, sink, false);
    for (const port_access& a : mixed_log()) decoder.feed(a);
    decoder.finish();
    std::vector<std::pair<std::string, std::uint32_t>> files;
    for (const exchange& x : sink.exchanges)
        if (!x.file_name.empty() || x.file_bytes > 0) files.emplace_back(x.file_name, x.file_bytes);
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::uint32_t>>{{"a.b", 0}, {"", 2}}));
}

// What a decoder that keeps messages hands on, one line per message:
// direction, first frame byte's time, accesses, attempts, request code,
// whether the frame crossed whole, its bytes, and the handshake steps.
struct message_lines final : trace_sink {
    std::vector<std::string> lines;
    std::vector<std::size_t> data_sizes;
    void on_message(const exchange& x, const message_view& m) override {
        std::string l = fmt::format(
            "{} {} t={} acc={} att={} rc={:02X} {} bytes={} steps=", m.outgoing ? "out" : "in",
            message_kind_name(x.kind), m.time_us, x.accesses, m.attempts, m.request_code,
            m.complete ? "whole" : "cut", m.header.size() + m.data.size());
        for (const handshake_step& s : m.handshake)
            l += fmt::format("{}{:02X} ", s.command ? 'C' : 'S', s.code);
        lines.push_back(l);
        data_sizes.push_back(m.data.size());
    }
};

message_lines messages_of(const std::vector<port_access>& log, bool detail) {
    message_lines sink;
    trace_decoder decoder(BASE, sink, detail);
    decoder.keep_messages();
    for (const port_access& a : log) decoder.feed(a);
    decoder.finish();
    return sink;
}

// Each exchange that carried a frame, with the handshake around it: a retry
// counts two attempts, a reply names the request sent under its tag, a frame
// cut short by the next command is not whole, and the handshakes without a
// frame (hello, drain, reset) are no messages. A message's accesses are its
// exchange's: the poll's reads after a window has passed are not the send's.
TEST(trace_decoder_test, messages_keep_their_frame_and_handshake) {
    std::vector<std::string> const expected = {
        "in boot message t=1038 acc=17 att=0 rc=00 whole bytes=11 steps=S04 C01 S05 C05 ",
        "out file block t=1053 acc=18 att=1 rc=00 whole bytes=12 steps=C04 S01 C05 S05 ",
        "in boot message t=1073 acc=13 att=0 rc=00 whole bytes=7 steps=S04 C01 S05 C05 ",
        "out write request t=1084 acc=26 att=1 rc=00 whole bytes=20 steps=C04 S01 C05 S05 ",
        "in write reply t=1115 acc=16 att=0 rc=34 whole bytes=10 steps=S04 C01 S05 C05 ",
        "out write request t=1129 acc=2126 att=2 rc=00 whole bytes=20 steps=C04 C05 C04 S01 C05 ",
        "in write reply t=4003257 acc=8 att=0 rc=34 cut bytes=7 steps=C01 ",
    };
    EXPECT_EQ(messages_of(mixed_log(), true).lines, expected);
    EXPECT_EQ(messages_of(mixed_log(), false).lines, expected);
}

// A frame is kept whole however long, beyond what naming it needs; a
// handshake that never ends keeps its first MESSAGE_STEPS_MAX steps.
TEST(trace_decoder_test, a_long_frame_is_kept_whole_and_a_long_handshake_is_bounded) {
    std::vector<std::uint8_t> frame = {0x00, 0x00, 0xF0, 0xAD, 0x0B, 0xB8, 0x10, 0x00, 0x01, 0x00};
    frame.resize(wire::HEADER_SIZE + 3000, 0x5A);
    access_log log;
    log.accepted_send(frame);
    log.frame_out(WRITE_FRAME).command(wire::CMD_MSG_WRITTEN);
    for (int i = 0; i < 400; ++i) log.attention().status(wire::ST_MSG_READY);
    log.attention()
        .status(wire::ST_ACCEPTED)
        .command(wire::CMD_END)
        .attention()
        .status(wire::ST_END);
    message_lines const m = messages_of(log.log(), false);
    ASSERT_EQ(m.data_sizes.size(), 2u);
    EXPECT_EQ(m.data_sizes[0], 3000u);
    // Its 20 bytes, CMD_MSG_WRITTEN, 400 times the ATTN read and ST_MSG_READY,
    // then the status, CMD_END and the acknowledgement.
    EXPECT_NE(m.lines[1].find("acc=826 att=1"), std::string::npos) << m.lines[1];
    std::string const steps = m.lines[1].substr(m.lines[1].find("steps=") + 6);
    EXPECT_EQ(static_cast<std::size_t>(std::count(steps.begin(), steps.end(), ' ')),
              MESSAGE_STEPS_MAX);
}

// Each line and exchange carries the host thread that made it: a request
// sent on one thread, polls of two threads in turn, the reply read on the
// second. The polls of each thread are a line of their own.
TEST(trace_decoder_test, lines_and_exchanges_carry_their_host_thread) {
    access_log log;
    log.accepted_send(WRITE_FRAME)
        .on_thread(1)
        .flags(0x00, 3)
        .on_thread(0)
        .flags(0x00, 2)
        .on_thread(1)
        .flags(0x00, 4)
        .received(WRITE_REPLY);
    decoded_trace const t = decode(BASE, log.log());
    std::vector<std::string> got;
    for (const trace_event& e : t.events)
        got.push_back(trace_line(e, thread_column::shown).substr(0, 26));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "         0 T1 S Do:2A0 m=0",
                       "        20 T1 S Co:2A3 MSG",
                       "        22 T1 C Si:2A3 ACC",
                       "        23 T1 S Co:2A3 END",
                       "        25 T1 C Si:2A3 END",
                       "        26 T2 C Fi:2A2 idl",
                       "        29 T1 C Fi:2A2 idl",
                       "        36 T2 C Si:2A3 MSG",
                       "        37 T2 C Di:2A0 m=8",
                       "        47 T2 S Co:2A3 MSG",
                       "        49 T2 C Si:2A3 END",
                       "        50 T2 S Co:2A3 END",
                   }));
    ASSERT_EQ(t.exchanges.size(), 2u);
    EXPECT_EQ(t.exchanges[0].thread, 0);
    EXPECT_EQ(t.exchanges[1].thread, 1);
    ASSERT_FALSE(t.waits.empty());
    // The wait that led to the reply: thread 2's polls and its ATTN read.
    auto const reply_wait = std::find_if(t.waits.begin(), t.waits.end(),
                                         [](const wait_span& w) { return w.start_us == 31; });
    ASSERT_NE(reply_wait, t.waits.end());
    EXPECT_EQ(reply_wait->thread, 1);
    EXPECT_EQ(reply_wait->reads, 5u);
    EXPECT_EQ(accounted(t), t.accesses);
}

// The joiner folds identical flag reads of one thread only: a poll of
// another thread in between is a record of its own.
TEST(trace_decoder_test, the_joiner_folds_flag_reads_of_one_thread_only) {
    struct collected {
        std::vector<port_access> got;
        void feed(const port_access& a) { got.push_back(a); }
    };
    using records = std::vector<std::pair<std::uint16_t, std::uint32_t>>;  // thread, repeat
    struct join_case {
        const char* name;
        records fed;  // flag reads of value 0, in a row
        records joined;
    };
    constexpr std::uint32_t HALF = 0x80000000u;
    join_case const cases[] = {
        {"one thread", {{0, 1}, {0, 1}, {0, 1}}, {{0, 3}}},
        {"two threads in turn", {{0, 1}, {1, 1}, {0, 1}, {1, 1}}, {{0, 1}, {1, 1}, {0, 1}, {1, 1}}},
        {"runs of each",
         {{1, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}},
         {{1, 2}, {0, 3}, {1, 1}}},
        // A count never passes 2^32 - 1: what would is a record of its own.
        {"up to the count's range", {{0, HALF - 1}, {0, HALF}}, {{0, UINT32_MAX}}},
        {"past the count's range", {{0, HALF}, {0, HALF}, {0, 1}}, {{0, HALF}, {0, HALF + 1}}},
    };
    for (const join_case& c : cases) {
        collected out;
        basic_access_joiner joiner(out, BASE);
        std::uint64_t time = 0;
        for (auto const& [thread, repeat] : c.fed)
            joiner.feed(
                {time++, static_cast<std::uint16_t>(BASE + PORT_FLAGS), false, 0, repeat, thread});
        joiner.flush();
        records joined;
        for (const port_access& a : out.got) joined.emplace_back(a.thread, a.repeat);
        EXPECT_EQ(joined, c.joined) << c.name;
    }
}

}  // namespace
}  // namespace korvid::wire
