// Names, the header's text and the encoding helpers of the capture format.
#include "capture/format.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "capture/slots.h"
#include "wire/protocol.h"
#include "wire/trace_decoder.h"

namespace korvid::capture {
namespace {

// "slot 8 (channel_read)": the slot's number and its name in the table.
const std::array<std::string, TABLE_SLOTS>& slot_names() {
    static const std::array<std::string, TABLE_SLOTS> names = [] {
        std::array<std::string, TABLE_SLOTS> n;
        for (std::size_t i = 0; i < n.size(); ++i)
            n[i] = "slot " + std::to_string(i) + " (" + SLOTS[i].name + ")";
        return n;
    }();
    return names;
}

std::string port_text(std::uint16_t port, std::uint16_t base, bool out, std::uint8_t v) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %X = %02X", out ? "out" : "in", port, v);
    std::string s = text;
    // One port serves both directions: a written byte is named as a command, a read one as a
    // status. A byte without a name stays a bare number.
    if (port == base + wire::PORT_CMD_STATUS) {
        if (const char* name = out ? wire::command_name(v) : wire::status_name(v))
            s += std::string(" (") + name + ")";
    } else if (port == base + wire::PORT_FLAGS && !out) {
        s += (v & wire::ATTN) ? " (ATTN)" : " (no ATTN)";
    }
    return s;
}

// Gives upper-case digits without prefix or leading zeros, as in "2A0"; parse_header_text reads
// this form back.
std::string hex16(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}

}  // namespace

const char* call_name(call_id id) {
    auto const n = static_cast<std::uint8_t>(id);
    if (n < TABLE_SLOTS) return slot_names()[n].c_str();
    switch (id) {
        case call_id::device_init: return "device_init";
        case call_id::module_load: return "the module's load";
        case call_id::module_unload: return "the module's unload";
        case call_id::register_unit: return "register_unit";
        case call_id::read_done: return "read_done";
        case call_id::write_done: return "write_done";
        default: return "an unknown call";
    }
}

// These three go from the module to the host; the other ids are calls the host makes.
bool is_callback(call_id id) {
    return id == call_id::register_unit || id == call_id::read_done || id == call_id::write_done;
}

std::string describe(const element& e, std::uint16_t base) {
    switch (e.kind) {
        case element_kind::port_in:
            return port_text(e.port, base, false, static_cast<std::uint8_t>(e.value));
        case element_kind::port_out:
            return port_text(e.port, base, true, static_cast<std::uint8_t>(e.value));
        case element_kind::tick: return "tick read " + std::to_string(e.value);
        case element_kind::sleep: return "sleep " + std::to_string(e.value) + " ms";
        case element_kind::call:
            return std::string(is_callback(e.id) ? "callback " : "call ") + call_name(e.id);
        case element_kind::ret:
            return "return " + std::to_string(e.result) + " from " + call_name(e.id);
        case element_kind::lock:
            // Lock indexes count from 0 but are shown from 1, so index 0 reads "lock 1".
            return "lock " + std::to_string(e.port + 1) + (e.value != 0 ? " taken" : " left");
        case element_kind::end:
            if (static_cast<end_kind>(e.value) == end_kind::closed) return "the end of the capture";
            return "the end of the capture: " + ending_text(e);
    }
    // Reached only when kind holds a number outside the enum, since each enumerator returns above.
    return "?";
}

std::string ending_text(const element& end) {
    char text[224];
    switch (static_cast<end_kind>(end.value)) {
        case end_kind::closed: return "the recorder closed it";
        case end_kind::exited:
            return end.result != 0
                       ? "the host process exited with the module still loaded (no FreeLibrary)"
                       : "the host process exited without stopping the capture";
        case end_kind::exception: {
            auto const code = static_cast<std::uint32_t>(end.result);
            std::snprintf(text, sizeof text, "the host process died of exception %08X%s at %08llX",
                          code, exception_name(code), static_cast<unsigned long long>(end.address));
            return text;
        }
        case end_kind::aborted: return "the host process called abort";
        case end_kind::recorder_exception: {
            auto const code = static_cast<std::uint32_t>(end.result);
            std::snprintf(text, sizeof text,
                          "the host process died of exception %08X%s at %08llX inside the "
                          "recorder, while it copied the arguments of %s",
                          code, exception_name(code), static_cast<unsigned long long>(end.address),
                          call_name(end.id));
            return text;
        }
    }
    return "it ended in a way this program does not know";
}

const char* exception_name(std::uint32_t code) {
    switch (code) {
        case 0xC0000005u: return " (access violation)";
        case 0xC000001Du: return " (illegal instruction)";
        case 0xC0000094u: return " (integer division by zero)";
        case 0xC00000FDu: return " (stack overflow)";
        case 0xC0000096u: return " (privileged instruction)";
        case 0x80000003u: return " (breakpoint)";
        case 0xC0000409u: return " (stack buffer overrun)";
        default: return "";
    }
}

