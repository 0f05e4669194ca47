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

// Reads, parses and runs a script one line at a time, showing each line's
// result. A line that does not parse is reported as "NAME:LINE: message"
// (name: "standard input" or the file's name); typed at a terminal it is
// skipped, elsewhere the script stops there.
struct script_outcome {
    bool ok = true;         // every line ran as it should
    bool bad_line = false;  // a line did not parse
};
script_outcome run_script(host_session& session, console& out, const host_options& options,
                          std::istream& in, const std::string& name, bool interactive);

// The demo's line for a channel.
std::string demo_text(int channel, std::int32_t unit);

// The unit of a channel as the driver numbers it: first unit + channel,
// wrapping at 32 bits as the driver's sum does.
std::int32_t unit_of(std::int32_t first_unit, int channel);

}  // namespace korvid::host
