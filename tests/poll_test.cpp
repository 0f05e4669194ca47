// The poll against the simulated board: which ports it reads, how a reply's
// number picks the request it completes, the count handed to read_done, the
// bounds on one call, and requests run from the host's call to their callback.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/native/machine.h"
#include "sim/board.h"
#include "tests/support/board_fixture.h"
#include "tests/support/recording_host.h"

// After the fixture: these declare korvid::driver_table, the table object,
// which hides the table's type inside namespace korvid.
#include "channels/channels.h"
#include "link/board_link.h"

namespace korvid::test {
namespace {

using bytes = std::vector<std::uint8_t>;

// ---- Completions as the host's callbacks see them -----------------------------------------

struct completion {
    char side;  // 'r' read_done, 'w' write_done
    std::uint32_t user;
    std::int32_t second;  // read: the count; write: the zero
    std::int32_t third;   // write: the 500
    bytes payload;        // read: the count bytes at the address given
    bool operator==(const completion&) const = default;
};

void PrintTo(const completion& c, std::ostream* os) {
    *os << c.side << " user=" << c.user << " " << c.second << " " << c.third
        << " payload=" << c.payload.size();
}

std::vector<completion> completions;
// Runs inside read_done, after the completion was recorded.
std::function<void(std::uint32_t user)> on_read;

void KORVID_CALL record_read(std::uint32_t user, std::uint16_t count, const std::uint8_t* at) {
    completions.push_back({'r', user, count, 0, bytes(at, at + count)});
    if (on_read) on_read(user);
}

void KORVID_CALL record_write(std::uint32_t user, std::int32_t zero, std::int32_t five_hundred) {
    completions.push_back({'w', user, zero, five_hundred, {}});
}

completion read_of(std::uint32_t user, bytes payload) {
    return {'r', user, static_cast<std::int32_t>(payload.size()), 0, payload};
}

completion write_of(std::uint32_t user) { return {'w', user, 0, 500, {}}; }

bytes counting(std::size_t n, std::uint8_t first = 1) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// A read reply's data: code, channel, the 16-bit number, then the payload.
bytes reply_data(std::uint16_t number, const bytes& payload, std::uint8_t code = 0x35,
                 std::uint8_t channel = 0) {
    bytes d{code, channel, static_cast<std::uint8_t>(number >> 8),
            static_cast<std::uint8_t>(number & 0xFF)};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// The module booted on a board that reacts at once (so that a call sees every
// message queued before it) and sends no reply of its own: the tests queue
// the board's messages by hand.
class poll_fixture : public board_fixture {
protected:
    sim::board_config board_config() const override {
        sim::board_config c;
        c.reaction_us = 0;
        return c;
    }

    void SetUp() override {
        board_fixture::SetUp();
        completions.clear();
        on_read = nullptr;
        board().set_boot_script(sim::boot_script::quick());
        ASSERT_EQ(init(), 1);
        never_reply();
        board().clear_records();
    }

    void TearDown() override {
        on_read = nullptr;
        board_fixture::TearDown();
    }

    channel_record* channel(int k) { return units()[static_cast<std::size_t>(k)]; }

    std::uint16_t read(int k, std::uint32_t user, std::int32_t count = 500) {
        return table()->channel_read(channel(k), user, count, "", "", record_read);
    }

    std::uint16_t write(int k, std::uint32_t user, const bytes& source) {
        return table()->channel_write(channel(k), user, static_cast<std::int32_t>(source.size()),
                                      source.data(), record_write);
    }

    // Takes tags 1 to 4 with reads on channels 1 to 4, so that channel 0's
    // next request gets tag 5.
    void hold_tags_1_to_4() {
        for (int k = 1; k <= 4; ++k) ASSERT_EQ(read(k, 0x100u + k), 0);
    }

    std::int32_t poll() { return table()->device_poll(nullptr); }

    void queue(std::uint8_t mnum, bytes data) { board().queue_frame(sim::make_frame(mnum, data)); }

    // Taken tags, lowest first.
    bytes taken_tags() {
        bytes t;
        for (int i = 0; i < TAG_COUNT; ++i)
            if (tag_table[i] != nullptr) t.push_back(static_cast<std::uint8_t>(i + 1));
        return t;
    }

    // The driver's port accesses since the records were cleared, one letter
    // each: F flag read, S status read, C command, D data read, d data write.
    // Identical flag reads in a row are one letter.
    std::string accesses() {
        std::string s;
        for (const sim::port_access& a : board().access_log()) {
            bool const in = !a.write;
            switch (a.port - board().config().base) {
                case wire::PORT_DATA: s += in ? 'D' : 'd'; break;
                case wire::PORT_FLAGS: s += 'F'; break;
                case wire::PORT_CMD_STATUS: s += in ? 'S' : 'C'; break;
                default: s += '?'; break;
            }
        }
        return s;
    }
};

// ---- Which ports a call reads -----------------------------------------------------------------

struct port_case {
    const char* name;
    void (*setup)(poll_fixture&);
    std::string accesses;
    std::size_t received;
};

class poll_ports : public poll_fixture, public ::testing::WithParamInterface<port_case> {
public:
    // The next message's acknowledgement announces a message of the board's
    // own, so attention_pending is set once the send returns.
    void leave_attention_pending() {
        queue(0x05, {1, 2, 3, 4});
        sim::send_plan p;
        p.ack = ST_MSG_READY;
        board().plan_send(p);
        ASSERT_EQ(table()->channel_request_3d(channel(0)), 0);
        ASSERT_TRUE(attention_pending.load());
        ASSERT_FALSE(board().attention());
    }

    // An acknowledgement that is no status of the protocol's (a floating bus
    // reads 0xFF): it announces nothing, so the poll reads no message.
    void leave_garbled_acknowledgement() {
        sim::send_plan p;
        p.ack = 0xFF;
        board().plan_send(p);
        ASSERT_EQ(table()->channel_request_3d(channel(0)), 0);
        ASSERT_FALSE(attention_pending.load());
    }

    // An acknowledgement that comes after the send gave up on it: ATTN with
    // ST_END (0x05) waits for the next poll. The board accepted the request,
    // so it was sent all the same.
    void leave_late_acknowledgement() {
        sim::send_plan p;
        p.ack_delay_us = 3'500'000;
        board().plan_send(p);
        ASSERT_EQ(table()->channel_request_3d(channel(0)), 0);
        board().advance_us(1'000'000);
        ASSERT_TRUE(board().attention());
    }
};

TEST_P(poll_ports, reads_what_attention_asks_for) {
    const port_case& c = GetParam();
    c.setup(*this);
    board().clear_records();
    host_reset();

    EXPECT_EQ(poll(), 1);
    EXPECT_EQ(accesses(), c.accesses);
    EXPECT_EQ(board().frames_served().size(), c.received);
    EXPECT_FALSE(board().attention());
    EXPECT_FALSE(attention_pending.load());
    EXPECT_TRUE(board().protocol_errors().empty());
}

const port_case PORT_CASES[] = {
    {"idle_reads_the_flag_port_once", [](poll_fixture&) {}, "F", 0},
    // The message is read before any flag or status read; then the flag port.
    {"attention_pending_receives_first",
     [](poll_fixture& f) { static_cast<poll_ports&>(f).leave_attention_pending(); },
     "DDDDDDDDDDCFSCF", 1},
    {"other_status_is_dropped_and_nothing_received",
     [](poll_fixture& f) { static_cast<poll_ports&>(f).leave_late_acknowledgement(); }, "FSF", 0},
    {"garbled_acknowledgement_announces_nothing",
     [](poll_fixture& f) { static_cast<poll_ports&>(f).leave_garbled_acknowledgement(); }, "F", 0},
};

INSTANTIATE_TEST_SUITE_P(poll, poll_ports, ::testing::ValuesIn(PORT_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- How a reply's number picks the request -----------------------------------------------

constexpr std::uint32_t USER_A = 0xA0A0A0A0;
constexpr std::uint32_t USER_B = 0xB0B0B0B0;

struct match_case {
    const char* name;
    void (*setup)(poll_fixture&);  // tags 1 to 4 are held by channels 1 to 4
    std::vector<std::pair<std::uint8_t, bytes>> messages;
    std::vector<completion> expected;
    bytes taken_after;
    std::uint8_t read_tag_after, write_tag_after;  // of channel 0
};

class poll_matching : public poll_fixture, public ::testing::WithParamInterface<match_case> {
public:
    void read_a() { ASSERT_EQ(read(0, USER_A), 0); }
    void read_b() { ASSERT_EQ(read(0, USER_B), 0); }
    void write_a() { ASSERT_EQ(write(0, USER_A, {9, 9, 9}), 0); }
    void write_b_on_5() { ASSERT_EQ(write(5, USER_B, {1}), 0); }
    void cancel() { ASSERT_EQ(table()->channel_cancel(channel(0)), 0); }
    void read_without_callback() {
        ASSERT_EQ(table()->channel_read(channel(0), USER_A, 500, "", "", nullptr), 0);
    }
    void write_without_callback() {
        static const std::uint8_t source[] = {9, 9, 9};
        ASSERT_EQ(table()->channel_write(channel(0), USER_A, 3, source, nullptr), 0);
    }
};

TEST_P(poll_matching, completes_the_request_its_tag_names) {
    const match_case& c = GetParam();
    hold_tags_1_to_4();
    c.setup(*this);
    for (const auto& [mnum, data] : c.messages) queue(mnum, data);

    EXPECT_EQ(poll(), 1);
    EXPECT_EQ(board().frames_served().size(), c.messages.size());
    EXPECT_EQ(completions, c.expected);
    EXPECT_EQ(taken_tags(), c.taken_after);
    EXPECT_EQ(channel(0)->read_tag, c.read_tag_after);
    EXPECT_EQ(channel(0)->write_tag, c.write_tag_after);
    EXPECT_TRUE(host_texts().empty());
}

poll_matching& as_matching(poll_fixture& f) { return static_cast<poll_matching&>(f); }

const match_case MATCH_CASES[] = {
    {"read_reply_completes_the_read",
     [](poll_fixture& f) { as_matching(f).read_a(); },
     {{0x85, reply_data(8, {1, 2, 3, 4})}},
     {read_of(USER_A, {1, 2, 3, 4})},
     {1, 2, 3, 4},
     0,
     0},
    {"write_reply_gives_zero_and_500_whatever_its_data",
     [](poll_fixture& f) { as_matching(f).write_a(); },
     {{0x85, reply_data(0x03E8, {7, 7})}},
     {write_of(USER_A)},
     {1, 2, 3, 4},
     0,
     0},
    {"read_side_differs_so_the_write_completes",
     [](poll_fixture& f) {
         as_matching(f).read_a();   // tag 5
         as_matching(f).write_a();  // tag 6
     },
     {{0x86, reply_data(8, {1, 2, 3, 4})}},
     {write_of(USER_A)},
     {1, 2, 3, 4, 5},
     5,
     0},
    {"numbers_00_05_80_are_dropped",
     [](poll_fixture& f) { as_matching(f).read_a(); },
     {{0x00, reply_data(8, {1, 2, 3, 4})},
      {0x05, reply_data(8, {1, 2, 3, 4})},
      {0x80, reply_data(8, {1, 2, 3, 4})}},
     {},
     {1, 2, 3, 4, 5},
     5,
     0},
    {"reply_to_a_free_tag_is_dropped",
     [](poll_fixture& f) { as_matching(f).read_a(); },
     {{0x86, reply_data(8, {1, 2, 3, 4})}},
     {},
     {1, 2, 3, 4, 5},
     5,
     0},
    {"reply_after_cancel_frees_the_tag_without_callback",
     [](poll_fixture& f) {
         as_matching(f).read_a();
         as_matching(f).cancel();
     },
     {{0x85, reply_data(8, {1, 2, 3, 4})}},
     {},
     {1, 2, 3, 4},
     0,
     0},
    {"second_read_replaces_the_first",
     [](poll_fixture& f) {
         as_matching(f).read_a();  // tag 5
         as_matching(f).read_b();  // tag 6
     },
     {{0x85, reply_data(8, {1, 2, 3, 4})}, {0x86, reply_data(4, {5, 6})}},
     {read_of(USER_B, {5, 6})},
     {1, 2, 3, 4},
     0,
     0},
    {"code_and_channel_bytes_play_no_part",
     [](poll_fixture& f) { as_matching(f).read_a(); },
     {{0x85, reply_data(4, {7, 8}, 0x34, 0x03)}},
     {read_of(USER_A, {7, 8})},
     {1, 2, 3, 4},
     0,
     0},
    // A completion whose callback is null frees its tag and calls nothing.
    {"read_without_callback_frees_its_tag_and_calls_nothing",
     [](poll_fixture& f) { as_matching(f).read_without_callback(); },
     {{0x85, reply_data(8, {1, 2, 3, 4})}},
     {},
     {1, 2, 3, 4},
     0,
     0},
    {"write_without_callback_frees_its_tag_and_calls_nothing",
     [](poll_fixture& f) { as_matching(f).write_without_callback(); },
     {{0x85, {0x34, 0x00, 0x00, 0x00}}},
     {},
     {1, 2, 3, 4},
     0,
     0},
    // Every message waiting is received in one call, in the board's order.
    {"several_messages_in_one_call_in_order",
     [](poll_fixture& f) {
         as_matching(f).read_a();        // tag 5
         as_matching(f).write_b_on_5();  // tag 6
     },
     {{0x86, {}}, {0x00, {}}, {0x85, reply_data(2, {3})}},
     {write_of(USER_B), read_of(USER_A, {3})},
     {1, 2, 3, 4},
     0,
     0},
};

INSTANTIATE_TEST_SUITE_P(poll, poll_matching, ::testing::ValuesIn(MATCH_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The count for read_done ----------------------------------------------------------------

struct count_case {
    const char* name;
    std::uint16_t number;    // data bytes 2 and 3
    std::size_t data_len;    // of the reply, from data byte 0
    std::uint16_t expected;  // count; the payload bytes from data byte 4
};

class read_count : public poll_fixture, public ::testing::WithParamInterface<count_case> {};

// Each reply follows a dropped message that leaves 0x7FFE in bytes 2 and 3
// and 0xEE after them in the poll's buffer, so a count taken from stale bytes
// shows.
TEST_P(read_count, is_half_the_number_held_to_the_payload_brought) {
    const count_case& c = GetParam();
    ASSERT_EQ(read(0, USER_A), 0);  // tag 1
    queue(0x05, reply_data(0x7FFE, bytes(1014, 0xEE)));
    bytes data = reply_data(c.number, counting(c.data_len > 4 ? c.data_len - 4 : 0));
    data.resize(c.data_len);
    queue(0x81, data);

    EXPECT_EQ(poll(), 1);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].second, c.expected);
    EXPECT_EQ(completions[0].payload, counting(c.expected));
}

const count_case COUNT_CASES[] = {
    {"n03E8_gives_500", 0x03E8, 504, 500},
    {"n012D_gives_150_remainder_dropped", 0x012D, 304, 150},
    {"n0001_gives_0", 0x0001, 14, 0},
    {"n07EC_gives_1014_a_full_payload", 0x07EC, 1018, 1014},
    {"nFFFF_held_to_the_1014_bytes_kept", 0xFFFF, 1018, 1014},
    {"longer_frame_than_kept_held_to_1014", 0xFFFF, 2000, 1014},
    {"number_above_payload_held_to_payload", 0x0064, 14, 10},
    {"three_data_bytes_give_0", 0x0064, 3, 0},
    {"no_data_bytes_give_0", 0x0064, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(poll, read_count, ::testing::ValuesIn(COUNT_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Callbacks that call the driver again ----------------------------------------------------

TEST_F(poll_fixture, read_done_that_reads_again_leaves_the_new_read_pending_and_poll_goes_on) {
    ASSERT_EQ(read(0, USER_A), 0);  // tag 1
    std::uint16_t reread = 0xEEEE;
    bool pending_on_return = false;
    on_read = [&](std::uint32_t user) {
        if (user != USER_A) return;
        reread = read(0, USER_B);  // tag 1 again: released before the callback
        pending_on_return = channel(0)->read_tag == 1 && channel(0)->read_user == USER_B;
    };
    // The second reply is already waiting when the first callback issues the read.
    queue(0x81, reply_data(2, {1}));
    queue(0x81, reply_data(2, {2}));

    EXPECT_EQ(poll(), 1);
    EXPECT_EQ(reread, 0);
    EXPECT_TRUE(pending_on_return);
    EXPECT_EQ(completions, (std::vector<completion>{read_of(USER_A, {1}), read_of(USER_B, {2})}));
    EXPECT_EQ(channel(0)->read_tag, 0);
    EXPECT_TRUE(taken_tags().empty());
}

// ---- Bounds on one call ----------------------------------------------------------------------

// Sits between the driver and the board: can hold ATTN raised with status
// 0x05 for good, and can make every status read cost virtual time.
class bus_tap final : public platform::machine {
public:
    explicit bus_tap(sim::board& b) : board_(b) {}

    bool stuck = false;
    std::uint32_t ms_per_status_read = 0;
    int stuck_status_reads = 0;

    std::uint8_t port_in(std::uint16_t port) override {
        auto const offset = static_cast<std::uint16_t>(port - board_.config().base);
        if (offset == wire::PORT_CMD_STATUS) board_.advance_us(ms_per_status_read * 1000ull);
        std::uint8_t const value = board_.port_in(port);
        if (!stuck) return value;
        if (offset == wire::PORT_FLAGS) return wire::ATTN;
        if (offset == wire::PORT_CMD_STATUS) {
            ++stuck_status_reads;
            return wire::ST_END;
        }
        return value;
    }
    void port_out(std::uint16_t port, std::uint8_t value) override { board_.port_out(port, value); }
    std::uint32_t tick_ms() override { return board_.tick_ms(); }
    void sleep_ms(std::uint32_t ms) override { board_.sleep_ms(ms); }

private:
    sim::board& board_;
};

struct bound_case {
    const char* name;
    bool stuck;  // ATTN held raised with a status that isn't ST_MSG_READY
    int messages;
    std::uint32_t ms_per_status_read;
    int first_call_passes, second_call_passes;
};

class poll_bounds : public poll_fixture, public ::testing::WithParamInterface<bound_case> {};

TEST_P(poll_bounds, call_returns_and_the_next_goes_on) {
    const bound_case& c = GetParam();
    for (int i = 0; i < c.messages; ++i) queue(0x05, {1, 2, 3, 4});
    board().set_skip_idle_time(false);  // a pass costs exactly what the tap adds
    bus_tap tap(board());
    tap.stuck = c.stuck;
    tap.ms_per_status_read = c.ms_per_status_read;
    platform::attach_machine(&tap);
    auto const passes = [&] {
        return tap.stuck_status_reads + static_cast<int>(board().frames_served().size());
    };

    EXPECT_EQ(poll(), 1);
    int const first = passes();
    EXPECT_EQ(poll(), 1);
    int const second = passes() - first;
    platform::attach_machine(&board());

    EXPECT_EQ(first, c.first_call_passes);
    EXPECT_EQ(second, c.second_call_passes);
    EXPECT_TRUE(board().protocol_errors().empty());
}

// The documented bounds, as the documents give them: a call makes at most 512
// passes and begins none after 1000 ms.
const bound_case BOUND_CASES[] = {
    {"attention_held_stops_at_the_pass_bound", true, 0, 0, 512, 512},
    // 10 ms a pass: 100 passes begin within the 1000 ms window.
    {"attention_held_stops_at_the_time_bound", true, 0, 10, 100, 100},
    {"messages_offered_stop_at_the_pass_bound", false, 600, 0, 512, 600 - 512},
    // Two status reads a pass, 20 ms: 50 passes.
    {"messages_offered_stop_at_the_time_bound", false, 600, 10, 50, 50},
};

INSTANTIATE_TEST_SUITE_P(poll, poll_bounds, ::testing::ValuesIn(BOUND_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- End to end -------------------------------------------------------------------------------

// A host's read from its call to read_done: tag 5, a 44-byte 0x35 request,
// the reply 0x85, and read_done with half the reply's number and its payload.
TEST_F(poll_fixture, typical_read_from_request_to_read_done) {
    hold_tags_1_to_4();
    bytes const looped = counting(100, 0x40);
    board().set_loopback(0, looped);
    board().set_reply_policy([](const sim::channel_request& r) {
        sim::reply_fault f;
        f.never = r.channel != 0;
        return f;
    });
    board().clear_records();

    ASSERT_EQ(read(0, USER_A, 100), 0);
    auto const frames = board().frames_received();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].mnum(), 5);
    EXPECT_EQ(frames[0].len(), 44);
    EXPECT_EQ(frames[0].data[0], 0x35);
    EXPECT_EQ(board().commands(), (bytes{CMD_MSG_WRITTEN, CMD_END}));
    EXPECT_EQ(channel(0)->read_tag, 5);
    EXPECT_EQ(channel(0)->read_user, USER_A);
    EXPECT_EQ(channel(0)->read_done, &record_read);
    EXPECT_EQ(tag_table[4], channel(0));
    EXPECT_TRUE(completions.empty());

    ASSERT_TRUE(poll_until([] { return !completions.empty(); }));
    ASSERT_EQ(board().frames_served().size(), 1u);
    EXPECT_EQ(board().frames_served()[0].frame.mnum, 0x85);
    EXPECT_EQ(completions, (std::vector<completion>{read_of(USER_A, looped)}));
    EXPECT_EQ(tag_table[4], nullptr);
    EXPECT_EQ(channel(0)->read_tag, 0);
    EXPECT_FALSE(board().attention());
    EXPECT_TRUE(board().protocol_errors().empty());
}

// A read the board accepted but acknowledged too late was sent: it is
// pending under its tag, the next read gets another one, and each reply
// completes its own read with its own bytes, whichever comes first.
TEST_F(poll_fixture, late_acknowledged_read_is_pending_and_its_reply_completes_it) {
    board().set_reply_policy(nullptr);
    bytes const on_0 = counting(40, 0x10);
    bytes const on_2 = counting(40, 0xA0);
    board().set_loopback(0, on_0);
    board().set_loopback(2, on_2);
    sim::send_plan late_ack;
    late_ack.ack = std::nullopt;
    board().plan_send(late_ack);
    // Channel 0's reply comes once the driver has given up on the ack.
    sim::reply_fault late;
    late.delay_us = 3'500'000;
    board().fault_next_reply(late);

    ASSERT_EQ(read(0, USER_A, 40), 0);
    EXPECT_EQ(host_texts(), std::vector<std::string>{"time-out waiting for ack"});
    EXPECT_EQ(channel(0)->read_tag, 1);
    EXPECT_EQ(tag_table[0], channel(0));

    ASSERT_EQ(read(2, USER_B, 40), 0);
    EXPECT_EQ(channel(2)->read_tag, 2);
    ASSERT_TRUE(poll_until([] { return completions.size() == 2; }));
    EXPECT_EQ(completions, (std::vector<completion>{read_of(USER_B, on_2), read_of(USER_A, on_0)}));
    EXPECT_TRUE(taken_tags().empty());
    EXPECT_TRUE(board().protocol_errors().empty());
}

TEST_F(poll_fixture, write_then_read_on_a_loopback_channel_returns_the_written_bytes) {
    board().set_reply_policy(nullptr);
    bytes const written = counting(300, 0x11);
    ASSERT_EQ(write(3, USER_A, written), 0);
    ASSERT_EQ(read(3, USER_B, 400), 0);

    ASSERT_TRUE(poll_until([] { return completions.size() == 2; }));
    EXPECT_EQ(completions, (std::vector<completion>{write_of(USER_A), read_of(USER_B, written)}));
    EXPECT_TRUE(taken_tags().empty());
    EXPECT_TRUE(host_texts().empty());
    EXPECT_TRUE(board().protocol_errors().empty());
}

// ---- Record fields that name a tag no longer held -----------------------------------------

// A second device_init forgets every request in flight, but leaves alone a
// record whose unit the host declines, and every record when the boot fails:
// such a record still names the tag of its forgotten read.
struct stale_case {
    const char* name;
    bool second_boot_succeeds;
};

void PrintTo(const stale_case& c, std::ostream* os) { *os << c.name; }

class stale_tag : public poll_fixture, public ::testing::WithParamInterface<stale_case> {};

// When that tag is handed out again, to a write on the same record, the
// write's reply completes the write, never the forgotten read.
TEST_P(stale_tag, reply_to_the_tag_handed_out_again_completes_the_new_request) {
    ASSERT_EQ(read(1, 111), 0);
    ASSERT_EQ(channel(1)->read_tag, 1);

    std::vector<const char*> argv{"KORVID", "0", "2A0", "0"};
    auto const decline_1 = [](std::int32_t, channel_record* record, void*) -> std::int32_t {
        return record != &channel_records[1];
    };
    const ::driver_table* second = nullptr;
    if (GetParam().second_boot_succeeds) {
        board().set_boot_script(sim::boot_script::quick());
        ASSERT_EQ(device_init(nullptr, 4, argv.data(), &second, decline_1, 0), 1);
    } else {
        board().set_boot_script(sim::boot_script{}.silence_forever());
        ASSERT_EQ(device_init(nullptr, 4, argv.data(), &second, decline_1, 0), 0);
        board().start_running();
    }
    EXPECT_EQ(tag_table[0], nullptr);
    EXPECT_EQ(channel(1)->read_tag, 1);  // names a tag that nothing holds

    ASSERT_EQ(write(1, USER_A, {1, 2, 3}), 0);
    EXPECT_EQ(channel(1)->write_tag, 1);
    EXPECT_EQ(channel(1)->read_tag, 0);
    queue(0x81, {0x34, 0x01, 0x00, 0x00});
    EXPECT_EQ(poll(), 1);
    EXPECT_EQ(completions, (std::vector<completion>{write_of(USER_A)}));
    EXPECT_EQ(channel(1)->write_tag, 0);
    EXPECT_TRUE(taken_tags().empty());
}

const stale_case STALE_CASES[] = {
    {"unit_declined_on_a_second_init", true},
    {"record_used_after_a_failed_second_init", false},
};

INSTANTIATE_TEST_SUITE_P(poll, stale_tag, ::testing::ValuesIn(STALE_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvid::test
