// What both fuzz targets share: the files the board may ask for, one run of
// the module against a byte board, and the checks every run ends with. A
// failed check prints what failed and aborts, which libFuzzer reports as a
// crash and the corpus replay as a failed test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/board_link.h"
#include "tests/fuzz/byte_board.h"

namespace korvid::fuzz {

// Tick at which every run starts: the wrap comes 1.5 s in.
inline constexpr std::uint32_t START_TICK_MS = 0xFFFFFA24;
// Board time a consumed input byte may buy at most. The dearest is the
// retry pause: a send attempt ends once ST_MSG_READY has opened its last
// fresh window, two input bytes each (the flag with ATTN and the status),
// and the pause before the next attempt follows. On top, each byte may be a
// flag read without ATTN (the next millisecond), and the driver's own
// accesses around it cost microseconds: one more millisecond covers both.
inline constexpr std::uint64_t MS_PER_INPUT_BYTE =
    (SEND_RETRY_PAUSE_MS + 2 * SEND_MAX_FRESH_WINDOWS - 1) / (2 * SEND_MAX_FRESH_WINDOWS) + 1;
// A send that the board never answers: every attempt's first status window
// runs out, with the pauses between them and the look after the last.
inline constexpr std::uint64_t SILENT_SEND_MS = SEND_ATTEMPTS * SEND_STATUS_WINDOW_MS +
                                                (SEND_ATTEMPTS - 1) * SEND_RETRY_PAUSE_MS +
                                                SEND_CLOSE_LOOK_MS;

// A folder of files for the board to ask for, made once per process, and a
// file beside it whose bytes must never reach the board.
struct file_place {
    std::string prefix;  // ends with '/'
    std::vector<std::uint8_t> secret;
};
const file_place& files();

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// With KORVID_FUZZ_TRACE set, prints how a run ended and its texts: for
// looking at what a corpus file does.
void trace_run(const char* format, ...) __attribute__((format(printf, 1, 2)));
// With KORVID_FUZZ_TRACE set, prints what the run cost the board: its port
// accesses, silent flag reads and clock jumps.
void trace_board(const byte_board& board);

// One run: recording host reset, module loaded, board attached; undone at
// the end of the scope.
class module_run {
public:
    explicit module_run(byte_board& board);
    ~module_run();
    module_run(const module_run&) = delete;
    module_run& operator=(const module_run&) = delete;

private:
    byte_board& board_;
};

// What a run came to, for comparing two runs of one input.
struct run_outcome {
    std::string verdict;  // the result and the counts the target ends with
    std::uint64_t board_us = 0;
    std::size_t consumed = 0;
    std::vector<std::string> texts;
    std::vector<std::uint8_t> written;
};
run_outcome outcome_of(const byte_board& board, std::string verdict);

void expect_same_outcome(const run_outcome& stepped, const run_outcome& fast);

// Runs the target. In the corpus replay (KORVID_FUZZ_REPLAY) it runs each
// input twice, once with silence stepped a millisecond at a time and once
// fast-forwarded, and the two must come to the same outcome: the fast clock
// may skip loop turns, never change what the driver does or when.
#ifdef KORVID_FUZZ_REPLAY
inline constexpr bool REPLAY = true;
#else
inline constexpr bool REPLAY = false;
#endif
template <typename Run>
void run_target(Run run) {
    if constexpr (REPLAY)
        expect_same_outcome(run(false), run(true));
    else
        run(true);
}

// The checks of the end of a run.
void expect_priorities_restored();
void expect_texts_well_formed();
void expect_link_free();
void expect_no_secret(const byte_board& board);
void expect_within(const byte_board& board, std::uint64_t bound_ms);

}  // namespace korvid::fuzz
