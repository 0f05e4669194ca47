// Each access is made first and written after, with the time it was made.
#include "capture/recording_machine.h"

#include "capture/host_calls.h"

namespace korvid::capture {

// The clock is read before the access, so one that takes long is stamped with its start.
std::uint8_t recording_machine::port_in(std::uint16_t port) {
    std::uint64_t const t = clock_();
    std::uint8_t const v = inner_.port_in(port);
    out_.port_in(t, port, v);
    return v;
}

void recording_machine::port_out(std::uint16_t port, std::uint8_t value) {
    std::uint64_t const t = clock_();
    inner_.port_out(port, value);
    out_.port_out(t, port, value);
}

std::uint32_t recording_machine::tick_ms() {
    std::uint64_t const t = clock_();
    std::uint32_t const v = inner_.tick_ms();
    out_.tick(t, v);
    return v;
}

// Written before it is made, unlike the accesses, so that what other threads do during the sleep
// follows it in the capture.
void recording_machine::sleep_ms(std::uint32_t ms) {
    out_.sleep(clock_(), ms);
    inner_.sleep_ms(ms);
}

// Locks outside a recorded call are left out: the replay takes no turn for them and would diverge
// on finding one.
void recording_machine::lock_entered(const void* lock) {
    inner_.lock_entered(lock);
    if (in_recorded_call()) out_.lock(clock_(), lock, true);
}

void recording_machine::lock_leaving(const void* lock) {
    if (in_recorded_call()) out_.lock(clock_(), lock, false);
    inner_.lock_leaving(lock);
}

}  // namespace korvid::capture