// Adds e to a ring. When it is full, the oldest element gives up its place: with start_ 0 and
// eight items, start_ becomes 1, size_ 7, and e lands at (1 + 7) % 8 = 0.
void element_history::note(const element& e) {
    if (size_ == PERIOD_MAX) {
        start_ = (start_ + 1) % PERIOD_MAX;
        --size_;
    }
    items_[static_cast<std::size_t>(start_ + size_) % static_cast<std::size_t>(PERIOD_MAX)] = e;
    ++size_;
    // Kept apart from the ring, because a tick is stored as the difference from the previous one,
    // which may have dropped out of the last eight elements.
    if (e.kind == element_kind::tick) last_tick = e.value;
}

std::size_t chunk_prefix_size(std::uint16_t version) {
    return version == 1 ? CHUNK_PREFIX_SIZE_V1 : CHUNK_PREFIX_SIZE;
}

bool is_idle_poll(const element* cycle, int period, std::uint16_t base) {
    // Call, tick read and return make the shortest idle poll; this also keeps cycle[period - 1]
    // within bounds.
    if (period < 3) return false;
    const element& first = cycle[0];
    const element& last = cycle[period - 1];
    if (first.kind != element_kind::call || first.id != call_id::slot_0 ||
        last.kind != element_kind::ret || last.id != call_id::slot_0 || last.thread != first.thread)
        return false;
    int ticks = 0;
    for (int i = 1; i < period - 1; ++i) {
        const element& e = cycle[i];
        if (e.thread != first.thread) return false;
        switch (e.kind) {
            case element_kind::tick: ++ticks; break;
            case element_kind::lock: break;
            case element_kind::port_in:
                // A flag read with ATTN set means the device wanted something, so that poll was
                // not idle. A read of another port rules it out too.
                if (e.port != base + wire::PORT_FLAGS || (e.value & wire::ATTN) != 0) return false;
                break;
            default: return false;
        }
    }
    // Exactly one tick read per poll lets a single number describe how far the run's ticks move.
    return ticks == 1;
}

// Needs period of at least 1 and i below count. The copy keeps the cycle element's time, which the
// caller replaces.
element run_element(const element* cycle, int period, std::uint32_t count, std::uint32_t i,
                    std::int32_t ticks_moved) {
    auto const p = static_cast<std::uint32_t>(period);
    element e = cycle[i % p];
    if (ticks_moved == 0 || e.kind != element_kind::tick) return e;
    // The k-th of the run's n tick reads (from 1) has moved k/n of the way.
    std::uint32_t const at = i % p;
    // Counts the run's elements at this position, rounding up for a partial last cycle. With
    // period 3, count 9 and the tick at 1, n is (9 - 1 + 2) / 3 = 3; element 4 is the second of
    // them, so ticks_moved of 30 adds 30 * 2 / 3 = 20.
    std::uint64_t const n = (count - at + p - 1) / p;
    std::uint64_t const k = i / p + 1;
    // The product is taken in signed 64 bits, so ticks may also move backwards; the 32-bit sum
    // wraps as the tick counter does, from FFFFFFF0 plus 20 hex to 10 hex.
    e.value = cycle[at].value + static_cast<std::uint32_t>(static_cast<std::int64_t>(ticks_moved) *
                                                           static_cast<std::int64_t>(k) /
                                                           static_cast<std::int64_t>(n));
    return e;
}

// ---- Header text ----------------------------------------------------------------------

std::string header_text(const capture_info& info) {
    std::string t;
    t += "format: KORVID capture " + std::to_string(FORMAT_VERSION) + "\n";
    t += "port_base: " + hex16(info.port_base) + "\n";
    t += "driver: " + info.driver + "\n";
    t += "host: " + info.host + "\n";
    t += "start_tick: " + std::to_string(info.start_tick) + "\n";
    t += "clock: " + info.clock + "\n";
    // Further keys follow the fixed ones in their stored order. Nothing is escaped, so keys and
    // values must each fit on one line.
    for (const auto& [key, value] : info.extra) t.append(key).append(": ").append(value) += "\n";
    return t;
}

namespace {

// A header value as an error shows it: one line of at most SHOWN_MAX
// characters, control bytes as \xNN, so that a damaged header can neither
// write control sequences to a terminal nor a 64 KiB line.
constexpr std::size_t SHOWN_MAX = 32;
// The limit counts bytes of the value, not of the output: 32 control bytes come out as 128
// characters.
std::string shown(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size() && i < SHOWN_MAX; ++i) {
        // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped; they
        // pass through unchanged.
        auto const c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (value.size() > SHOWN_MAX) out += "...";
    return out;
}

}  // namespace

