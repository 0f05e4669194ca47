// What the benchmarks count per kind of message: the kinds, their names and
// their minimum access counts come from the board's own classifier.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/message_kinds.h"

namespace korvid::bench {

using wire::message_kind;
using wire::MESSAGE_KINDS;

struct exchange_stats {
    std::uint64_t exchanges = 0;
    std::uint64_t accesses = 0;
    std::uint64_t minimum = 0;  // wire::message_minimum of each
};

// What a board saw of the driver's exchanges over one scenario: a boot, each
// request once, and one poll that collects a read reply and a write reply.
struct exchange_figures {
    std::array<exchange_stats, MESSAGE_KINDS> kinds{};
    std::uint64_t boot_outside = 0;  // boot accesses outside any exchange
    std::uint64_t poll_outside = 0;  // the collecting poll's, outside its exchanges
    const exchange_stats& operator[](message_kind k) const {
        return kinds[static_cast<std::size_t>(k)];
    }
    exchange_stats& operator[](message_kind k) { return kinds[static_cast<std::size_t>(k)]; }
};

// The kind of a frame the driver sent, from its first bytes (header and
// data bytes 0 and 1; fewer when the frame is shorter).
message_kind sent_frame_kind(const std::uint8_t* frame, std::size_t n);

}  // namespace korvid::bench
