// The time-out table: every wait and pause of the driver against a board that
// never answers, answers 1 ms before the window ends, answers 1 ms after it,
// and never answers while the window spans the wrap of the 32-bit tick. Each
// row checks the call's result, its texts and the board time it took.
//
// Every call starts on a millisecond boundary of the board's clock, so the
// elapsed time in whole milliseconds is exact: a window that ends one tick
// late or early, or a wrap that ends a window or stretches it, shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "korvid.h"
#include "link/board_link.h"
#include "platform/native/machine.h"
#include "sim/board.h"
#include "startup/startup.h"
#include "tests/support/board_fixture.h"
#include "tests/support/fault_machine.h"
#include "tests/support/recording_host.h"

namespace korvid::test {
namespace {

// What a row calls: device_init, a read request on a running board, or a
// poll that receives a reply waiting at the board.
enum class call { boot, read, poll };

// The board's side of a row, set up just before the call.
struct arrangement {
    std::vector<sim::boot_script> boot_scripts;  // call::boot
    sim::send_plan send;                         // call::read
    std::optional<std::uint8_t> read_reply;      // call::poll: what follows CMD_MSG_READ
    std::uint32_t idle_hold_ms = 0;              // call::poll: ATTN hidden after CMD_MSG_READ
};

struct timeout_row {
    const char* name;
    call what;
    arrangement board;
    // Where the window under test begins, from the call's start, and its
    // length: a row that spans the wrap starts the tick so that the wrap
    // falls in the window's middle.
    std::uint32_t window_begins_ms;
    std::uint32_t window_ms;
    bool across_wrap;
    // Expected: device_init's result, the request's result, or the number
    // of completions the poll made.
    int result;
    std::vector<std::string> texts;
    std::uint64_t elapsed_ms;
};

constexpr std::uint32_t SEND_NEVER = sim::SEND_NEVER;
const std::string NOT_FOUND = "68k not found at addr = 2A0";
const std::string DETECTED = "68k board detected @2A0";
const std::string STATUS_TIMEOUT = "time-out waiting for status";
const std::string ACK_TIMEOUT = "time-out waiting for ack";
const std::string IDLE_TIMEOUT = "time-out waiting for idle";
constexpr int NOT_ISSUED = ERR_REQUEST;

arrangement boot_scripts(std::vector<sim::boot_script> scripts) {
    arrangement a;
    a.boot_scripts = std::move(scripts);
    return a;
}

sim::boot_script silent_forever() { return sim::boot_script{}.silence_forever(); }
sim::boot_script done_after_ms(std::uint32_t ms) {
    return sim::boot_script{}.silence_ms(ms).done();
}

arrangement send_plan(int silent_attempts, std::uint32_t status_delay_ms,
                      std::optional<std::uint32_t> ack_delay_ms) {
    arrangement a;
    a.send.silent_attempts = silent_attempts;
    a.send.status_delay_us = status_delay_ms * 1000 + 20;
    if (ack_delay_ms)
        a.send.ack_delay_us = *ack_delay_ms * 1000 + 20;
    else
        a.send.ack = std::nullopt;
    return a;
}

arrangement idle_answer(std::optional<std::uint32_t> hold_ms) {
    arrangement a;
    a.read_reply = hold_ms ? std::optional<std::uint8_t>(sim::ST_END) : std::nullopt;
    a.idle_hold_ms = hold_ms.value_or(0);
    return a;
}

// Boot pause rows: the first attempt finds a silent board, the second finds
// it ready 1 ms before or 1 ms after the 8000 ms pause ends.
constexpr std::uint32_t FIRST_ATTEMPT_FAILS_MS = BOOT_WAIT_MS;

const timeout_row ROWS[] = {
    // ---- The boot's wait for attention: 1000 ms, three attempts.
    {"boot_wait_never_answered",
     call::boot,
     boot_scripts({silent_forever()}),
     0,
     BOOT_WAIT_MS,
     false,
     0,
     {NOT_FOUND},
     3 * (BOOT_WAIT_MS + BOOT_FAILED_PAUSE_MS)},
    {"boot_wait_answered_1ms_before_its_end",
     call::boot,
     boot_scripts({done_after_ms(999)}),
     0,
     BOOT_WAIT_MS,
     false,
     1,
     {DETECTED},
     999 + INIT_CLOSING_PAUSE_MS},
    // Too late for the first attempt; the next attempt's board answers at once.
    {"boot_wait_answered_1ms_after_its_end",
     call::boot,
     boot_scripts({done_after_ms(1001), sim::boot_script::quick()}),
     0,
     BOOT_WAIT_MS,
     false,
     1,
     {DETECTED},
     BOOT_WAIT_MS + BOOT_FAILED_PAUSE_MS + INIT_CLOSING_PAUSE_MS},
    {"boot_wait_across_the_wrap",
     call::boot,
     boot_scripts({silent_forever()}),
     0,
     BOOT_WAIT_MS,
     true,
     0,
     {NOT_FOUND},
     3 * (BOOT_WAIT_MS + BOOT_FAILED_PAUSE_MS)},

    // ---- The send's status window: 2000 ms per attempt, three attempts.
    {"status_window_never_answered",
     call::read,
     send_plan(SEND_NEVER, 0, 0),
     0,
     SEND_STATUS_WINDOW_MS,
     false,
     NOT_ISSUED,
     {STATUS_TIMEOUT},
     3 * SEND_STATUS_WINDOW_MS + 2 * SEND_RETRY_PAUSE_MS},
    {"status_window_answered_1ms_before_its_end",
     call::read,
     send_plan(0, 1999, 0),
     0,
     SEND_STATUS_WINDOW_MS,
     false,
     0,
     {},
     1999},
    // Every attempt's status comes 1 ms after its window.
    {"status_window_answered_1ms_after_its_end",
     call::read,
     send_plan(0, 2001, 0),
     0,
     SEND_STATUS_WINDOW_MS,
     false,
     NOT_ISSUED,
     {STATUS_TIMEOUT},
     3 * SEND_STATUS_WINDOW_MS + 2 * SEND_RETRY_PAUSE_MS},
    {"status_window_across_the_wrap",
     call::read,
     send_plan(SEND_NEVER, 0, 0),
     0,
     SEND_STATUS_WINDOW_MS,
     true,
     NOT_ISSUED,
     {STATUS_TIMEOUT},
     3 * SEND_STATUS_WINDOW_MS + 2 * SEND_RETRY_PAUSE_MS},

    // ---- The send's acknowledgement window: 3000 ms after CMD_END.
    {"ack_window_never_answered",
     call::read,
     send_plan(0, 0, std::nullopt),
     0,
     SEND_ACK_WINDOW_MS,
     false,
     NOT_ISSUED,
     {ACK_TIMEOUT},
     SEND_ACK_WINDOW_MS},
    {"ack_window_answered_1ms_before_its_end",
     call::read,
     send_plan(0, 0, 2999),
     0,
     SEND_ACK_WINDOW_MS,
     false,
     0,
     {},
     2999},
    {"ack_window_answered_1ms_after_its_end",
     call::read,
     send_plan(0, 0, 3001),
     0,
     SEND_ACK_WINDOW_MS,
     false,
     NOT_ISSUED,
     {ACK_TIMEOUT},
     SEND_ACK_WINDOW_MS},
    {"ack_window_across_the_wrap",
     call::read,
     send_plan(0, 0, std::nullopt),
     0,
     SEND_ACK_WINDOW_MS,
     true,
     NOT_ISSUED,
     {ACK_TIMEOUT},
     SEND_ACK_WINDOW_MS},

    // ---- The receive's idle window: 3000 ms after CMD_MSG_READ. The reply
    // completes its write whether the closing handshake came or not, and the
    // poll begins no new pass after its own window.
    {"idle_window_never_answered",
     call::poll,
     idle_answer(std::nullopt),
     0,
     RECEIVE_IDLE_WINDOW_MS,
     false,
     1,
     {IDLE_TIMEOUT},
     RECEIVE_IDLE_WINDOW_MS},
    {"idle_window_answered_1ms_before_its_end",
     call::poll,
     idle_answer(2999),
     0,
     RECEIVE_IDLE_WINDOW_MS,
     false,
     1,
     {},
     2999},
    {"idle_window_answered_1ms_after_its_end",
     call::poll,
     idle_answer(3001),
     0,
     RECEIVE_IDLE_WINDOW_MS,
     false,
     1,
     {IDLE_TIMEOUT},
     RECEIVE_IDLE_WINDOW_MS},
    {"idle_window_across_the_wrap",
     call::poll,
     idle_answer(std::nullopt),
     0,
     RECEIVE_IDLE_WINDOW_MS,
     true,
     1,
     {IDLE_TIMEOUT},
     RECEIVE_IDLE_WINDOW_MS},

    // ---- The pause between send attempts: 1000 ms after a failed attempt.
    // The board ignores the first attempt; it is ready for the retry 1 ms
    // before the pause ends (the retry is answered at once) or 1 ms after
    // (the answer comes 1 ms into the retry's window).
    {"send_pause_never_answered",
     call::read,
     send_plan(SEND_NEVER, 0, 0),
     SEND_STATUS_WINDOW_MS,
     SEND_RETRY_PAUSE_MS,
     false,
     NOT_ISSUED,
     {STATUS_TIMEOUT},
     3 * SEND_STATUS_WINDOW_MS + 2 * SEND_RETRY_PAUSE_MS},
    {"send_pause_board_ready_1ms_before_its_end",
     call::read,
     send_plan(1, 0, 0),
     SEND_STATUS_WINDOW_MS,
     SEND_RETRY_PAUSE_MS,
     false,
     0,
     {},
     SEND_STATUS_WINDOW_MS + SEND_RETRY_PAUSE_MS},
    {"send_pause_board_ready_1ms_after_its_end",
     call::read,
     send_plan(1, 1, 0),
     SEND_STATUS_WINDOW_MS,
     SEND_RETRY_PAUSE_MS,
     false,
     0,
     {},
     SEND_STATUS_WINDOW_MS + SEND_RETRY_PAUSE_MS + 1},
    {"send_pause_across_the_wrap",
     call::read,
     send_plan(SEND_NEVER, 0, 0),
     SEND_STATUS_WINDOW_MS,
     SEND_RETRY_PAUSE_MS,
     true,
     NOT_ISSUED,
     {STATUS_TIMEOUT},
     3 * SEND_STATUS_WINDOW_MS + 2 * SEND_RETRY_PAUSE_MS},

    // ---- The pause after a failed boot attempt: 8000 ms after CMD_RESET.
    {"boot_pause_never_answered",
     call::boot,
     boot_scripts({silent_forever()}),
     FIRST_ATTEMPT_FAILS_MS,
     BOOT_FAILED_PAUSE_MS,
     false,
     0,
     {NOT_FOUND},
     3 * (BOOT_WAIT_MS + BOOT_FAILED_PAUSE_MS)},
    {"boot_pause_board_ready_1ms_before_its_end",
     call::boot,
     boot_scripts({silent_forever(), done_after_ms(7999)}),
     FIRST_ATTEMPT_FAILS_MS,
     BOOT_FAILED_PAUSE_MS,
     false,
     1,
     {DETECTED},
     BOOT_WAIT_MS + BOOT_FAILED_PAUSE_MS + INIT_CLOSING_PAUSE_MS},
    {"boot_pause_board_ready_1ms_after_its_end",
     call::boot,
     boot_scripts({silent_forever(), done_after_ms(8001)}),
     FIRST_ATTEMPT_FAILS_MS,
     BOOT_FAILED_PAUSE_MS,
     false,
     1,
     {DETECTED},
     BOOT_WAIT_MS + BOOT_FAILED_PAUSE_MS + 1 + INIT_CLOSING_PAUSE_MS},
    {"boot_pause_across_the_wrap",
     call::boot,
     boot_scripts({silent_forever()}),
     FIRST_ATTEMPT_FAILS_MS,
     BOOT_FAILED_PAUSE_MS,
     true,
     0,
     {NOT_FOUND},
     3 * (BOOT_WAIT_MS + BOOT_FAILED_PAUSE_MS)},
};

int completions = 0;

sim::reply_fault no_reply() {
    sim::reply_fault f;
    f.never = true;
    return f;
}

void KORVID_CALL count_read(std::uint32_t, std::uint16_t, const std::uint8_t*) { ++completions; }
void KORVID_CALL count_write(std::uint32_t, std::int32_t, std::int32_t) { ++completions; }

class time_out : public board_fixture, public ::testing::WithParamInterface<timeout_row> {
protected:
    sim::board_config board_config() const override {
        const timeout_row& row = GetParam();
        sim::board_config c;
        // Far from the wrap, or with the wrap in the middle of the window.
        c.start_tick_ms =
            row.across_wrap ? 0u - (row.window_begins_ms + row.window_ms / 2) : 0x00100000;
        return c;
    }