// Splits each line at its first ": ", so a value may contain that pair itself. The last line may
// lack its newline, but an empty line is an error. On failure info keeps what the earlier lines
// set.
std::string parse_header_text(std::string_view text, capture_info& info) {
    info = {};
    bool have_base = false;
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        std::size_t const nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        std::size_t const colon = line.find(": ");
        if (colon == std::string_view::npos)
            return "header line " + std::to_string(line_no) + " is not 'key: value'";
        std::string const key(line.substr(0, colon));
        std::string const value(line.substr(colon + 2));
        if (key == "format") continue;
        if (key == "port_base") {
            unsigned v = 0;
            // The range is checked before narrowing, so 102A0 is refused rather than cut to 02A0.
            if (std::sscanf(value.c_str(), "%X", &v) != 1 || v > 0xFFFF)
                return "header: port_base '" + shown(value) + "' is not a 16-bit hex number";
            info.port_base = static_cast<std::uint16_t>(v);
            // A flag is needed because 0 is both the default and a value the line may hold.
            have_base = true;
        } else if (key == "driver") {
            info.driver = value;
        } else if (key == "host") {
            info.host = value;
        } else if (key == "start_tick") {
            info.start_tick = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "clock") {
            info.clock = value;
        } else {
            // Unknown keys are kept, not refused, and repeated ones stay as separate entries; a
            // repeated known key overwrites the earlier value.
            info.extra.emplace_back(key, value);
        }
    }
    if (!have_base) return "header has no port_base";
    return {};
}

// ---- Encoding --------------------------------------------------------------------------

// zlib's: the zip polynomial, many bytes a step.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    uLong c = ::crc32(0L, Z_NULL, 0);
    std::size_t at = 0;
    while (at < bytes.size()) {
        // zlib takes a uInt length, so a large span goes in pieces of at most 1 GiB, with c
        // carrying the sum from one to the next. An empty span gives 0.
        auto const n = static_cast<uInt>(std::min<std::size_t>(bytes.size() - at, 1u << 30));
        c = ::crc32(c, bytes.data() + at, n);
        at += n;
    }
    return static_cast<std::uint32_t>(c);
}

// Writes seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes AC
// 02. Zero still takes one byte, and 64 bits take at most ten.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

bool byte_cursor::get_byte(std::uint8_t& v) {
    if (at_ >= bytes_.size()) return false;
    v = bytes_[at_++];
    return true;
}

// Undoes put_varint: AC 02 gives 44 + (2 << 7) = 300. On failure the cursor has moved past the
// bytes it tried and v holds a partial number.
bool byte_cursor::get_varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        std::uint8_t b = 0;
        if (!get_byte(b)) return false;
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return true;
    }
    return false;  // more than ten bytes: not a number this format writes
}

bool byte_cursor::get_bytes(std::size_t n, std::span<const std::uint8_t>& v) {
    // Compares with what is left instead of adding n to at_, which could overflow for a huge n.
    // at_ never passes the size, so the subtraction cannot wrap.
    if (bytes_.size() - at_ < n) return false;
    // v is a view into the cursor's bytes, valid only as long as they are.
    v = bytes_.subspan(at_, n);
    at_ += n;
    return true;
}

payload_writer& payload_writer::number(std::int64_t v) {
    // Zigzag keeps small negative numbers short: -1 is stored as 1 and 1 as 2, one byte each.
    put_varint(out_, zigzag(v));
    return *this;
}

payload_writer& payload_writer::bytes(std::span<const std::uint8_t> b) {
    put_varint(out_, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
}

// A leading flag byte tells an absent text from an empty one: nullptr is stored as 00, "" as 01
// 00.
payload_writer& payload_writer::text(const char* s) {
    if (s == nullptr) {
        out_.push_back(0);
        return *this;
    }
    out_.push_back(1);
    std::string_view const v(s);
    return bytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

payload_writer& payload_writer::optional_bytes(const std::uint8_t* b, std::size_t n) {
    if (b == nullptr) {
        out_.push_back(0);
        return *this;
    }
    out_.push_back(1);
    return bytes({b, n});
}

bool payload_reader::number(std::int64_t& v) {
    std::uint64_t raw = 0;
    if (!in_.get_varint(raw)) return false;
    v = unzigzag(raw);
    return true;
}

bool payload_reader::bytes(std::vector<std::uint8_t>& b) {
    std::uint64_t n = 0;
    std::span<const std::uint8_t> s;
    // The length is checked against the bytes left before b is filled, so a damaged length cannot
    // ask for a huge allocation.
    if (!in_.get_varint(n) || !in_.get_bytes(static_cast<std::size_t>(n), s)) return false;
    b.assign(s.begin(), s.end());
    return true;
}

bool payload_reader::text(std::string& s, bool& present) {
    std::vector<std::uint8_t> b;
    if (!optional_bytes(b, present)) return false;
    s.assign(b.begin(), b.end());
    return true;
}

bool payload_reader::optional_bytes(std::vector<std::uint8_t>& b, bool& present) {
    std::uint8_t flag = 0;
    if (!in_.get_byte(flag)) return false;
    present = flag != 0;
    b.clear();
    return !present || bytes(b);
}

}  // namespace korvid::capture
