// The edges of the driver's windows, run by the native tests
// (tests/window_edges_test.cpp) and by the Wine tests of the shipped
// KORVID.dll (tests/windows/reliability_test.cpp): for each wait, the board
// answers at every offset from a few microseconds before the window's end to
// a few after it, on the virtual clock. Where the answer lands is where a
// board and the driver can disagree about what happened, so at every offset
// the run must hold the same invariants: a reply completes its own request or
// nothing, nothing hangs, the driver's result agrees with what the board did
// (accepted means the board has the message), and no tag is lost for good.
//
// Each row names one wait of the driver. Its scenario runs first against a
// board that never gives the answer under test, which shows where the window
// ends on the board's clock; then once per offset with the answer placed
// there, each run on a freshly loaded module and a fresh board. The runs at
// the first and the last offset must differ in what the driver did, so that
// a row whose answer never reaches its window's edge fails instead of
// passing idly. The scenarios use the module only as a host does: through
// device_init and the table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "korvid.h"
#include "sim/board.h"
#include "tests/cases/row_name.h"

namespace korvid::cases {

enum class edge_window : std::uint8_t {
    send_status_attempt_1,  // a read's status, at the end of its first 2000 ms window
    send_status_attempt_2,  // ... of its second, after one silent attempt
    send_status_attempt_3,  // ... of its third, after two
    send_ack,               // a read's acknowledgement, at the end of its 3000 ms window
    receive_idle,           // a reply's closing ST_END, at the end of the 3000 ms idle window
    poll_window,            // the next reply's announcement, as the poll's 1000 ms window ends
    boot_wait,              // the board's first attention, at the end of the boot's 1000 ms wait
    boot_block_ack,         // a file block's acknowledgement, at the end of its 3000 ms window
};

struct window_edge_row {
    const char* name;
    edge_window window;
};

inline void PrintTo(const window_edge_row& row, std::ostream* os) { print_row_name(row, os); }

// Every wait the driver makes; a new wait gets a row here.
inline const window_edge_row WINDOW_EDGE_ROWS[] = {
    {"send_status_first_attempt", edge_window::send_status_attempt_1},
    {"send_status_second_attempt", edge_window::send_status_attempt_2},
    {"send_status_third_attempt", edge_window::send_status_attempt_3},
    {"send_acknowledgement", edge_window::send_ack},
    {"receive_idle", edge_window::receive_idle},
    {"poll_window", edge_window::poll_window},
    {"boot_wait", edge_window::boot_wait},
    {"boot_file_block_acknowledgement", edge_window::boot_block_ack},
};

// Offsets of the board's answer from the window's end, in microseconds.
inline constexpr int EDGE_FIRST_OFFSET_US = -6;
inline constexpr int EDGE_LAST_OFFSET_US = 6;

// ---- What a scenario needs of the build it runs in ----------------------------------------

// One run: the module freshly loaded against a board of its own, with the
// host's callbacks below.
class edge_host {
public:
    virtual ~edge_host() = default;
    virtual sim::board& board() = 0;
    // device_init with the words 0, 2A0, 0 and no options, every unit
    // accepted; the table it handed over.
    virtual std::uint16_t init() = 0;
    virtual const ::driver_table* table() = 0;
    virtual channel_record* record(int k) = 0;
    // Where host_file_prefix points.
    virtual void set_file_prefix(const std::string& prefix) = 0;
    // A folder for the board's files, ending in the separator, empty.
    virtual std::string file_folder() = 0;
    virtual bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) = 0;
};

// Makes an edge_host with a board of that configuration.
using edge_host_maker = std::unique_ptr<edge_host> (*)(const sim::board_config&);