    void SetUp() override {
        board_fixture::SetUp();
        faults_ = std::make_unique<fault_machine>(board());
        platform::attach_machine(faults_.get());
        completions = 0;
    }

    void TearDown() override {
        platform::attach_machine(&board());
        board_fixture::TearDown();
    }

    // A board in running mode with a write pending on channel 0 whose reply
    // is up for the poll; what follows its CMD_MSG_READ is the row's.
    void offer_reply(const arrangement& a) {
        port_base = sim::DEFAULT_BASE;
        link_set_handles();
        board().start_running();
        board().fault_next_reply(no_reply());
        std::uint8_t const payload[8] = {'w', 'r', 'i', 't', 'e', '.', '.', '.'};
        ASSERT_EQ(channel_write(&channel_records[0], 7, 8, payload, count_write), 0);
        sim::board_frame reply = sim::make_frame(0x81, {sim::REQ_WRITE, 0, 0, 0});
        reply.read_reply = a.read_reply;
        board().queue_frame(reply);
        board().advance_us(board().config().reaction_us);
        ASSERT_TRUE(board().attention());
    }

    // The call starts on a millisecond boundary, with no texts yet.
    void align_to_millisecond() {
        std::uint64_t const now = board().now_us();
        board().advance_us(1000 - now % 1000);
        call_start_us_ = board().now_us();
        host_reset();
    }

