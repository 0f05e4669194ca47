// The kit board's heap over runs of two lengths, driven at its ports as a
// module that misbehaves would drive it: data reads that never end their
// frame with CMD_MSG_READ, and frames written one after the other whose
// handshakes are never finished. What the board keeps of either must not
// grow with the run.
#include "bench/kit_board_figures.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bench/alloc_hook.h"
#include "kit/sim/kit_board.h"
#include "wire/protocol.h"

namespace korvid::bench {
namespace {

constexpr std::uint16_t BASE = 0x2A0;
constexpr std::uint64_t LONGER = 100;
// What a longer run may hold beyond the short one's peak: a few of the
// board's buffers reaching their next capacity.
constexpr std::int64_t SLACK_BYTES = 16 * 1024;

korvid_sim_config kit_config() {
    korvid_sim_config c{};
    c.size = sizeof c;
    c.port_base = BASE;
    c.query_mnum = 5;
    c.file_a = "kernel.bin";
    c.file_b = "channels.bin";
    c.reaction_us = 20;
    c.reply_us = 1000;
    c.clock = KORVID_SIM_CLOCK_VIRTUAL;
    c.fault = KORVID_SIM_FAULT_NONE;
    return c;
}

void stuck_reading(kit::kit_board& b, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) b.port_in(BASE + wire::PORT_DATA);
}

// A 12-byte request frame and its CMD_MSG_WRITTEN, again and again.
void frames_unanswered(kit::kit_board& b, std::uint64_t n) {
    constexpr std::uint8_t frame[] = {0x01, 0x30, 0xF0, 0xAD, 0x00, 0x0C, 0x30, 0, 0,
                                      0,    0,    0,    0,    0,    0,    0,    0, 0};
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint8_t v : frame) b.port_out(BASE + wire::PORT_DATA, v);
        b.port_out(BASE + wire::PORT_CMD_STATUS, wire::CMD_MSG_WRITTEN);
        b.port_in(BASE + wire::PORT_FLAGS);
    }
}

// The most heap the board held while the workload ran n times.
std::int64_t peak_heap(const std::function<void(kit::kit_board&, std::uint64_t)>& work,
                       std::uint64_t n) {
    auto board = std::make_unique<kit::kit_board>(kit_config());
    clear_allocation_counts();
    {
        armed_allocations const armed;
        work(*board, n);
    }
    return allocation_counts().peak_live_bytes;
}

row heap_row(const std::string& what,
             const std::function<void(kit::kit_board&, std::uint64_t)>& work, std::uint64_t n) {
    row r;
    r.figure = "kit board heap: " + what + ", " + integer(n * LONGER) + " times";
    r.goal = "<= 1.000";
    if (!allocation_hook_installed()) {
        r.measured = "-";
        r.limit = "-";
        r.ratio = "-";
        r.outcome = verdict::not_measured;
        r.note = "this build keeps the sanitizer's allocator; run the native build";
        return r;
    }
    std::int64_t const short_run = peak_heap(work, n);
    std::int64_t const long_run = peak_heap(work, n * LONGER);
    std::int64_t const limit = short_run + SLACK_BYTES;
    r.measured = integer(static_cast<unsigned long long>(long_run)) + " B";
    r.limit = integer(static_cast<unsigned long long>(limit)) + " B (" +
              integer(static_cast<unsigned long long>(short_run)) + " B at " + integer(n) +
              " times, and 16 KiB)";
    r.ratio = fixed(static_cast<double>(long_run) / static_cast<double>(limit), 3);
    r.outcome = long_run <= limit ? verdict::met : verdict::missed;
    return r;
}

}  // namespace

void add_kit_board_rows(results_table& table, const run_size& size) {
    std::uint64_t const n = size.requests;
    table.add(heap_row("data reads without CMD_MSG_READ", stuck_reading, n * 10));
    table.add(heap_row("frames written, never acknowledged", frames_unanswered, n));
}

}  // namespace korvid::bench
