// Text and JSON forms of a decoded trace.
#include "tools/trace_output.h"

#include <cstdio>

namespace korvid::host {
namespace {

// Formats through a 160-byte buffer, and snprintf cuts whatever goes beyond 159 characters. Text
// of open length, such as labels, data bytes and notes, is therefore mostly appended with + by the
// callers. Arguments pass as C varargs, so each must match its specifier; that is why 64-bit
// values are cast to unsigned long long for %llu.
std::string format(const char* fmt, auto... args) {
    char text[160];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// Data bytes in 4-byte words, as usbmon shows them.
std::string data_words(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The space comes before each group, so the text starts with one: bytes 01 02 03 04 05
        // give " 01020304 05".
        if (i % 4 == 0) text += ' ';
        text += format("%02x", bytes[i]);
    }
    return text;
}

// "1 flag read", "2 flag reads".
std::string reads_text(std::uint64_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string code_text(const char* name, std::uint8_t value) {
    // A code the protocol tables don't know is shown in hex, so the null name never reaches
    // std::string.
    return name != nullptr ? std::string(name) : format("0x%02X", value);
}

std::string wait_text(const trace_event& e) {
    // With no flag reads before the status there is no wait to report; columns() drops the empty
    // text.
    if (e.reads == 0) return {};
    return "ATTN after " + reads_text(e.reads, "flag read") +
           format(", %llu us", static_cast<unsigned long long>(e.span_us));
}

// Joins the non-empty parts with two spaces.
std::string columns(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string& p : parts) {
        // Skipping empty parts keeps an absent wait or note from leaving a double gap.
        if (p.empty()) continue;
        if (!text.empty()) text += "  ";
        text += p;
    }
    return text;
}

std::string frame_text(const trace_event& e) {
    std::string text = format("m=%02X cs=%02X magic=%04X len=%u", e.mnum, e.cs, e.magic, e.len);
    // len is what the header announced. A frame that announced 64 bytes but moved 10 reads
    // "len=0064"-free decimal, as "len=64 (10 moved)".
    if (e.moved != e.len) text += format(" (%u moved)", e.moved);
    if (!e.head.empty()) text += " =" + data_words(e.head);
    return text;
}

char direction(const trace_event& e) {
    // Failure is tested first, so it hides the direction; the port kind printed after it still
    // shows whether it was a read or a write.
    if (e.failure) return 'E';
    switch (e.type) {
        case event_type::command:
        case event_type::frame_out: return 'S';
        case event_type::stray: return e.write ? 'S' : 'C';
        default: return 'C';
    }
}

// The second letter is i for a read and o for a write. Without a default case, compilers can warn
// when a new event_type has no entry here.
const char* address_kind(const trace_event& e) {
    switch (e.type) {
        case event_type::idle:
        case event_type::timeout: return "Fi";
        case event_type::status: return "Si";
        case event_type::command: return "Co";
        case event_type::frame_out: return "Do";
        case event_type::frame_in:
        case event_type::drain: return "Di";
        case event_type::stray: return e.write ? "Xo" : "Xi";
    }
    return "??";
}

std::string body(const trace_event& e) {
    switch (e.type) {
        case event_type::idle:
            return "idle, " + reads_text(e.reads, "flag read") +
                   format(" without ATTN over %llu us", static_cast<unsigned long long>(e.span_us));
        case event_type::timeout:
            return columns({"no ATTN, " + reads_text(e.reads, "flag read") +
                                format(" over %llu us", static_cast<unsigned long long>(e.span_us)),
                            e.note});
        case event_type::status:
            // Padding to ten characters lines up what follows: "ACCEPTED" gets two blanks, then
            // the two-space separator. The temporary string behind c_str() lives until the whole
            // expression ends, so the pointer stays valid during the call.
            return columns({format("%-10s", code_text(status_name(e.value), e.value).c_str()),
                            wait_text(e), e.note});
        case event_type::command:
            return columns({code_text(command_name(e.value), e.value), e.note});
        case event_type::frame_out:
        case event_type::frame_in: return columns({frame_text(e), e.note});
        case event_type::drain:
            return "drain, " + reads_text(e.reads, "data read") +
                   format(" over %llu us", static_cast<unsigned long long>(e.span_us));
        case event_type::stray:
            return format("%s %02X, %s", e.write ? "write" : "read", e.value, e.note.c_str());
    }
    return {};
}

// ---- Timeline ------------------------------------------------------------------------------

constexpr int PROCESS_ID = 1;
// These ids follow the five that track_id() yields, 1 to 5. A new track value would collide with
// them unless they move up.
constexpr int WAIT_TRACK = 6;
constexpr int ATTENTION_TRACK = 7;

constexpr int track_id(track t) { return static_cast<int>(t) + 1; }

struct track_title {
    int id;
    const char* name;
};
constexpr track_title TRACKS[] = {
    {track_id(track::boot), "boot handshake"},
    {track_id(track::boot_messages), "boot messages"},
    {track_id(track::download), "file download"},
    {track_id(track::requests), "requests"},
    {track_id(track::replies), "replies"},
    {WAIT_TRACK, "waits for attention"},
    {ATTENTION_TRACK, "attention"},
};

// Emits two metadata events, one naming the row and one placing it by its id, so the order of
// TRACKS doesn't decide the layout. Names go in unescaped and must hold no quotes or backslashes.
std::string metadata(const track_title& t) {
    return format(R"({"ph":"M","pid":%d,"tid":%d,"name":"thread_name","args":{"name":"%s"}})",
                  PROCESS_ID, t.id, t.name) +
           ",\n" +
           format(
               R"({"ph":"M","pid":%d,"tid":%d,"name":"thread_sort_index","args":{"sort_index":%d}})",
               PROCESS_ID, t.id, t.id);
}

// Equal times give 1 us, and so does an end before the start, where the unsigned subtraction would
// wrap to a huge value.
unsigned long long duration(std::uint64_t start, std::uint64_t end) {
    return end > start ? end - start : 1;
}

// The first piece stops right after "cat": because json_string() brings its own quotes. The label
// is joined outside format(), so it is escaped and keeps its full length.
std::string exchange_event(const exchange& x) {
    return format(R"({"ph":"X","pid":%d,"tid":%d,"ts":%llu,"dur":%llu,"cat":)", PROCESS_ID,
                  track_id(track_of(x.kind)), static_cast<unsigned long long>(x.start_us),
                  duration(x.start_us, x.end_us)) +
           json_string(exchange_kind_name(x.kind)) + ",\"name\":" + json_string(x.label) +
           format(R"(,"args":{"accesses":%llu,"minimum":%llu,"ok":%s}})",
                  static_cast<unsigned long long>(x.accesses),
                  static_cast<unsigned long long>(x.minimum), x.ok ? "true" : "false");
}

std::string wait_event(const wait_span& w) {
    return format(R"({"ph":"X","pid":%d,"tid":%d,"ts":%llu,"dur":%llu,"cat":"wait","name":"%s",)"
                  R"("args":{"flag_reads":%llu}})",
                  PROCESS_ID, WAIT_TRACK, static_cast<unsigned long long>(w.start_us),
                  duration(w.start_us, w.end_us), w.attention ? "wait" : "no attention",
                  static_cast<unsigned long long>(w.reads));
}

// An instant event has no duration; scope "t" ties the mark to its own row.
std::string attention_event(std::uint64_t time_us) {
    return format(
        R"({"ph":"i","pid":%d,"tid":%d,"ts":%llu,"s":"t","cat":"attention","name":"ATTN"})",
        PROCESS_ID, ATTENTION_TRACK, static_cast<unsigned long long>(time_us));
}

}  // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        auto const u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (u < 0x20 || u >= 0x7F)
            out += format("\\u%04x", u);
        else
            out += c;
    }
    return out + "\"";
}

