// Writes the captures that expand most per byte, for scripts/bench to time
// korvid-host --decode on: repeat runs of RUN_MAX elements, four to a chunk,
// over a cycle of one flag read, of an idle poll, and of two accesses that
// are not a flag read alone (a status read beside a flag read showing
// attention, as a stuck board gives), each about BYTES long; and the
// smallest capture whose runs of such accesses pass what a decode hands on
// one by one.
//
//   korvid_worst_captures FOLDER BYTES
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "capture/tests/crafted_chunks.h"

namespace {

using records = std::vector<std::vector<std::uint8_t>>;

// A flag read of 00, a status read of 00, a flag read with attention, the
// call of slot 0 (the poll) and its return of 0, a tick read of 0.
const std::vector<std::uint8_t> FLAG_READ = {0x21, 0x00, 0x00};
const std::vector<std::uint8_t> STATUS_READ = {0x31, 0x00, 0x00};
const std::vector<std::uint8_t> FLAG_READ_ATTN = {0x21, 0x00, 0x10};
const std::vector<std::uint8_t> POLL_CALL = {0x06, 0x00, 0x00, 0x00};
const std::vector<std::uint8_t> POLL_RETURN = {0x07, 0x00, 0x00, 0x00};
const std::vector<std::uint8_t> TICK_READ = {0x03, 0x00, 0x00};

// A chunk of four runs takes its 12-byte prefix, the stored block's 5 and
// four 6-byte records.
constexpr std::size_t CHUNK_BYTES = 12 + 5 + 4 * 6;

bool write(const std::string& path, const records& cycle, std::size_t chunks) {
    korvid::capture::capture_info info;
    info.port_base = 0x2A0;
    info.driver = "crafted";
    info.host = "korvid_worst_captures";
    info.clock = "board";
    std::vector<std::uint8_t> const f = korvid::capture::test::crafted_chunks(
        info, korvid::capture::test::chunks_of_runs(cycle, chunks));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: korvid_worst_captures FOLDER BYTES\n");
        return 2;
    }
    std::string const folder = argv[1];
    std::size_t const chunks =
        std::max<std::size_t>(1, std::strtoul(argv[2], nullptr, 10) / CHUNK_BYTES);
    bool ok = write(folder + "/worst_flag_reads.kcap", {FLAG_READ}, chunks) &&
              write(folder + "/worst_idle_polls.kcap",
                    {POLL_CALL, TICK_READ, FLAG_READ, POLL_RETURN}, chunks) &&
              write(folder + "/worst_status_reads.kcap", {STATUS_READ, FLAG_READ_ATTN}, chunks) &&
              write(folder + "/worst_per_byte.kcap", {STATUS_READ, FLAG_READ_ATTN}, 1);
    if (!ok) std::fprintf(stderr, "korvid_worst_captures: can't write in %s\n", folder.c_str());
    return ok ? 0 : 1;
}
