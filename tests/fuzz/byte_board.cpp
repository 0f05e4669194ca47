// The byte board: ports fed from the input, a virtual clock, a runaway stop.
#include "tests/fuzz/byte_board.h"

#include <cstdio>
#include <cstdlib>

#include "channels/channels.h"
#include "link/board_link.h"
#include "startup/startup.h"
#include "wire/protocol.h"

namespace korvid::fuzz {
namespace {
// Serves the driver's port reads and writes, tick reads and sleeps from a byte feed and one
// microsecond clock, now_us_. Each entry point also updates last_, the record of the previous
// event, and passes what happened to the referee. port_in and tick_ms together use last_ and
// wait_start_ms_ to recognise a driver polling through a window, which lets after_idle_flag_read
// jump the clock. Moves of the clock are followed by check_bound, which aborts the process past
// the limit.
constexpr std::uint64_t US_PER_MS = 1000;
constexpr std::uint64_t ACCESS_COST_US = 1;

// Every window the driver waits out, shortest first.
constexpr std::uint32_t WAIT_WINDOWS_MS[] = {SEND_CLOSE_LOOK_MS, BOOT_WAIT_MS,
                                             POLL_WINDOW_MS,     SEND_STATUS_WINDOW_MS,
                                             SEND_ACK_WINDOW_MS, RECEIVE_IDLE_WINDOW_MS};
// The search in after_idle_flag_read takes the first window that fits, so an unsorted table could
// jump past a shorter window's end.
static_assert(SEND_CLOSE_LOOK_MS <= BOOT_WAIT_MS && BOOT_WAIT_MS <= POLL_WINDOW_MS &&
              POLL_WINDOW_MS <= SEND_STATUS_WINDOW_MS &&
              SEND_STATUS_WINDOW_MS <= SEND_ACK_WINDOW_MS &&
              SEND_ACK_WINDOW_MS <= RECEIVE_IDLE_WINDOW_MS);

// Strictly later than us, even on a boundary: 1999 gives 2000, and 2000 gives 3000.
std::uint64_t next_ms_boundary(std::uint64_t us) { return (us / US_PER_MS + 1) * US_PER_MS; }

[[noreturn]] __attribute__((noinline, cold)) void runaway(std::uint64_t now_us,
                                                          std::uint64_t bound_us) {
    std::fprintf(stderr, "byte_board: %llu ms of board time, past the bound of %llu ms\n",
                 static_cast<unsigned long long>(now_us / US_PER_MS),
                 static_cast<unsigned long long>(bound_us / US_PER_MS));
    std::abort();
}
}  // namespace

// feed_size_ must use prefix_, not the parameter, which has been moved from by then; this relies
// on prefix_ being declared first.
byte_board::byte_board(std::vector<std::uint8_t> prefix, const std::uint8_t* input,
                       std::size_t size, std::uint32_t start_tick_ms, std::uint64_t runaway_ms)
    : prefix_(std::move(prefix)),
      input_(input),
      feed_size_(prefix_.size() + size),
      start_tick_ms_(start_tick_ms),
      runaway_us_(runaway_ms * US_PER_MS) {}

std::uint8_t byte_board::next_byte() {
    // next_ stops at feed_size_, which keeps consumed() within the input's size.
    if (next_ >= feed_size_) return 0x00;
    std::size_t const at = next_++;
    return at < prefix_.size() ? prefix_[at] : input_[at - prefix_.size()];
}

// Stops the process once the clock has passed the bound.
void byte_board::check_bound() const {
    if (now_us_ > runaway_us_) runaway(now_us_, runaway_us_);
}

void byte_board::step(std::uint64_t us) {
    now_us_ += us;
    check_bound();
}

// Where a flag read without ATTN leaves the clock: the next millisecond, or,
// when the input is used up and the driver is waiting out a window, the end
// of the next of the driver's windows from the wait's start.
std::uint64_t byte_board::after_idle_flag_read(bool silent) {
    std::uint64_t const next = next_ms_boundary(now_us_);
    if (!silent) {
        last_ = event::flag_read;
        return next;
    }
    ++silent_flag_reads_;
    bool const in_wait = fast_forward_ && last_ == event::tick_after_flag_read;
    last_ = event::flag_read;
    if (!in_wait) return next;
    // With a wait begun at 5 ms and next at 8000 us, a 2 ms window (end 7000) is passed over and a
    // 10 ms one gives 15000. Past the longest window, the clock falls back to millisecond steps.
    for (std::uint32_t window : WAIT_WINDOWS_MS) {
        std::uint64_t const end = (wait_start_ms_ + window) * US_PER_MS;
        if (end >= next) {
            ++jumps_;
            return end;
        }
    }
    return next;
}

std::uint8_t byte_board::port_in(std::uint16_t port) {
    // A port below the base wraps to a large offset, so the range check below rejects it too.
    auto const offset = static_cast<std::uint16_t>(port - BOARD_BASE);
    if (offset >= wire::PORT_COUNT || offset == wire::PORT_UNUSED) {
        std::fprintf(stderr, "byte_board: read of port %#x\n", port);
        std::abort();
    }
    // Taken before next_byte() advances next_, or the last real byte would count as silence.
    bool const silent = next_ >= feed_size_;
    std::uint8_t const value = next_byte();
    ++accesses_;
    // Charged before the rounding: a flag read at 999 us without ATTN reaches 1000, then moves to
    // 2000.
    now_us_ += ACCESS_COST_US;
    if (offset == wire::PORT_FLAGS && (value & wire::ATTN) == 0) {
        now_us_ = after_idle_flag_read(silent);
    } else {
        last_ = event::other;
    }
    check_bound();
    referee_.port_in(static_cast<std::uint8_t>(offset), value);
    if (offset == wire::PORT_DATA && tap_ != nullptr) tap_->data_in(value);
    return value;
}

void byte_board::port_out(std::uint16_t port, std::uint8_t value) {
    auto const offset = static_cast<std::uint16_t>(port - BOARD_BASE);
    if (offset != wire::PORT_DATA && offset != wire::PORT_CMD_STATUS) {
        std::fprintf(stderr, "byte_board: write of %#x to port %#x\n", value, port);
        std::abort();
    }
    last_ = event::other;
    ++accesses_;
    step(ACCESS_COST_US);
    referee_.port_out(static_cast<std::uint8_t>(offset), value);
    if (offset == wire::PORT_DATA && record_data_) data_written_.push_back(value);
    if (tap_ == nullptr) return;
    if (offset == wire::PORT_DATA) tap_->data_out(value);
    if (offset == wire::PORT_CMD_STATUS) tap_->command(value);
}

std::uint32_t byte_board::tick_ms() {
    // Only a tick read directly after an idle flag read continues a wait; any other, a second tick
    // in a row included, restarts it here.
    if (last_ == event::flag_read) {
        last_ = event::tick_after_flag_read;
    } else {
        wait_start_ms_ = now_us_ / US_PER_MS;
        last_ = event::other;
    }
    referee_.tick(now_us_ / US_PER_MS);
    // The sum is cut to 32 bits, so a start of 0xFFFFFFF0 reads 0x10 after 32 ms; the referee gets
    // the unwrapped board time.
    return static_cast<std::uint32_t>(start_tick_ms_ + now_us_ / US_PER_MS);
}

void byte_board::sleep_ms(std::uint32_t ms) {
    last_ = event::other;
    // Told before the clock moves, so the referee sees even a sleep that ends the run at the
    // bound.
    referee_.sleep(ms);
    step(std::uint64_t{ms} * US_PER_MS);
}

}  // namespace korvid::fuzz
