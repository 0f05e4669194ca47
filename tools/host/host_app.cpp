// The run from start to exit status.
#include "tools/host/host_app.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tools/host/file_identity.h"
#include "tools/host/host_runtime.h"
#include "tools/host/safe_text.h"
#include "tools/host/summary.h"
#include "tools/host/traffic.h"
#include "tools/host/version.h"
#include "tools/host/workloads.h"
#include "wire/pcapng_writer.h"

namespace korvid::host {
namespace {

namespace fs = std::filesystem;

// The files the simulated board asks for.
constexpr const char* FIRMWARE_FILES[] = {"kernel.bin", "channels.bin"};

// load_script asks this before it peeks at standard input: at a terminal a peek would block until
// the user had typed something.
bool stdin_is_terminal() {
#ifdef _WIN32
    return ::_isatty(::_fileno(stdin)) != 0;
#else
    return ::isatty(STDIN_FILENO) == 1;
#endif
}

// Asks only for the descriptor's flags, or its handle on Windows, so the check takes no input and
// can't block.
bool stdin_is_open() {
#ifdef _WIN32
    return ::_get_osfhandle(::_fileno(stdin)) != -1;
#else
    return ::fcntl(STDIN_FILENO, F_GETFL) != -1;
#endif
}

// A failed stream operation need not set errno, so 0 is shown as a general I/O error rather than
// as "Success". The script code clears errno before it opens or reads a stream, so that an old
// value is not given as the reason.
std::string reason(int error) { return std::strerror(error != 0 ? error : EIO); }

// A script file is read through once here, a line at a time, so that a bad
// line is reported before the board is touched; it is read again as it
// runs. Standard input can't be read twice: each line runs as it comes.
std::variant<script_source, std::string> load_script(const std::string& name) {
    // For standard input, file stays empty and only shown is set; run_workload reads std::cin when
    // it finds file empty.
    script_source source;
    if (name == STANDARD_STREAM) {
        source.shown = "standard input";
        if (!stdin_is_open())
            return "--script -: standard input is closed; there is no script to read";
        if (stdin_is_terminal()) {
            source.interactive = true;
            return source;
        }
        // Whether it can be read at all (standard input may be a folder).
        errno = 0;
        // Peeking forces a first read without taking the byte, so a read error shows before the
        // board is touched. With a pipe this waits until the other end writes something or closes.
        std::cin.peek();
        if (std::ferror(stdin) || std::cin.bad())
            return "can't read the script from standard input: " + reason(errno);
        // On empty input the peek sets the end-of-file state. Clearing it hands run_script a
        // stream in good state, which then meets the end by itself.
        std::cin.clear();
        return source;
    }
    source.file = name;
    source.shown = shown_safely(name);
    std::string const quoted = "'" + source.shown + "'";
    std::error_code ec;
    // Tested before the regular-file check below, which would otherwise let a folder through as
    // something that is read only as it runs.
    if (fs::is_directory(name, ec)) return "script " + quoted + " is a folder, not a file";
    // A named pipe or a device can't be read twice: it runs as it comes.
    if (!fs::is_regular_file(name, ec)) return source;
    errno = 0;
    std::ifstream file(name, std::ios::binary);
    if (!file) return "can't open script " + quoted + ": " + reason(errno);
    int line = 0;
    parsed_line parsed;
    errno = 0;
    // The loop ends both at the end of the file and on a read error; file.bad() afterwards tells
    // the two apart. The parsed lines are thrown away, as only their errors matter here.
    while (next_script_line(file, line, parsed)) {
        if (auto* e = std::get_if<script_error>(&parsed))
            return fmt::format("{}:{}: {}", source.shown, e->line, e->message);
        // Parsing a line may leave errno set, so it is cleared again to keep a later read error
        // from being given the wrong reason.
        errno = 0;
    }
    if (file.bad()) return "can't read the script from " + quoted + ": " + reason(errno);
    return source;
}

// ---- No output may be an input --------------------------------------------------------

struct named_file {
    // A view without an owner: clashing_files fills it from string literals only. Text built at
    // run time would dangle here.
    std::string_view flag;
    std::string name;
    std::string role;  // for an input: what it is, with the flag that names it
    // Empty when neither the file nor its folder could be looked at; such an entry is left out of
    // the comparisons.
    std::optional<file_identity> id;
};

// The value of input decides which fields of other are used: role when it is an input, flag and
// name when it is a second output. So role may stay empty for outputs.
std::string clash_text(const named_file& out, const named_file& other, bool input) {
    std::string const a = fmt::format("{} '{}'", out.flag, shown_safely(out.name));
    if (!input)
        return fmt::format("{} and {} '{}' are the same file", a, other.flag,
                           shown_safely(other.name));
    return fmt::format("{} is {}: korvid-host does not write over what it reads", a, other.role);
}

// Every output against every input and every other output, by the files'
// identities. The null device may be named any number of times.
std::optional<std::string> clashing_files(const host_options& o) {
    std::vector<named_file> inputs;
    std::vector<named_file> outputs;
    // "-" is standard input or output: the file behind it counts as well
    // (`--script - --trace /dev/stdin < s.txt` would write over s.txt).
    auto const input = [&](std::string_view flag, const std::string& name, std::string_view what) {
        // An empty name means that the flag was not given.
        if (name.empty()) return;
        bool const stream = name == STANDARD_STREAM;
        // For `--script -` this gives "the script that --script '-' reads (standard input)", which
        // clash_text puts after "is".
        std::string const role = fmt::format("the {} that {} '{}' reads{}", what, flag,
                                             shown_safely(name), stream ? " (standard input)" : "");
        inputs.push_back(
            {flag, name, role, stream ? identify(standard_stream::input) : identify(name)});
    };
    auto const output = [&](std::string_view flag, const std::string& name) {
        if (name.empty()) return;
        outputs.push_back(
            {flag,
             name,
             {},
             name == STANDARD_STREAM ? identify(standard_stream::output) : identify(name)});
    };
    input("--replay", o.replay, "capture");
    input("--decode", o.decode, "capture");
    input("--script", o.script, "script");
    // A decode runs no board, so the firmware files are not read and can't clash. Otherwise they
    // count even when missing: with `--firmware fw --trace fw/kernel.bin`, identify() gives both
    // names the folder's identity plus the new name "kernel.bin", and they compare equal.
    if (o.decode.empty())
        for (const char* f : FIRMWARE_FILES) {
            std::string const name = (fs::path(o.firmware) / f).string();
            inputs.push_back(
                {"--firmware", name,
                 fmt::format("the firmware file {} that the board asks for from --firmware '{}'", f,
                             shown_safely(o.firmware)),
                 identify(name)});
        }
    output("--trace", o.trace);
    output("--timeline", o.timeline);
    output("--pcap", o.pcap);
    output("--capture", o.capture);
    output("--report", o.report);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const named_file& out = outputs[i];
        // Null devices have equal identities, since operator== does not look at null_device; this
        // skip is what lets several outputs name one.
        if (!out.id || out.id->null_device) continue;
        // A terminal is read and written at once without harm.
        for (const named_file& in : inputs)
            if (in.id && *in.id == *out.id && !out.id->character_device)
                return clash_text(out, in, true);
        // Looks only at earlier outputs, so each pair is compared once and no output is compared
        // with itself. When --trace and --timeline name one file, the clash is found at i = 1, j =
        // 0 and the text names --trace first. Character devices are not excused here as they are
        // for inputs.
        for (std::size_t j = 0; j < i; ++j)
            if (outputs[j].id && *outputs[j].id == *out.id)
                return clash_text(outputs[j], out, false);
    }
    return std::nullopt;
}

// The files the board asks for must be files the driver can read to their
// end: a named pipe would block its open, a device never end.
std::optional<std::string> firmware_file_problem(const std::string& folder) {
    for (const char* f : FIRMWARE_FILES) {
        fs::path const path = fs::path(folder) / f;
        std::error_code ec;
        fs::file_status const st = fs::status(path, ec);
        // A missing file passes here, because run_host only warns about it. fs::status follows
        // symbolic links, so a link to a regular file passes too.
        if (ec || !fs::exists(st) || fs::is_regular_file(st)) continue;
        const char* what = "not a regular file";
        if (fs::is_directory(st))
            what = "a folder";
        else if (fs::is_fifo(st))
            what = "a named pipe";
        else if (fs::is_character_file(st) || fs::is_block_file(st))
            what = "a device";
        else if (fs::is_socket(st))
            what = "a socket";
        return fmt::format("firmware file '{}' is {}, not a regular file (see --firmware)",
                           shown_safely(path.string()), what);
    }
    return std::nullopt;
}

// A null pointer means that the output was not asked for, and a string means that opening it
// failed. Callers test for the string first and may then store the pointer, null or not.
std::variant<std::unique_ptr<output_file>, std::string> open_output(
    const std::string& name, const char* what, gzip_by_name gzip = gzip_by_name::no) {
    if (name.empty()) return std::unique_ptr<output_file>{};
    return output_file::open(name, what, gzip);
}

// Gives, for example, "kernel.bin (4096 bytes), channels.bin (512 bytes, incomplete)".
std::string file_list(const std::vector<download_state>& files) {
    std::string text;
    for (const download_state& d : files) {
        if (!text.empty()) text += ", ";
        text += fmt::format("{} ({} bytes{})", shown_safely(d.name), d.bytes,
                            d.complete ? "" : ", incomplete");
    }
    return text.empty() ? "none" : text;
}

// The progress line while device_init runs: how far the current download is.
void boot_progress(traffic_monitor& traffic, console& out, const std::string& folder) {
    // The ticker calls this again and again during the boot, so the cheap test comes first and
    // spares the file size lookup and the formatting when nothing would be drawn.
    if (!out.progress_due()) return;
    const std::vector<download_state>& files = traffic.downloads();
    // Covers the time before the first download as well as the gaps after a finished one; only the
    // last entry can be in progress.
    if (files.empty() || files.back().complete) {
        out.progress("booting the board");
        return;
    }
    const download_state& d = files.back();
    std::error_code ec;
    // With a size the line reads "4096 of 8192 bytes"; when the lookup fails it falls back to
    // "4096 bytes".
    auto const size = fs::file_size(fs::path(folder) / d.name, ec);
    out.progress(fmt::format("booting: downloading {}, {}{} bytes", shown_safely(d.name), d.bytes,
                             ec ? std::string() : fmt::format(" of {}", size)));
}

// The return value and bad_line are separate results: run_host exits with EXIT_USAGE for a bad
// line only when nothing else has failed, so a false return outweighs it.
bool run_workload(prepared_run& run, host_session& session, console& out, bool& bad_line) {
    switch (run.options.workload) {
        case workload_kind::demo: return run_demo(session, out, run.options);
        case workload_kind::throughput: return run_throughput(session, out, run.options);
        case workload_kind::script: {
            const script_source& src = run.script;
            // Declared outside the if below because in points to it until run_script has returned.
            std::ifstream file;
            std::istream* in = &std::cin;
            if (!src.file.empty()) {
                // This is the second opening of a script file that load_script has read through.
                // It can fail even so, for instance when the file was removed in between, and then
                // nothing is run.
                errno = 0;
                file.open(src.file, std::ios::binary);
                if (!file) {
                    out.error_line(fmt::format("korvid-host: can't open script '{}': {}", src.shown,
                                               reason(errno)));
                    return false;
                }
                in = &file;
            }
            script_outcome const r =
                run_script(session, out, run.options, *in, src.shown, src.interactive);
            bad_line = r.bad_line;
            return r.ok;
        }
    }
    return false;
}

// What was outstanding when the run gave up on it, on standard error.
void report_outstanding(const host_session& session, console& out, std::uint32_t deadline_ms) {
    std::vector<host_request> const left = session.outstanding_requests();
    if (left.empty()) return;
    out.error_line(fmt::format(
        "korvid-host: stopped by --deadline: {} ms of board time passed without a completion; "
        "{} request{} still outstanding:",
        deadline_ms, left.size(), left.size() == 1 ? "" : "s"));
    // Splits microseconds into whole and thousandth milliseconds; the padding to three digits
    // keeps 12005 us as "12.005 ms" rather than "12.5 ms".
    for (const host_request& r : left) {
        out.error_line(fmt::format("  {} on channel {}, tag {}, issued at board time {}.{:03} ms",
                                   r.kind == request_kind::read ? "read" : "write", r.channel,
                                   r.tag, r.issued_us / 1000, r.issued_us % 1000));
    }
}

// Tells each output that failed, once; true when any has.
bool report_output_errors(traffic_monitor& traffic, console& out) {
    // Tells only whether this call found errors, so callers must combine the result with what they
    // already know, as run_host does with outputs_failed.
    bool any = false;
    for (const std::string& e : traffic.output_errors()) {
        out.error_line("korvid-host: " + e);
        any = true;
    }
    return any;
}

}  // namespace

