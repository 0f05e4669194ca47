// The simulated board behind the board view.
#include "tools/sim_board.h"

#include <cstdio>

namespace korvid::host {
namespace {

constexpr std::uint8_t QUERY_MNUM = 0x05;

sim::board_config config_at(std::uint16_t base) {
    sim::board_config c;
    c.base = base;
    return c;
}

}  // namespace

sim_board_view::sim_board_view(std::uint16_t base) : board_(config_at(base)) {
    // The order of the calls is the order of the boot. description() spells out the same steps and
    // file names by hand, so a change here needs one there.
    board_.set_boot_script(sim::boot_script{}
                               .hello()
                               .drain()
                               .query(QUERY_MNUM)
                               .file_a("kernel.bin")
                               .file_b("channels.bin")
                               .done());
}

std::string sim_board_view::description() const {
    // A 16-bit port takes at most four hex digits and a terminator, so eight bytes hold it: 0x300
    // prints as 300.
    char base[8];
    std::snprintf(base, sizeof base, "%X", board_.config().base);
    return std::string("simulated 68k board at port ") + base +
           ", booting with hello, drain, a query, file request A kernel.bin, file request B "
           "channels.bin and done; each channel a loopback";
}

// Converts the board's log entry by entry into the host's own type, keeping order and repeat
// counts; the direction becomes a flag that is true for a write.
std::vector<port_access> sim_board_view::access_log() const {
    std::vector<sim::port_access> const log = board_.access_log();
    std::vector<port_access> accesses;
    accesses.reserve(log.size());
    for (const sim::port_access& a : log)
        accesses.push_back({a.time_us, a.port, a.dir == sim::access_dir::out, a.value, a.repeat});
    return accesses;
}

std::vector<download_state> sim_board_view::downloads() const {
    std::vector<download_state> files;
    for (const sim::downloaded_file& f : board_.downloads())
        files.push_back({f.name, f.bytes.size(), f.complete});
    return files;
}

}  // namespace korvid::host
