// The run's traffic through the decoder and its sinks.
#include "tools/host/traffic.h"

namespace korvid::host {

// Carries port accesses from the board to the counters and the optional trace and timeline. An
// access passes through relay_ to joiner_, on to decoder_, and from there to fan_, which hands the
// decoded result to the sinks added here. The sinks are added before relay_ exists, so its thread
// starts with the list complete.
traffic_monitor::traffic_monitor(std::uint16_t base, output_file* trace, output_file* timeline)
    : decoder_(base, fan_, trace != nullptr || timeline != nullptr), joiner_(decoder_, base) {
    fan_.add(counter_);
    fan_.add(downloads_);
    if (trace != nullptr) {
        // The run's one host thread is T1, as a capture of the run names it.
        trace_ = std::make_unique<checked<wire::trace_text_writer>>(*trace, output_failed_,
                                                                    wire::thread_column::shown);
        fan_.add(*trace_);
    }
    if (timeline != nullptr) {
        timeline_ = std::make_unique<checked<wire::timeline_writer>>(*timeline, output_failed_);
        fan_.add(*timeline_);
    }
    relay_ = std::make_unique<wire::access_relay>(base,
                                                  [this](std::span<const wire::port_access> batch) {
                                                      for (const wire::port_access& a : batch)
                                                          joiner_.feed(a);
                                                  });
}

void traffic_monitor::finish() {
    // The relay goes first, so the flush and the closing below have joiner_ and decoder_ to
    // themselves. A feed after this goes straight to joiner_.
    relay_.reset();
    joiner_.flush();
    decoder_.finish();
    if (timeline_ && !timeline_->file.failed()) {
        timeline_->writer.finish();
        timeline_->note();
    }
}

std::vector<std::string> traffic_monitor::output_errors() {
    std::vector<std::string> errors;
    if (!output_failed_.load(std::memory_order_relaxed)) return errors;
    catch_up();
    auto const check = [&](auto& out) {
        if (!out) return;
        if (auto e = out->file.check()) {
            errors.push_back(*e);
            // The sink is taken out after the catch-up, when no earlier access is still being
            // decoded into it.
            fan_.remove(*out);
        }
    };
    check(trace_);
    check(timeline_);
    return errors;
}

// A file name opens a new entry, so a file asked for twice is listed twice; blocks and ends of
// file count for the newest entry.
void traffic_monitor::download_tracker::on_exchange(const wire::exchange& x) {
    if (!x.file_name.empty()) {
        files.push_back({x.file_name, 0, false});
        return;
    }
    if (files.empty()) return;
    if (x.kind == wire::message_kind::file_block) files.back().bytes += x.file_bytes;
    if (x.kind == wire::message_kind::end_of_file && x.ok) files.back().complete = true;
}

}  // namespace korvid::host
