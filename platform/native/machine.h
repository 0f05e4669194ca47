// What the native platform forwards the port block and the clock to: the
// simulated board on its virtual clock in tests and korvid-host, a counting
// backend in the benchmarks. Nothing of the driver includes this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvid::platform {

class machine {
public:
    virtual ~machine() = default;
    virtual std::uint8_t port_in(std::uint16_t port) = 0;
    virtual void port_out(std::uint16_t port, std::uint8_t value) = 0;
    virtual std::uint32_t tick_ms() = 0;
    virtual void sleep_ms(std::uint32_t ms) = 0;
    // A platform lock of the driver's: just before it is taken, once it is
    // taken, and just before it is left. A recorder writes these, a replay
    // lets each happen in its turn; a board has no use for them.
    virtual void lock_entering(const void* /*lock*/) {}
    virtual void lock_entered(const void* /*lock*/) {}
    virtual void lock_leaving(const void* /*lock*/) {}
};

// Installs the machine that ports, tick and sleep go to; nullptr detaches.
// With none attached the bus floats (reads 0xFF, writes vanish) and the tick
// and sleep are the real monotonic clock.
void attach_machine(machine* m);

// ---- Recorded priority changes ---------------------------------------------------
// Every Set call is recorded, in order, into a fixed log (no allocation), so a
// test can check that each raise is undone and in which order.
enum class priority_op : std::uint8_t { set_class, set_thread };

struct priority_event {
    priority_op op;
    std::int32_t value;
    std::uint32_t thread;  // small number of the calling thread, from 1
};

inline constexpr std::size_t PRIORITY_LOG_CAPACITY = 4096;

std::size_t priority_event_count();  // may exceed the capacity: later ones are lost
priority_event priority_event_at(std::size_t index);
void priority_log_clear();

// The values the Get calls would return now: the process's class, and the
// calling thread's priority. They start at NORMAL_PRIORITY_CLASS (0x20) and 0.
std::uint32_t current_priority_class();
std::int32_t current_thread_priority();
inline constexpr std::uint32_t NORMAL_PRIORITY_CLASS = 0x20;

// Holds of platform locks (counting re-entries) by the calling thread.
int locks_held_by_calling_thread();

}  // namespace korvid::platform
