// Reading a capture's port accesses, whole or one at a time.
#include "capture/decode.h"

#include <memory>

#include "capture/reader.h"
#include "wire/access_table.h"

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

decoded_capture stream_capture(const std::string& path, bool& opened,
                               const std::function<void(const wire::port_access&)>& each_access,
                               const std::function<void(const capture_info&)>& on_header) {
    decoded_capture d;
    std::unique_ptr<capture_reader> r = capture_reader::open(path, d.error);
    opened = r != nullptr;
    if (!r) return d;
    d.info = r->info();
    if (on_header) on_header(d.info);
    // Gives the joiner the feed method it calls; it refers to each_access, which outlives the
    // joiner.
    struct to_callback {
        const std::function<void(const wire::port_access&)>& each;
        void feed(const wire::port_access& a) const { each(a); }
    } const out{each_access};
    wire::basic_access_joiner joiner(out, d.info.port_base);
    element e;
    while (r->next(e)) {
        if (e.kind == element_kind::lock) {
            // A lock element of value 0 is passed over and enters no count.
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
    // The joiner holds an access back until the next one arrives, so without this the last would
    // be lost.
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

}  // namespace korvid::capture
