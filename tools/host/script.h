// Script mode: one request per line, so that a person can call every slot of
// the driver's table and watch what it does. A script is read one line at a
// time, each line at most SCRIPT_LINE_MAX bytes, so that a script of any
// length (or an endless pipe) takes no more memory than one line. Parsing is
// separate from running, so that a file's bad line can be reported, with its
// number, before the board is touched.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/host/safe_text.h"

namespace korvid::host {

// Each calls one slot of the driver's table (script_op_slot).
enum class script_op {
    read,       // channel_read
    write,      // channel_write
    r30,        // channel_request_30
    r3d,        // channel_request_3d
    r3f,        // channel_request_3f
    r36,        // channel_request_36
    cancel,     // channel_cancel
    set_param,  // channel_set_param
    poll,       // device_poll, once
    wait,       // device_poll until nothing is outstanding or nothing completes for a while
    slot2,      // driver_slot_2
    slot5,      // driver_slot_5
    slot6,      // driver_slot_6
};

struct script_command {
    script_op op = script_op::poll;
    int line = 0;
    int channel = 0;
    std::array<std::int32_t, 4> args{};  // the integer arguments, in the order given
    std::vector<std::uint8_t> bytes;     // write: the data
    std::string first;                   // read: the two string fields
    std::string second;
    std::optional<std::uint32_t> wait_ms;  // wait: board time; default the --deadline
    std::string text;                      // the line without its comment, for the output
};

struct script_error {
    int line = 0;
    std::string message;
    bool ends_script = false;  // nothing after it can be read: a line too long
};

// The longest line a script may have, without its line end.
inline constexpr std::size_t SCRIPT_LINE_MAX = std::size_t{256} * 1024;

// One line: a command, nothing (a blank or comment line), or an error.
using parsed_line = std::variant<std::monostate, script_command, script_error>;
parsed_line parse_script_line(std::string_view text, int line);

// Reads and parses the next line of a stream. False at the end of the
// stream; line counts the lines read. A line longer than SCRIPT_LINE_MAX is
// an error that ends the script (its first bytes only are shown). Whether
// the stream failed is the caller's to ask (in.bad()).
bool next_script_line(std::istream& in, int& line, parsed_line& parsed);

// Every line of a stream; the first bad line stops it.
std::variant<std::vector<script_command>, script_error> parse_script(std::istream& in);

// The script commands, as --help lists them.
std::string script_help();

// The name a script uses for an operation ("read", "r30", ...).
const char* script_op_name(script_op op);
// The slot of the driver's table it calls, as capture/slots.h numbers them.
int script_op_slot(script_op op);
// How many integer arguments (args) it takes after its channel: the
// numbers of its slot's description after the channel record (r30: 4).
std::size_t script_op_numbers(script_op op);

}  // namespace korvid::host
