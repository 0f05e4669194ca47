// The kit's board over a long run: the heap it holds stays flat however long
// a module talks to it. A figure, not a test: the closing table compares the
// peak of a run a hundred times longer with that of a short one.
#pragma once

#include "bench/figures.h"
#include "bench/table.h"

namespace korvid::bench {

void add_kit_board_rows(results_table& table, const run_size& size);

}  // namespace korvid::bench
