// Which names the board may ask for. The name comes from the board and the
// file's bytes go back to it, so a name must stay inside the host's location.
#include <cctype>
#include <cstring>

#include "startup/startup.h"

namespace korvid {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool same_letters(const char* text, const char* device, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != device[i]) return false;
    return true;
}

// The digits Windows takes after COM and LPT: 0 to 9 and the superscripts
// one, two and three as their single bytes.
bool is_port_digit(char c) {
    auto const b = static_cast<unsigned char>(c);
    return (b >= '0' && b <= '9') || b == 0xB9 || b == 0xB2 || b == 0xB3;
}

// Windows opens these devices under any folder and with any extension.
bool is_device_name(const char* component, std::size_t len) {
    static constexpr const char* const DEVICES[] = {"CON",    "PRN",     "AUX",   "NUL",
                                                    "CONIN$", "CONOUT$", "CLOCK$"};
    static constexpr const char* const NUMBERED[] = {"COM", "LPT"};
    std::size_t stem = 0;
    while (stem < len && component[stem] != '.') ++stem;
    while (stem > 0 && component[stem - 1] == ' ') --stem;
    for (const char* device : DEVICES) {
        std::size_t const n = std::strlen(device);
        if (n == stem && same_letters(component, device, n)) return true;
    }
    for (const char* device : NUMBERED)
        if (stem == 4 && same_letters(component, device, 3) && is_port_digit(component[3]))
            return true;
    return false;
}

// A component of dots and spaces only: "..", and the forms Windows trims to it.
bool is_dots(const char* component, std::size_t len) {
    bool any_dot = false;
    for (std::size_t i = 0; i < len; ++i) {
        if (component[i] == '.')
            any_dot = true;
        else if (component[i] != ' ')
            return false;
    }
    return any_dot && len >= 2;
}

}  // namespace

bool board_file_name_allowed(const char* name) {
    if (is_separator(name[0])) return false;              // rooted, or a UNC or device path
    if (std::strchr(name, ':') != nullptr) return false;  // drive letter or stream
    const char* component = name;
    for (;;) {
        std::size_t len = 0;
        while (component[len] != '\0' && !is_separator(component[len])) ++len;
        if (is_dots(component, len) || is_device_name(component, len)) return false;
        if (component[len] == '\0') return true;
        component += len + 1;
    }
}

}  // namespace korvid
