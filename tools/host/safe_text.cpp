// Showing the user's bytes safely.
#include "tools/host/safe_text.h"

#include "wire/trace_text.h"

namespace korvid::host {

// The one escaping of outside text, shared with the capture's decode.
std::string shown_safely(std::string_view text) { return wire::shown_safely(text); }

std::string shown_briefly(std::string_view text) {
    if (text.size() <= SHOWN_BYTES_MAX) return shown_safely(text);
    return shown_safely(text.substr(0, SHOWN_BYTES_MAX)) + "... (" + std::to_string(text.size()) +
           " bytes)";
}

}  // namespace korvid::host
