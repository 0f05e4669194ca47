// The simulated board behind the board view.
#include "tools/host/sim_board.h"

#include <fmt/format.h>

namespace korvid::host {
namespace {

constexpr std::uint8_t QUERY_MNUM = 0x05;

sim::board_config config_at(std::uint16_t base) {
    sim::board_config c;
    c.base = base;
    c.record_accesses = false;  // followed through the observer instead
    c.single_thread = true;     // korvid-host drives it from its one thread
    return c;
}

}  // namespace

sim_board_view::sim_board_view(std::uint16_t base) : board_(config_at(base)) {
    board_.set_boot_script(sim::boot_script{}
                               .hello()
                               .drain()
                               .query(QUERY_MNUM)
                               .file_a("kernel.bin")
                               .file_b("channels.bin")
                               .done());
}

std::string sim_board_view::description() const {
    return fmt::format(
        "simulated 68k board at port {:X}, booting with hello, drain, a query, file request A "
        "kernel.bin, file request B channels.bin and done; each channel a loopback",
        board_.config().base);
}

void sim_board_view::observe(access_sink* sink) {
    board_.set_access_observer(nullptr);
    forward_.reset();
    if (sink == nullptr) return;
    forward_.emplace(*sink);
    board_.set_access_observer(&*forward_);
}

}  // namespace korvid::host
