// Fuzz target: any sequence of port accesses through korvid-host's trace
// decoder, its text trace and its timeline.
//
// Each access takes three input bytes: the port and direction, the value,
// and a number for the time step (or for the repeat of a flag read). Time
// never goes back, as the board records it. Checked: the decoded trace
// counts every access and keeps its spans in order; the text is a comment
// line and then one line per event, each line printable text that starts
// with the event's time, host thread and direction, the times never going
// back; the timeline is valid JSON whose traceEvents each have a phase, and
// a time and a positive duration where the phase needs them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/timeline_json.h"
#include "wire/trace_decoder.h"
#include "wire/trace_text.h"

namespace korvid::fuzz {
namespace {

constexpr std::uint16_t BASE = 0x2A0;
constexpr std::size_t BYTES_PER_ACCESS = 3;
constexpr std::uint64_t US_PER_MS = 1000;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "trace check failed: %s %s\n", what, detail.c_str());
    std::abort();
}

// Byte 0: bits 0-2 the port offset (4 to 7 lie outside the block), bit 3 a
// write, bits 4-5 the time step before the access (1 us, N us, N ms or
// N * 100 ms, N being byte 2), bits 6-7 a repeat of a flag read (none,
// none, N + 1, 1000 * (N + 1)); with bits 6-7 of 1, this access and the ones
// after it are host thread N % 4's (thread 0's until the first).
std::vector<wire::port_access> accesses_of(const std::uint8_t* data, std::size_t size) {
    std::vector<wire::port_access> log;
    std::uint64_t now_us = 0;
    std::uint16_t thread = 0;
    for (std::size_t at = 0; at + BYTES_PER_ACCESS <= size; at += BYTES_PER_ACCESS) {
        std::uint8_t const how = data[at];
        std::uint64_t const n = data[at + 2];
        wire::port_access a;
        a.port = static_cast<std::uint16_t>(BASE + (how & 7));
        a.write = (how & 8) != 0;
        a.value = data[at + 1];
        switch ((how >> 4) & 3) {
            case 0: now_us += 1; break;
            case 1: now_us += n; break;
            case 2: now_us += n * US_PER_MS; break;
            default: now_us += n * 100 * US_PER_MS; break;
        }
        a.time_us = now_us;
        bool const flag_read = !a.write && (how & 7) == wire::PORT_FLAGS;
        switch (how >> 6) {
            case 2: a.repeat = flag_read ? static_cast<std::uint32_t>(n + 1) : 1; break;
            case 3: a.repeat = flag_read ? static_cast<std::uint32_t>(1000 * (n + 1)) : 1; break;
            case 1: thread = static_cast<std::uint16_t>(n % 4); break;
            default: a.repeat = 1; break;
        }
        a.thread = thread;
        log.push_back(a);
    }
    return log;
}

void expect_decoded_sound(const wire::decoded_trace& t, const std::vector<wire::port_access>& log) {
    std::uint64_t total = 0;
    for (const wire::port_access& a : log) total += a.repeat;
    if (t.accesses != total) fail("accesses counted", std::to_string(t.accesses));
    if (t.idle_accesses > t.accesses) fail("more idle accesses than accesses");
    if (!log.empty() && (t.first_us != log.front().time_us || t.last_us != log.back().time_us))
        fail("first or last time");
    for (const wire::exchange& x : t.exchanges)
        if (x.start_us > x.end_us || x.end_us > t.last_us) fail("exchange span", x.label);
    for (const wire::wait_span& w : t.waits)
        if (w.start_us > w.end_us || w.end_us > t.last_us) fail("wait span");
}

void expect_text_well_formed(const std::string& text, const wire::decoded_trace& t) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line.rfind("# ", 0) != 0) fail("no comment line first");
    std::size_t count = 0;
    unsigned long long previous = 0;
    while (std::getline(in, line)) {
        if (count >= t.events.size()) fail("more lines than events", line);
        const wire::trace_event& e = t.events[count++];
        for (char c : line) {
            auto const u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F) fail("control byte in a line", line);
        }
        unsigned long long time = 0;
        unsigned thread = 0;
        char direction = 0;
        if (std::sscanf(line.c_str(), "%llu T%u %c ", &time, &thread, &direction) != 3 ||
            time != e.time_us || thread != e.thread + 1U ||
            (direction != 'S' && direction != 'C' && direction != 'E'))
            fail("line does not start with its time, thread and direction", line);
        if (time < previous) fail("a line earlier than the one before it", line);
        previous = time;
    }
    if (count != t.events.size()) fail("fewer lines than events");
    if (text.empty() || text.back() != '\n') fail("text without a final line end");
}

// Checks the timeline as it is parsed, without building its tree (the
// tree's allocations took most of an execution): the root is an object
// whose traceEvents is an array of objects, each with a string ph; each
// event but metadata ("M") has an unsigned ts and a string name, and a
// duration event ("X") a positive unsigned dur. Where a key repeats, its
// last value counts.
class timeline_check final : public nlohmann::json::json_sax_t {
public:
    void finish() const {
        if (!seen_events_) fail("timeline without a traceEvents array");
    }

