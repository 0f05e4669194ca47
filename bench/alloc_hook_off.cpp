// Sanitizer builds: the sanitizer's allocator stays in place and nothing is
// counted.
#include "bench/alloc_hook.h"

namespace korvid::bench {

bool allocation_hook_installed() { return false; }
bool sanitized_build() { return true; }

}  // namespace korvid::bench
