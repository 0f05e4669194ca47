// The text form of a decoded trace: one line per event, in the manner of the
// Linux usbmon text format, after a comment line that says how to read them:
// which clock the time column counts (board time for a run on the simulated
// board, the host's performance counter for a capture of a real board), so
// that the same run gives the same bytes. With the thread column, each line
// also names the host thread of its access, from T1: a capture's threads in
// the order it names them, the one thread of a live run.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "wire/trace_decoder.h"

namespace korvid::wire {

// The clock the times of a trace, a timeline and a pcapng file count, in
// microseconds.
enum class time_clock : std::uint8_t {
    board,                // the simulated board's virtual clock: a run of korvid-host or
                          // the kit, a capture of one
    performance_counter,  // the host's performance counter: korvid-capture.dll on a real board
    unnamed,              // a capture whose header names neither
};
// "board clock", "host performance counter", "clock not named by the capture".
const char* clock_name(time_clock clock);

// Whether the lines name the host thread: where the accesses carry it (a
// run of korvid-host, a capture), not where they don't (the kit's board).
enum class thread_column : bool { hidden, shown };

// The comment line that opens a trace, its line end included: "# time
// (board clock, us), S driver to board / ...".
std::string trace_legend(thread_column threads, time_clock clock = time_clock::board);

// Text that came from outside (a capture's header, a file name) as a line
// of ours may show it: printable ASCII and whole UTF-8 characters as they
// are, control bytes (C1 ones too) and bytes that are not UTF-8 as \xNN.
std::string shown_safely(std::string_view text);

// One line of the text trace, without its line end or trailing blanks.
std::string trace_line(const trace_event& e, thread_column threads = thread_column::hidden);

// Writes the legend at once, then each event's line as the decoder gives it.
class trace_text_writer final : public trace_sink {
public:
    explicit trace_text_writer(std::ostream& out, thread_column threads = thread_column::hidden,
                               time_clock clock = time_clock::board);
    void on_event(const trace_event& e) override;

private:
    std::ostream& out_;
    thread_column threads_;
    fmt::memory_buffer line_;
};

// A whole decoded trace at once.
void write_trace_text(std::ostream& out, const decoded_trace& trace,
                      thread_column threads = thread_column::hidden,
                      time_clock clock = time_clock::board);

}  // namespace korvid::wire
