// Reading a capture's port accesses, whole or one at a time.
#include "capture/decode.h"

#include <cstdio>
#include <memory>

#include "capture/module_identity.h"
#include "capture/reader.h"
#include "wire/access_table.h"

namespace korvid::capture {

std::optional<wire::port_access> port_access_of(const element& e) {
    if (e.kind != element_kind::port_in && e.kind != element_kind::port_out) return std::nullopt;
    return wire::port_access{
        e.time_us, e.port,  e.kind == element_kind::port_out, static_cast<std::uint8_t>(e.value),
        1,         e.thread};
}

decoded_capture stream_capture(const std::string& path, bool& opened,
                               const std::function<void(const wire::port_access&)>& each_access,
                               const std::function<void(const capture_info&)>& on_header) {
    decoded_capture d;
    std::unique_ptr<capture_reader> r = capture_reader::open(path, d.error);
    opened = r != nullptr;
    if (!r) return d;
    d.info = r->info();
    if (on_header) on_header(d.info);
    struct to_callback {
        const std::function<void(const wire::port_access&)>& each;
        void feed(const wire::port_access& a) const { each(a); }
    } const out{each_access};
    wire::basic_access_joiner joiner(out, d.info.port_base);
    element e;
    while (r->next(e)) {
        if (e.kind == element_kind::lock) {
            if (e.value != 0) ++d.locks;
            continue;
        }
        if (!e.is_machine()) {
            ++d.calls;
            continue;
        }
        ++d.elements;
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
    std::string threads;
    for (std::size_t i = 0; i < d.threads.size(); ++i)
        threads += (i == 0 ? "" : ", ") + std::to_string(i + 1) + " (id " +
                   std::to_string(d.threads[i]) + ")";
    lines.push_back("  " + std::to_string(d.threads.size()) + " host thread" +
                    (d.threads.size() == 1 ? "" : "s") + (threads.empty() ? "" : ": ") + threads +
                    "; the module's lock taken " + std::to_string(d.locks) + " times");
    if (d.error.empty())
        lines.push_back("  it ends where " + shown_safely(ending_text(d.ending)) + ", on thread " +
                        std::to_string(static_cast<unsigned>(d.ending.thread) + 1));
    return lines;
}

}  // namespace korvid::capture
