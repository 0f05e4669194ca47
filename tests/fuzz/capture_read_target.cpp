// Fuzz target: a capture file read and decoded as korvid-host --decode does
// it, to the text trace, the timeline and pcapng, with the capture library's
// public interface.
//
// The input is a capture file with its CRCs set (capture_input.h), so that
// damage of any kind reaches the header's lines, the chunks' lengths and
// every kind of record: port accesses, blocks, folded runs, tick reads,
// sleeps, host calls and returns. Checked, reading element by element: the
// times never go back, port values are bytes, the count agrees, and any
// damage is reported as one printable line that names the file. Then,
// decoding as the program does, in one pass: every element is counted and
// every port access reaches the decoder once; the text trace is a comment
// line naming the clock and then lines of printable ASCII (the names from
// the board's bytes escaped), each with its time, host thread and direction,
// the times never going back; the pcapng file is a section, an interface and
// whole packet blocks; the timeline is JSON and printable ASCII; the decode's
// summary (what --decode prints of the header, the module, the counts, the
// threads and the end) is lines of printable ASCII and whole UTF-8
// characters that are no control characters, whatever the header's texts
// hold; and the heap never holds more than a bound that does not grow with
// the number of elements. The decode takes each repeat run whole: the
// accesses it hands on must be those that reading element by element and
// folding the flag reads gives, one for one.
//
// A capture may expand to far more elements than its bytes (a run of a
// million accesses is a few bytes): one that holds more than DECODE_CAP is
// read up to READ_CAP and not decoded, so that an execution stays short.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/decode.h"
#include "capture/reader.h"
#include "tests/fuzz/capture_input.h"
#include "wire/access_table.h"
#include "wire/pcapng_writer.h"
#include "wire/timeline_json.h"
#include "wire/trace_decoder.h"
#include "wire/trace_text.h"

namespace korvid::fuzz {
namespace {

constexpr std::uint64_t READ_CAP = 1u << 20;
constexpr std::uint64_t DECODE_CAP = 1u << 19;
// What the decode may hold at once besides what grows with the file's bytes
// (the chunk being read, a call's payload, a frame): the decoder's and the
// writers' fixed state.
constexpr std::size_t HEAP_SLACK = 512 * 1024;
constexpr std::size_t HEAP_PER_FILE_BYTE = 16;
constexpr std::size_t TRACE_LINE_MAX = 16 * 1024;
constexpr std::size_t TIMELINE_KEPT_MAX = 64 * 1024;
constexpr std::size_t HEAP_SAMPLE_EVERY = 1024;

// Printable ASCII only: what the trace and the timeline are made of (their
// names from the board's bytes are escaped to it).
bool printable_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    return true;
}

// A line a person may be shown on a terminal: printable ASCII, and UTF-8
// characters that are whole, shortest, no surrogate and no C1 control
// (U+0080 to U+009F, CSI among them). Decoded here on its own, not by the
// escaping it checks.
bool shown_line(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            ++i;
            continue;
        }
        std::size_t const n = (c & 0xE0) == 0xC0   ? 2
                              : (c & 0xF0) == 0xE0 ? 3
                              : (c & 0xF8) == 0xF0 ? 4
                                                   : 0;
        if (n == 0 || i + n > text.size()) return false;
        std::uint32_t cp = c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            auto const d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        static constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < SMALLEST[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp <= 0x9F)
            return false;
        i += n;
    }
    return true;
}

// A stream that checks what is written as it comes, holding at most one
// line or one block. It takes each write whole, so that the check costs
// little beside the decode it watches.
class checking_buf : public std::streambuf {
public:
    std::size_t held_capacity() const { return held_.capacity(); }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            char const one = static_cast<char>(c);
            take(&one, 1);
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        take(s, static_cast<std::size_t>(n));
        return n;
    }
    virtual void take(const char* s, std::size_t n) = 0;
    std::string held_;
};

// The text trace: a comment line, then one line per event.
class trace_lines final : public checking_buf {
public:
    std::uint64_t lines() const { return lines_; }
    void finish() const {
        if (!held_.empty()) capture_fail("the trace ends inside a line");
        if (lines_ == 0) capture_fail("a trace without its comment line");
    }

private:
    void take(const char* s, std::size_t n) override {
        while (n > 0) {
            auto const* newline = static_cast<const char*>(std::memchr(s, '\n', n));
            std::size_t const part = newline ? static_cast<std::size_t>(newline - s) : n;
            if (held_.size() + part > TRACE_LINE_MAX)
                capture_fail("a trace line of more than %zu bytes", TRACE_LINE_MAX);
            held_.append(s, part);
            if (!newline) return;
            line_done();
            s += part + 1;
            n -= part + 1;
        }
    }
    void line_done() {
        if (!printable_ascii(held_))
            capture_fail("a trace line with bytes that are not printable ASCII: %s", held_.c_str());
        if (lines_++ == 0) {
            if (held_.rfind("# time (", 0) != 0)
                capture_fail("the trace does not begin with its legend and clock: %s",
                             held_.c_str());
        } else {
            unsigned long long time = 0;
            unsigned thread = 0;
            char direction = 0;
            if (std::sscanf(held_.c_str(), "%llu T%u %c ", &time, &thread, &direction) != 3 ||
                thread == 0 || (direction != 'S' && direction != 'C' && direction != 'E'))
                capture_fail("a trace line without its time, thread and direction: %s",
                             held_.c_str());
            if (time < previous_) capture_fail("a trace line earlier than the one before it");
            previous_ = time;
        }
        held_.clear();
    }
    std::uint64_t lines_ = 0;
    unsigned long long previous_ = 0;
};

