// A machine that stands between the driver's platform and the machine that
// really answers (the simulated board, or the real ports), passes every
// access on and writes it, with its value and time, to a capture.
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

private:
    platform::machine& inner_;
    capture_writer& out_;
    clock_fn clock_;
};

}  // namespace korvid::capture
