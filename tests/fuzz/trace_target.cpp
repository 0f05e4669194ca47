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

void expect_timeline_valid(const std::string& text) {
    nlohmann::json timeline;
    try {
        timeline = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        fail("timeline is not JSON:", e.what());
    }
    if (!timeline.is_object() || !timeline.contains("traceEvents") ||
        !timeline["traceEvents"].is_array())
        fail("timeline without a traceEvents array");
    for (const nlohmann::json& e : timeline["traceEvents"]) {
        if (!e.is_object() || !e.contains("ph") || !e["ph"].is_string()) fail("event without ph");
        std::string const ph = e["ph"];
        if (ph == "M") continue;
        if (!e.contains("ts") || !e["ts"].is_number_unsigned()) fail("event without ts", e.dump());
        if (!e.contains("name") || !e["name"].is_string()) fail("event without name", e.dump());
        if (ph == "X" && (!e.contains("dur") || !e["dur"].is_number_unsigned() || e["dur"] == 0))
            fail("duration event without a positive dur", e.dump());
    }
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
