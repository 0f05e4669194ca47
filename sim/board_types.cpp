// The running length and CRC-32 of a downloaded file.
#include "sim/board_types.h"

#include <array>
#include <cstdint>

namespace korvid::sim {
namespace {

constexpr std::array<std::uint32_t, 256> CRC_TABLE = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // Entry 128 shows the steps: seven shifts bring it down to 1, and the eighth finds the low
        // bit set and leaves 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}();

}  // namespace

void received_bytes::add(std::span<const std::uint8_t> bytes) {
    // crc_ carries over between calls, so how a file is split into blocks does not change the
    // result.
    for (std::uint8_t b : bytes) crc_ = CRC_TABLE[(crc_ ^ b) & 0xFF] ^ (crc_ >> 8);
    size_ += bytes.size();
}

std::ostream& operator<<(std::ostream& out, const received_bytes& b) {
    return out << b.size() << " bytes of CRC-32 " << std::hex << b.crc() << std::dec;
}

bool received_bytes::operator==(std::span<const std::uint8_t> content) const {
    received_bytes other;
    other.add(content);
    // Both sides are compared before crc()'s final inversion, which would not alter equality.
    return size_ == other.size_ && crc_ == other.crc_;
}

}  // namespace korvid::sim
