// The text form of a decoded trace: one line per event, in the manner of the
// Linux usbmon text format, after a comment line that says how to read them.
// It holds board time only, so the same run gives the same bytes. With the
// thread column, each line also names the host thread of its access, from
// T1: a capture's threads in the order it names them, the one thread of a
// live run.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>

#include "wire/trace_decoder.h"

namespace korvid::wire {

inline constexpr const char* TRACE_LEGEND =
    "# board time (us), S driver to board / C board to driver / E failure or time-out,"
    " port, event\n";
inline constexpr const char* TRACE_LEGEND_THREADS =
    "# board time (us), host thread (T1 the first), S driver to board / C board to driver"
    " / E failure or time-out, port, event\n";

// Whether the lines name the host thread: where the accesses carry it (a
// run of korvid-host, a capture), not where they don't (the kit's board).
enum class thread_column : bool { hidden, shown };

// One line of the text trace, without its line end or trailing blanks.
std::string trace_line(const trace_event& e, thread_column threads = thread_column::hidden);

// Writes the legend at once, then each event's line as the decoder gives it.
class trace_text_writer final : public trace_sink {
public:
    explicit trace_text_writer(std::ostream& out, thread_column threads = thread_column::hidden);
    void on_event(const trace_event& e) override;

private:
    std::ostream& out_;
    thread_column threads_;
    fmt::memory_buffer line_;
};

// A whole decoded trace at once.
void write_trace_text(std::ostream& out, const decoded_trace& trace,
                      thread_column threads = thread_column::hidden);

}  // namespace korvid::wire