namespace edges {

constexpr std::uint64_t US_PER_MS = 1000;
constexpr std::uint64_t STATUS_WINDOW_US = 2000 * US_PER_MS;
constexpr std::uint64_t ACK_WINDOW_US = 3000 * US_PER_MS;
constexpr std::uint64_t IDLE_WINDOW_US = 3000 * US_PER_MS;
constexpr std::uint64_t POLL_WINDOW_US = 1000 * US_PER_MS;
constexpr std::uint32_t USER_A = 0xA;
constexpr std::uint32_t USER_B = 0xB;
inline const std::vector<std::uint8_t> BYTES_A = {'A', 'A', 'A', 'A'};
inline const std::vector<std::uint8_t> BYTES_B = {'B', 'B', 'B', 'B'};

// ---- What the host saw -----------------------------------------------------------------

struct completion {
    std::uint32_t user;
    std::vector<std::uint8_t> data;
};
inline std::vector<completion> completions;

// The host's work inside a write's callback, on the board's clock, when set.
inline sim::board* callback_clock = nullptr;
constexpr std::uint32_t CALLBACK_US = 50;

inline void KORVID_CALL on_read(std::uint32_t user, std::uint16_t count, const std::uint8_t* data) {
    completions.push_back({user, std::vector<std::uint8_t>(data, data + count)});
}
inline void KORVID_CALL on_write(std::uint32_t user, std::int32_t, std::int32_t) {
    completions.push_back({user, {}});
    if (callback_clock != nullptr) callback_clock->advance_us(CALLBACK_US);
}
inline void KORVID_CALL ignore_read(std::uint32_t, std::uint16_t, const std::uint8_t*) {}

inline int completions_of(std::uint32_t user) {
    return static_cast<int>(std::count_if(completions.begin(), completions.end(),
                                          [user](const completion& c) { return c.user == user; }));
}

inline std::uint64_t ms_floor(std::uint64_t us) { return us / US_PER_MS * US_PER_MS; }

// A fresh run: the host made, its module booted on a quick board, records
// cleared, the callbacks' record emptied.
inline std::unique_ptr<edge_host> booted(edge_host_maker make,
                                         const sim::board_config& config = {}) {
    completions.clear();
    callback_clock = nullptr;
    std::unique_ptr<edge_host> h = make(config);
    h->board().set_boot_script(sim::boot_script::quick());
    EXPECT_EQ(h->init(), 1);
    h->board().clear_records();
    return h;
}

inline void align_to_millisecond(sim::board& board) {
    board.advance_us(US_PER_MS - board.now_us() % US_PER_MS);
}

// The time of the n-th write (from 1) of a command.
inline std::uint64_t command_time(const sim::board& board, std::uint8_t command, int n) {
    for (const sim::timed_byte& c : board.command_log())
        if (c.value == command && --n == 0) return c.time_us;
    ADD_FAILURE() << "command " << int{command} << " not written";
    return 0;
}

// Polls as a host does, 100 us apart, until done holds or max_ms pass.
template <typename Done>
void poll_until(edge_host& h, Done done, std::uint32_t max_ms) {
    std::uint64_t const start = h.board().now_us();
    while (!done() && h.board().now_us() - start < std::uint64_t{max_ms} * US_PER_MS) {
        EXPECT_EQ(h.table()->device_poll(nullptr), 1);
        h.board().advance_us(100);
    }
}

// No tag is lost: all 127 can be held at once by reads the board never
// answers.
inline void expect_every_tag_free(edge_host& h) {
    h.board().set_reply_policy([](const sim::channel_request&) {
        sim::reply_fault f;
        f.never = true;
        return f;
    });
    int refused = 0;
    for (int i = 0; i < 127; ++i)
        if (h.table()->channel_read(h.record(i % 6), 0x100 + i, 1, "", "", ignore_read) != 0)
            ++refused;
    EXPECT_EQ(refused, 0) << "tags lost for good";
}

// What a run did at its edge, compared between the first and last offsets.
struct signature {
    std::size_t commands = 0;
    std::size_t statuses = 0;
    int extra = 0;
    bool operator==(const signature&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const signature& s) {
    return os << s.commands << " commands, " << s.statuses << " statuses, " << s.extra;
}

inline signature signature_of(const sim::board& board, int extra) {
    return {board.commands().size(), board.statuses_read().size(), extra};
}

// Where the window under test ends and where its answer's delay counts from.
struct edge {
    std::uint64_t end_us = 0;
    std::uint64_t from_us = 0;
    std::uint32_t delay(int offset_us) const {
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(end_us) + offset_us -
                                          static_cast<std::int64_t>(from_us));
    }
};

// ---- Requests: a read whose status or acknowledgement lands at the edge ------------------

inline int attempt_of(edge_window w) {
    switch (w) {
        case edge_window::send_status_attempt_2: return 2;
        case edge_window::send_status_attempt_3: return 3;
        default: return 1;
    }
}

// Read A on channel 0 with the board's send plan; its result. Its reply
// comes after every window of the send, so that no announcement of it ends
// the acknowledgement window early.
inline std::uint16_t read_a(edge_host& h, const sim::send_plan& plan) {
    h.board().set_loopback(0, BYTES_A);
    h.board().plan_send(plan);
    sim::reply_fault late;
    late.delay_us = 5'000'000;
    h.board().fault_next_reply(late);
    align_to_millisecond(h.board());
    return h.table()->channel_read(h.record(0), USER_A, 4, "", "", on_read);
}

// The acknowledgement window begins with the tick read that follows its
// CMD_END.
inline edge ack_edge(const sim::board& board, int end_command) {
    std::uint64_t const end_at = command_time(board, wire::CMD_END, end_command);
    return {ms_floor(end_at + 1) + ACK_WINDOW_US, end_at};
}

inline edge find_request_edge(edge_host_maker make, edge_window w) {
    std::unique_ptr<edge_host> h = booted(make);
    sim::send_plan plan;
    if (w == edge_window::send_ack) {
        plan.ack = std::nullopt;
        read_a(*h, plan);
        return ack_edge(h->board(), 1);
    }
    int const k = attempt_of(w);
    plan.silent_attempts = sim::SEND_NEVER;
    read_a(*h, plan);
    return {ms_floor(command_time(h->board(), wire::CMD_END, k)),
            command_time(h->board(), wire::CMD_MSG_WRITTEN, k)};
}

inline signature run_request_edge(edge_host_maker make, edge_window w, const edge& e,
                                  int offset_us) {
    std::unique_ptr<edge_host> h = booted(make);
    sim::send_plan plan;
    if (w == edge_window::send_ack) {
        plan.ack_delay_us = e.delay(offset_us);
    } else {
        plan.silent_attempts = attempt_of(w) - 1;
        plan.status_delay_us = e.delay(offset_us);
    }
    std::uint16_t const result_a = read_a(*h, plan);
    signature const s = signature_of(h->board(), 0);

    // Read B on channel 1, which may be handed A's tag; then the host polls.
    h->board().set_loopback(1, BYTES_B);
    EXPECT_EQ(h->table()->channel_read(h->record(1), USER_B, 4, "", "", on_read), 0);
    poll_until(
        *h,
        [result_a] {
            return completions_of(USER_B) > 0 && (result_a != 0 || completions_of(USER_A) > 0);
        },
        10000);
    // Any late reply to A has come by now.
    poll_until(
        *h, [] { return false; }, 100);

    auto const frames = h->board().frames_received();
    EXPECT_FALSE(frames.empty());
    bool const a_delivered = !frames.empty() && frames[0].delivered;
    EXPECT_EQ(result_a == 0, a_delivered) << "read A returned " << result_a << " while the board "
                                          << (a_delivered ? "has" : "lacks") << " it";
    EXPECT_EQ(completions_of(USER_A), result_a == 0 ? 1 : 0);
    EXPECT_EQ(completions_of(USER_B), 1);
    for (const completion& c : completions)
        EXPECT_EQ(c.data, c.user == USER_A ? BYTES_A : BYTES_B) << "read " << c.user << "'s reply";
    expect_every_tag_free(*h);
    return s;
}

// ---- Receives and the poll: a reply whose close, or whose successor, lands at the edge -----

// Writes A (tag 1) and B (tag 2) pending, the board's own replies held back;
// then A's reply with its close delay_us after CMD_MSG_READ, and B's behind
// it. For the poll's window, A's callback takes the host CALLBACK_US, so that
// B's reply is announced by the time the poll decides on its next pass.
inline void offer_two_replies(edge_host& h, edge_window w, std::uint32_t close_delay_us) {
    if (w == edge_window::poll_window) callback_clock = &h.board();
    sim::reply_fault never;
    never.never = true;
    h.board().fault_next_reply(never);
    EXPECT_EQ(h.table()->channel_write(h.record(0), USER_A, 4, BYTES_A.data(), on_write), 0);
    h.board().fault_next_reply(never);
    EXPECT_EQ(h.table()->channel_write(h.record(1), USER_B, 4, BYTES_B.data(), on_write), 0);
    sim::board_frame first = sim::make_frame(0x81, {wire::REQ_WRITE, 0, 0, 0});
    first.read_reply_delay_us = close_delay_us;
    h.board().queue_frame(first);
    h.board().queue_frame(sim::make_frame(0x82, {wire::REQ_WRITE, 1, 0, 0}));
    align_to_millisecond(h.board());
}

constexpr std::uint32_t NEVER_IN_THE_WINDOW_US = 10'000'000;

inline edge find_receive_edge(edge_host_maker make, edge_window w) {
    std::unique_ptr<edge_host> h = booted(make);
    offer_two_replies(*h, w, NEVER_IN_THE_WINDOW_US);
    std::uint64_t const poll_start = h->board().now_us();
    h->table()->device_poll(nullptr);
    std::uint64_t const read_at = command_time(h->board(), wire::CMD_MSG_READ, 1);
    if (w == edge_window::poll_window) return {poll_start + POLL_WINDOW_US, read_at + CALLBACK_US};
    // The idle window begins with the tick read that follows CMD_MSG_READ.
    return {ms_floor(read_at + 1) + IDLE_WINDOW_US, read_at};
}

inline signature run_receive_edge(edge_host_maker make, edge_window w, const edge& e,
                                  int offset_us) {
    std::unique_ptr<edge_host> h = booted(make);
    offer_two_replies(*h, w, e.delay(offset_us));
    EXPECT_EQ(h->table()->device_poll(nullptr), 1);
    signature const s = signature_of(h->board(), static_cast<int>(completions.size()));
    // A host that only polls gets every reply.
    poll_until(
        *h, [] { return completions.size() >= 2; }, 20000);
    EXPECT_EQ(completions_of(USER_A), 1);
    EXPECT_EQ(completions_of(USER_B), 1);
    callback_clock = nullptr;
    expect_every_tag_free(*h);
    return s;
}

// ---- The boot: its first attention, and a file block's acknowledgement ---------------------

inline std::uint16_t init_and_check(edge_host& h) {
    std::uint16_t const result = h.init();
    EXPECT_EQ(result == 1, h.board().running()) << "the driver and the board disagree on the boot";
    return result;
}

inline edge find_boot_wait_edge(edge_host_maker make) {
    std::unique_ptr<edge_host> h = make({});
    align_to_millisecond(h->board());
    std::uint64_t const start = h->board().now_us();
    h->board().set_boot_script(sim::boot_script{}.silence_forever());
    h->init();
    return {ms_floor(command_time(h->board(), wire::CMD_RESET, 1)),
            start + h->board().config().reaction_us};
}

inline signature run_boot_wait_edge(edge_host_maker make, const edge& e, int offset_us) {
    std::unique_ptr<edge_host> h = make({});
    align_to_millisecond(h->board());
    // Too late for the first attempt, the board answers the second at once.
    h->board().set_boot_scripts(
        {sim::boot_script{}.silence_us(e.delay(offset_us)).done(), sim::boot_script::quick()});
    EXPECT_EQ(init_and_check(*h), 1);
    EXPECT_LE(h->board().resets(), 1);
    return signature_of(h->board(), h->board().resets());
}

// A file of three blocks whose first block's acknowledgement lands at the
// edge: the board has the block either way, so the file goes down whole and
// the board boots in the same attempt.
inline std::vector<std::uint8_t> edge_file() {
    std::vector<std::uint8_t> content(2500);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return content;
}

inline std::uint16_t boot_with_file(edge_host& h, const sim::send_plan& first_block) {
    std::string const folder = h.file_folder();
    EXPECT_TRUE(h.write_file(folder + "edge.bin", edge_file()));
    h.set_file_prefix(folder);
    sim::boot_script const script = sim::boot_script{}.file_a("edge.bin").done();
    h.board().set_boot_scripts({script, script});
    h.board().plan_send(first_block);
    align_to_millisecond(h.board());
    return init_and_check(h);
}

inline edge find_block_ack_edge(edge_host_maker make) {
    std::unique_ptr<edge_host> h = make({});
    sim::send_plan plan;
    plan.ack = std::nullopt;
    boot_with_file(*h, plan);
    return ack_edge(h->board(), 2);  // the first block's; the boot's first receive ends with one
}

inline signature run_block_ack_edge(edge_host_maker make, const edge& e, int offset_us) {
    std::unique_ptr<edge_host> h = make({});
    sim::send_plan plan;
    plan.ack_delay_us = e.delay(offset_us);
    EXPECT_EQ(boot_with_file(*h, plan), 1);
    EXPECT_EQ(h->board().resets(), 0) << "the board had every block; its boot must not fail";
    std::optional<sim::downloaded_file> const got = h->board().download("edge.bin");
    EXPECT_TRUE(got && got->complete && got->bytes == edge_file());
    return signature_of(h->board(), 0);
}

}  // namespace edges

