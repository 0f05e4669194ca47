// The board's frame builder and the spoilers of its header fields.
#include "sim/frame.h"

#include <algorithm>

namespace korvid::sim {

std::vector<std::uint8_t> board_frame::wire() const {
    std::uint16_t const n = len.value_or(static_cast<std::uint16_t>(data.size()));
    std::array<std::uint8_t, HEADER_SIZE> const header{mnum,
                                                       cs.value_or(checksum(data)),
                                                       static_cast<std::uint8_t>(magic & 0xFF),
                                                       static_cast<std::uint8_t>(magic >> 8),
                                                       static_cast<std::uint8_t>(n >> 8),
                                                       static_cast<std::uint8_t>(n & 0xFF)};
    // Sized once for header and data: a header-sized vector grown by the
    // insert is what GCC 12 at -O3 misreads as an access past its end.
    std::vector<std::uint8_t> bytes(HEADER_SIZE + data.size());
    std::copy(header.begin(), header.end(), bytes.begin());
    std::copy(data.begin(), data.end(), bytes.begin() + HEADER_SIZE);
    return bytes;
}

board_frame make_frame(std::uint8_t mnum, std::vector<std::uint8_t> data) {
    board_frame f;
    f.mnum = mnum;
    f.data = std::move(data);
    return f;
}

board_frame with_magic(board_frame f, std::uint16_t magic) {
    f.magic = magic;
    return f;
}

board_frame with_cs(board_frame f, std::uint8_t cs) {
    f.cs = cs;
    return f;
}

board_frame with_len(board_frame f, std::uint16_t len) {
    f.len = len;
    return f;
}

}  // namespace korvid::sim
