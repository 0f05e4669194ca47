// The closing summary: what the host asked for and got, the bytes each way,
// the port accesses of each kind of message against the protocol's minimum,
// and the time the run took on the board's clock and on the wall.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/host_session.h"
#include "tools/trace_decoder.h"

namespace korvid::host {

struct summary_input {
    session_stats stats;
    std::size_t outstanding = 0;
    std::uint64_t hook_calls = 0;
    std::uint64_t board_us = 0;
    std::uint64_t wall_ms = 0;
};

// Every line but the wall time is the same for the same run.
std::vector<std::string> summary_lines(const summary_input& in, const decoded_trace& trace);

// Port accesses per kind of exchange.
struct access_row {
    exchange_kind kind;
    std::uint64_t messages = 0;
    std::uint64_t accesses = 0;
    std::uint64_t minimum = 0;
};
std::vector<access_row> access_table(const decoded_trace& trace);

}  // namespace korvid::host