std::string trace_line(const trace_event& e) {
    // Only the fixed prefix goes through format(); the body is appended to it. A status at time
    // 1234 on port 0x301 starts with "1234 C Si:301", the time right-aligned to ten places.
    return format("%10llu %c %s:%03X ", static_cast<unsigned long long>(e.time_us), direction(e),
                  address_kind(e), e.port) +
           body(e);
}

void write_trace_text(std::ostream& out, const decoded_trace& trace) {
    out << "# board time (us), S driver to board / C board to driver / E failure or time-out,"
           " port, event\n";
    for (const trace_event& e : trace.events) {
        std::string line = trace_line(e);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    }
}

void write_timeline_json(std::ostream& out, const decoded_trace& trace) {
    out << "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
    // This first event has no leading comma and every later one brings its own, so the array stays
    // valid JSON even when the trace is empty. Times go out unchanged, since the trace format
    // counts ts and dur in microseconds.
    out << format(
        R"({"ph":"M","pid":%d,"name":"process_name","args":{"name":"KORVID board link"}})",
        PROCESS_ID);
    for (const track_title& t : TRACKS) out << ",\n" << metadata(t);
    for (const exchange& x : trace.exchanges) out << ",\n" << exchange_event(x);
    for (const wait_span& w : trace.waits) out << ",\n" << wait_event(w);
    for (std::uint64_t t : trace.attentions) out << ",\n" << attention_event(t);
    out << "\n]}\n";
}

}  // namespace korvid::host
