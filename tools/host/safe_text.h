// Bytes of the user's input (file names, flag values, script lines) as they
// can be shown in a message without playing tricks on the terminal.
#pragma once

#include <string>
#include <string_view>

namespace korvid::host {

// Bytes of the user's input as they can be shown in a message: printable
// text and whole UTF-8 characters as they are, control bytes and bytes that
// are not UTF-8 as \xNN.
std::string shown_safely(std::string_view text);

}  // namespace korvid::host
