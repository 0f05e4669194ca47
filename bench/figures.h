// The figures that are counted rather than timed: port accesses per exchange,
// heap allocations and stack depth. Each adds its rows to the table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bench/exchanges.h"
#include "bench/table.h"

namespace korvid::bench {

// How big the runs are: the full sizes, or a quick run that only shows the
// program still works.
struct run_size {
    std::size_t firmware_bytes;
    std::uint64_t requests;
};
inline constexpr run_size FULL_RUN = {std::size_t{1} << 20, 100'000};
inline constexpr run_size QUICK_RUN = {std::size_t{64} << 10, 1'200};

// The firmware of the exchange scenario: whole blocks only, so that every
// block carries 1000 bytes.
inline constexpr std::size_t EXCHANGE_FIRMWARE_BYTES = 5 * 1000;

// The exchange scenario (a boot with a query and a 5000-byte file, each
// request once, one poll for a read and a write reply) on the counting board.
exchange_figures counting_exchange_figures();

// Accesses per exchange against the handshake minimum, from the simulated
// board's figures; the counting board's must agree kind by kind.
void add_exchange_rows(results_table& table, const exchange_figures& sim,
                       const exchange_figures& counting);

// Heap allocations of the driver over a boot and the request workload.
void add_allocation_row(results_table& table, const run_size& size);

// Deepest stack of one driver call, per kind of call.
void add_stack_rows(results_table& table);

}  // namespace korvid::bench
