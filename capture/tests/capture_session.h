// Recorded runs for the capture tests: a host that boots the simulated board
// through the driver with the recorder in between, runs a workload and
// unloads; and the replay of what it recorded against the same driver.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "capture/replay.h"
#include "korvid.h"
#include "sim/board.h"
#include "tests/support/fault_machine.h"

namespace korvid::capture::test {

struct host_view {
    const driver_table* table = nullptr;
    std::array<channel_record*, 6> units{};
    sim::board* board = nullptr;
    // Between the recorder and the board when the scenario asks for it.
    korvid::test::fault_machine* faults = nullptr;
    // Polls (100 us of board time between polls) until n more completions
    // came or max_ms of board time passed.
    bool poll_for(int n, std::uint32_t max_ms = 5000);
};

struct scenario {
    std::string name;
    std::function<void(sim::board&)> set_up;  // boot script, plans, faults
    std::function<void(host_view&)> work;     // after a successful boot
    bool record_calls = true;
    std::vector<std::string> words = {"0", "2A0", "0"};
    std::function<void(const sim::board&)> after;  // looks at the board once the run is over
    sim::board_config config;                      // the board's, its start tick among them
    bool with_faults = false;                      // a fault_machine before the board
};

// How gtest names a scenario in its messages.
void PrintTo(const scenario& s, std::ostream* out);

scenario make_scenario(std::string name, std::function<void(sim::board&)> set_up,
                       std::function<void(host_view&)> work, bool record_calls = true);

// The board a scenario starts from: the demo's boot, loopback channels.
void demo_board(sim::board& board);
// Writes a line to each channel, then reads each back.
void demo_work(host_view& host);

// A fresh file name in the test's temporary folder.
std::string temp_capture(const std::string& name);

// Runs the scenario with the recorder; returns device_init's result.
std::uint16_t record(const scenario& s, const std::string& path);

replay_outcome replay(const std::string& path, const replay_options& options = {});

int completions();

}  // namespace korvid::capture::test
