// The findings engine against hand-made port traffic, decoded by the real
// decoder: each row a small exchange that went wrong in one way, and the
// finding it must give, where and when.
#include <gtest/gtest.h>

#include <sstream>

#include "wire/findings.h"
#include "wire/tests/test_log.h"
#include "wire/trace_text.h"

namespace korvid::wire {
namespace {

using namespace testing;

constexpr std::uint8_t REFUSED = 0x02;

// A write request under tag with two payload bytes, on channel 2.
std::vector<std::uint8_t> write_frame(std::uint8_t tag) {
    std::vector<std::uint8_t> f = WRITE_FRAME;
    f[0] = tag;
    return f;
}

// A frame with a good header around data.
std::vector<std::uint8_t> frame(std::uint8_t mnum, std::vector<std::uint8_t> data) {
    std::vector<std::uint8_t> f = {mnum, checksum(data), 0xF0,
                                   0xAD, 0x00,           static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}
// The board asks for "k.bin"; the driver's first block of it.
const std::vector<std::uint8_t> FILE_REQUEST = frame(0x00, {0x11, 'k', '.', 'b', 'i', 'n', 0});
const std::vector<std::uint8_t> FILE_BLOCK = frame(0x00, {0x10, 0x00, 0x00, 0x00, 1, 2, 3});

// Waits that run past a window: one record of flag reads without ATTN, an
// access a microsecond.
constexpr std::uint32_t PAST_STATUS = 2'000'100;
constexpr std::uint32_t PAST_ACK = 3'000'100;
constexpr std::uint32_t BOOT_WAIT = 1'000'000;

// A send whose attempt got no status: CMD_MSG_WRITTEN, the window's flag
// reads, CMD_END.
access_log& silent_attempt(access_log& log) {
    return log.command(CMD_MSG_WRITTEN).flags(0x00, PAST_STATUS).command(CMD_END);
}
access_log& answered(access_log& log, std::uint8_t status) {
    return log.command(CMD_MSG_WRITTEN)
        .attention()
        .status(status)
        .command(CMD_END)
        .attention()
        .status(ST_END);
}

// The board's reply to the write under tag.
std::vector<std::uint8_t> reply_to(std::uint8_t tag) {
    std::vector<std::uint8_t> f = WRITE_REPLY;
    f[0] = static_cast<std::uint8_t>(0x80 | tag);
    return f;
}

// A status that came just as the first attempt's window closed: the board
// took the attempt's CMD_END as the end of the exchange and acknowledged it,
// and the second attempt reads that ST_END as its status.
access_log& edge_status(access_log& log) {
    return silent_attempt(log.frame_out(write_frame(1)))
        .wait_us(1'000'000)
        .command(CMD_MSG_WRITTEN)
        .attention()
        .status(ST_END);
}
// A reply whose close came after the idle window: the poll reads the late
// ST_END and answers it, then the next reply comes.
access_log& late_close(access_log& log) {
    return log.accepted_send(write_frame(1))
        .accepted_send(write_frame(2))
        .attention()
        .status(ST_MSG_READY)
        .frame_in(WRITE_REPLY)
        .command(CMD_MSG_READ)
        .flags(0x00, PAST_ACK)
        .attention()
        .status(ST_END)
        .command(CMD_END)
        .received(reply_to(2));
}

struct row {
    const char* name;
    void (*traffic)(access_log&);
    finding_kind kind;
    severity level;
    std::uint64_t time_us;
    int channel;
    int tag;
    const char* says;  // a part of its text
};

const row ROWS[] = {
    {"send_retried",
     [](access_log& l) { answered(silent_attempt(l.frame_out(write_frame(1))), ST_ACCEPTED); },
     finding_kind::send_retried, severity::warning, 0, 2, 1, "needed 2 attempts"},
    {"send_given_up",
     [](access_log& l) {
         silent_attempt(silent_attempt(silent_attempt(l.frame_out(write_frame(3)))));
     },
     finding_kind::send_given_up, severity::error, 0, 2, 3, "stopped answering"},
    {"send_refused", [](access_log& l) { answered(l.frame_out(write_frame(1)), REFUSED); },
     finding_kind::send_refused, severity::error, 0, 2, 1, "status 0x02"},
    {"ack_missing",
     [](access_log& l) {
         l.frame_out(write_frame(1))
             .command(CMD_MSG_WRITTEN)
             .attention()
             .status(ST_ACCEPTED)
             .command(CMD_END)
             .flags(0x00, PAST_ACK)
             .flags(0x00);
     },
     finding_kind::ack_missing, severity::error, 24, 2, 1, "no acknowledgement"},
    {"ack_late",
     [](access_log& l) {
         l.frame_out(write_frame(1))
             .command(CMD_MSG_WRITTEN)
             .attention()
             .status(ST_ACCEPTED)
             .command(CMD_END)
             .flags(0x00, 2'900'000)
             .attention()
             .status(ST_END)
             .received(WRITE_REPLY);
     },
     finding_kind::answer_late, severity::warning, 25, 2, 1, "at the window's edge"},
    {"status_at_the_window_edge", [](access_log& l) { edge_status(l).received(WRITE_REPLY); },
     finding_kind::answer_late, severity::warning, 3'000'124, 2, 1,
     "at the window's edge: the board acknowledged"},
    {"reply_to_free_tag", [](access_log& l) { l.received(WRITE_REPLY); },
     finding_kind::reply_to_free_tag, severity::error, 2, 2, 1, "no request holds"},
    {"never_completed", [](access_log& l) { l.wait_us(500).accepted_send(write_frame(5)); },
     finding_kind::never_completed, severity::error, 500, 2, 5, "never completed"},
    {"receive_timeout",
     [](access_log& l) {
         l.accepted_send(write_frame(1))
             .attention()
             .status(ST_MSG_READY)
             .frame_in(WRITE_REPLY)
             .command(CMD_MSG_READ)
             .flags(0x00, PAST_ACK)
             .flags(0x00);
     },
     finding_kind::receive_timeout, severity::error, 39, 2, 1, "did not end the receive"},
    {"host_stopped_polling",
     [](access_log& l) {
         l.accepted_send(write_frame(1)).flags(0x00).wait_us(5'000'000).received(WRITE_REPLY);
     },
     finding_kind::host_stopped_polling, severity::warning, 26, -1, -1, "stopped polling"},
    {"attention_stuck",
     [](access_log& l) { l.attention().flags(ATTN, 3'000'100).attention().status(ST_END); },
     finding_kind::attention_stuck, severity::warning, 0, -1, -1, "never dropped"},
    {"stray_access", [](access_log& l) { l.flags(0x00).stray(); }, finding_kind::protocol_error,
     severity::error, 1, -1, -1, "no place for"},
    {"no_board", [](access_log& l) { l.flags(0x00, BOOT_WAIT).command(CMD_RESET); },
     finding_kind::boot_failed, severity::warning, 0, -1, -1, "is there a board at port 2A0"},
    {"never_booted", [](access_log& l) { l.flags(0x00, BOOT_WAIT).command(CMD_RESET); },
     finding_kind::never_booted, severity::error, 0, -1, -1, "the board never booted"},
    {"file_missing",
     [](access_log& l) { l.received(FILE_REQUEST).flags(0x00, BOOT_WAIT).command(CMD_RESET); },
     finding_kind::file_missing, severity::error, 19, -1, -1, "asked for 'k.bin'"},
    {"file_refused",
     [](access_log& l) { answered(l.received(FILE_REQUEST).frame_out(FILE_BLOCK), REFUSED); },
     finding_kind::file_refused, severity::error, 19, -1, -1, "block 0 of 'k.bin'"},
    {"refused_boot_never_booted",
     [](access_log& l) {
         l.attention().status(ST_BOOT_HELLO).command(CMD_BOOT_HELLO);
         answered(l.received(FILE_REQUEST).frame_out(FILE_BLOCK), REFUSED);
         l.command(CMD_RESET);
     },
     finding_kind::never_booted, severity::error, 22, -1, -1,
     "never booted: 1 attempt failed; the first: the board refused block 0"},
    {"tags_run_out",
     [](access_log& l) {
         for (int tag = 1; tag <= TAGS; ++tag)
             l.accepted_send(write_frame(static_cast<std::uint8_t>(tag)));
     },
     finding_kind::tags_exhausted, severity::warning, 126 * 26, -1, -1, "127 tags"},
};

void PrintTo(const row& r, std::ostream* out) { *out << r.name; }

class findings_rows : public ::testing::TestWithParam<row> {};

struct decoded {
    findings_engine engine{BASE};
    std::string trace;
};

void run(const access_log& log, decoded& out) {
    std::ostringstream text;
    trace_text_writer writer(text, thread_column::shown);
    struct both final : trace_sink {
        trace_sink& a;
        trace_sink& b;
        both(trace_sink& x, trace_sink& y) : a(x), b(y) {}
        void on_event(const trace_event& e) override {
            a.on_event(e);
            b.on_event(e);
        }
        void on_exchange(const exchange& x) override {
            a.on_exchange(x);
            b.on_exchange(x);
        }
    } fan(writer, out.engine);
    trace_decoder decoder(BASE, fan);
    for (const port_access& a : log.log()) {
        out.engine.access(a);
        decoder.feed(a);
    }
    decoder.finish();
    out.engine.finish();
    out.trace = text.str();
}

std::string trace_line_at(const std::string& trace, std::uint64_t line) {
    std::istringstream in(trace);
    std::string text;
    for (std::uint64_t n = 0; n < line && std::getline(in, text);) ++n;
    return text;
}

TEST_P(findings_rows, the_finding_names_the_fault_where_it_starts) {
    const row& r = GetParam();
    access_log log;
    r.traffic(log);
    decoded d;
    run(log, d);
    const finding* found = nullptr;
    for (const finding& f : d.engine.findings())
        if (f.kind == r.kind && found == nullptr) found = &f;
    ASSERT_NE(found, nullptr) << "no " << finding_kind_name(r.kind) << " in:\n"
                              << [&] {
                                     std::string all;
                                     for (const finding& f : d.engine.findings())
                                         all += finding_line(f) + "\n";
                                     return all;
                                 }();
    EXPECT_EQ(found->level, r.level);
    EXPECT_EQ(found->time_us, r.time_us) << found->text;
    EXPECT_EQ(found->channel, r.channel);
    EXPECT_EQ(found->tag, r.tag);
    EXPECT_NE(found->text.find(r.says), std::string::npos) << found->text;
    // The access it names is the first at its time, and its trace line
    // the one that holds that access or the next after it: the line before
    // is earlier.
    ASSERT_GT(found->access, 0u);
    ASSERT_LE(found->access, d.engine.accesses());
    std::uint64_t before = 0;
    for (const port_access& a : log.log())
        if (a.time_us < found->time_us) before += a.repeat;
    EXPECT_EQ(found->access, before + 1);
    std::string const line = trace_line_at(d.trace, found->line);
    ASSERT_FALSE(line.empty()) << "line " << found->line;
    EXPECT_NE(line[0], '#') << "line " << found->line;
    std::string const previous = trace_line_at(d.trace, found->line - 1);
    if (previous[0] != '#') {
        EXPECT_LE(std::stoull(previous), found->time_us) << previous;
    }
    // The findings come in the order they happened, and the first error is
    // the earliest.
    for (std::size_t i = 1; i < d.engine.findings().size(); ++i)
        EXPECT_LE(d.engine.findings()[i - 1].time_us, d.engine.findings()[i].time_us);
    if (const finding* first = d.engine.first_error())
        for (const finding& f : d.engine.findings())
            if (f.level == severity::error) {
                EXPECT_LE(first->time_us, f.time_us);
            }
}

INSTANTIATE_TEST_SUITE_P(findings, findings_rows, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<row>& p) { return p.param.name; });

// Polls folded into one record of a million flag reads, over an hour with
// a request out: the reads were spread over the hour, the host never
// stopped polling.
TEST(findings_test, folded_polls_are_no_gap) {
    access_log log;
    log.accepted_send(write_frame(1)).flags(0x00, 1'000'000).wait_us(3'600'000'000);
    log.flags(0x00).received(WRITE_REPLY);
    decoded d;
    run(log, d);
    EXPECT_EQ(d.engine.count(finding_kind::host_stopped_polling), 0u);
    EXPECT_EQ(d.engine.total(), 0u);
}

// At a window's edge the driver and the board agree: the send was taken and
// its reply completes it; a late close is answered and the next reply
// comes. No error, no protocol error, nothing left out.
TEST(findings_test, answers_at_a_windows_edge_are_no_error) {
    for (access_log& (*traffic)(access_log&) : {edge_status, late_close}) {
        access_log log;
        traffic(log);
        if (traffic == edge_status) log.received(WRITE_REPLY);
        decoded d;
        run(log, d);
        EXPECT_EQ(d.engine.count(finding_kind::protocol_error), 0u);
        EXPECT_EQ(d.engine.count(finding_kind::send_refused), 0u);
        EXPECT_EQ(d.engine.count(finding_kind::never_completed), 0u);
        EXPECT_EQ(d.engine.count(finding_kind::reply_to_free_tag), 0u);
        for (const finding& f : d.engine.findings())
            if (f.kind != finding_kind::receive_timeout) {
                EXPECT_NE(f.level, severity::error) << finding_line(f);
            }
        EXPECT_EQ(d.trace.find("out of turn"), std::string::npos) << d.trace;
    }
}

// A request sent and answered, with polls between: nothing to say.
TEST(findings_test, a_clean_exchange_has_no_finding) {
    access_log log;
    log.accepted_send(write_frame(1)).flags(0x00, 500).received(WRITE_REPLY).flags(0x00, 20);
    decoded d;
    run(log, d);
    EXPECT_EQ(d.engine.total(), 0u) << finding_line(d.engine.findings().at(0));
    EXPECT_EQ(d.engine.first_error(), nullptr);
}

// The request's reply is its completion: its latency reaches the observer.
TEST(findings_test, the_observer_sees_each_request_and_its_latency) {
    struct seen final : request_observer {
        std::vector<std::uint64_t> latencies;
        int issued = 0;
        int most_held = 0;
        void on_issued(std::uint64_t, int channel, std::uint64_t bytes) override {
            EXPECT_EQ(channel, 2);
            EXPECT_EQ(bytes, 2u);
            ++issued;
        }
        void on_completed(std::uint64_t, int, std::uint64_t latency, std::uint64_t) override {
            latencies.push_back(latency);
        }
        void on_tags_held(std::uint64_t, int held) override {
            most_held = std::max(most_held, held);
        }
    } observer;
    access_log log;
    log.accepted_send(write_frame(1)).accepted_send(write_frame(2)).flags(0x00, 100);
    log.received(WRITE_REPLY);
    decoded d;
    d.engine.set_observer(&observer);
    run(log, d);
    EXPECT_EQ(observer.issued, 2);
    EXPECT_EQ(observer.most_held, 2);
    ASSERT_EQ(observer.latencies.size(), 1u);
    EXPECT_EQ(observer.latencies[0], 154u);  // the first send's first byte to the reply's
    EXPECT_EQ(d.engine.count(finding_kind::never_completed), 1u);  // tag 2
}

// Past its bound the engine counts findings without keeping them, and the
// first error is still known.
TEST(findings_test, findings_past_the_bound_are_counted_not_kept) {
    access_log log;
    for (int i = 0; i < 10; ++i) log.flags(0x00).stray();
    findings_engine engine(BASE, 3);
    trace_decoder decoder(BASE, engine);
    for (const port_access& a : log.log()) {
        engine.access(a);
        decoder.feed(a);
    }
    decoder.finish();
    engine.capture_ended({severity::error, 9999, 0, "the host process died"});
    engine.finish();
    EXPECT_EQ(engine.findings().size(), 3u);
    EXPECT_EQ(engine.total(), 11u);
    EXPECT_EQ(engine.not_kept(), 8u);
    ASSERT_NE(engine.first_error(), nullptr);
    EXPECT_EQ(engine.first_error()->time_us, 1u);
    EXPECT_EQ(engine.count(severity::error), 11u);
}

}  // namespace
}  // namespace korvid::wire
