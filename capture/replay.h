// Replays a capture against a driver: a machine that answers every read from
// the capture and checks every write, tick read and sleep against it, and a
// host that makes the capture's calls into the module and checks the module's
// calls back. Each host thread of the capture gets a thread of the replay
// that makes that thread's calls; every access, tick read, sleep, hold of the
// module's lock, call and callback happens in the turn the capture gives it.
// The first departure ends the check; the driver then runs on against a
// board that never answers, so that it returns at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture/format.h"
#include "capture/host_calls.h"
#include "platform/native/machine.h"

namespace korvid::capture {

// How the replay reaches the driver: the module's load and unload, and its
// exported entry.
struct driver_entry {
    std::function<void()> load;
    std::function<void()> unload;
    device_init_fn device_init = nullptr;
};

// Puts the replay's machine behind the driver's ports, tick and sleep, and
// takes it away again (nullptr).
using attach_fn = std::function<void(platform::machine*)>;

struct replay_outcome {
    bool opened = false;  // false: the file could not be read at all
    bool identical = false;
    std::uint64_t accesses = 0;      // machine elements replayed and matched
    std::uint64_t calls = 0;         // host calls made from the capture
    std::uint32_t threads = 0;       // host threads the capture names
    std::vector<std::string> lines;  // the report, first line the verdict
};

struct replay_options {
    // When no thread has taken the next turn for this long, the replay is
    // stuck (each thread waits for a turn another one holds): a divergence.
    std::chrono::milliseconds stall_limit{5000};
};

// The most host threads a replay runs at once: threads between calls give
// their replay threads up to make room, so the bound is on threads inside
// calls at the same moment, not on all the capture names.
inline constexpr std::size_t REPLAY_THREADS_MAX = 256;

// header, when given, sees the capture's header before the replay starts.
replay_outcome replay_capture(const std::string& path, const driver_entry& driver,
                              const attach_fn& attach,
                              const std::function<void(const capture_info&)>& header = {},
                              const replay_options& options = {});

}  // namespace korvid::capture
