// The texts the driver reports, by their fixed parts: for tests that cannot
// know in advance which ones a run produces (fault injection, fuzzing).
#pragma once

#include <string>

namespace korvid::test {

// One of the driver's texts: a link time-out, a refused send's two texts,
// "can't open file '...'", "can't send file '...'", or the boot's verdict for
// any port block.
bool is_driver_text(const std::string& text);

}  // namespace korvid::test
