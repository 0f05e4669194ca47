// Prints a parsed script command back as a script line, in the one spelling
// the parser reads back to the same command: channel and integers in
// decimal, write data as hex bytes, read strings quoted with every byte
// that is not plain printable text as \xNN.
#pragma once

#include <string>

#include "tools/host/script.h"

namespace korvid::fuzz {

std::string print_script_line(const host::script_command& c);

// Whether two commands ask for the same thing: everything but the line
// number and the line's own text.
bool same_command(const host::script_command& a, const host::script_command& b);

}  // namespace korvid::fuzz
