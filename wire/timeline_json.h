// The timeline form of a decoded trace: trace-event JSON for Perfetto and
// chrome://tracing, one track per kind of exchange, a duration event per
// message and per wait, an instant event per attention; and in a second
// process, one track per host thread with the exchanges each thread began. It is written as the
// decoder goes, so a run of any length takes no more memory than a short
// one. Its times are those of the trace, on the clock its otherData names
// ("clock": "board clock" for a run on the simulated board), so the same run
// gives the same bytes.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "wire/trace_decoder.h"
#include "wire/trace_text.h"

namespace korvid::wire {

// Writes the opening and the tracks' names at once, an event for each
// exchange, wait and attention as they come, and the closing at finish().
class timeline_writer final : public trace_sink {
public:
    explicit timeline_writer(std::ostream& out, time_clock clock = time_clock::board);
    void on_exchange(const exchange& x) override;
    void on_wait(const wait_span& w) override;
    void on_attention(std::uint64_t time_us) override;
    // Closes the array and the object; nothing may follow.
    void finish();

private:
    const std::string& quoted_label(const std::string& label);
    void write_line();
    void name_thread_track(std::uint16_t thread);

    std::ostream& out_;
    bool finished_ = false;
    fmt::memory_buffer line_;
    // Labels already quoted: a long run names the same few hundred
    // messages over and over. Emptied when full, so it stays small.
    std::unordered_map<std::string, std::string> quoted_;
    std::vector<bool> thread_named_;  // by thread index: its track is named
};

// A whole decoded trace at once.
void write_timeline_json(std::ostream& out, const decoded_trace& trace,
                         time_clock clock = time_clock::board);

// The text as a JSON string literal, quotes included; bytes that are not
// UTF-8 become U+FFFD.
std::string json_string(const std::string& text);

}  // namespace korvid::wire
