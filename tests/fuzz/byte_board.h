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
// A run that passes runaway_ms of virtual time has lost its bound: the board
// stops the process there, so a loop that never ends shows as a crash with
// its stack rather than as a hang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/native/machine.h"
#include "tests/support/frame_tap.h"

namespace korvid::fuzz {

inline constexpr std::uint16_t BOARD_BASE = 0x2A0;

class byte_board final : public platform::machine {
public:
    // prefix is served before the input (a fixed boot, say).
    byte_board(std::vector<std::uint8_t> prefix, const std::uint8_t* input, std::size_t size,
               std::uint32_t start_tick_ms, std::uint64_t runaway_ms);

    std::uint8_t port_in(std::uint16_t port) override;
    void port_out(std::uint16_t port, std::uint8_t value) override;
    std::uint32_t tick_ms() override;
    void sleep_ms(std::uint32_t ms) override;

    void set_tap(test::frame_tap* tap) { tap_ = tap; }

    std::uint64_t now_us() const { return now_us_; }
    // Input bytes served so far, the prefix not counted.
    std::size_t consumed() const { return next_ > prefix_size_ ? next_ - prefix_size_ : 0; }
    // Every byte the driver wrote to the data port, in order.
    const std::vector<std::uint8_t>& data_written() const { return data_written_; }

private:
    std::uint8_t next_byte();
    void step(std::uint64_t us);

    std::vector<std::uint8_t> feed_;
    std::size_t prefix_size_;
    std::size_t next_ = 0;
    std::uint32_t start_tick_ms_;
    std::uint64_t runaway_us_;
    std::uint64_t now_us_ = 0;
    std::vector<std::uint8_t> data_written_;
    test::frame_tap* tap_ = nullptr;
};

}  // namespace korvid::fuzz
