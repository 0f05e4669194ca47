// The texts the driver reports, by their fixed parts: for tests that cannot
// know in advance which ones a run produces (fault injection, fuzzing).
#pragma once

#include <string>

namespace korvid::test {

// One of the driver's texts for port block 2A0: a link time-out, a refused
// send's two texts, "can't open file '...'", or the boot's verdict.
bool is_driver_text(const std::string& text);

}  // namespace korvid::test
