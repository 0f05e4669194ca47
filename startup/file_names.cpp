// Which names the board may ask for. The name comes from the board and the
// file's bytes go back to it, so a name must stay inside the host's location.
#include <cctype>
#include <cstring>

#include "startup/startup.h"

namespace korvid {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Windows opens these devices under any folder and with any extension.
bool is_device_name(const char* component, std::size_t len) {
    static constexpr const char* const DEVICES[] = {"CON", "PRN",    "AUX",
                                                    "NUL", "CONIN$", "CONOUT$"};
    static constexpr const char* const NUMBERED[] = {"COM", "LPT"};
    std::size_t stem = 0;
    while (stem < len && component[stem] != '.') ++stem;
    while (stem > 0 && component[stem - 1] == ' ') --stem;
    auto const same = [&](const char* device) {
        std::size_t const n = std::strlen(device);
        if (n != stem) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (std::toupper(static_cast<unsigned char>(component[i])) != device[i]) return false;
        return true;
    };
    for (const char* device : DEVICES)
        if (same(device)) return true;
    for (const char* device : NUMBERED) {
        if (stem == 4 && component[3] >= '1' && component[3] <= '9') {
            bool prefix = true;
            for (std::size_t i = 0; i < 3; ++i)
                if (std::toupper(static_cast<unsigned char>(component[i])) != device[i])
                    prefix = false;
            if (prefix) return true;
        }
    }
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
