// A capture file made of chunks of hand-made records, each chunk stored
// without compression (a raw deflate stored block): for the reader's tests
// of what the writer never writes, and for the benchmark's worst files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/format.h"

namespace korvid::capture::test {

inline std::vector<std::uint8_t> crafted_chunks(
    const capture_info& info, const std::vector<std::vector<std::uint8_t>>& chunks) {
    std::string const text = header_text(info);
    std::vector<std::uint8_t> f(FILE_MAGIC.begin(), FILE_MAGIC.end());
    auto const put16 = [&](std::uint16_t v) {
        f.push_back(static_cast<std::uint8_t>(v));
        f.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto const put32 = [&](std::uint32_t v) {
        put16(static_cast<std::uint16_t>(v));
        put16(static_cast<std::uint16_t>(v >> 16));
    };
    put16(FORMAT_VERSION);
    put16(0);  // flags
    put32(static_cast<std::uint32_t>(text.size()));
    put32(crc32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    f.insert(f.end(), text.begin(), text.end());
    for (const auto& records : chunks) {
        auto const n = static_cast<std::uint16_t>(records.size());
        std::vector<std::uint8_t> stored = {
            1, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)};
        stored.insert(stored.end(), records.begin(), records.end());
        put32(static_cast<std::uint32_t>(stored.size()));
        put32(n);
        put32(crc32(stored));
        f.insert(f.end(), stored.begin(), stored.end());
    }
    return f;
}

// Records of the runs that expand most per byte: the cycle's records (one
// element each) on thread 0 in the first chunk, then repeat runs of RUN_MAX
// elements over the cycle, four to a chunk (what a chunk may expand to, the
// first chunk's three beside its cycle), in `chunks` chunks, and the end.
inline std::vector<std::vector<std::uint8_t>> chunks_of_runs(
    const std::vector<std::vector<std::uint8_t>>& cycle, std::size_t chunks) {
    auto const period = static_cast<std::uint8_t>(cycle.size());
    // op repeat, no time step, the period, RUN_MAX (2^20) as a varint
    std::vector<std::uint8_t> const run = {0x05, 0x00, period, 0x80, 0x80, 0x40};
    std::vector<std::vector<std::uint8_t>> out(chunks);
    out[0] = {0x0B, 0x00, 0x01};  // thread 0, its id 1
    for (const auto& record : cycle) out[0].insert(out[0].end(), record.begin(), record.end());
    for (std::size_t k = 0; k < out.size(); ++k)
        for (int i = k == 0 ? 1 : 0; i < 4; ++i)
            out[k].insert(out[k].end(), run.begin(), run.end());
    out.back().push_back(0x08);  // the end, closed
    return out;
}

}  // namespace korvid::capture::test