// Checks everything that can be checked without writing, then opens the outputs, so a bad folder,
// file clash or script line is reported before any output is opened. An early return destroys run
// and with it the outputs it already holds. The returned string is the message without the
// program's name, which the caller adds.
std::variant<prepared_run, std::string> prepare_run(host_options options,
                                                    const std::string& default_firmware) {
    prepared_run run;
    // Filled in before the checks, so that the default folder is tested and compared like a named
    // one.
    if (options.firmware.empty()) options.firmware = default_firmware;
    std::error_code ec;
    std::string const folder = shown_safely(options.firmware);
    // Tested before is_directory, which is false for a missing path too and would call it a file.
    if (options.decode.empty() && !fs::exists(options.firmware, ec))
        return "firmware folder '" + folder + "' does not exist (see --firmware)";
    if (options.decode.empty() && !fs::is_directory(options.firmware, ec))
        return "firmware folder '" + folder + "' is a file, not a folder (see --firmware)";
    if (!options.module.empty()) {
        std::string const module = "module '" + shown_safely(options.module) + "'";
        if (!fs::exists(options.module, ec)) return module + " does not exist (see --module)";
        if (!fs::is_regular_file(options.module, ec))
            return module + " is not a file (see --module)";
    }
    // Before anything is opened for writing.
    if (auto e = clashing_files(options)) return *e;
    // A decode never runs the driver, so it needs neither the firmware folder nor its files.
    if (options.decode.empty())
        if (auto e = firmware_file_problem(options.firmware)) return *e;
    // Done before the outputs are opened, so a script with a bad line opens none of them.
    if (options.workload == workload_kind::script) {
        auto script = load_script(options.script);
        if (auto* e = std::get_if<std::string>(&script)) return *e;
        run.script = std::get<script_source>(std::move(script));
    }
    // --decode and --replay open their own outputs (a replay has none).
    if (options.decode.empty() && options.replay.empty()) {
        auto trace = open_output(options.trace, "trace");
        if (auto* e = std::get_if<std::string>(&trace)) return *e;
        run.trace = std::get<std::unique_ptr<output_file>>(std::move(trace));
        auto timeline = open_output(options.timeline, "timeline");
        if (auto* e = std::get_if<std::string>(&timeline)) return *e;
        run.timeline = std::get<std::unique_ptr<output_file>>(std::move(timeline));
        auto pcap = open_output(options.pcap, "pcap", gzip_by_name::yes);
        if (auto* e = std::get_if<std::string>(&pcap)) return *e;
        run.pcap = std::get<std::unique_ptr<output_file>>(std::move(pcap));
        // The report is needed for --diagnose even when no --report file is named. It is opened
        // last, after the other outputs have succeeded.
        if (options.diagnose || !options.report.empty()) {
            std::string error;
            run.report = live_report::open(options, error);
            if (!run.report) return error;
        }
    }
    // The options are moved only now, since the checks and openings above read the local copy;
    // until here run.options holds defaults.
    run.options = std::move(options);
    return run;
}

