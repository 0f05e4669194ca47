// The driver's texts, recognised by their fixed parts.
#include "tests/support/driver_texts.h"

namespace korvid::test {
namespace {

// Decides whether a string is one of the driver's messages. Exact texts are tried first, then each
// known prefix; once a prefix matches, the check on the rest gives the final answer. Text that
// matches nothing is refused.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool all_digits(const std::string& text, std::size_t from) {
    // An empty tail is refused, so a message that stops after its prefix does not count.
    if (from >= text.size()) return false;
    for (std::size_t i = from; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// A port base as the driver prints it: upper-case hexadecimal, no leading zeros.
bool port_base_text(const std::string& text, std::size_t from) {
    // One to four digits: "2A0" passes, while "02A0", "0" and "12A00" fail.
    if (from >= text.size() || text.size() - from > 4 || text[from] == '0') return false;
    for (std::size_t i = from; i < text.size(); ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F')))
            return false;
    return true;
}

}  // namespace

bool is_driver_text(const std::string& t) {
    static const std::string EXACT[] = {"time-out waiting for status", "time-out waiting for ack",
                                        "time-out waiting for idle"};
    for (const std::string& e : EXACT)
        if (t == e) return true;
    for (const std::string port_text : {"68k not found at addr = ", "68k board detected @"})
        if (starts_with(t, port_text)) return port_base_text(t, port_text.size());
    static const std::string ERROR_RETURNED = "ERROR Returned: ";
    if (starts_with(t, ERROR_RETURNED)) return all_digits(t, ERROR_RETURNED.size());
    // Only the prefix and the middle part are checked; the number between them and the length
    // after them may be anything.
    if (starts_with(t, "ntx: m# ")) return t.find(", magic = ADF0, len = ") != std::string::npos;
    for (const std::string file_text : {"can't open file '", "can't send file '"})
        if (starts_with(t, file_text)) return t.size() > file_text.size() && t.back() == '\'';
    return false;
}

}  // namespace korvid::test