// The sweep of one row: calibration, then every offset. Call from a test.
inline void sweep_window_edge(edge_host_maker make, edge_window w) {
    using namespace edges;
    edge e;
    switch (w) {
        case edge_window::receive_idle:
        case edge_window::poll_window: e = find_receive_edge(make, w); break;
        case edge_window::boot_wait: e = find_boot_wait_edge(make); break;
        case edge_window::boot_block_ack: e = find_block_ack_edge(make); break;
        default: e = find_request_edge(make, w); break;
    }
    ASSERT_GT(e.end_us, e.from_us) << "the calibration run found no window end";

    std::vector<signature> seen;
    for (int offset = EDGE_FIRST_OFFSET_US; offset <= EDGE_LAST_OFFSET_US; ++offset) {
        SCOPED_TRACE("board answers " + std::to_string(offset) + " us from the window's end");
        switch (w) {
            case edge_window::receive_idle:
            case edge_window::poll_window:
                seen.push_back(run_receive_edge(make, w, e, offset));
                break;
            case edge_window::boot_wait: seen.push_back(run_boot_wait_edge(make, e, offset)); break;
            case edge_window::boot_block_ack:
                seen.push_back(run_block_ack_edge(make, e, offset));
                break;
            default: seen.push_back(run_request_edge(make, w, e, offset)); break;
        }
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_NE(seen.front(), seen.back()) << "the answer never crossed the window's end";
}

}  // namespace korvid::cases
