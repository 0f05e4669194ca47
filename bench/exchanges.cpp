// Telling the messages apart by their number and their first data bytes.
#include "bench/exchanges.h"

#include "sim/protocol.h"

namespace korvid::bench {

using namespace korvid::sim;  // the frame and message codes as the board speaks them

exchange_kind sent_kind(const std::uint8_t* frame, std::size_t n) {
    if (n <= HEADER_SIZE) return exchange_kind::other_send;
    std::uint8_t const mnum = frame[0];
    std::uint8_t const code = frame[HEADER_SIZE];
    if (mnum == 0 && code == MSG_FILE_DATA) {
        bool const end = n > HEADER_SIZE + 1 && frame[HEADER_SIZE + 1] == FILE_END_MARK;
        return end ? exchange_kind::end_of_file : exchange_kind::file_block;
    }
    if ((mnum & ANSWER_BIT) != 0 && code == MSG_ANSWER) return exchange_kind::query_answer;
    switch (code) {
        case 0x30: return exchange_kind::request_30;
        case 0x3D: return exchange_kind::request_3d;
        case 0x3F: return exchange_kind::request_3f;
        case 0x36: return exchange_kind::request_36;
        case 0x35: return exchange_kind::read_request;
        case 0x34: return exchange_kind::write_request;
        default: return exchange_kind::other_send;
    }
}

exchange_kind received_kind(const std::uint8_t* frame, std::size_t n) {
    if (n <= HEADER_SIZE || (frame[0] & ANSWER_BIT) == 0) return exchange_kind::boot_message;
    switch (frame[HEADER_SIZE]) {
        case 0x35: return exchange_kind::read_reply;
        case 0x34: return exchange_kind::write_reply;
        default: return exchange_kind::boot_message;
    }
}

}  // namespace korvid::bench