std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
    return v;
}

// The pcapng file: a section header, an interface, then enhanced packet
// blocks, each whole, its two lengths equal, its packet inside it.
class pcapng_blocks final : public checking_buf {
public:
    std::uint64_t packets() const { return packets_; }
    void finish() const {
        if (!held_.empty()) capture_fail("the pcapng file ends inside a block");
        if (blocks_ < 2) capture_fail("a pcapng file without its section and interface");
    }

private:
    void take(const char* s, std::size_t n) override {
        held_.append(s, n);
        std::size_t at = 0;
        while (held_.size() - at >= 8) {
            std::uint32_t const total = le32(held_, at + 4);
            if (total < 12 || total % 4 != 0 || total > (1u << 20))
                capture_fail("a pcapng block of %u bytes", total);
            if (held_.size() - at < total) break;
            block_done(at, total);
            at += total;
        }
        held_.erase(0, at);
    }
    void block_done(std::size_t at, std::uint32_t total) {
        std::uint32_t const type = le32(held_, at);
        if (le32(held_, at + total - 4) != total)
            capture_fail("a pcapng block whose lengths differ");
        std::uint32_t const expected = blocks_ == 0 ? 0x0A0D0D0A : blocks_ == 1 ? 1 : 6;
        if (type != expected) capture_fail("pcapng block %llu of type %#x", ull(blocks_), type);
        if (type == 6) {
            std::uint32_t const captured = le32(held_, at + 20);
            if (captured != le32(held_, at + 24) || 28 + captured > total - 4)
                capture_fail("a packet of %u bytes in a block of %u", captured, total);
            if (captured < wire::PACKET_PREFIX_SIZE ||
                static_cast<std::uint8_t>(held_[at + 28]) != wire::PACKET_VERSION)
                capture_fail("a packet without its prefix");
            ++packets_;
        }
        ++blocks_;
    }
    static unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }
    std::uint64_t blocks_ = 0;
    std::uint64_t packets_ = 0;
};

// The timeline, kept whole while it is short enough to parse.
class timeline_text final : public checking_buf {
public:
    bool whole() const { return !dropped_; }
    const std::string& text() const { return held_; }

private:
    void take(const char* s, std::size_t n) override {
        for (std::size_t i = 0; i < n; ++i)
            if (s[i] != '\n' && !printable_ascii(std::string_view(s + i, 1)))
                capture_fail("the timeline holds byte %02X", static_cast<unsigned char>(s[i]));
        if (dropped_) return;
        if (held_.size() + n > TIMELINE_KEPT_MAX) {
            dropped_ = true;
            std::string().swap(held_);
            return;
        }
        held_.append(s, n);
    }
    bool dropped_ = false;
};

void expect_timeline_json(const timeline_text& timeline) {
    if (!timeline.whole()) return;
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(timeline.text());
    } catch (const nlohmann::json::parse_error& e) {
        capture_fail("the timeline is not JSON: %s", e.what());
    }
    if (!j.is_object() || !j.contains("traceEvents") || !j["traceEvents"].is_array())
        capture_fail("a timeline without its traceEvents");
}

// A running digest of a sequence of accesses, to set two sequences side by
// side without holding either.
struct access_digest {
    std::uint64_t value = 0xcbf29ce484222325u;
    std::uint64_t count = 0;
    void add(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            value ^= (v >> (8 * i)) & 0xFF;
            value *= 0x100000001b3u;
        }
    }
    void feed(const wire::port_access& a) {
        add(a.time_us);
        add(static_cast<std::uint64_t>(a.port) | static_cast<std::uint64_t>(a.write) << 16 |
            static_cast<std::uint64_t>(a.value) << 24 | static_cast<std::uint64_t>(a.thread) << 32);
        add(a.repeat);
        ++count;
    }
};