    bool null() override { return scalar(kind::other); }
    bool boolean(bool) override { return scalar(kind::other); }
    bool number_integer(number_integer_t) override { return scalar(kind::other); }
    bool number_unsigned(number_unsigned_t v) override {
        return scalar(v == 0 ? kind::zero : kind::positive);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(kind::other); }
    bool string(string_t& v) override {
        if (depth_ == EVENT_DEPTH && key_ == "ph") event_.ph_text = v;
        return scalar(kind::text);
    }
    bool binary(binary_t&) override { return scalar(kind::other); }
    bool start_object(std::size_t) override {
        enter(true);
        if (depth_ == EVENT_DEPTH) event_ = {};
        return true;
    }
    bool end_object() override {
        if (depth_ == EVENT_DEPTH) event_done();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        enter(false);
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ == ROOT_DEPTH) in_events_ = k == "traceEvents";
        if (depth_ == EVENT_DEPTH) key_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        fail("timeline is not JSON:", e.what());
    }

private:
    // Depth of the container a value is in: 1 the root, 2 traceEvents, 3 an
    // event.
    static constexpr int ROOT_DEPTH = 1;
    static constexpr int EVENTS_DEPTH = 2;
    static constexpr int EVENT_DEPTH = 3;
    enum class kind : std::uint8_t { absent, text, zero, positive, other };
    struct event_fields {
        kind ph = kind::absent, ts = kind::absent, name = kind::absent, dur = kind::absent;
        std::string ph_text;
    };

    // A container opens: the root must be an object, traceEvents an array,
    // each of its elements an object.
    void enter(bool object) {
        if (depth_ == 0 && !object) fail("timeline without a traceEvents array");
        if (depth_ == ROOT_DEPTH && in_events_) {
            if (object) fail("timeline without a traceEvents array");
            seen_events_ = true;
        }
        if (depth_ == EVENTS_DEPTH && in_events_ && !object) fail("event without ph");
        if (depth_ == EVENT_DEPTH) field(kind::other);
        ++depth_;
    }
    bool scalar(kind k) {
        if (depth_ == 0) fail("timeline without a traceEvents array");
        if (depth_ == ROOT_DEPTH && in_events_) fail("timeline without a traceEvents array");
        if (depth_ == EVENTS_DEPTH && in_events_) fail("event without ph");
        if (depth_ == EVENT_DEPTH) field(k);
        return true;
    }
    void field(kind k) {
        if (!in_events_) return;
        if (key_ == "ph")
            event_.ph = k;
        else if (key_ == "ts")
            event_.ts = k;
        else if (key_ == "name")
            event_.name = k;
        else if (key_ == "dur")
            event_.dur = k;
    }
    void event_done() {
        if (!in_events_) return;
        ++events_;
        if (event_.ph != kind::text) event_fail("event without ph");
        if (event_.ph_text == "M") return;
        if (event_.ts != kind::zero && event_.ts != kind::positive) event_fail("event without ts");
        if (event_.name != kind::text) event_fail("event without name");
        if (event_.ph_text == "X" && event_.dur != kind::positive)
            event_fail("duration event without a positive dur");
    }
    [[noreturn]] void event_fail(const char* what) const {
        fail(what, "(event " + std::to_string(events_) + " of traceEvents)");
    }

    int depth_ = 0;
    bool in_events_ = false;
    bool seen_events_ = false;
    std::string key_;
    event_fields event_;
    std::uint64_t events_ = 0;
};

void expect_timeline_valid(const std::string& text) {
    timeline_check check;
    nlohmann::json::sax_parse(text, &check);
    check.finish();
}

void run_trace(const std::uint8_t* data, std::size_t size) {
    std::vector<wire::port_access> const log = accesses_of(data, size);
    wire::decoded_trace const trace = wire::decode(BASE, log);
    std::ostringstream text;
    wire::write_trace_text(text, trace, wire::thread_column::shown);
    // With KORVID_FUZZ_TRACE set, the accesses and the text trace.
    if (std::getenv("KORVID_FUZZ_TRACE") != nullptr) {
        for (const wire::port_access& a : log)
            std::fprintf(stderr, "  %10llu T%u %s %03X %02X x%u\n",
                         static_cast<unsigned long long>(a.time_us), a.thread + 1U,
                         a.write ? "out" : "in ", a.port, a.value, a.repeat);
        std::fputs(text.str().c_str(), stderr);
    }
    expect_decoded_sound(trace, log);
    expect_text_well_formed(text.str(), trace);
    std::ostringstream timeline;
    wire::write_timeline_json(timeline, trace);
    expect_timeline_valid(timeline.str());
}

}  // namespace
}  // namespace korvid::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvid::fuzz::run_trace(data, size);
    return 0;
}
