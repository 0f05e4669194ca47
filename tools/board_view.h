// What the host needs to know about the board it runs against, whichever way
// the driver reaches it: the board's clock, its record of port accesses, and
// how far a download has come (for the progress line only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/trace_decoder.h"

namespace korvid::host {

struct download_state {
    std::string name;
    std::uint64_t bytes = 0;
    bool complete = false;
};

class board_view {
public:
    virtual ~board_view() = default;
    // One line on what the board is and how it boots.
    virtual std::string description() const = 0;
    virtual std::uint64_t now_us() const = 0;
    virtual std::uint64_t access_count() const = 0;
    virtual std::vector<port_access> access_log() const = 0;
    virtual std::vector<download_state> downloads() const = 0;
};

}  // namespace korvid::host