// Returns either a run that is ready for run_host or the exit status to end with at once, which
// covers help, version and usage errors.
std::variant<prepared_run, int> start_from_command_line(int argc, char** argv,
                                                        const std::string& default_firmware) {
    auto const usage_failure = [](const std::string& message) {
        // Standard output is buffered, so flushing it first keeps earlier text ahead of the error
        // when both go to one place.
        std::fflush(stdout);
        fmt::print(stderr, "korvid-host: {}\n", message);
        return EXIT_USAGE;
    };
    // Skips the program's name, so argc must be at least 1. The views point into argv and copy
    // nothing.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto parsed = parse_options(args);
    if (auto* e = std::get_if<usage_error>(&parsed)) return usage_failure(e->message);
    host_options options = std::get<host_options>(std::move(parsed));
    // Answered before prepare_run, so that help and version work without a firmware folder. Help
    // wins when both are given.
    if (options.help || options.version) {
        std::string const help = options.help ? help_text() : version_text();
        std::fwrite(help.data(), 1, help.size(), stdout);
        // fwrite may only fill the buffer, so a full disk can first show at the flush; ferror
        // catches a write that failed before it.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            fmt::print(stderr, "korvid-host: can't write to standard output: {}\n", reason(errno));
            return EXIT_FAILED;
        }
        return EXIT_OK;
    }
    auto prepared = prepare_run(std::move(options), default_firmware);
    if (auto* e = std::get_if<std::string>(&prepared)) return usage_failure(*e);
    return std::get<prepared_run>(std::move(prepared));
}

