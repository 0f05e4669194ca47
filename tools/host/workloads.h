// The three workloads korvid-host runs once the units are registered. Each
// returns whether it went as it should; the host then polls for whatever is
// still outstanding.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "tools/host/console.h"
#include "tools/host/host_options.h"
#include "tools/host/host_session.h"
#include "tools/host/script.h"

namespace korvid::host {

// A write and then a read on every accepted channel, the read checked
// against the write.
bool run_demo(host_session& session, console& out, const host_options& options);

// options.requests reads and writes over the first options.channels accepted
// channels, one in flight per channel, each read checked.
bool run_throughput(host_session& session, console& out, const host_options& options);

// Runs parsed script commands, showing each line's result.
bool run_script(host_session& session, console& out, const host_options& options,
                const std::vector<script_command>& commands);

// Reads, parses and runs one line at a time from a terminal; a bad line is
// reported and skipped.
struct script_outcome {
    bool ok = true;         // every line ran as it should
    bool bad_line = false;  // a line did not parse
};
script_outcome run_interactive(host_session& session, console& out, const host_options& options,
                               std::istream& in);

// The demo's line for a channel.
std::string demo_text(int channel, std::int32_t unit);

}  // namespace korvid::host
