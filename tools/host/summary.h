// The closing summary: what the host asked for and got, the bytes each way,
// the port accesses of each kind of message against the protocol's minimum,
// and the time the run took on the board's clock and on the wall.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/host/host_session.h"
#include "wire/access_table.h"

namespace korvid::host {

struct summary_input {
    session_stats stats;
    std::size_t outstanding = 0;
    bool cut_short = false;  // --deadline passed
    std::uint32_t deadline_ms = 0;
    std::uint64_t hook_calls = 0;
    std::uint64_t board_us = 0;
    std::uint64_t wall_ms = 0;
    std::vector<wire::access_row> rows;
    wire::trace_totals totals;
};

// Every line but the wall time is the same for the same run.
std::vector<std::string> summary_lines(const summary_input& in);

}  // namespace korvid::host
