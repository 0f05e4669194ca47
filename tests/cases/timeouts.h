// The time-out table, run by the native driver tests (tests/timeouts_test.cpp)
// and by the Wine tests of the shipped KORVID.dll: every wait and pause of the
// driver against a board that never answers, answers 1 ms before the window
// ends, answers 1 ms after it, and never answers while the window spans the
// wrap of the 32-bit tick. Each row names the call, the board's behaviour, the
// call's result, its texts and the board time it took.
//
// The windows and pauses are written out as the documented figures, not taken
// from the driver's constants, so that a changed constant fails the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "korvid.h"
#include "sim/board_types.h"
#include "sim/boot_script.h"
#include "tests/cases/row_name.h"

namespace korvid::cases {

// ---- The documented windows and pauses ---------------------------------------------
inline constexpr std::uint32_t BOOT_WAIT_MS = 1000;            // for the board's attention
inline constexpr std::uint32_t BOOT_FAILED_PAUSE_MS = 8000;    // after a failed attempt's reset
inline constexpr std::uint32_t INIT_CLOSING_PAUSE_MS = 2000;   // before device_init returns 1
inline constexpr std::uint32_t SEND_STATUS_WINDOW_MS = 2000;   // per send attempt
inline constexpr std::uint32_t SEND_RETRY_PAUSE_MS = 1000;     // after a failed attempt
inline constexpr std::uint32_t SEND_ACK_WINDOW_MS = 3000;      // after CMD_END
inline constexpr std::uint32_t RECEIVE_IDLE_WINDOW_MS = 3000;  // after CMD_MSG_READ
inline constexpr std::uint32_t SEND_CLOSE_LOOK_MS = 2;  // for a late close, after the last CMD_END

inline const std::string NOT_FOUND = "68k not found at addr = 2A0";
inline const std::string DETECTED = "68k board detected @2A0";
inline const std::string STATUS_TIMEOUT = "time-out waiting for status";
inline const std::string ACK_TIMEOUT = "time-out waiting for ack";
inline const std::string IDLE_TIMEOUT = "time-out waiting for idle";
inline constexpr int NOT_ISSUED = ERR_REQUEST;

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

inline void PrintTo(const timeout_row& row, std::ostream* os) { print_row_name(row, os); }

// The board's start_tick_ms for a row whose call begins call_start_ms into
// the board's time: far from the wrap, or with the wrap in the middle of the
// window under test.
inline std::uint32_t start_tick_ms(const timeout_row& row, std::uint64_t call_start_ms = 0) {
    if (!row.across_wrap) return 0x00100000;
    return 0u -
           static_cast<std::uint32_t>(call_start_ms + row.window_begins_ms + row.window_ms / 2);
}

inline arrangement boot_scripts(std::vector<sim::boot_script> scripts) {
    arrangement a;
    a.boot_scripts = std::move(scripts);
    return a;
}

inline sim::boot_script silent_forever() { return sim::boot_script{}.silence_forever(); }
inline sim::boot_script done_after_ms(std::uint32_t ms) {
    return sim::boot_script{}.silence_ms(ms).done();
}

// A send whose first silent_attempts attempts go unanswered, whose status and
// acknowledgement come the given times (plus the board's 20 us reaction)
// after the driver asked; no acknowledgement at all when ack_delay_ms is
// nullopt.
inline arrangement send_plan(int silent_attempts, std::uint32_t status_delay_ms,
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

// The reply's closing handshake after hold_ms, or never.
inline arrangement idle_answer(std::optional<std::uint32_t> hold_ms) {
    arrangement a;
    a.read_reply = hold_ms ? std::optional<std::uint8_t>(wire::ST_END) : std::nullopt;
    a.idle_hold_ms = hold_ms.value_or(0);
    return a;
}

inline constexpr int SEND_NEVER = sim::SEND_NEVER;
// Boot pause rows: the first attempt finds a silent board, the second finds
// it ready 1 ms before or 1 ms after the 8000 ms pause ends.
inline constexpr std::uint32_t FIRST_ATTEMPT_FAILS_MS = BOOT_WAIT_MS;
inline constexpr std::uint64_t BOOT_NOT_FOUND_MS = 3 * (BOOT_WAIT_MS + BOOT_FAILED_PAUSE_MS);
inline constexpr std::uint64_t SEND_NOT_ISSUED_MS =
    3 * SEND_STATUS_WINDOW_MS + 2 * SEND_RETRY_PAUSE_MS + SEND_CLOSE_LOOK_MS;

inline const timeout_row TIMEOUT_ROWS[] = {
    // ---- The boot's wait for attention: 1000 ms, three attempts.
    {.name = "boot_wait_never_answered",
     .what = call::boot,
     .board = boot_scripts({silent_forever()}),
     .window_begins_ms = 0,
     .window_ms = BOOT_WAIT_MS,
     .across_wrap = false,
     .result = 0,
     .texts = {NOT_FOUND},
     .elapsed_ms = BOOT_NOT_FOUND_MS},
    {.name = "boot_wait_answered_1ms_before_its_end",
     .what = call::boot,
     .board = boot_scripts({done_after_ms(999)}),
     .window_begins_ms = 0,
     .window_ms = BOOT_WAIT_MS,
     .across_wrap = false,
     .result = 1,
     .texts = {DETECTED},
     .elapsed_ms = 999 + INIT_CLOSING_PAUSE_MS},
    // Too late for the first attempt; the next attempt's board answers at once.
    {.name = "boot_wait_answered_1ms_after_its_end",
     .what = call::boot,
     .board = boot_scripts({done_after_ms(1001), sim::boot_script::quick()}),
     .window_begins_ms = 0,
     .window_ms = BOOT_WAIT_MS,
     .across_wrap = false,
     .result = 1,
     .texts = {DETECTED},
     .elapsed_ms = BOOT_WAIT_MS + BOOT_FAILED_PAUSE_MS + INIT_CLOSING_PAUSE_MS},
    {.name = "boot_wait_across_the_wrap",
     .what = call::boot,
     .board = boot_scripts({silent_forever()}),
     .window_begins_ms = 0,
     .window_ms = BOOT_WAIT_MS,
     .across_wrap = true,
     .result = 0,
     .texts = {NOT_FOUND},
     .elapsed_ms = BOOT_NOT_FOUND_MS},

    // ---- The send's status window: 2000 ms per attempt, three attempts.
    {.name = "status_window_never_answered",
     .what = call::read,
     .board = send_plan(SEND_NEVER, 0, 0),
     .window_begins_ms = 0,
     .window_ms = SEND_STATUS_WINDOW_MS,
     .across_wrap = false,
     .result = NOT_ISSUED,
     .texts = {STATUS_TIMEOUT},
     .elapsed_ms = SEND_NOT_ISSUED_MS},
    {.name = "status_window_answered_1ms_before_its_end",
     .what = call::read,
     .board = send_plan(0, 1999, 0),
     .window_begins_ms = 0,
     .window_ms = SEND_STATUS_WINDOW_MS,
     .across_wrap = false,
     .result = 0,
     .texts = {},
     .elapsed_ms = 1999},
    // Every attempt's status comes 1 ms after its window.
    {.name = "status_window_answered_1ms_after_its_end",
     .what = call::read,
     .board = send_plan(0, 2001, 0),
     .window_begins_ms = 0,
     .window_ms = SEND_STATUS_WINDOW_MS,
     .across_wrap = false,
     .result = NOT_ISSUED,
     .texts = {STATUS_TIMEOUT},
     .elapsed_ms = SEND_NOT_ISSUED_MS},
    {.name = "status_window_across_the_wrap",
     .what = call::read,
     .board = send_plan(SEND_NEVER, 0, 0),
     .window_begins_ms = 0,
     .window_ms = SEND_STATUS_WINDOW_MS,
     .across_wrap = true,
     .result = NOT_ISSUED,
     .texts = {STATUS_TIMEOUT},
     .elapsed_ms = SEND_NOT_ISSUED_MS},

    // ---- The send's acknowledgement window: 3000 ms after CMD_END. The board
    // accepted the read, so it was sent whether the acknowledgement came or not.
    {.name = "ack_window_never_answered",
     .what = call::read,
     .board = send_plan(0, 0, std::nullopt),
     .window_begins_ms = 0,
     .window_ms = SEND_ACK_WINDOW_MS,
     .across_wrap = false,
     .result = 0,
     .texts = {ACK_TIMEOUT},
     .elapsed_ms = SEND_ACK_WINDOW_MS},
    {.name = "ack_window_answered_1ms_before_its_end",
     .what = call::read,
     .board = send_plan(0, 0, 2999),
     .window_begins_ms = 0,
     .window_ms = SEND_ACK_WINDOW_MS,
     .across_wrap = false,
     .result = 0,
     .texts = {},
     .elapsed_ms = 2999},
    {.name = "ack_window_answered_1ms_after_its_end",
     .what = call::read,
     .board = send_plan(0, 0, 3001),
     .window_begins_ms = 0,
     .window_ms = SEND_ACK_WINDOW_MS,
     .across_wrap = false,
     .result = 0,
     .texts = {ACK_TIMEOUT},
     .elapsed_ms = SEND_ACK_WINDOW_MS},
    {.name = "ack_window_across_the_wrap",
     .what = call::read,
     .board = send_plan(0, 0, std::nullopt),
     .window_begins_ms = 0,
     .window_ms = SEND_ACK_WINDOW_MS,
     .across_wrap = true,
     .result = 0,
     .texts = {ACK_TIMEOUT},
     .elapsed_ms = SEND_ACK_WINDOW_MS},

    // ---- The receive's idle window: 3000 ms after CMD_MSG_READ. The reply
    // completes its write whether the closing handshake came or not, and the
    // poll begins no new pass after its own window.
    {.name = "idle_window_never_answered",
     .what = call::poll,
     .board = idle_answer(std::nullopt),
     .window_begins_ms = 0,
     .window_ms = RECEIVE_IDLE_WINDOW_MS,
     .across_wrap = false,
     .result = 1,
     .texts = {IDLE_TIMEOUT},
     .elapsed_ms = RECEIVE_IDLE_WINDOW_MS},
    {.name = "idle_window_answered_1ms_before_its_end",
     .what = call::poll,
     .board = idle_answer(2999),
     .window_begins_ms = 0,
     .window_ms = RECEIVE_IDLE_WINDOW_MS,
     .across_wrap = false,
     .result = 1,
     .texts = {},
     .elapsed_ms = 2999},
    {.name = "idle_window_answered_1ms_after_its_end",
     .what = call::poll,
     .board = idle_answer(3001),
     .window_begins_ms = 0,
     .window_ms = RECEIVE_IDLE_WINDOW_MS,
     .across_wrap = false,
     .result = 1,
     .texts = {IDLE_TIMEOUT},
     .elapsed_ms = RECEIVE_IDLE_WINDOW_MS},
    {.name = "idle_window_across_the_wrap",
     .what = call::poll,
     .board = idle_answer(std::nullopt),
     .window_begins_ms = 0,
     .window_ms = RECEIVE_IDLE_WINDOW_MS,
     .across_wrap = true,
     .result = 1,
     .texts = {IDLE_TIMEOUT},
     .elapsed_ms = RECEIVE_IDLE_WINDOW_MS},

    // ---- The pause between send attempts: 1000 ms after a failed attempt.
    // The board ignores the first attempt; it is ready for the retry 1 ms
    // before the pause ends (the retry is answered at once) or 1 ms after
    // (the answer comes 1 ms into the retry's window).
    {.name = "send_pause_never_answered",
     .what = call::read,
     .board = send_plan(SEND_NEVER, 0, 0),
     .window_begins_ms = SEND_STATUS_WINDOW_MS,
     .window_ms = SEND_RETRY_PAUSE_MS,
     .across_wrap = false,
     .result = NOT_ISSUED,
     .texts = {STATUS_TIMEOUT},
     .elapsed_ms = SEND_NOT_ISSUED_MS},
    {.name = "send_pause_board_ready_1ms_before_its_end",
     .what = call::read,
     .board = send_plan(1, 0, 0),
     .window_begins_ms = SEND_STATUS_WINDOW_MS,
     .window_ms = SEND_RETRY_PAUSE_MS,
     .across_wrap = false,
     .result = 0,
     .texts = {},
     .elapsed_ms = SEND_STATUS_WINDOW_MS + SEND_RETRY_PAUSE_MS},
    {.name = "send_pause_board_ready_1ms_after_its_end",
     .what = call::read,
     .board = send_plan(1, 1, 0),
     .window_begins_ms = SEND_STATUS_WINDOW_MS,
     .window_ms = SEND_RETRY_PAUSE_MS,
     .across_wrap = false,
     .result = 0,
     .texts = {},
     .elapsed_ms = SEND_STATUS_WINDOW_MS + SEND_RETRY_PAUSE_MS + 1},
    {.name = "send_pause_across_the_wrap",
     .what = call::read,
     .board = send_plan(SEND_NEVER, 0, 0),
     .window_begins_ms = SEND_STATUS_WINDOW_MS,
     .window_ms = SEND_RETRY_PAUSE_MS,
     .across_wrap = true,
     .result = NOT_ISSUED,
     .texts = {STATUS_TIMEOUT},
     .elapsed_ms = SEND_NOT_ISSUED_MS},

    // ---- The pause after a failed boot attempt: 8000 ms after CMD_RESET.
    {.name = "boot_pause_never_answered",
     .what = call::boot,
     .board = boot_scripts({silent_forever()}),
     .window_begins_ms = FIRST_ATTEMPT_FAILS_MS,
     .window_ms = BOOT_FAILED_PAUSE_MS,
     .across_wrap = false,
     .result = 0,
     .texts = {NOT_FOUND},
     .elapsed_ms = BOOT_NOT_FOUND_MS},
    {.name = "boot_pause_board_ready_1ms_before_its_end",
     .what = call::boot,
     .board = boot_scripts({silent_forever(), done_after_ms(7999)}),
     .window_begins_ms = FIRST_ATTEMPT_FAILS_MS,
     .window_ms = BOOT_FAILED_PAUSE_MS,
     .across_wrap = false,
     .result = 1,
     .texts = {DETECTED},
     .elapsed_ms = BOOT_WAIT_MS + BOOT_FAILED_PAUSE_MS + INIT_CLOSING_PAUSE_MS},
    {.name = "boot_pause_board_ready_1ms_after_its_end",
     .what = call::boot,
     .board = boot_scripts({silent_forever(), done_after_ms(8001)}),
     .window_begins_ms = FIRST_ATTEMPT_FAILS_MS,
     .window_ms = BOOT_FAILED_PAUSE_MS,
     .across_wrap = false,
     .result = 1,
     .texts = {DETECTED},
     .elapsed_ms = BOOT_WAIT_MS + BOOT_FAILED_PAUSE_MS + 1 + INIT_CLOSING_PAUSE_MS},
    {.name = "boot_pause_across_the_wrap",
     .what = call::boot,
     .board = boot_scripts({silent_forever()}),
     .window_begins_ms = FIRST_ATTEMPT_FAILS_MS,
     .window_ms = BOOT_FAILED_PAUSE_MS,
     .across_wrap = true,
     .result = 0,
     .texts = {NOT_FOUND},
     .elapsed_ms = BOOT_NOT_FOUND_MS},
};

}  // namespace korvid::cases
