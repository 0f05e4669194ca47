// Names, the header's text and the encoding helpers of the capture format.
#include "capture/format.h"

#include <cstdio>
#include <cstdlib>

#include "wire/protocol.h"
#include "wire/trace_decoder.h"

namespace korvid::capture {
namespace {

const char* const SLOT_NAMES[TABLE_SLOTS] = {
    "slot 0 (device_poll)",        "slot 1 (channel_request_30)",  "slot 2 (driver_slot_2)",
    "slot 3 (channel_cancel)",     "slot 4 (channel_set_param)",   "slot 5 (driver_slot_5)",
    "slot 6 (driver_slot_6)",      "slot 7 (channel_request_3d)",  "slot 8 (channel_read)",
    "slot 9 (channel_request_3f)", "slot 10 (channel_request_36)", "slot 11 (channel_write)",
};

std::string port_text(std::uint16_t port, std::uint16_t base, bool out, std::uint8_t v) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %X = %02X", out ? "out" : "in", port, v);
    std::string s = text;
    if (port == base + wire::PORT_CMD_STATUS) {
        if (const char* name = out ? wire::command_name(v) : wire::status_name(v))
            s += std::string(" (") + name + ")";
    } else if (port == base + wire::PORT_FLAGS && !out) {
        s += (v & wire::ATTN) ? " (ATTN)" : " (no ATTN)";
    }
    return s;
}

std::string hex16(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}

}  // namespace

const char* call_name(call_id id) {
    auto const n = static_cast<std::uint8_t>(id);
    if (n < TABLE_SLOTS) return SLOT_NAMES[n];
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
        case element_kind::end: return "the end of the capture";
    }
    return "?";
}

void element_history::note(const element& e) {
    if (size_ == PERIOD_MAX) {
        for (int i = 1; i < PERIOD_MAX; ++i)
            items_[static_cast<std::size_t>(i - 1)] =
                std::move(items_[static_cast<std::size_t>(i)]);
        --size_;
    }
    items_[static_cast<std::size_t>(size_++)] = e;
    if (e.kind == element_kind::tick) last_tick = e.value;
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
    for (const auto& [key, value] : info.extra) t += key + ": " + value + "\n";
    return t;
}

namespace {

// A header value as an error shows it: one line of at most SHOWN_MAX
// characters, control bytes as \xNN, so that a damaged header can neither
// write control sequences to a terminal nor a 64 KiB line.
constexpr std::size_t SHOWN_MAX = 32;
std::string shown(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size() && i < SHOWN_MAX; ++i) {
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
            if (std::sscanf(value.c_str(), "%X", &v) != 1 || v > 0xFFFF)
                return "header: port_base '" + shown(value) + "' is not a 16-bit hex number";
            info.port_base = static_cast<std::uint16_t>(v);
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
            info.extra.emplace_back(key, value);
        }
    }
    if (!have_base) return "header has no port_base";
    return {};
}

// ---- Encoding --------------------------------------------------------------------------

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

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
    if (bytes_.size() - at_ < n) return false;
    v = bytes_.subspan(at_, n);
    at_ += n;
    return true;
}

payload_writer& payload_writer::number(std::int64_t v) {
    put_varint(out_, zigzag(v));
    return *this;
}

payload_writer& payload_writer::bytes(std::span<const std::uint8_t> b) {
    put_varint(out_, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
}

payload_writer& payload_writer::text(const char* s) {
    if (s == nullptr) {
        out_.push_back(0);
        return *this;
    }
    out_.push_back(1);
    std::string_view const v(s);
    return bytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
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
    if (!in_.get_varint(n) || !in_.get_bytes(static_cast<std::size_t>(n), s)) return false;
    b.assign(s.begin(), s.end());
    return true;
}

bool payload_reader::text(std::string& s, bool& present) {
    std::uint8_t flag = 0;
    if (!in_.get_byte(flag)) return false;
    present = flag != 0;
    s.clear();
    if (!present) return true;
    std::vector<std::uint8_t> b;
    if (!bytes(b)) return false;
    s.assign(b.begin(), b.end());
    return true;
}

}  // namespace korvid::capture
