// The exchanges of the protocol as the benchmarks tell them apart, and what
// each needs at the least.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvid::bench {

enum class exchange_kind : std::uint8_t {
    file_block,
    end_of_file,
    query_answer,
    request_30,
    request_3d,
    request_3f,
    request_36,
    read_request,
    write_request,
    other_send,
    read_reply,
    write_reply,
    boot_message,
};
inline constexpr std::size_t EXCHANGE_KINDS = 13;

struct exchange_stats {
    std::uint64_t exchanges = 0;
    std::uint64_t accesses = 0;
    // What the handshakes need: per message its header and data bytes, two
    // commands, and one flag read and one status read for each of two waits.
    std::uint64_t minimum = 0;
};

// Accesses that one exchange of len data bytes needs at the least.
constexpr std::uint64_t exchange_minimum(std::uint16_t len) { return len + 12u; }

// What a board saw of the driver's exchanges over one scenario: a boot, each
// request once, and one poll that collects a read reply and a write reply.
struct exchange_figures {
    std::array<exchange_stats, EXCHANGE_KINDS> kinds{};
    std::uint64_t boot_outside = 0;  // boot accesses outside any exchange
    std::uint64_t poll_outside = 0;  // the collecting poll's, outside its exchanges
    const exchange_stats& operator[](exchange_kind k) const {
        return kinds[static_cast<std::size_t>(k)];
    }
    exchange_stats& operator[](exchange_kind k) { return kinds[static_cast<std::size_t>(k)]; }
};

// The kind of a message the driver sent, from its first frame bytes (header
// and data bytes 0 and 1; fewer when the frame is shorter).
exchange_kind sent_kind(const std::uint8_t* frame, std::size_t n);
// The kind of a message of the board's, likewise.
exchange_kind received_kind(const std::uint8_t* frame, std::size_t n);

}  // namespace korvid::bench
