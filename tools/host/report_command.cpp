// --diagnose and --report over a capture and over a live run.
#include "tools/host/report_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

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

report_source source_of(const std::string& path, const capture::decoded_capture& d) {
    report_source s;
    s.title = std::filesystem::path(path).filename().string();
    s.identity.push_back("capture: " + path);
    s.identity.push_back(fmt::format("port base: {:X}", d.info.port_base));
    s.identity.push_back("driver: " + d.info.driver);
    s.identity.push_back("host: " + d.info.host);
    s.identity.push_back("clock: " + d.info.clock);
    if (auto const module = capture::identity_in(d.info))
        s.identity.push_back("module: " + capture::describe(*module));
    else
        s.identity.push_back("module: the capture does not name its module");
    s.identity.push_back(
        fmt::format("elements: {} accesses, tick reads and sleeps; {} host calls "
                    "and callbacks; the module's lock taken {} times",
                    d.elements, d.calls, d.locks));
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
    capture::decoded_capture const d = capture::stream_capture(
        o.decode, opened, [&](const wire::port_access& a) { analysis->feed(a); },
        [&](const capture::capture_info& info) {
            analysis = std::make_unique<run_analysis>(info.port_base);
        });
    if (!opened || !analysis) {
        say(d.error);
        return 2;
    }
    analysis->finish(ending_of(d, analysis->counts.last_us));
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
