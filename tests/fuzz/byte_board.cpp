// The byte board: ports fed from the input, a virtual clock, a runaway stop.
#include "tests/fuzz/byte_board.h"

#include <cstdio>
#include <cstdlib>

#include "sim/protocol.h"

namespace korvid::fuzz {
namespace {
constexpr std::uint64_t US_PER_MS = 1000;
constexpr std::uint64_t ACCESS_COST_US = 1;
}  // namespace

byte_board::byte_board(std::vector<std::uint8_t> prefix, const std::uint8_t* input,
                       std::size_t size, std::uint32_t start_tick_ms, std::uint64_t runaway_ms)
    : feed_(std::move(prefix)),
      prefix_size_(feed_.size()),
      start_tick_ms_(start_tick_ms),
      runaway_us_(runaway_ms * US_PER_MS) {
    feed_.insert(feed_.end(), input, input + size);
}

std::uint8_t byte_board::next_byte() { return next_ < feed_.size() ? feed_[next_++] : 0x00; }

void byte_board::step(std::uint64_t us) {
    now_us_ += us;
    if (now_us_ <= runaway_us_) return;
    std::fprintf(stderr, "byte_board: %llu ms of board time, past the bound of %llu ms\n",
                 static_cast<unsigned long long>(now_us_ / US_PER_MS),
                 static_cast<unsigned long long>(runaway_us_ / US_PER_MS));
    std::abort();
}

std::uint8_t byte_board::port_in(std::uint16_t port) {
    auto const offset = static_cast<std::uint16_t>(port - BOARD_BASE);
    if (offset >= sim::PORT_COUNT || offset == sim::PORT_UNUSED) {
        std::fprintf(stderr, "byte_board: read of port %#x\n", port);
        std::abort();
    }
    std::uint8_t const value = next_byte();
    step(ACCESS_COST_US);
    if (offset == sim::PORT_FLAGS && (value & sim::ATTN) == 0)
        now_us_ = (now_us_ / US_PER_MS + 1) * US_PER_MS;
    if (offset == sim::PORT_DATA && tap_ != nullptr) tap_->data_in(value);
    return value;
}

void byte_board::port_out(std::uint16_t port, std::uint8_t value) {
    auto const offset = static_cast<std::uint16_t>(port - BOARD_BASE);
    if (offset != sim::PORT_DATA && offset != sim::PORT_CMD_STATUS) {
        std::fprintf(stderr, "byte_board: write of %#x to port %#x\n", value, port);
        std::abort();
    }
    step(ACCESS_COST_US);
    if (offset == sim::PORT_DATA) data_written_.push_back(value);
    if (tap_ == nullptr) return;
    if (offset == sim::PORT_DATA) tap_->data_out(value);
    if (offset == sim::PORT_CMD_STATUS) tap_->command(value);
}

std::uint32_t byte_board::tick_ms() {
    return static_cast<std::uint32_t>(start_tick_ms_ + now_us_ / US_PER_MS);
}

void byte_board::sleep_ms(std::uint32_t ms) { step(std::uint64_t{ms} * US_PER_MS); }

}  // namespace korvid::fuzz
