// The board link against the simulated board: the frame on the wire, the send
// and receive handshakes with their windows and pauses on the virtual clock,
// the acknowledgement rule, the priority raise around every exchange and the
// reset at unload.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "link/board_link.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "tests/support/board_fixture.h"
#include "tests/support/printers.h"
#include "tests/support/recording_host.h"

namespace korvid::test {
namespace {

using bytes = std::vector<std::uint8_t>;

// 44 data bytes summing to 0x9C modulo 256, as a read request's might.
bytes request_44() {
    bytes d(44);
    std::iota(d.begin(), d.end() - 1, std::uint8_t{0});  // 0..42: sum 903 = 0x387
    // The last byte is 0x15 (21), which lifts the sum from 903 to 924 = 0x39C, low byte 0x9C. The
    // iota above stops one element short to leave room for it.
    d.back() = 0x9C - 0x87;
    return d;
}

// Ticks at which the windows under test begin: far from the wrap, and 256 ms
// before it, so that every window of a send or receive spans the wrap.
constexpr std::uint32_t TICK_STARTS[] = {0, 0xFFFFFF00};

// Points the driver at the simulated board by setting the port base and the link handles directly,
// so a test can call msg_send or msg_receive with no device_init before it. A derived fixture
// chooses the board's starting tick through board_config().
class link_fixture : public board_fixture {
protected:
    // The base fixture's SetUp must run first, because the lines after it build on the board and
    // host it provides. The port base has to be set before the first port access, since the driver
    // addresses each register relative to it.
    void SetUp() override {
        board_fixture::SetUp();
        port_base = wire::DEFAULT_BASE;
        link_set_handles();
        // Each text the host gets adds its virtual time, so text_times_[i] belongs to the i-th
        // text of the test. Nothing in this fixture empties the list, so index 0 is the first text
        // since SetUp.
        host_set_message_observer([this](const host_text&) { text_times_.push_back(now_ms()); });
    }

    // The division drops the fraction, so a difference of two such times can be off by up to 1 ms.
    // This is one reason the timing checks below allow 2 ms.
    std::uint64_t now_ms() { return board().now_us() / 1000; }

    // Command times in whole milliseconds after the first command.
    std::vector<std::uint64_t> command_offsets_ms() {
        // An empty command log gives an empty result: the loop body, which is what reads log[0],
        // never runs. Otherwise the first offset is 0 by construction, and only the later ones say
        // anything about windows and pauses.
        std::vector<std::uint64_t> offsets;
        auto const log = board().command_log();
        for (const sim::timed_byte& c : log) offsets.push_back((c.time_us - log[0].time_us) / 1000);
        return offsets;
    }

    // One raise and its undo, in order, on one thread; and every text came
    // after the undo.
    void expect_one_raise_undone() {
        using platform::priority_op;
        // Must be an ASSERT, as the loop below reads events 0 to 3 by index. It returns from this
        // helper only, so the calling test carries on after a failure here.
        ASSERT_EQ(platform::priority_event_count(), 4u);
        struct expected_event {
            priority_op op;
            std::int32_t value;
        };
        // The order matters as well as the values: class and then thread on the way up, and the
        // same order on the way down. A thread priority of 0 is the normal one.
        constexpr expected_event EXPECTED[] = {
            {priority_op::set_class, static_cast<std::int32_t>(platform::HIGH_PRIORITY_CLASS)},
            {priority_op::set_thread, platform::THREAD_PRIORITY_ABOVE_NORMAL},
            {priority_op::set_class, static_cast<std::int32_t>(platform::NORMAL_PRIORITY_CLASS)},
            {priority_op::set_thread, 0},
        };
        for (std::size_t i = 0; i < 4; ++i) {
            platform::priority_event const e = platform::priority_event_at(i);
            EXPECT_EQ(e.op, EXPECTED[i].op) << "event " << i;
            EXPECT_EQ(e.value, EXPECTED[i].value) << "event " << i;
            // Comparing with event 0 ties the undo to the thread that made the raise; a thread
            // priority put back on another thread would leave the first one raised.
            EXPECT_EQ(e.thread, platform::priority_event_at(0).thread) << "event " << i;
        }
        // Each recorded text carries the priorities in force when it was reported, so normal
        // values here prove that the report came after the undo. With no texts, the loop checks
        // nothing.
        for (const host_text& m : host_messages()) {
            EXPECT_EQ(m.source, "KORVID");
            EXPECT_EQ(m.priority_class, platform::NORMAL_PRIORITY_CLASS) << m.text;
            EXPECT_EQ(m.thread_priority, 0) << m.text;
        }
    }

