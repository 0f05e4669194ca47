// The two forms of a decoded trace: text with one line per event, in the
// manner of the Linux usbmon text format, and trace-event JSON for Perfetto
// and chrome://tracing. Both hold board time only, so the same run gives the
// same bytes.
#pragma once

#include <ostream>
#include <string>

#include "tools/trace_decoder.h"

namespace korvid::host {

// One line of the text trace, without its line end.
std::string trace_line(const trace_event& e);

// A comment line that says how to read the lines, then one line per event.
void write_trace_text(std::ostream& out, const decoded_trace& trace);

// A JSON object with a traceEvents array: one track per kind of exchange, a
// duration event per message and per wait, an instant event per attention.
void write_timeline_json(std::ostream& out, const decoded_trace& trace);

// The text as a JSON string literal, quotes included.
std::string json_string(const std::string& text);

}  // namespace korvid::host
