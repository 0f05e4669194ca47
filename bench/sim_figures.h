// The figures measured on the simulated board (sim/): port accesses per
// exchange from its access log, and board time on its 1 µs-per-access clock.
#pragma once

#include "bench/exchanges.h"
#include "bench/figures.h"
#include "bench/table.h"

namespace korvid::bench {

// The exchange scenario on the simulated board answering at once: its access
// log split into exchanges by the wire's decoder.
exchange_figures sim_exchange_figures();

// Firmware download time per MiB and request throughput, in board time; the
// throughput's limit comes from the handshake minimums in minimum.
void add_sim_board_time_rows(results_table& table, const run_size& size,
                             const exchange_figures& minimum);

}  // namespace korvid::bench
