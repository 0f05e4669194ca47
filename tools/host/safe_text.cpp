// Showing the user's bytes safely.
#include "tools/host/safe_text.h"

#include <fmt/format.h>

namespace korvid::host {
namespace {

// UTF-8 sequences as they are valid: the length of the one at text[i], or 0.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    auto const b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    auto const cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i + k < text.size() && b(k) >= lo && b(k) <= hi;
    };
    unsigned const c = b(0);
    // U+0080 to U+009F are control characters too.
    if (c == 0xC2) return cont(1, 0xA0) ? 2 : 0;
    if (c >= 0xC3 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

}  // namespace

std::string shown_safely(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (std::size_t const n = c >= 0x80 ? utf8_length(text, i) : 0; n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += fmt::format("\\x{:02X}", c);
            ++i;
        }
    }
    return out;
}

std::string shown_briefly(std::string_view text) {
    if (text.size() <= SHOWN_BYTES_MAX) return shown_safely(text);
    return shown_safely(text.substr(0, SHOWN_BYTES_MAX)) + "... (" + std::to_string(text.size()) +
           " bytes)";
}

}  // namespace korvid::host