    // Runs the row's call from a millisecond boundary; its result.
    int run(const timeout_row& row) {
        switch (row.what) {
            case call::boot:
                align_to_millisecond();
                board().set_boot_scripts(row.board.boot_scripts);
                return init({"0", "2A0", "0"}, OPT_VERBOSE);
            case call::read:
                port_base = sim::DEFAULT_BASE;
                link_set_handles();
                board().start_running();
                board().plan_send(row.board.send);
                // No reply to the read comes to end a window early.
                board().fault_next_reply(no_reply());
                align_to_millisecond();
                return channel_read(&channel_records[0], 5, 16, "", "", count_read);
            case call::poll:
                offer_reply(row.board);
                align_to_millisecond();
                if (row.board.idle_hold_ms != 0)
                    faults_->hold_attention(sim::CMD_MSG_READ, row.board.idle_hold_ms);
                EXPECT_EQ(device_poll(nullptr), 1);
                return completions;
        }
        return -1;
    }

    std::unique_ptr<fault_machine> faults_;
    std::uint64_t call_start_us_ = 0;
};

TEST_P(time_out, result_texts_and_board_time) {
    const timeout_row& row = GetParam();
    int const result = run(row);
    std::uint64_t const elapsed_ms = (board().now_us() - call_start_us_) / 1000;

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(host_texts(), row.texts);
    EXPECT_EQ(elapsed_ms, row.elapsed_ms);
    for (const host_text& m : host_messages()) {
        EXPECT_EQ(m.priority_class, platform::NORMAL_PRIORITY_CLASS) << m.text;
        EXPECT_EQ(m.thread_priority, 0) << m.text;
    }
    EXPECT_EQ(platform::current_priority_class(), platform::NORMAL_PRIORITY_CLASS);
    EXPECT_EQ(platform::current_thread_priority(), 0);
}

void PrintTo(const timeout_row& row, std::ostream* os) { *os << row.name; }

INSTANTIATE_TEST_SUITE_P(waits, time_out, ::testing::ValuesIn(ROWS),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvid::test
