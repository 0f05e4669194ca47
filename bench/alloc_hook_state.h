// Shared between the hook's state and the replacement allocators.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bench/alloc_hook.h"

namespace korvid::bench {

extern constinit thread_local bool allocation_hook_armed;
extern constinit allocation_totals allocation_tally;

inline void note_allocation(std::size_t bytes) {
    if (!allocation_hook_armed) return;
    ++allocation_tally.allocations;
    allocation_tally.bytes += bytes;
}

inline void note_free(const void* p) {
    if (allocation_hook_armed && p != nullptr) ++allocation_tally.frees;
}

// A block of `usable` bytes taken (positive) or given back (negative).
inline void note_live(std::int64_t usable) {
    if (!allocation_hook_armed) return;
    allocation_tally.live_bytes += usable;
    if (allocation_tally.live_bytes > allocation_tally.peak_live_bytes)
        allocation_tally.peak_live_bytes = allocation_tally.live_bytes;
}

}  // namespace korvid::bench
