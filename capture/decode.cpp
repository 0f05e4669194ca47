// Reading a capture's port accesses, whole or one at a time.
#include "capture/decode.h"

#include <memory>

#include "capture/reader.h"
#include "wire/protocol.h"

namespace korvid::capture {

decoded_capture stream_capture(const std::string& path, bool& opened,
                               const std::function<void(const wire::port_access&)>& each_access,
                               const std::function<void(const capture_info&)>& on_header) {
    decoded_capture d;
    std::unique_ptr<capture_reader> r = capture_reader::open(path, d.error);
    opened = r != nullptr;
    if (!r) return d;
    d.info = r->info();
    if (on_header) on_header(d.info);
    std::uint16_t const flags = static_cast<std::uint16_t>(d.info.port_base + wire::PORT_FLAGS);
    wire::port_access last;
    bool have_last = false;
    element e;
    while (r->next(e)) {
        if (!e.is_machine()) {
            ++d.calls;
            continue;
        }
        ++d.elements;
        if (e.kind != element_kind::port_in && e.kind != element_kind::port_out) continue;
        bool const write = e.kind == element_kind::port_out;
        auto const v = static_cast<std::uint8_t>(e.value);
        if (have_last && !write && !last.write && e.port == flags && last.port == flags &&
            last.value == v) {
            ++last.repeat;
            continue;
        }
        if (have_last) each_access(last);
        last = {e.time_us, e.port, write, v, 1};
        have_last = true;
    }
    if (have_last) each_access(last);
    d.error = r->error();
    return d;
}

decoded_capture read_capture(const std::string& path, bool& opened) {
    std::vector<wire::port_access> accesses;
    decoded_capture d =
        stream_capture(path, opened, [&](const wire::port_access& a) { accesses.push_back(a); });
    d.accesses = std::move(accesses);
    return d;
}

}  // namespace korvid::capture
