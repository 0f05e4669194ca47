// The board's classifier, applied to the first bytes of a frame.
#include "bench/exchanges.h"

#include <span>

#include "sim/protocol.h"

namespace korvid::bench {

message_kind sent_frame_kind(const std::uint8_t* frame, std::size_t n) {
    if (n <= sim::HEADER_SIZE) return message_kind::other_send;
    return sim::sent_kind(frame[0], std::span(frame + sim::HEADER_SIZE, n - sim::HEADER_SIZE));
}

message_kind received_frame_kind(const std::uint8_t* frame, std::size_t n) {
    std::uint8_t const code = n > sim::HEADER_SIZE ? frame[sim::HEADER_SIZE] : 0;
    return sim::received_kind(frame[0], code);
}

}  // namespace korvid::bench
