// The edges of the driver's windows: for each wait, the board answers at
// every offset from a few microseconds before the window's end to a few
// after it, on the virtual clock. Where the answer lands is where a board and
// the driver can disagree about what happened, so at every offset the run
// must hold the same invariants: a reply completes its own request or
// nothing, nothing hangs, the driver's result agrees with what the board did
// (accepted means the board has the message), and no tag is lost for good.
//
// Each row names one wait of the driver; the runner
// (tests/window_edges_test.cpp) first runs the row's scenario against a
// board that never gives that answer, to find the window's end on the board's
// clock, then once per offset with the answer placed there.
#pragma once

#include <cstdint>
#include <ostream>

#include "tests/cases/row_name.h"

namespace korvid::cases {

enum class edge_window : std::uint8_t {
    send_status_attempt_1,  // a read's status, at the end of its first 2000 ms window
    send_status_attempt_2,  // ... of its second, after one silent attempt
    send_status_attempt_3,  // ... of its third, after two
    send_ack,               // a read's acknowledgement, at the end of its 3000 ms window
    receive_idle,           // a reply's closing ST_END, at the end of the 3000 ms idle window
    poll_window,            // the next reply's announcement, as the poll's 1000 ms window ends
    boot_wait,              // the board's first attention, at the end of the boot's 1000 ms wait
    boot_block_ack,         // a file block's acknowledgement, at the end of its 3000 ms window
};

struct window_edge_row {
    const char* name;
    edge_window window;
};

inline void PrintTo(const window_edge_row& row, std::ostream* os) { print_row_name(row, os); }

// Every wait the driver makes; a new wait gets a row here.
inline const window_edge_row WINDOW_EDGE_ROWS[] = {
    {"send_status_first_attempt", edge_window::send_status_attempt_1},
    {"send_status_second_attempt", edge_window::send_status_attempt_2},
    {"send_status_third_attempt", edge_window::send_status_attempt_3},
    {"send_acknowledgement", edge_window::send_ack},
    {"receive_idle", edge_window::receive_idle},
    {"poll_window", edge_window::poll_window},
    {"boot_wait", edge_window::boot_wait},
    {"boot_file_block_acknowledgement", edge_window::boot_block_ack},
};

// Offsets of the board's answer from the window's end, in microseconds.
inline constexpr int EDGE_FIRST_OFFSET_US = -6;
inline constexpr int EDGE_LAST_OFFSET_US = 6;

}  // namespace korvid::cases
