// Bytes of the user's input (file names, flag values, script lines) as they
// can be shown in a message without playing tricks on the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvid::host {

// Bytes of the user's input as they can be shown in a message: printable
// text and whole UTF-8 characters as they are, control bytes and bytes that
// are not UTF-8 as \xNN.
std::string shown_safely(std::string_view text);

// What of a too long script line, or of a word (a flag's value, a script's
// word), an error shows.
inline constexpr std::size_t SHOWN_BYTES_MAX = 40;

// A word of the user's as an error shows it: shown safely, and cut after
// SHOWN_BYTES_MAX bytes with how long it was.
std::string shown_briefly(std::string_view text);

}  // namespace korvid::host
