// The text lines of a decoded trace.
#include "wire/trace_text.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <iterator>

namespace korvid::wire {
namespace {

using buffer = fmt::memory_buffer;

// A minimum, not a limit: a longer name is written whole and pushes the rest of its line to the
// right.
constexpr std::size_t STATUS_WIDTH = 10;  // the status column, so that the waits line up

// The formats are compiled (FMT_COMPILE): a long run writes millions of lines.
template <typename Format, typename... Args>
void put(buffer& b, const Format& format, const Args&... args) {
    fmt::format_to(fmt::appender(b), format, args...);
}

// "1 flag read", "2 flag reads".
void reads_text(buffer& b, std::uint64_t n, const char* what) {
    // Only exactly 1 takes the singular, so zero gives "0 flag reads".
    put(b, FMT_COMPILE("{} {}{}"), n, what, n == 1 ? "" : "s");
}

// Another column after the ones before, two spaces apart; nothing for an
// empty part.
void column(buffer& b, std::string_view part) {
    if (part.empty()) return;
    b.append(std::string_view("  "));
    b.append(part);
}

// A status or command by its name, or as 0x.. when it has none; padded
// with blanks to width.
void code_text(buffer& b, const char* name, std::uint8_t value, std::size_t width = 0) {
    // The buffer already holds the start of the line, so the width is measured from here and not
    // from the buffer's beginning.
    std::size_t const start = b.size();
    if (name != nullptr)
        b.append(std::string_view(name));
    else
        put(b, FMT_COMPILE("0x{:02X}"), value);
    while (b.size() - start < width) b.push_back(' ');
}

// Writes nothing for a status that no flag reads led up to. With 3 reads over 1200 us it adds "
// ATTN after 3 flag reads, 1200 us".
void wait_text(buffer& b, const trace_event& e) {
    if (e.reads == 0) return;
    b.append(std::string_view("  ATTN after "));
    reads_text(b, e.reads, "flag read");
    put(b, FMT_COMPILE(", {} us"), e.span_us);
}

// len is what the header announced and moved is what crossed the port; moved is shown only where
// they differ, as in "len=8 (5 moved)" for a frame cut off early. The dump covers just the bytes
// kept in head, at most 16, so a longer frame's dump ends without a mark. Five bytes 01 to 05 come
// out as " = 01020304 05".
void frame_text(buffer& b, const trace_event& e) {
    put(b, FMT_COMPILE("m={:02X} cs={:02X} magic={:04X} len={}"), e.mnum, e.cs, e.magic, e.len);
    if (e.moved != e.len) put(b, FMT_COMPILE(" ({} moved)"), e.moved);
    if (e.head_size == 0) return;
    b.append(std::string_view(" ="));
    // Data bytes in 4-byte words, as usbmon shows them.
    constexpr char HEX[] = "0123456789abcdef";
    for (std::size_t i = 0; i < e.head_size; ++i) {
        if (i % 4 == 0) b.push_back(' ');
        b.push_back(HEX[e.head[i] >> 4]);
        b.push_back(HEX[e.head[i] & 0x0F]);
    }
}

// Failure is tested before the type, so a failed command shows E instead of S. Its direction can
// still be read from the second letter of address_kind, "Co".
char direction(const trace_event& e) {
    if (e.failure) return 'E';
    switch (e.type) {
        case event_type::command:
        case event_type::frame_out: return 'S';
        case event_type::stray: return e.write ? 'S' : 'C';
        default: return 'C';
    }
}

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
    // Reached only by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new event_type lacks its case here.
    return "??";
}

// Idle and drain lines leave out the event's note; the other types print theirs.
void body(buffer& b, const trace_event& e) {
    switch (e.type) {
        case event_type::idle:
            b.append(std::string_view("idle, "));
            reads_text(b, e.reads, "flag read");
            put(b, FMT_COMPILE(" without ATTN over {} us"), e.span_us);
            return;
        case event_type::timeout:
            b.append(std::string_view("no ATTN, "));
            reads_text(b, e.reads, "flag read");
            put(b, FMT_COMPILE(" over {} us"), e.span_us);
            column(b, e.note);
            return;
        case event_type::status:
            code_text(b, status_name(e.value), e.value, STATUS_WIDTH);
            wait_text(b, e);
            column(b, e.note);
            return;
        case event_type::command:
            code_text(b, command_name(e.value), e.value);
            column(b, e.note);
            return;
        case event_type::frame_out:
        case event_type::frame_in:
            frame_text(b, e);
            column(b, e.note);
            return;
        case event_type::drain:
            b.append(std::string_view("drain, "));
            reads_text(b, e.reads, "data read");
            put(b, FMT_COMPILE(" over {} us"), e.span_us);
            return;
        case event_type::stray:
            put(b, FMT_COMPILE("{} {:02X}, {}"), e.write ? "write" : "read", e.value, e.note);
            return;
    }
}

// The line into b, without trailing blanks; its length.
std::size_t format_line(buffer& b, const trace_event& e, thread_column threads) {
    // Drops the previous line but keeps the memory, so a writer can reuse one buffer for every
    // event. Times above ten digits, from 10,000 seconds on, widen their column and are not cut.
    b.clear();
    // Threads are numbered from 1, as the decode's summary numbers them.
    if (threads == thread_column::shown)
        put(b, FMT_COMPILE("{:>10} T{} {} {}:{:03X} "), e.time_us, e.thread + 1, direction(e),
            address_kind(e), e.port);
    else
        put(b, FMT_COMPILE("{:>10} {} {}:{:03X} "), e.time_us, direction(e), address_kind(e),
            e.port);
    body(b, e);
    // A status padded to STATUS_WIDTH with no wait or note after it ends in blanks. They are only
    // left out of the returned length and stay in the buffer, so the text must be taken up to that
    // length.
    std::size_t n = b.size();
    while (n > 0 && b.data()[n - 1] == ' ') --n;
    return n;
}

// UTF-8 sequences as they are valid: the length of the one at text[i], or 0.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    // The cast keeps bytes from 0x80 up from comparing as negative where char is signed. This
    // lambda checks no bounds: i must lie inside text, and cont tests the size before it reads a
    // later byte.
    auto const b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    auto const cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i + k < text.size() && b(k) >= lo && b(k) <= hi;
    };
    unsigned const c = b(0);
    // U+0080 to U+009F are control characters too.
    if (c == 0xC2) return cont(1, 0xA0) ? 2 : 0;
    if (c >= 0xC3 && c <= 0xDF) return cont(1) ? 2 : 0;
    // A second byte below A0 would spell a character under U+0800 in more bytes than it needs.
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    // Stops at 9F to keep out the surrogates, U+D800 to U+DFFF. It must stay ahead of the next
    // test, whose range includes ED.
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    // The same guard against overlong forms, here for characters under U+10000.
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    // 8F as the highest second byte ends the range at U+10FFFF.
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    // Left over are ASCII, which the caller handles itself, lone continuation bytes, and the leads
    // C0, C1 and F5 to FF, which valid UTF-8 never uses.
    return 0;
}

}  // namespace

