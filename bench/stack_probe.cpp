// The painted stack: one static area, painted afresh before each measurement.
#include "bench/stack_probe.h"

#include <pthread.h>

#include <cstdint>
#include <stdexcept>

namespace korvid::bench {
namespace {

constexpr std::size_t STACK_SIZE = std::size_t{1} << 20;
constexpr std::uint64_t PAINT = 0x5AC3'96E1'0F2D'B4A7;

alignas(4096) std::uint64_t stack_area[STACK_SIZE / sizeof(std::uint64_t)];

struct probe {
    void (*call)(void*);
    void* context;
    std::uintptr_t frame;  // the trampoline's frame: the calls go below it
};

// Kept out of line so that its frame is a fixed point above the call.
[[gnu::noinline]] void* trampoline(void* arg) {
    auto* const p = static_cast<probe*>(arg);
    p->frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    p->call(p->context);
    return nullptr;
}

}  // namespace

std::size_t stack_depth_of(void (*call)(void*), void* context) {
    for (std::uint64_t& word : stack_area) word = PAINT;
    probe p{call, context, 0};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack_area, sizeof stack_area);
    pthread_t thread;
    int const started = pthread_create(&thread, &attr, trampoline, &p);
    pthread_attr_destroy(&attr);
    if (started != 0) throw std::runtime_error("cannot start the stack probe thread");
    pthread_join(thread, nullptr);

    std::size_t lowest = 0;
    while (lowest < STACK_SIZE / sizeof(std::uint64_t) && stack_area[lowest] == PAINT) ++lowest;
    auto const touched = reinterpret_cast<std::uintptr_t>(&stack_area[lowest]);
    return p.frame > touched ? p.frame - touched : 0;
}

}  // namespace korvid::bench
