// Reading a capture's port accesses, whole or one at a time.
#include "capture/decode.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "capture/module_identity.h"
#include "capture/reader.h"
#include "wire/access_table.h"
#include "wire/protocol.h"

namespace korvid::capture {

// Capture elements are read one by one, counted by sort, and the port reads and writes among them
// turned into the wire's accesses, keeping the low eight bits of the value. These pass through a
// joiner that folds repeats and hands the results to a callback; reading a whole capture is the
// same run with a callback that collects them.
std::optional<wire::port_access> port_access_of(const element& e) {
    if (e.kind != element_kind::port_in && e.kind != element_kind::port_out) return std::nullopt;
    return wire::port_access{
        e.time_us, e.port,  e.kind == element_kind::port_out, static_cast<std::uint8_t>(e.value),
        1,         e.thread};
}

namespace {

struct to_callback {
    const std::function<void(const wire::port_access&)>& each;
    void feed(const wire::port_access& a) const { each(a); }
};
using joiner_type = wire::basic_access_joiner<const to_callback>;

// Counts one element, as many times as it stands for, and hands its access on.
void count(decoded_capture& d, const element& e, std::uint64_t times) {
    if (e.kind == element_kind::lock) {
        if (e.value != 0) d.locks += times;
    } else if (!e.is_machine()) {
        d.calls += times;
    } else {
        d.elements += times;
    }
}

// The one flag read a run's cycle holds, and how many times the run reads
// it; nullopt when the cycle holds other accesses too.
std::optional<wire::port_access> only_flag_read(const element_run& run, std::uint16_t base) {
    std::optional<wire::port_access> read;
    for (int i = 0; i < run.period; ++i) {
        auto const a = port_access_of(run.cycle[static_cast<std::size_t>(i)]);
        if (!a) continue;
        if (a->write || a->port != base + wire::PORT_FLAGS) return std::nullopt;
        std::uint32_t const times = run.times(i);
        if (!read) {
            read = *a;
            read->time_us = run.at(static_cast<std::uint32_t>(i)).time_us;
            read->repeat = times;
        } else if (a->value != read->value || a->thread != read->thread) {
            return std::nullopt;
        } else {
            read->repeat += times;
        }
    }
    return read;
}

// A run's accesses: one folded flag read, or each access of as many cycles
// as the budget of accesses decoded one by one allows, the rest counted.
void feed_run(decoded_capture& d, joiner_type& joiner, const element_run& run,
              std::uint64_t& budget) {
    for (int i = 0; i < run.period; ++i)
        count(d, run.cycle[static_cast<std::size_t>(i)], run.times(i));
    if (auto const read = only_flag_read(run, d.info.port_base)) {
        if (read->repeat > 0) joiner.feed(*read);
        return;
    }
    std::uint64_t per_cycle = 0, all = 0;
    for (int i = 0; i < run.period; ++i)
        if (port_access_of(run.cycle[static_cast<std::size_t>(i)])) {
            ++per_cycle;
            all += run.times(i);
        }
    if (all == 0) return;
    std::uint64_t const shown =
        all <= budget ? all : std::min(all, std::max(budget, per_cycle * RUN_CYCLES_DECODED));
    budget -= std::min(budget, shown);
    std::uint64_t handed = 0;
    for (std::uint32_t i = 0; i < run.count && handed < shown; ++i) {
        if (auto const a = port_access_of(run.at(i))) {
            joiner.feed(*a);
            ++handed;
        }
    }
    d.steps += handed;
    d.not_decoded += all - shown;
}

}  // namespace

decoded_capture stream_capture(const std::string& path, bool& opened,
                               const std::function<void(const wire::port_access&)>& each_access,
                               const std::function<void(const capture_info&)>& on_header,
                               const element_fn& each_element) {
    decoded_capture d;
    std::unique_ptr<capture_reader> r = capture_reader::open(path, d.error);
    opened = r != nullptr;
    if (!r) return d;
    d.info = r->info();
    if (on_header) on_header(d.info);
    to_callback const out{each_access};
    joiner_type joiner(out, d.info.port_base);
    std::uint64_t budget = REPEATED_DECODED_MAX;
    element e;
    const element_run* run = nullptr;
    while (r->next_folded(e, run)) {
        ++d.steps;
        if (each_element) each_element(e, run);
        if (run != nullptr) {
            feed_run(d, joiner, *run, budget);
            continue;
        }
        count(d, e, 1);
        if (e.kind == element_kind::call && e.begun && d.begun.size() < BEGUN_NAMED_MAX)
            d.begun.push_back(e);
        if (auto const a = port_access_of(e)) joiner.feed(*a);
    }
    joiner.flush();
    d.error = r->error();
    d.threads = r->threads();
    d.ending = r->ending();
    return d;
}

decoded_capture read_capture(const std::string& path, bool& opened) {
    std::vector<wire::port_access> accesses;
    // Collected in a local vector because d does not exist until the call returns.
    decoded_capture d =
        stream_capture(path, opened, [&](const wire::port_access& a) { accesses.push_back(a); });
    d.accesses = std::move(accesses);
    return d;
}

wire::time_clock clock_of(const capture_info& info) {
    std::string_view const clock = info.clock;
    if (clock.find("performance counter") != std::string_view::npos)
        return wire::time_clock::performance_counter;
    if (clock.find("board time") != std::string_view::npos ||
        (clock.find("host's clock") != std::string_view::npos &&
         info.host.starts_with("korvid-host.exe")))
        return wire::time_clock::board;
    if (info.host.starts_with("a host author's program"))
        return wire::time_clock::performance_counter;
    return wire::time_clock::unnamed;
}

std::vector<std::string> decode_summary(const std::string& capture, const decoded_capture& d) {
    using wire::shown_safely;
    std::vector<std::string> lines;
    lines.push_back("capture: " + shown_safely(capture));
    char base[8];
    std::snprintf(base, sizeof base, "%X", d.info.port_base);
    lines.push_back(std::string("  port base ") + base + "; driver: " +
                    shown_safely(d.info.driver) + "; host: " + shown_safely(d.info.host));
    lines.push_back(std::string("  times: ") + wire::clock_name(clock_of(d.info)) +
                    ", microseconds (the header's clock: " + shown_safely(d.info.clock) + ")");
    if (auto const module = identity_in(d.info))
        lines.push_back("  module: " + shown_safely(describe(*module)));
    lines.push_back("  " + std::to_string(d.elements) + " accesses, tick reads and sleeps; " +
                    std::to_string(d.calls) + " host calls and callbacks");
    if (d.not_decoded > 0)
        lines.push_back("  " + std::to_string(d.not_decoded) +
                        " accesses of repeat runs counted, not decoded (past " +
                        std::to_string(REPEATED_DECODED_MAX) +
                        " repeated accesses, each run shows its first " +
                        std::to_string(RUN_CYCLES_DECODED) + " cycles)");
    std::string threads;
    for (std::size_t i = 0; i < d.threads.size(); ++i)
        threads += (i == 0 ? "" : ", ") + std::to_string(i + 1) + " (id " +
                   std::to_string(d.threads[i]) + ")";
    lines.push_back("  " + std::to_string(d.threads.size()) + " host thread" +
                    (d.threads.size() == 1 ? "" : "s") + (threads.empty() ? "" : ": ") + threads +
                    "; the module's lock taken " + std::to_string(d.locks) + " times");
    if (!d.begun.empty()) {
        std::string line = "  begun before the capture (only their returns are in it): ";
        for (std::size_t i = 0; i < d.begun.size(); ++i)
            line += (i == 0 ? "" : ", ") + std::string(call_name(d.begun[i].id)) + " on thread " +
                    std::to_string(static_cast<unsigned>(d.begun[i].thread) + 1);
        lines.push_back(line);
    }
    if (d.error.empty())
        lines.push_back("  it ends where " + shown_safely(ending_text(d.ending)) + ", on thread " +
                        std::to_string(static_cast<unsigned>(d.ending.thread) + 1));
    return lines;
}

}  // namespace korvid::capture