// The accesses of the capture read element by element, identical flag
// reads folded as the decode folds them.
access_digest expanded_accesses(const std::string& path) {
    access_digest digest;
    std::string error;
    std::unique_ptr<capture::capture_reader> r = capture::capture_reader::open(path, error);
    if (!r) return digest;
    wire::basic_access_joiner joiner(digest, r->info().port_base);
    capture::element e;
    while (r->next(e))
        if (auto const a = capture::port_access_of(e)) joiner.feed(*a);
    joiner.flush();
    return digest;
}

void decode(const std::string& path, const read_pass& pass, std::size_t file_size) {
    trace_lines text_buf;
    pcapng_blocks pcap_buf;
    timeline_text json_buf;
    std::ostream text_out(&text_buf);
    std::ostream pcap_out(&pcap_buf);
    std::ostream json_out(&json_buf);

    auto const held = [&] {
        return text_buf.held_capacity() + pcap_buf.held_capacity() + json_buf.held_capacity();
    };
    std::size_t const base = heap_in_use() - held();
    std::size_t const bound = HEAP_SLACK + HEAP_PER_FILE_BYTE * file_size;
    std::size_t peak = 0;
    auto const sample = [&] {
        std::size_t const now = heap_in_use() - held();
        if (now > base && now - base > peak) peak = now - base;
    };

    // As korvid-host --decode: the outputs made once the header has named
    // the port base, each access to the decoder and to the pcapng writer.
    wire::sink_fan fan;
    std::unique_ptr<wire::trace_text_writer> text;
    std::unique_ptr<wire::timeline_writer> json;
    std::unique_ptr<wire::trace_decoder> decoder;
    std::unique_ptr<wire::pcapng_decoder> packets;
    std::uint64_t accesses = 0;
    std::uint64_t fed = 0;
    std::uint64_t last_us = 0;
    access_digest digest;
    bool opened = false;
    capture::decoded_capture const d = capture::stream_capture(
        path, opened,
        [&](const wire::port_access& a) {
            if (a.time_us < last_us) capture_fail("an access earlier than the one before it");
            last_us = a.time_us;
            accesses += a.repeat;
            digest.feed(a);
            decoder->feed(a);
            packets->feed(a);
            if (++fed % HEAP_SAMPLE_EVERY == 0) sample();
        },
        [&](const capture::capture_info& info) {
            text = std::make_unique<wire::trace_text_writer>(text_out, wire::thread_column::shown);
            fan.add(*text);
            json = std::make_unique<wire::timeline_writer>(json_out);
            fan.add(*json);
            decoder = std::make_unique<wire::trace_decoder>(info.port_base, fan);
            packets = std::make_unique<wire::pcapng_decoder>(pcap_out, info.port_base);
        });
    sample();
    if (opened != pass.opened)
        capture_fail("the decode opened what the reader did not, or not what it did");
    if (!opened) return;
    decoder->finish();
    json->finish();
    packets->finish();
    sample();
    // The decode counts the lock's takings, not its releases.
    if (d.elements + d.calls + d.locks + pass.lock_releases != pass.elements)
        capture_fail("the decode counts %llu elements, the reader handed out %llu",
                     static_cast<unsigned long long>(d.elements + d.calls + d.locks),
                     static_cast<unsigned long long>(pass.elements - pass.lock_releases));
    if (accesses != pass.port_accesses)
        capture_fail("%llu port accesses decoded of %llu",
                     static_cast<unsigned long long>(accesses),
                     static_cast<unsigned long long>(pass.port_accesses));
    if (d.error != pass.error) capture_fail("the decode's error differs from the reader's");
    // A capture read here expands to fewer accesses than the decode hands
    // on one by one, so none is only counted.
    if (d.not_decoded != 0) capture_fail("accesses counted, not decoded, within the budget");
    if (access_digest const one_by_one = expanded_accesses(path);
        one_by_one.count != digest.count || one_by_one.value != digest.value)
        capture_fail(
            "the decode of whole runs hands on %llu accesses, element by element %llu, "
            "or others",
            static_cast<unsigned long long>(digest.count),
            static_cast<unsigned long long>(one_by_one.count));
    if (peak > bound)
        capture_fail(
            "the decode held %zu bytes on the heap for a capture of %zu bytes and %llu "
            "elements; the bound is %zu",
            peak, file_size, static_cast<unsigned long long>(pass.elements), bound);
    text_buf.finish();
    pcap_buf.finish();
    expect_timeline_json(json_buf);
    for (const std::string& line : capture::decode_summary(path, d))
        if (!shown_line(line))
            capture_fail("a line of the decode's summary: %s", wire::shown_safely(line).c_str());
}

void run_capture_read(const std::uint8_t* data, std::size_t size) {
    const std::string& path = capture_file_of(data, size);
    read_pass const pass = read_whole(path, READ_CAP);
    if (pass.capped || pass.elements > DECODE_CAP) return;
    decode(path, pass, size);
}

}  // namespace
}  // namespace korvid::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvid::fuzz::run_capture_read(data, size);
    return 0;
}
