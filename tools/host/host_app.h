// One run of korvid-host from parsed options to exit status: load the
// module, boot the board, run the workload, poll out what is left, unload,
// then the summary. The port traffic is decoded as it happens, into the
// summary's counts and the trace files. The driver comes in through a
// binding and the board through a board_view, so this code is the same for
// the driver linked in and for KORVID.dll.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tools/host/board_view.h"
#include "tools/host/console.h"
#include "tools/host/host_options.h"
#include "tools/host/host_session.h"
#include "tools/host/output_file.h"
#include "tools/host/report.h"
#include "tools/host/script.h"

namespace korvid::host {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// How the host reaches the driver: its load and unload (DllMain's attach and
// detach, or LoadLibrary and FreeLibrary) and its exported entry, which is
// called only after a successful load. load returns why the module could not
// be loaded, or an empty text.
struct driver_binding {
    std::function<std::string()> load;
    std::function<void()> unload;
    device_init_fn device_init = nullptr;
};

// What a script run reads, a line at a time: a file (every line of it
// checked once before the board is touched), or standard input (a pipe, a
// file or a terminal).
struct script_source {
    std::string file;          // empty: standard input
    std::string shown;         // how messages name it
    bool interactive = false;  // a terminal: a bad line is skipped
};

// The boot is given at least this much board time before --deadline stops
// it: more than the driver's own three attempts take when the board fails
// them (about 27 s), so that only a boot that would not end is cut.
inline constexpr std::uint32_t BOOT_DEADLINE_MIN_MS = 60'000;

// Everything checked before the board is touched: the firmware folder and
// files, that no output is an input or another output, the script, and the
// trace files (opened here, after those checks).
struct prepared_run {
    host_options options;
    script_source script;
    std::unique_ptr<output_file> trace;
    std::unique_ptr<output_file> timeline;
    std::unique_ptr<output_file> pcap;
    std::unique_ptr<live_report> report;  // --report or --diagnose on a live run
    // Whether the program's own lines go to standard error, standard output
    // carrying the trace or the timeline.
    bool lines_to_stderr() const {
        return (trace && trace->to_standard_output()) ||
               (timeline && timeline->to_standard_output());
    }
};

// Checks and opens what the options name; the error text when something is
// wrong. default_firmware is the folder used when --firmware is not given.
std::variant<prepared_run, std::string> prepare_run(host_options options,
                                                    const std::string& default_firmware);

// Parses the command line and prepares the run. Returns the exit status
// instead when the program ends here: --help or --version printed, or a usage error
// reported on standard error.
std::variant<prepared_run, int> start_from_command_line(int argc, char** argv,
                                                        const std::string& default_firmware);

int run_host(prepared_run& run, const driver_binding& driver, board_view& board, console& out);

// Runs a program's main: every failure is said once, on standard error, one
// that comes as an exception (memory, the file system) too, with run time's
// status (EXIT_FAILED).
int run_guarded(int (*program_main)(int, char**), int argc, char** argv) noexcept;

}  // namespace korvid::host
