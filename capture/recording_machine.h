// A machine that stands between the driver's platform and the machine that
// really answers (the simulated board, or the real ports), passes every
// access on and writes it, with its value and time, to a capture; and the
// driver's lock as it is taken and left.
#pragma once

#include <cstdint>
#include <functional>

#include "capture/writer.h"
#include "platform/native/machine.h"

namespace korvid::capture {

// Microseconds since some start, for the records' times.
using clock_fn = std::function<std::uint64_t()>;

class recording_machine final : public platform::machine {
public:
    recording_machine(platform::machine& inner, capture_writer& out, clock_fn clock)
        : inner_(inner), out_(out), clock_(std::move(clock)) {}

    std::uint8_t port_in(std::uint16_t port) override;
    void port_out(std::uint16_t port, std::uint8_t value) override;
    std::uint32_t tick_ms() override;
    void sleep_ms(std::uint32_t ms) override;
    // The lock is written once taken and before it is left, so that in the
    // file no other thread's hold of it comes between.
    void lock_entering(const void* lock) override { inner_.lock_entering(lock); }
    void lock_entered(const void* lock) override;
    void lock_leaving(const void* lock) override;

private:
    platform::machine& inner_;
    capture_writer& out_;
    clock_fn clock_;
};

}  // namespace korvid::capture
