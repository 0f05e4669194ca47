// The run from start to exit status.
#include "tools/host_app.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "capture/decode.h"
#include "tools/host_runtime.h"
#include "tools/summary.h"
#include "tools/trace_output.h"
#include "tools/workloads.h"

namespace korvid::host {
namespace {

namespace fs = std::filesystem;

// The files the simulated board asks for.
constexpr const char* FIRMWARE_FILES[] = {"kernel.bin", "channels.bin"};

// _isatty answers with any nonzero value for a terminal, isatty with exactly 1, hence the two
// comparisons.
bool stdin_is_terminal() {
#ifdef _WIN32
    return ::_isatty(::_fileno(stdin)) != 0;
#else
    return ::isatty(STDIN_FILENO) == 1;
#endif
}

// Parses the whole script ahead of the run, so a bad line is reported before the board starts. The
// string alternative is the error text.
std::variant<script_source, std::string> load_script(const std::string& name) {
    script_source source;
    // A terminal is not read here, since parsing would wait for the end of input. The source goes
    // back without commands, and run_workload reads std::cin later.
    if (name == "-" && stdin_is_terminal()) {
        source.interactive = true;
        return source;
    }
    std::ifstream file;
    std::istream* in = &std::cin;
    if (name != "-") {
        file.open(name);
        if (!file) return "can't open script '" + name + "'";
        in = &file;
    }
    auto parsed = parse_script(*in);
    if (auto* e = std::get_if<script_error>(&parsed))
        return (name == "-" ? std::string("standard input") : name) + ":" +
               std::to_string(e->line) + ": " + e->message;
    source.commands = std::get<std::vector<script_command>>(std::move(parsed));
    return source;
}

std::variant<std::unique_ptr<std::ofstream>, std::string> open_output(const std::string& name,
                                                                      const char* what) {
    // A null pointer means the output was not asked for, which is no error; later code tests the
    // pointer before writing.
    if (name.empty()) return std::unique_ptr<std::ofstream>{};
    // Opening empties an existing file at once, before the run has produced anything. Binary mode
    // keeps line feeds untranslated on Windows.
    auto file = std::make_unique<std::ofstream>(name, std::ios::binary | std::ios::trunc);
    if (!*file) return std::string("can't write the ") + what + " to '" + name + "'";
    return file;
}

// Gives, for example, "kernel.bin (4096 bytes), channels.bin (512 bytes, incomplete)", or "none"
// when nothing was asked for.
std::string file_list(const board_view& board) {
    std::string text;
    for (const download_state& d : board.downloads()) {
        if (!text.empty()) text += ", ";
        text += d.name + " (" + std::to_string(d.bytes) + " bytes" +
                (d.complete ? ")" : ", incomplete)");
    }
    return text.empty() ? "none" : text;
}

// The progress line while device_init runs: how far the current download is.
void boot_progress(const board_view& board, console& out, const std::string& folder) {
    if (!out.progress_due()) return;
    std::vector<download_state> const files = board.downloads();
    // Before the first request and between two files there is no download to measure, so the
    // general text is shown.
    if (files.empty() || files.back().complete) {
        out.progress("booting the board");
        return;
    }
    const download_state& d = files.back();
    std::error_code ec;
    // The error_code form does not throw. If the size can't be read, the line has the count alone:
    // "512 bytes" instead of "512 of 4096 bytes".
    auto const size = fs::file_size(fs::path(folder) / d.name, ec);
    out.progress("booting: downloading " + d.name + ", " + std::to_string(d.bytes) +
                 (ec ? std::string() : " of " + std::to_string(size)) + " bytes");
}

bool run_workload(prepared_run& run, host_session& session, console& out) {
    switch (run.options.workload) {
        case workload_kind::demo: return run_demo(session, out, run.options);
        case workload_kind::throughput: return run_throughput(session, out, run.options);
        case workload_kind::script:
            if (run.script.interactive) return run_interactive(session, out, run.options, std::cin);
            return run_script(session, out, run.options, run.script.commands);
    }
    // Reached only by a workload value outside the cases above; it counts as a failed run.
    return false;
}

void write_outputs(prepared_run& run, const decoded_trace& trace) {
    if (run.trace) {
        write_trace_text(*run.trace, trace);
        run.trace->flush();
    }
    if (run.timeline) {
        write_timeline_json(*run.timeline, trace);
        run.timeline->flush();
    }
}

}  // namespace

// Settles what can fail before the board is involved. The script is loaded before the outputs are
// opened, so a script that does not parse leaves existing output files untouched.
std::variant<prepared_run, std::string> prepare_run(host_options options,
                                                    const std::string& default_firmware) {
    prepared_run run;
    if (options.firmware.empty()) options.firmware = default_firmware;
    std::error_code ec;
    // Decoding a capture needs no firmware, so the folder is checked only for a real run. With ec,
    // a folder that can't be examined counts as missing instead of throwing.
    if (options.decode.empty() && !fs::is_directory(options.firmware, ec))
        return "firmware folder '" + options.firmware + "' does not exist (see --firmware)";
    if (options.workload == workload_kind::script) {
        auto script = load_script(options.script);
        if (auto* e = std::get_if<std::string>(&script)) return *e;
        run.script = std::get<script_source>(std::move(script));
    }
    auto trace = open_output(options.trace, "trace");
    if (auto* e = std::get_if<std::string>(&trace)) return *e;
    run.trace = std::get<std::unique_ptr<std::ofstream>>(std::move(trace));
    auto timeline = open_output(options.timeline, "timeline");
    if (auto* e = std::get_if<std::string>(&timeline)) return *e;
    run.timeline = std::get<std::unique_ptr<std::ofstream>>(std::move(timeline));
    if (options.decode.empty()) {  // --decode writes its own --pcap
        auto pcap = open_output(options.pcap, "pcap");
        if (auto* e = std::get_if<std::string>(&pcap)) return *e;
        run.pcap = std::get<std::unique_ptr<std::ofstream>>(std::move(pcap));
    }
    // Moved last, because the checks and the opens above still read the options.
    run.options = std::move(options);
    return run;
}

// An int means the program ends now with that status: EXIT_OK after the help text, EXIT_USAGE
// after a bad option or a failed preparation. Otherwise the prepared run is returned.
std::variant<prepared_run, int> start_from_command_line(int argc, char** argv,
                                                        const std::string& default_firmware) {
    auto const usage_failure = [](const std::string& message) {
        std::fprintf(stderr, "korvid-host: %s\n", message.c_str());
        return EXIT_USAGE;
    };
    // Leaves out the program's name, so argc must be at least 1. The views point into argv and
    // copy nothing.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto parsed = parse_options(args);
    if (auto* e = std::get_if<usage_error>(&parsed)) return usage_failure(e->message);
    host_options options = std::get<host_options>(std::move(parsed));
    if (options.help) {
        std::fputs(help_text().c_str(), stdout);
        return EXIT_OK;
    }
    auto prepared = prepare_run(std::move(options), default_firmware);
    if (auto* e = std::get_if<std::string>(&prepared)) return usage_failure(*e);
    return std::get<prepared_run>(std::move(prepared));
}

// Loads the driver, boots the board, runs the workload and unloads, then writes the outputs and
// the summary from the board's access log. A failed boot still gets its outputs and summary; a
// failed load returns before there is anything to decode.
int run_host(prepared_run& run, const driver_binding& driver, const board_view& board,
             console& out) {
    auto const wall_start = std::chrono::steady_clock::now();
    const host_options& o = run.options;
    host_runtime& services = runtime();
    // The runtime keeps a pointer to the caller's console, so both ways out of this function set
    // it back to null.
    services.set_console(&out);
    services.set_firmware_folder(o.firmware);
    for (const char* name : FIRMWARE_FILES) {
        std::error_code ec;
        // Only a warning: the run goes on and the missing file shows up as a boot that does not
        // finish.
        if (!fs::is_regular_file(fs::path(o.firmware) / name, ec))
            out.error_line("korvid-host: warning: " + o.firmware + " has no " + name +
                           "; the board will wait for it in vain");
    }

    out.line("board: " + board.description());
    out.line("firmware: " + std::string(services.file_prefix()));
    if (std::string const failure = driver.load(); !failure.empty()) {
        out.error_line("korvid-host: " + failure);
        services.set_console(nullptr);
        return EXIT_FAILED;
    }
    host_session session(o, out, board, driver.device_init);
    // The ticker is needed only while init runs. It refers to this function's locals, so it is
    // cleared as soon as init is back.
    services.set_ticker([&] { boot_progress(board, out, o.firmware); });
    bool const booted = session.init();
    services.set_ticker(nullptr);
    out.end_progress();

    bool ok = booted;
    if (booted) {
        out.line("boot: done at board time " + std::to_string(board.now_us() / 1000) +
                 " ms; files sent: " + file_list(board));
        ok = run_workload(run, session, out);
        // Gives requests the workload left behind one more deadline to complete. If any remain,
        // the run counts as failed even when the workload succeeded.
        if (session.outstanding() > 0 && !session.wait_idle(o.deadline_ms)) ok = false;
        out.end_progress();
        if (session.outstanding() > 0) {
            out.line(std::to_string(session.outstanding()) + " requests still outstanding after " +
                     std::to_string(o.deadline_ms) + " ms of board time without a completion");
        }
    } else {
        out.error_line("korvid-host: the board did not boot (device_init returned 0)");
    }
    // Unloading comes before the log is read, so port accesses made during it are part of the
    // trace and the pcap as well.
    driver.unload();

    decoded_trace const trace = decode(o.port, board.access_log());
    write_outputs(run, trace);
    if (run.pcap) {
        std::vector<port_access> const log = board.access_log();
        capture::pcapng_writer packets(*run.pcap, o.port);
        for (const port_access& a : log) packets.feed(a);
        // The packet writer finishes before the stream is flushed, so that whatever it writes at
        // the end is flushed too.
        packets.finish();
        run.pcap->flush();
    }
    // steady_clock is not moved by changes to the system time. The span covers loading, the run
    // and writing the outputs, but not the summary.
    auto const wall = std::chrono::steady_clock::now() - wall_start;
    summary_input in;
    in.stats = session.stats();
    in.outstanding = session.outstanding();
    in.hook_calls = services.entries();
    in.board_us = board.now_us();
    in.wall_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
    out.line("");
    for (const std::string& line : summary_lines(in, trace)) out.line(line);
    services.set_console(nullptr);
    return ok ? EXIT_OK : EXIT_FAILED;
}

}  // namespace korvid::host