// Connects the monitor, the board and the driver, boots, runs the workload, then takes all of it
// down and sums up. The ticker and the observer refer to local variables, so each return must
// first remove both, and set_console(nullptr) must be called as well. The status is EXIT_FAILED
// for a failed run or output, EXIT_USAGE for a bad script line alone, otherwise EXIT_OK.
int run_host(prepared_run& run, const driver_binding& driver, board_view& board, console& out) {
    auto const wall_start = std::chrono::steady_clock::now();
    const host_options& o = run.options;
    host_runtime& services = runtime();
    services.set_console(&out);
    services.set_firmware_folder(o.firmware);
    // Only a warning, as the run goes on; files that exist but are not regular were already
    // refused by prepare_run.
    for (const char* name : FIRMWARE_FILES) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::path(o.firmware) / name, ec))
            out.error_line(fmt::format(
                "korvid-host: warning: {} has no {}; the board will wait for it in vain",
                shown_safely(o.firmware), name));
    }

    out.line("board: " + board.description());
    out.line("firmware: " + shown_safely(services.file_prefix()));
    traffic_monitor traffic(o.port, run.trace.get(), run.timeline.get());
    // --pcap: the same accesses, one packet per message as each completes.
    std::unique_ptr<wire::pcapng_decoder> packets;
    if (run.pcap) packets = std::make_unique<wire::pcapng_decoder>(run.pcap->stream(), o.port);
    // Passes each access on to the monitor, the pcapng decoder and the report, in that order. The
    // last two are null when their flags were not given; none of the three is owned here.
    struct both final : access_sink {
        access_sink& first;
        wire::pcapng_decoder* second;
        live_report* third;
        both(access_sink& a, wire::pcapng_decoder* b, live_report* c)
            : first(a), second(b), third(c) {}
        void feed(const wire::port_access& a) override {
            first.feed(a);
            if (second != nullptr) second->feed(a);
            if (third != nullptr) third->feed(a);
        }
    } observer(traffic, packets.get(), run.report.get());
    board.observe(&observer);
    bool outputs_failed = false;
    bool booting = true;
    // Between the driver's own port accesses: progress, the board's records
    // dropped (the monitor has what it needs), failed outputs told at once.
    services.set_ticker([&] {
        // booting is captured by reference, so clearing it after init() stops the boot's progress
        // line without setting a new ticker.
        if (booting) boot_progress(traffic, out, o.firmware);
        board.drop_records();
        // The call stands left of || so that it runs on every tick; the other way round, new
        // errors would go untold after the first failure.
        outputs_failed = report_output_errors(traffic, out) || outputs_failed;
    });
    // load() returns an empty string on success. No session exists yet on failure, so only the
    // ticker, the observer and the console need undoing.
    if (std::string const failure = driver.load(); !failure.empty()) {
        out.error_line("korvid-host: " + failure);
        services.set_ticker(nullptr);
        board.observe(nullptr);
        services.set_console(nullptr);
        return EXIT_FAILED;
    }
    host_session session(o, out, board, driver.device_init);
    // --deadline bounds the boot too, never below the driver's own attempts.
    std::uint32_t const boot_ms = std::max(o.deadline_ms, BOOT_DEADLINE_MIN_MS);
    // The limit is a point in board time, not a length. Widening to 64 bits before the
    // multiplication matters: 5,000,000 ms is 5,000,000,000 us, more than 32 bits hold.
    board.limit_boot(board.now_us() + std::uint64_t{boot_ms} * 1000);
    bool const booted = session.init();
    booting = false;
    out.end_progress();

    bool ok = booted;
    bool bad_line = false;
    if (!booted) {
        // Adds the cause when the deadline ended the boot; the general line after it is printed
        // for every failed boot.
        if (board.boot_stopped())
            out.error_line(fmt::format(
                "korvid-host: stopped by --deadline: the boot was not over after {} ms of board "
                "time; the board was taken away",
                boot_ms));
        out.error_line("korvid-host: the board did not boot (device_init returned 0)");
    } else {
        out.line(fmt::format("boot: done at board time {} ms; files sent: {}",
                             board.now_us() / 1000, file_list(traffic.downloads())));
        // With no accepted channel there is nothing to send a workload to, so the run counts as
        // failed although the board booted.
        if (session.accepted_channels().empty()) {
            out.error_line("korvid-host: every unit was declined; nothing to do");
            ok = false;
        } else {
            ok = run_workload(run, session, out, bad_line);
        }
        // Gives leftover requests one more deadline to complete. The order of the tests matters:
        // wait_idle is not called when nothing is outstanding or when the run was already cut
        // short, so the deadline isn't waited out twice.
        if (session.outstanding() > 0 && !session.cut_short() && !session.wait_idle(o.deadline_ms))
            session.mark_cut_short();
        out.end_progress();
        // Checked again because the wait may have emptied the list. Whatever is left marks the run
        // as cut short, which makes it fail below.
        if (session.outstanding() > 0) {
            session.mark_cut_short();
            report_outstanding(session, out, o.deadline_ms);
        }
        ok = ok && !session.cut_short();
    }
    // Unloaded while the ticker and the observer are still in place, so port accesses the driver
    // makes on its way out are recorded too.
    driver.unload();
    services.set_ticker(nullptr);
    board.observe(nullptr);
    // Both decoders are finished after the observer is gone and before the files are closed, so
    // that no access can follow and what they still hold can be written. Errors are collected
    // after that.
    traffic.finish();
    if (packets) packets->finish();
    outputs_failed = report_output_errors(traffic, out) || outputs_failed;
    // The loop goes on after a failed close, so that the remaining files are closed and each
    // failure is told. The entries are null for outputs not asked for.
    for (output_file* f : {run.trace.get(), run.timeline.get(), run.pcap.get()}) {
        if (f == nullptr) continue;
        if (auto e = f->close()) {
            out.error_line("korvid-host: " + *e);
            outputs_failed = true;
        }
    }

    // Wall time spans the whole function up to here, including loading, booting and closing the
    // files, unlike board_us, which is the board's own clock.
    auto const wall = std::chrono::steady_clock::now() - wall_start;
    summary_input in;
    in.stats = session.stats();
    in.outstanding = session.outstanding();
    in.cut_short = session.cut_short();
    in.deadline_ms = o.deadline_ms;
    in.hook_calls = services.entries();
    in.board_us = board.now_us();
    in.wall_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
    in.rows = traffic.access_rows();
    in.totals = traffic.totals();
    out.line("");
    for (const std::string& line : summary_lines(in)) out.line(line);
    // --diagnose: a finding that is an error fails the run.
    if (run.report && run.report->finish(out, outputs_failed) && o.diagnose) ok = false;
    services.set_console(nullptr);
    // Asked after the last line is out, so that a failed write of the summary counts as well. The
    // message goes straight to standard error.
    if (auto e = out.output_error()) {
        fmt::print(stderr, "korvid-host: can't write to standard output: {}\n", *e);
        return EXIT_FAILED;
    }
    // A failure outranks a bad line: a run with both exits with EXIT_FAILED.
    if (!ok || outputs_failed) return EXIT_FAILED;
    return bad_line ? EXIT_USAGE : EXIT_OK;
}

// Turns an exception that escapes program_main into a message and EXIT_FAILED. It uses fprintf
// because fmt::print can throw, and a throw out of a handler in this noexcept function would end
// the program through std::terminate.
int run_guarded(int (*program_main)(int, char**), int argc, char** argv) noexcept {
    try {
        return program_main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvid-host: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "korvid-host: an unknown failure\n");
    }
    return EXIT_FAILED;
}

}  // namespace korvid::host
