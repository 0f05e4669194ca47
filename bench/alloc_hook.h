// Counts the heap allocations made while the hook is armed. The program
// replaces malloc and its relatives and the global operator new and delete;
// they count only on a thread that has armed the hook, so the benchmark's own
// bookkeeping between driver calls stays out of the figure.
#pragma once

#include <cstdint>

namespace korvid::bench {

struct allocation_totals {
    std::uint64_t allocations = 0;  // malloc, calloc, realloc, aligned forms, operator new
    std::uint64_t frees = 0;
    std::uint64_t bytes = 0;
    // Heap held, as the allocator sizes its blocks: what was allocated less
    // what was freed while armed (blocks from before may make it negative),
    // and the most it reached.
    std::int64_t live_bytes = 0;
    std::int64_t peak_live_bytes = 0;
};

// False where the replacement is left out (sanitizer builds bring their own
// allocator); the figure is then not measured.
bool allocation_hook_installed();

// True in sanitizer builds, the same builds that leave the hook out: their
// times and stack depths say nothing about the shipped driver.
bool sanitized_build();

allocation_totals allocation_counts();
void clear_allocation_counts();

void arm_allocation_hook();
void disarm_allocation_hook();

// Arms the hook for one scope: wrap each driver call in one.
class armed_allocations {
public:
    armed_allocations() { arm_allocation_hook(); }
    ~armed_allocations() { disarm_allocation_hook(); }
    armed_allocations(const armed_allocations&) = delete;
    armed_allocations& operator=(const armed_allocations&) = delete;
};

}  // namespace korvid::bench