    // Lets the board's offer of a queued frame appear, and takes it as the
    // poll would: ATTN, then ST_MSG_READY.
    void take_offer() {
        // The board needs its reaction time before it offers a queued frame, and on the virtual
        // clock that time passes only when something advances it. Without this step ATTN would
        // still be clear at the next line.
        board().advance_us(board().config().reaction_us);
        ASSERT_TRUE(board().attention());
        ASSERT_EQ(port_read(port_base + PORT_CMD_STATUS), ST_MSG_READY);
    }

    std::vector<std::uint64_t> text_times_;  // virtual ms of each host text
};

// ---- The frame on the wire ---------------------------------------------------------

TEST_F(link_fixture, frame_goes_out_as_header_then_data_and_header_is_completed) {
    bytes const data = request_44();
    msg_header h{.mnum = 0x05, .cs = 0, .magic = 0, .len = 44};
    EXPECT_EQ(msg_send(h, data.data()), send_result::accepted);

    // The two 16-bit fields go out in opposite byte orders: the magic 0xADF0 low byte first, as F0
    // AD, and the length 44 high byte first, as 00 2C.
    bytes expected{0x05, 0x9C, 0xF0, 0xAD, 0x00, 0x2C};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(board().data_written(), expected);
    EXPECT_EQ(board().commands(), (bytes{CMD_MSG_WRITTEN, CMD_END}));
    // The caller's header is completed in place: cs and magic went in as 0 and come back as the
    // values that were sent, while mnum and len are kept.
    EXPECT_EQ(h.mnum, 0x05);
    EXPECT_EQ(h.cs, 0x9C);
    EXPECT_EQ(h.magic, 0xADF0);
    EXPECT_EQ(h.len, 44);
    EXPECT_FALSE(attention_pending.load());
    EXPECT_TRUE(host_texts().empty());
    EXPECT_TRUE(board().protocol_errors().empty());
}

struct checksum_case {
    const char* name;
    bytes data;
    std::uint8_t cs;
};

class checksum_rule : public link_fixture, public ::testing::WithParamInterface<checksum_case> {};

TEST_P(checksum_rule, header_carries_sum_with_ff_sent_as_zero) {
    const checksum_case& c = GetParam();
    // cs starts as 0xEE, which no row expects, so a checksum left unset or added to the old value
    // would show.
    msg_header h{
        .mnum = 0x01, .cs = 0xEE, .magic = 0, .len = static_cast<std::uint16_t>(c.data.size())};
    ASSERT_EQ(msg_send(h, c.data.data()), send_result::accepted);
    auto const frames = board().frames_received();
    ASSERT_EQ(frames.size(), 1u);
    // The checksum is checked twice, as the board received it and as the caller's header keeps it,
    // because the two could differ if the rule for FF were applied to only one of them.
    EXPECT_EQ(frames[0].cs(), c.cs);
    EXPECT_EQ(h.cs, c.cs);
    EXPECT_EQ(frames[0].header[4], c.data.size() >> 8);
    EXPECT_EQ(frames[0].header[5], c.data.size() & 0xFF);
    EXPECT_EQ(frames[0].data, c.data);
}

// The sum is taken modulo 256 and only then is FF turned into 00: FF + FF + 01 = 0x1FF has the low
// byte FF and goes out as 00, while FE goes out unchanged. The 300 bytes of 01 sum to 0x12C, so cs
// is 2C, and their length gives the header bytes 01 2C, the one row with a high byte other than 0.
const checksum_case CHECKSUM_CASES[] = {
    {"sum_ff_becomes_zero", {0x80, 0x7F}, 0x00},
    {"sum_1ff_wraps_to_zero", {0xFF, 0xFF, 0x01}, 0x00},
    {"no_data", {}, 0x00},
    {"sum_fe_kept", {0xFE}, 0xFE},
    {"sum_100_wraps_to_zero", {0x80, 0x80}, 0x00},
    {"long_frame_length_high_byte", bytes(300, 0x01), 0x2C},
};

INSTANTIATE_TEST_SUITE_P(link, checksum_rule, ::testing::ValuesIn(CHECKSUM_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Sending: attempts, windows, pauses, statuses and acknowledgements ------------------

struct send_case {
    const char* name;
    sim::send_plan plan;
    bytes commands;
    std::vector<std::uint64_t> command_ms;  // after the first command, +-2 ms
    send_result result;
    std::vector<std::string> texts;
    // Means something only when texts is not empty; the rows without a text leave it at 0.
    std::uint64_t text_ms;  // the first text, after the first command
    bool pending_after;
    bytes statuses;  // read from the status register, in order; empty: not checked
};

// The arguments follow the order of the exchange: attempts that get no answer, ST_MSG_READY
// statuses that come before the real one, that status, and the acknowledgement. An ack of
// std::nullopt means that none comes.
sim::send_plan plan(int silent, int ready, std::uint8_t status, std::optional<std::uint8_t> ack) {
    sim::send_plan p;
    p.silent_attempts = silent;
    p.ready_first = ready;
    p.status = status;
    p.ack = ack;
    return p;
}

// The documented bound: 4 fresh windows in one attempt fail the attempt.
constexpr int FRESH_WINDOWS_PER_ATTEMPT = 4;
constexpr send_result ACCEPTED = send_result::accepted;
constexpr send_result NOT_ACCEPTED = send_result::not_accepted;
constexpr send_result UNACKNOWLEDGED = send_result::unacknowledged;
constexpr send_result UNANSWERED = send_result::unanswered;
constexpr std::uint8_t W = CMD_MSG_WRITTEN;
constexpr std::uint8_t E = CMD_END;
// The line that follows an error status. It shows the header as completed by the send, so cs is 9C
// and not the 0 the test passed in; cs and magic are in hexadecimal, len in decimal.
const std::string NTX = "ntx: m# 5, cs = 9C, magic = ADF0, len = 44";

// In never_answers each attempt writes W, waits 2000 ms, writes E and pauses 1000 ms before the
// next W: 0, 2000, 3000, 5000, 6000, 8000. No pause follows the third attempt, so the text comes
// at 8000. Four quick ready statuses end an attempt after about 1 ms instead, so three such
// attempts cost little more than their two pauses and the text comes near 2000. E goes out whether
// or not a status came, and a status, even an error, ends the retries.
const send_case SEND_CASES[] = {
    {"accepted_at_once",
     plan(0, 0, ST_ACCEPTED, ST_END),
     {W, E},
     {0, 0},
     ACCEPTED,
     {},
     0,
     false,
     {ST_ACCEPTED, ST_END}},
    {"never_answers",
     plan(sim::SEND_NEVER, 0, ST_ACCEPTED, ST_END),
     {W, E, W, E, W, E},
     {0, 2000, 3000, 5000, 6000, 8000},
     UNANSWERED,
     {"time-out waiting for status"},
     8000,
     false,
     {}},
    {"answers_in_second_attempt",
     plan(1, 0, ST_ACCEPTED, ST_END),
     {W, E, W, E},
     {0, 2000, 3000, 3000},
     ACCEPTED,
     {},
     0,
     false,
     {ST_ACCEPTED, ST_END}},
    {"answers_in_third_attempt",
     plan(2, 0, ST_ACCEPTED, ST_END),
     {W, E, W, E, W, E},
     {0, 2000, 3000, 5000, 6000, 6000},
     ACCEPTED,
     {},
     0,
     false,
     {}},
    {"ready_three_times_then_accepted",
     plan(0, 3, ST_ACCEPTED, ST_END),
     {W, E},
     {0, 0},
     ACCEPTED,
     {},
     0,
     false,
     {ST_MSG_READY, ST_MSG_READY, ST_MSG_READY, ST_ACCEPTED, ST_END}},
    // The fresh-window bound ends the first attempt; the second gets the status.
    {"fresh_window_bound_fails_an_attempt",
     plan(0, FRESH_WINDOWS_PER_ATTEMPT, ST_ACCEPTED, ST_END),
     {W, E, W, E},
     {0, 1, 1001, 1001},
     ACCEPTED,
     {},
     0,
     false,
     {}},
    {"fresh_window_bound_in_every_attempt",
     plan(0, 3 * FRESH_WINDOWS_PER_ATTEMPT, ST_ACCEPTED, ST_END),
     {W, E, W, E, W, E},
     {},
     UNANSWERED,
     {"time-out waiting for status"},
     2000,
     false,
     {}},
    {"error_status_reported_after_the_exchange",
     plan(0, 0, 0x02, ST_END),
     {W, E},
     {0, 0},
     NOT_ACCEPTED,
     {"ERROR Returned: 2", NTX},
     0,
     false,
     {0x02, ST_END}},
    {"error_status_in_decimal",
     plan(0, 0, 0xC8, ST_END),
     {W, E},
     {0, 0},
     NOT_ACCEPTED,
     {"ERROR Returned: 200", NTX},
     0,
     false,
     {}},
    {"no_acknowledgement",
     plan(0, 0, ST_ACCEPTED, std::nullopt),
     {W, E},
     {0, 0},
     UNACKNOWLEDGED,
     {"time-out waiting for ack"},
     3000,
     false,
     {ST_ACCEPTED}},
    {"acknowledgement_ready_leaves_attention_pending",
     plan(0, 0, ST_ACCEPTED, ST_MSG_READY),
     {W, E},
     {0, 0},
     ACCEPTED,
     {},
     0,
     true,
     {ST_ACCEPTED, ST_MSG_READY}},
    // Only ST_MSG_READY announces a message: a garbled acknowledgement or a
    // floating bus sets nothing, or the next poll would read a frame the
    // board never sent.
    {"garbled_acknowledgement_sets_nothing",
     plan(0, 0, ST_ACCEPTED, 0x07),
     {W, E},
     {0, 0},
     ACCEPTED,
     {},
     0,
     false,
     {}},
    {"floating_bus_acknowledgement_sets_nothing",
     plan(0, 0, ST_ACCEPTED, 0xFF),
     {W, E},
     {0, 0},
     ACCEPTED,
     {},
     0,
     false,
     {ST_ACCEPTED, 0xFF}},
    {"error_status_with_ready_acknowledgement",
     plan(0, 0, 0x03, ST_MSG_READY),
     {W, E},
     {0, 0},
     NOT_ACCEPTED,
     {"ERROR Returned: 3", NTX},
     0,
     true,
     {}},
};

// Runs each row of SEND_CASES once for each start tick. The expected times are the same for both,
// so a window measured by comparing absolute ticks, and not their difference, would fail after the
// wrap.
class send_handshake : public link_fixture,
                       public ::testing::WithParamInterface<std::tuple<send_case, std::uint32_t>> {
protected:
    sim::board_config board_config() const override {
        sim::board_config c;
        c.start_tick_ms = std::get<1>(GetParam());
        return c;
    }
};

TEST_P(send_handshake, commands_windows_result_and_reports) {
    const send_case& c = std::get<0>(GetParam());
    board().plan_send(c.plan);
    attention_pending.store(true);  // cleared when the send begins
    bytes const data = request_44();
    msg_header h{.mnum = 0x05, .cs = 0, .magic = 0, .len = 44};

    EXPECT_EQ(msg_send(h, data.data()), c.result);

    EXPECT_EQ(board().commands(), c.commands);
    // An empty list means the row leaves the times unchecked; the commands themselves have been
    // compared already.
    if (!c.command_ms.empty()) {
        auto const got = command_offsets_ms();
        ASSERT_EQ(got.size(), c.command_ms.size());
        // The subtraction is unsigned, and the cast gives an early command its small negative
        // value back: 1999 - 2000 wraps to the largest 64-bit value, becomes -1, and llabs makes
        // it 1.
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_LE(std::llabs(static_cast<long long>(got[i] - c.command_ms[i])), 2)
                << "command " << i << " at " << got[i] << " ms";
    }
    EXPECT_EQ(host_texts(), c.texts);
    if (!c.texts.empty()) {
        std::uint64_t const first = board().command_log()[0].time_us / 1000;
        EXPECT_LE(std::llabs(static_cast<long long>(text_times_[0] - first - c.text_ms)), 2);
    }
    if (!c.statuses.empty()) {
        EXPECT_EQ(board().statuses_read(), c.statuses);
    }
    // The flag was true before the send, which clears it, so a true here was set by the exchange
    // itself. In the table only the rows acknowledged with ST_MSG_READY expect that, one of them
    // after an error status: the acknowledgement counts even when the request was refused.
    EXPECT_EQ(attention_pending.load(), c.pending_after);
    // The frame's bytes go out once, whatever the attempts.
    EXPECT_EQ(board().data_written().size(), 6u + 44u);
    EXPECT_EQ(h.len, 44);
    EXPECT_EQ(h.magic, MSG_MAGIC);
    expect_one_raise_undone();
    // GoogleTest evaluates the streamed part only when the check fails, so element 0 is read only
    // when the list has one.
    EXPECT_TRUE(board().protocol_errors().empty()) << board().protocol_errors()[0];
}

INSTANTIATE_TEST_SUITE_P(link, send_handshake,
                         ::testing::Combine(::testing::ValuesIn(SEND_CASES),
                                            ::testing::ValuesIn(TICK_STARTS)),
                         [](const auto& p) {
                             // Test names in a suite must be unique, and each row appears once per
                             // start tick, so the run that crosses the wrap gets a suffix.
                             return std::string(std::get<0>(p.param).name) +
                                    (std::get<1>(p.param) == 0 ? "" : "_across_wrap");
                         });

// ---- Receiving --------------------------------------------------------------------------

struct receive_case {
    const char* name;
    sim::board_frame frame;
    bytes commands;
    bool closed;  // the closing handshake completed
    std::vector<std::string> texts;
    std::uint64_t text_ms;  // after CMD_MSG_READ
};

// Fills the frame with multiples of 7 modulo 256. As 7 is odd, the pattern repeats only after 256
// bytes, and a lost, doubled or shifted byte shows in the comparison. read_reply is the status the
// board gives once the frame has been read; std::nullopt means it never gives one.
sim::board_frame frame_of(std::uint16_t len, std::optional<std::uint8_t> read_reply = ST_END) {
    sim::board_frame f;
    f.mnum = 0x85;
    f.data.resize(len);
    for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<std::uint8_t>(i * 7);
    f.read_reply = read_reply;
    return f;
}

constexpr std::uint8_t R = CMD_MSG_READ;

// CMD_END answers only ST_END. With another status the receive sends nothing more and still counts
// as closed; only the missing status, after 3000 ms, gives closed = false and a text. The frame's
// bytes are stored in all of these rows, the one that times out included, and a wrong magic or
// checksum changes nothing in the handshake.
const receive_case RECEIVE_CASES[] = {
    {"ended_by_the_board", frame_of(44), {R, E}, true, {}, 0},
    {"empty_frame", frame_of(0), {R, E}, true, {}, 0},
    {"longest_kept_whole", frame_of(RX_DATA_MAX), {R, E}, true, {}, 0},
    {"over_long_frame_keeps_1018_bytes", frame_of(2000), {R, E}, true, {}, 0},
    {"ready_after_idle_wait_is_not_answered", frame_of(12, ST_MSG_READY), {R}, true, {}, 0},
    {"other_status_after_idle_wait_is_not_answered", frame_of(12, 0x01), {R}, true, {}, 0},
    {"board_never_idle",
     frame_of(12, std::nullopt),
     {R},
     false,
     {"time-out waiting for idle"},
     3000},
    {"wrong_magic_taken_as_it_comes", sim::with_magic(frame_of(12), 0x1234), {R, E}, true, {}, 0},
    {"wrong_checksum_taken_as_it_comes", sim::with_cs(frame_of(12), 0x77), {R, E}, true, {}, 0},
};

class receive_handshake
    : public link_fixture,
      public ::testing::WithParamInterface<std::tuple<receive_case, std::uint32_t>> {
protected:
    sim::board_config board_config() const override {
        sim::board_config c;
        c.start_tick_ms = std::get<1>(GetParam());
        return c;
    }
};

TEST_P(receive_handshake, stores_what_fits_and_ends_as_the_board_says) {
    const receive_case& c = std::get<0>(GetParam());
    board().queue_frame(c.frame);
    take_offer();
    // Drops what taking the offer recorded, so that the counts of data reads and commands cover
    // the receive alone and entry 0 of the command log is its CMD_MSG_READ, from which text_ms is
    // measured.
    board().clear_records();
    // expect_one_raise_undone() wants exactly four events, so the log has to start empty at the
    // receive.
    platform::priority_log_clear();
    attention_pending.store(true);  // cleared when the receive begins

    msg_header h{};
    // The 0xEE filling marks the bytes that the receive must leave alone; the check below finds
    // any write past the stored part.
    bytes area(MSG_AREA_SIZE, 0xEE);
    received const got = msg_receive(h, area.data());

    std::size_t const kept = std::min<std::size_t>(c.frame.data.size(), RX_DATA_MAX);
    EXPECT_EQ(got.closed, c.closed);
    EXPECT_EQ(got.stored, kept);
    EXPECT_EQ(h.mnum, c.frame.mnum);
    // A frame with no checksum of its own set is expected to carry the computed one; with_cs sets
    // one, and that row's 0x77 must arrive as it was sent.
    EXPECT_EQ(h.cs, c.frame.cs.value_or(wire::checksum(c.frame.data)));
    EXPECT_EQ(h.magic, c.frame.magic);
    // The header keeps the length the board declared, even when less was stored: for the 2000-byte
    // frame len is 2000 while stored is RX_DATA_MAX. Code that reads the area must therefore go by
    // stored, not by len.
    EXPECT_EQ(h.len, c.frame.data.size());
    EXPECT_TRUE(std::equal(c.frame.data.begin(), c.frame.data.begin() + kept, area.begin()));
    EXPECT_TRUE(std::all_of(area.begin() + kept, area.end(), [](auto b) { return b == 0xEE; }));
    // The rest of an over-long frame stays unread at the port.
    EXPECT_EQ(board().reads_of(wire::PORT_DATA), 6 + kept);
    EXPECT_EQ(board().commands(), c.commands);
    EXPECT_EQ(host_texts(), c.texts);
    if (!c.texts.empty()) {
        std::uint64_t const read_at = board().command_log()[0].time_us / 1000;
        EXPECT_LE(std::llabs(static_cast<long long>(text_times_[0] - read_at - c.text_ms)), 2);
    }
    // Holds for the row whose closing status is ST_MSG_READY too: unlike the acknowledgement of a
    // send, that status does not set the flag.
    EXPECT_FALSE(attention_pending.load());
    expect_one_raise_undone();
    EXPECT_TRUE(board().protocol_errors().empty()) << board().protocol_errors()[0];
}

INSTANTIATE_TEST_SUITE_P(link, receive_handshake,
                         ::testing::Combine(::testing::ValuesIn(RECEIVE_CASES),
                                            ::testing::ValuesIn(TICK_STARTS)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) +
                                    (std::get<1>(p.param) == 0 ? "" : "_across_wrap");
                         });

// After an over-long frame the next one arrives whole: the unread rest was
// not left in the way.
TEST_F(link_fixture, frame_after_an_over_long_one_is_read_from_its_start) {
    // Both frames are queued before the first receive, so the second is already waiting while the
    // unread rest of the first is dropped.
    board().queue_frame(frame_of(2000));
    sim::board_frame second = sim::make_frame(0x86, {0x34, 0x01, 0x00, 0x00});
    board().queue_frame(second);
    msg_header h{};
    bytes area(MSG_AREA_SIZE);
    take_offer();
    ASSERT_TRUE(msg_receive(h, area.data()).closed);
    // The second frame needs an offer of its own; the first receive does not take it along.
    take_offer();
    ASSERT_TRUE(msg_receive(h, area.data()).closed);
    EXPECT_EQ(h.mnum, 0x86);
    EXPECT_EQ(h.len, 4);
    // Only the first 4 bytes are compared, because the area is reused and still holds the first
    // frame's data after them.
    EXPECT_EQ(bytes(area.begin(), area.begin() + 4), second.data);
}

// ---- Waiting for attention ---------------------------------------------------------------

TEST_F(link_fixture, wait_for_attention_counts_pending_flag_only_when_asked) {
    attention_pending.store(true);
    // wait_attention is called directly here, so the test takes the link itself and keeps it
    // across all three waits.
    link_acquire();
    EXPECT_EQ(wait_attention(1000, wait_kind::attention_or_pending), wait_result::pending_flag);
    std::uint64_t const start = now_ms();
    // The flag is still set from the start of the test, and this kind of wait must ignore it and
    // run its full 1000 ms. Taking a stale flag for ATTN would end a handshake wait before the
    // board had answered.
    EXPECT_EQ(wait_attention(1000, wait_kind::attention_only), wait_result::timed_out);
    EXPECT_EQ(now_ms() - start, 1000u);
    // The flag has not changed, so the different result of the next wait can come only from the
    // board's ATTN for this frame.
    board().queue_frame(frame_of(1));
    EXPECT_EQ(wait_attention(1000, wait_kind::attention_only), wait_result::attention);
    link_release();
}

// The idle skip changes the cost of a wait, not what the driver sees.
TEST_F(link_fixture, time_outs_are_the_same_without_the_idle_skip) {
    struct run {
        bytes commands;
        std::vector<std::uint64_t> command_ms;
        std::vector<std::string> texts;
    };
    // Does the same unacknowledged send with the skip on or off. The records and host texts are
    // cleared first, so each run returns only its own, and the missing acknowledgement makes the
    // driver wait out a whole 3000 ms window, where the skip matters.
    auto const send_once = [this](bool skip) {
        board().set_skip_idle_time(skip);
        board().clear_records();
        host_reset();
        sim::send_plan p;
        p.ack = std::nullopt;
        board().plan_send(p);
        bytes const data = request_44();
        msg_header h{.mnum = 0x05, .cs = 0, .magic = 0, .len = 44};
        EXPECT_EQ(msg_send(h, data.data()), send_result::unacknowledged);
        return run{board().commands(), command_offsets_ms(), host_texts()};
    };
    run const skipped = send_once(true);
    // Has to be read before the second send, which changes the count.
    std::uint64_t const accesses_skipped = board().access_count();
    run const counted = send_once(false);
    EXPECT_EQ(skipped.commands, counted.commands);
    // The times are offsets from each run's first command, so it does not matter that the second
    // run starts later on the virtual clock.
    EXPECT_EQ(skipped.command_ms, counted.command_ms);
    EXPECT_EQ(skipped.texts, (std::vector<std::string>{"time-out waiting for ack"}));
    EXPECT_EQ(skipped.texts, counted.texts);
    // Without the skip, the windows poll once per microsecond of access cost.
    EXPECT_GT(board().access_count(), 100 * accesses_skipped);
}

// ---- Module unload -----------------------------------------------------------------------

struct unload_case {
    const char* name;
    std::uint16_t base;
    std::vector<sim::port_access> accesses;
};

// The reset is one write at offset 3 of the configured block: 0x2A0 gives port 0x2A3, and 0x300
// gives 0x303. A base of 0 means no board is configured, and nothing may be written, as the same
// sum would give port 3, outside the board's block. Only port, direction and value are compared;
// the first and last numbers of an access are not.
const unload_case UNLOAD_CASES[] = {
    {"no_port_configured", 0, {}},
    {"configured_board_is_reset", 0x2A0, {{0, 0x2A3, true, 0xFE, 1}}},
    {"reset_goes_to_the_configured_block", 0x300, {{0, 0x303, true, 0xFE, 1}}},
};

class module_unload_reset : public link_fixture,
                            public ::testing::WithParamInterface<unload_case> {};

TEST_P(module_unload_reset, writes_reset_only_to_a_configured_block) {
    const unload_case& c = GetParam();
    port_base = c.base;
    // Leaves only the accesses made by module_unload() in the log.
    board().clear_records();
    module_unload();
    auto const log = board().access_log();
    // An ASSERT, because the loop uses the log's size to index the row's list as well.
    ASSERT_EQ(log.size(), c.accesses.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].port, c.accesses[i].port);
        EXPECT_EQ(log[i].write, c.accesses[i].write);
        EXPECT_EQ(log[i].value, c.accesses[i].value);
    }
    EXPECT_EQ(platform::priority_event_count(), 0u);  // the reset takes no lock
    module_load();                                    // for the fixture's own unload
}

INSTANTIATE_TEST_SUITE_P(link, module_unload_reset, ::testing::ValuesIn(UNLOAD_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvid::test
