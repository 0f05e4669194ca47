// A board made of the fuzz input: every read of the data, flag or status
// port takes the next input byte. Once the input is used up the board is
// silent: the flag port shows no ATTN, the data and status ports read 0.
//
// It keeps a virtual clock as the simulated board does: each port access
// costs 1 us, a flag read without ATTN moves the clock to the next
// millisecond (so a window that nobody answers costs one read per
// millisecond), and a sleep advances it by the sleep. The tick starts at
// start_tick_ms, near the wrap, so windows cross it.
//
// Silence is fast-forwarded. A driver waiting out a window reads the tick at
// the start, then alternates tick reads and flag reads. When a silent flag
// read follows a tick read that followed a flag read without ATTN, the
// driver is in such a wait and nothing can end it but the window: the clock
// jumps to the end of the next of the driver's windows counted from the
// wait's start (the last tick read that did not directly follow a flag read
// without ATTN), where the millisecond steps would have ended it. The board time,
// the ticks the driver sees and the results are those of the millisecond
// steps; only the loop turns in between are skipped. A host call begins a
// new pattern: the harness says so with begin_host_call(), so that a poll
// which reads the flag once and returns does not count as part of a wait
// begun earlier.
//
// A run that passes runaway_ms of virtual time has lost its bound: the board
// stops the process there, so a loop that never ends shows as a crash with
// its stack rather than as a hang.
//
// Every access also goes to the board's referee (board_referee.h), which
// checks each wait, pause and count against the driver's bounds as it
// happens; the harness tells the board which host call is under way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/native/machine.h"
#include "tests/fuzz/board_referee.h"
#include "tests/support/frame_tap.h"

namespace korvid::fuzz {

inline constexpr std::uint16_t BOARD_BASE = 0x2A0;

class byte_board final : public platform::machine {
public:
    // prefix is served before the input (a fixed boot, say). The input is
    // read in place, so it must outlive the board.
    byte_board(std::vector<std::uint8_t> prefix, const std::uint8_t* input, std::size_t size,
               std::uint32_t start_tick_ms, std::uint64_t runaway_ms);

    std::uint8_t port_in(std::uint16_t port) override;
    void port_out(std::uint16_t port, std::uint8_t value) override;
    std::uint32_t tick_ms() override;
    void sleep_ms(std::uint32_t ms) override;

    void set_tap(test::frame_tap* tap) { tap_ = tap; }
    // With false, silence costs one flag read per millisecond, as without
    // the fast-forward (for comparing the two).
    void set_fast_forward(bool on) { fast_forward_ = on; }
    // A host call begins and ends: the referee learns which waits it may
    // make, and the fast-forward begins a new pattern.
    void begin_host_call(board_referee::call c) {
        last_ = event::other;
        referee_.begin_call(c);
    }
    void end_host_call() { referee_.end_call(); }
    board_referee& referee() { return referee_; }
    const board_referee& referee() const { return referee_; }

    std::uint64_t now_us() const { return now_us_; }
    // Input bytes served so far, the prefix not counted.
    std::size_t consumed() const { return next_ > prefix_.size() ? next_ - prefix_.size() : 0; }
    // Every byte the driver wrote to the data port, in order; with
    // record_data_written(false), none.
    const std::vector<std::uint8_t>& data_written() const { return data_written_; }
    void record_data_written(bool on) { record_data_ = on; }
    // Port accesses made, silent flag reads among them, and the clock
    // jumps among those.
    std::uint64_t accesses() const { return accesses_; }
    std::uint64_t silent_flag_reads() const { return silent_flag_reads_; }
    std::uint64_t jumps() const { return jumps_; }

private:
    enum class event : std::uint8_t { other, flag_read, tick_after_flag_read };

    std::uint8_t next_byte();
    void check_bound() const;
    void step(std::uint64_t us);
    std::uint64_t after_idle_flag_read(bool silent);

    std::vector<std::uint8_t> prefix_;
    const std::uint8_t* input_;  // not copied: it outlives the board
    std::size_t feed_size_;
    std::size_t next_ = 0;
    std::uint32_t start_tick_ms_;
    std::uint64_t runaway_us_;
    std::uint64_t now_us_ = 0;
    std::vector<std::uint8_t> data_written_;
    test::frame_tap* tap_ = nullptr;
    board_referee referee_;
    bool record_data_ = true;
    bool fast_forward_ = true;
    event last_ = event::other;
    std::uint64_t wait_start_ms_ = 0;
    std::uint64_t accesses_ = 0;
    std::uint64_t silent_flag_reads_ = 0;
    std::uint64_t jumps_ = 0;
};

}  // namespace korvid::fuzz