const char* clock_name(time_clock clock) {
    switch (clock) {
        case time_clock::board: return "board clock";
        case time_clock::performance_counter: return "host performance counter";
        case time_clock::unnamed: break;
    }
    return "clock not named by the capture";
}

// The thread part stands between time and direction because format_line writes its columns in that
// order; change the two together.
std::string trace_legend(thread_column threads, time_clock clock) {
    return fmt::format(
        "# time ({}, us), {}S driver to board / C board to driver / E failure or time-out, "
        "port, event\n",
        clock_name(clock), threads == thread_column::shown ? "host thread (T1 the first), " : "");
}

// Line ends are escaped as well, so the result stays on one line. A backslash passes unchanged,
// which means the output is for reading and can't be turned back into the input.
std::string shown_safely(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (std::size_t const n = c >= 0x80 ? utf8_length(text, i) : 0; n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            // Escapes one byte and tries again at the next, so a broken sequence doesn't swallow
            // what follows: E2 82 41 becomes \xE2\x82A.
            fmt::format_to(std::back_inserter(out), FMT_COMPILE("\\x{:02X}"), c);
            ++i;
        }
    }
    return out;
}

std::string trace_line(const trace_event& e, thread_column threads) {
    buffer b;
    return std::string(b.data(), format_line(b, e, threads));
}

// The stream is held by reference and must outlive the writer. Writing the legend here puts it
// ahead of any event.
trace_text_writer::trace_text_writer(std::ostream& out, thread_column threads, time_clock clock)
    : out_(out), threads_(threads) {
    out_ << trace_legend(threads, clock);
}

void trace_text_writer::on_event(const trace_event& e) {
    std::size_t const n = format_line(line_, e, threads_);
    // Cuts the trailing blanks before the line end is added.
    line_.resize(n);
    line_.push_back('\n');
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
}

// Uses only the trace's events, through the same writer that serves as a sink, so both ways give
// the same text. A trace without events yields the legend alone.
void write_trace_text(std::ostream& out, const decoded_trace& trace, thread_column threads,
                      time_clock clock) {
    trace_text_writer writer(out, threads, clock);
    for (const trace_event& e : trace.events) writer.on_event(e);
}

}  // namespace korvid::wire
