// The arming flag and the counters that the replacement allocators update.
#include "bench/alloc_hook_state.h"

namespace korvid::bench {

constinit thread_local bool allocation_hook_armed = false;
constinit allocation_totals allocation_tally{};

allocation_totals allocation_counts() { return allocation_tally; }
void clear_allocation_counts() { allocation_tally = {}; }
void arm_allocation_hook() { allocation_hook_armed = true; }
void disarm_allocation_hook() { allocation_hook_armed = false; }

}  // namespace korvid::bench
