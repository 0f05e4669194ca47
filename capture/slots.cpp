// Reading a slot's call by its description.
#include "capture/slots.h"

namespace korvid::capture {

const std::uint8_t* slot_arguments::source_bytes(std::size_t i) const {
    static const std::uint8_t nothing = 0;
    if (!present[i]) return nullptr;
    return source.empty() ? &nothing : source.data();
}

// Before version 3 a call held no word of
// its callback (one was always given), and a write held the count's low 16
// bits of bytes of its source, none for a null source: a source shorter than
// the driver reads was null.
bool read_slot_call(const element& call, std::uint16_t version, slot_arguments& a) {
    auto const n = static_cast<std::size_t>(call.id);
    if (call.kind != element_kind::call || n >= SLOTS.size()) return false;
    const slot_description& d = SLOTS[n];
    payload_reader p(call.payload);
    bool const nulls_recorded = version >= NULLS_RECORDED_FROM;
    for (std::size_t i = 0; i < d.arguments; ++i) {
        switch (d.args[i]) {
            case argument::record:
            case argument::number:
            case argument::user:
            case argument::count:
                if (!p.number(a.numbers[i])) return false;
                break;
            case argument::text:
                if (!p.text(a.texts[i], a.present[i])) return false;
                break;
            case argument::source: {
                // The count comes before the source.
                std::size_t const sent = i > 0 ? write_bytes_of(a.numbers[i - 1]) : 0;
                if (!nulls_recorded) {
                    if (!p.bytes(a.source)) return false;
                    a.present[i] = a.source.size() >= sent;
                    if (!a.present[i] && !a.source.empty()) return false;
                } else if (!p.optional_bytes(a.source, a.present[i]) ||
                           (a.present[i] && a.source.size() < sent)) {
                    return false;
                }
                break;
            }
            case argument::read_callback:
            case argument::write_callback:
                a.numbers[i] = 1;
                if (nulls_recorded &&
                    (!p.number(a.numbers[i]) || a.numbers[i] < 0 || a.numbers[i] > 1))
                    return false;
                break;
        }
    }
    return p.at_end();
}

}  // namespace korvid::capture
