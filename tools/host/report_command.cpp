// --diagnose and --report over a capture and over a live run.
#include "tools/host/report_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "capture/decode.h"
#include "capture/module_identity.h"
#include "capture/reader.h"
#include "tools/host/capture_commands.h"
#include "tools/host/safe_text.h"

namespace korvid::host {
namespace {

using capture::end_kind;

// How the capture ended, as a finding.
wire::capture_ending_note ending_of(const capture::decoded_capture& d, std::uint64_t last_us) {
    wire::capture_ending_note how;
    how.time_us = std::max(d.ending.time_us, last_us);
    how.thread = d.ending.thread;
    if (!d.error.empty()) {
        how.level = wire::severity::error;
        how.text = "the capture is damaged and was read up to the fault: " + d.error;
        return how;
    }
    switch (static_cast<end_kind>(d.ending.value)) {
        case end_kind::closed: how.level = wire::severity::note; break;
        case end_kind::exited:
            how.level = d.ending.result != 0 ? wire::severity::warning : wire::severity::note;
            break;
        case end_kind::exception:
        case end_kind::aborted:
        default: how.level = wire::severity::error; break;
    }
    how.text = "the capture ends where " + capture::ending_text(d.ending);
    return how;
}

// The calls each host thread has open, the innermost few of each, so that
// a crash can be placed in its call.
class calls_open {
public:
    void follow(const capture::element& e) {
        if (e.kind != capture::element_kind::call && e.kind != capture::element_kind::ret) return;
        if (e.thread >= threads_.size()) {
            if (e.thread >= MAX_THREADS) return;
            threads_.resize(e.thread + 1u);
        }
        stack& s = threads_[e.thread];
        if (e.kind == capture::element_kind::call) {
            if (s.depth < DEPTH) s.ids[s.depth] = e.id;
            ++s.depth;
        } else if (s.depth > 0) {
            --s.depth;
        }
    }
    // A repeat run whole: its first cycles and its last are followed one by
    // one, and in between each cycle only moves the depths. Past
    // DEPTH + PERIOD_MAX cycles from either end a thread's depth is at
    // least DEPTH + PERIOD_MAX if its cycles open more than they close (or
    // close more: counted from the end), so those cycles store no id; a
    // cycle that opens as many as it closes stores the ids it stored before.
    void follow_run(const capture::element_run& run) {
        constexpr std::uint32_t ENDS = DEPTH + capture::PERIOD_MAX;
        auto const period = static_cast<std::uint32_t>(run.period);
        std::uint32_t const cycles = run.whole_cycles();
        if (cycles <= 2 * ENDS) {
            for (std::uint32_t i = 0; i < run.count; ++i) follow(run.cycle[i % period]);
            return;
        }
        for (std::uint32_t i = 0; i < ENDS * period; ++i) follow(run.cycle[i % period]);
        std::uint32_t const skipped = cycles - 2 * ENDS;
        for (std::uint32_t i = 0; i < period; ++i) {
            const capture::element& e = run.cycle[i];
            if (e.thread >= threads_.size()) continue;
            if (e.kind == capture::element_kind::call) threads_[e.thread].depth += skipped;
            if (e.kind == capture::element_kind::ret) threads_[e.thread].depth -= skipped;
        }
        for (std::uint32_t i = (cycles - ENDS) * period; i < run.count; ++i)
            follow(run.cycle[i % period]);
    }
    // The call open on the thread, or the one outside it (out 1), and so on.
    std::optional<capture::call_id> innermost(std::uint16_t thread, std::size_t out) const {
        if (thread >= threads_.size()) return std::nullopt;
        const stack& s = threads_[thread];
        std::size_t const kept = std::min(s.depth, DEPTH);
        if (out >= kept) return std::nullopt;
        return s.ids[kept - 1 - out];
    }

private:
    static constexpr std::size_t DEPTH = 8;
    static constexpr std::size_t MAX_THREADS = 4096;  // what a capture names at most
    struct stack {
        std::array<capture::call_id, DEPTH> ids{};
        std::size_t depth = 0;
    };
    std::vector<stack> threads_;
};

report_source source_of(const std::string& path, const capture::decoded_capture& d) {
    report_source s;
    s.title = std::filesystem::path(path).filename().string();
    s.identity.push_back("capture: " + path);
    s.identity.push_back(fmt::format("port base: {:X}", d.info.port_base));
    s.identity.push_back("driver: " + d.info.driver);
    s.identity.push_back("host: " + d.info.host);
    s.clock = capture::clock_of(d.info);
    s.identity.push_back(std::string("clock: ") + wire::clock_name(s.clock) +
                         " (the header's: " + d.info.clock + ")");
    if (auto const module = capture::identity_in(d.info))
        s.identity.push_back("module: " + capture::describe(*module));
    else
        s.identity.push_back("module: the capture does not name its module");
    s.identity.push_back(
        fmt::format("elements: {} accesses, tick reads and sleeps; {} host calls "
                    "and callbacks; the module's lock taken {} times",
                    d.elements, d.calls, d.locks));
    if (d.not_decoded > 0)
        s.identity.push_back(fmt::format(
            "not decoded: {} accesses of repeat runs, counted only (past {} repeated accesses, "
            "each run shows its first {} cycles)",
            d.not_decoded, capture::REPEATED_DECODED_MAX, capture::RUN_CYCLES_DECODED));
    for (std::size_t i = 0; i < d.threads.size(); ++i)
        s.threads.push_back(fmt::format("{} (id {})", i + 1, d.threads[i]));
    return s;
}

// Writes the report; the error text, or "".
std::string write_report(output_file& file, const report_source& source,
                         const run_analysis& analysis) {
    write_report_html(file.stream(), source, analysis);
    if (auto e = file.close()) return *e;
    return {};
}

int report_command(const host_options& o, std::FILE* out, std::FILE* err) {
    auto const say = [&](const std::string& text) {
        std::fprintf(err, "korvid-host: %s\n", text.c_str());
    };
    {
        std::string error;
        if (!capture::capture_reader::open(o.decode, error)) {
            say(error);
            return 2;
        }
    }
    std::unique_ptr<output_file> file;
    if (!o.report.empty()) {
        auto opened = output_file::open(o.report, "report");
        if (auto* e = std::get_if<std::string>(&opened)) {
            say(*e);
            return 2;
        }
        file = std::get<std::unique_ptr<output_file>>(std::move(opened));
    }
    std::unique_ptr<run_analysis> analysis;
    bool opened = false;
    calls_open calls;
    capture::decoded_capture const d = capture::stream_capture(
        o.decode, opened, [&](const wire::port_access& a) { analysis->feed(a); },
        [&](const capture::capture_info& info) {
            analysis = std::make_unique<run_analysis>(info.port_base);
        },
        [&](const capture::element& e, const capture::element_run* run) {
            if (run != nullptr)
                calls.follow_run(*run);
            else
                calls.follow(e);
        });
    if (!opened || !analysis) {
        say(d.error);
        return 2;
    }
    wire::capture_ending_note ending = ending_of(d, analysis->counts.last_us);
    // A thread that died did so inside the call it had open.
    if (d.error.empty() && static_cast<end_kind>(d.ending.value) != end_kind::closed)
        if (auto const call = calls.innermost(d.ending.thread, 0)) {
            ending.text += fmt::format(", on thread {}, in {}", d.ending.thread + 1,
                                       capture::call_name(*call));
            if (auto const outer = calls.innermost(d.ending.thread, 1))
                ending.text += fmt::format(" (called from {})", capture::call_name(*outer));
        }
    analysis->finish(std::move(ending));
    if (o.diagnose) write_diagnosis(out, analysis->findings);
    bool written = true;
    if (file) {
        if (std::string const e = write_report(*file, source_of(o.decode, d), *analysis);
            !e.empty()) {
            say(e);
            written = false;
        } else if (!o.diagnose) {
            std::fprintf(out, "verdict: %s\nreport: %s\n", verdict_line(analysis->findings).c_str(),
                         o.report.c_str());
        }
    }
    if (!d.error.empty()) say(d.error + "; reported what came before");
    if (!written) return 1;
    if (o.diagnose)
        return analysis->findings.first_error() != nullptr ? DIAGNOSED_ERROR : DIAGNOSED_CLEAN;
    return d.error.empty() ? 0 : 1;
}

}  // namespace

int decode_with_report(const host_options& o, std::FILE* out, std::FILE* err) {
    if (!o.diagnose && o.report.empty())
        return decode_command(o.decode, o.trace, o.timeline, o.pcap, out, err);
    int status = 0;
    if (!o.trace.empty() || !o.timeline.empty() || !o.pcap.empty()) {
        // The decode's own lines go to standard error, so that standard
        // output holds the diagnosis alone.
        status = decode_command(o.decode, o.trace, o.timeline, o.pcap, o.diagnose ? err : out, err);
        if (status == 2) return status;
    }
    return std::max(status, report_command(o, out, err));
}

}  // namespace korvid::host
