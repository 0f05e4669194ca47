// The simulated board behind the board view.
#include "tools/host/sim_board.h"

#include <fmt/format.h>

namespace korvid::host {
namespace {

// Runs a simulated board with a fixed boot script behind a gate on its ports. While the gate is
// open, accesses go to the board. Once it has closed, reads give 0 and writes are dropped, but
// both are still reported to a sink and still advance the board's clock. observe() swaps the one
// listener the board reports its accesses to.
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

// Whether the board still answers: it stops once the boot's time is up and
// the board is still booting.
bool sim_board_view::gate::open() {
    if (closed) return false;
    if (board_.now_us() < boot_until_us) return true;
    if (board_.running()) {
        // No clock reading is below this limit except in theory, so later calls return above and a
        // board that stops running afterwards does not close the gate.
        boot_until_us = std::numeric_limits<std::uint64_t>::max();
        return true;
    }
    closed = true;
    return false;
}

std::uint8_t sim_board_view::gate::port_in(std::uint16_t port) {
    if (open()) return board_.port_in(port);
    std::uint64_t const now = board_.now_us();
    bool const flags = port == board_.config().base + sim::PORT_FLAGS;
    // Reported before the clock moves, so the record carries the time the access began.
    seen(port, false, 0x00);
    constexpr std::uint64_t US_PER_MS = 1000;
    // A flags read skips to the next whole millisecond: at 2300 us it adds 700, at 3000 us a full
    // 1000, so never 0.
    board_.advance_us(flags ? US_PER_MS - now % US_PER_MS : board_.config().access_cost_us);
    return 0x00;
}

void sim_board_view::gate::port_out(std::uint16_t port, std::uint8_t value) {
    if (open()) {
        board_.port_out(port, value);
        return;
    }
    seen(port, true, value);
    board_.advance_us(board_.config().access_cost_us);
}

void sim_board_view::gate::seen(std::uint16_t port, bool write, std::uint8_t value) {
    if (!sink_) return;
    sink_->on_access(sim::port_access{board_.now_us(), port, write, value, 1});
}

void sim_board_view::observe(access_sink* sink) {
    // The board holds a pointer into forward_, so it is detached before forward_ is destroyed or
    // replaced.
    board_.set_access_observer(nullptr);
    forward_.reset();
    if (sink == nullptr) return;
    forward_.emplace(*sink);
    board_.set_access_observer(&*forward_);
}

}  // namespace korvid::host
