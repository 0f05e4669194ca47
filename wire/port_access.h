// One access to the board's port block, as the board records it and as every
// reader of the wire takes it: the board's own log, the decoder, the capture.
#pragma once

#include <cstdint>

namespace korvid::wire {

// Identical consecutive reads of the flag port by one host thread may come as
// one record with a repeat count.
struct port_access {
    std::uint64_t time_us = 0;  // board time of the (first) access
    std::uint16_t port = 0;
    bool write = false;  // driver to board
    std::uint8_t value = 0;
    std::uint32_t repeat = 1;
    std::uint16_t thread = 0;  // the host thread that made it: its index, 0 for the first
};

}  // namespace korvid::wire
