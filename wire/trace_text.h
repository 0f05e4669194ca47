// The text form of a decoded trace: one line per event, in the manner of the
// Linux usbmon text format, after a comment line that says how to read them.
// It holds board time only, so the same run gives the same bytes.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>

#include "wire/trace_decoder.h"

namespace korvid::wire {

inline constexpr const char* TRACE_LEGEND =
    "# board time (us), host thread (T1 the first), S driver to board / C board to driver"
    " / E failure or time-out, port, event\n";

// One line of the text trace, without its line end or trailing blanks.
std::string trace_line(const trace_event& e);

// Writes the legend at once, then each event's line as the decoder gives it.
class trace_text_writer final : public trace_sink {
public:
    explicit trace_text_writer(std::ostream& out);
    void on_event(const trace_event& e) override;

private:
    std::ostream& out_;
    fmt::memory_buffer line_;
};

// A whole decoded trace at once.
void write_trace_text(std::ostream& out, const decoded_trace& trace);

}  // namespace korvid::wire
