// The board's classifier, applied to the first bytes of a frame.
#include "bench/exchanges.h"

#include <span>

#include "wire/protocol.h"

namespace korvid::bench {

message_kind sent_frame_kind(const std::uint8_t* frame, std::size_t n) {
    if (n <= wire::HEADER_SIZE) return message_kind::other_send;
    return wire::sent_kind(frame[0], std::span(frame + wire::HEADER_SIZE, n - wire::HEADER_SIZE));
}

}  // namespace korvid::bench
