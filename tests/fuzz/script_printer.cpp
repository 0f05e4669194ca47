// Script commands printed back as lines.
#include "tests/fuzz/script_printer.h"

#include <cstdio>

namespace korvid::fuzz {
namespace {

using host::script_op;

// Quote and backslash are escaped too, so the only bare quotes are the outer two: a"b becomes
// "a\x22b".
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and print as ffffffe9;
        // unsigned keeps it at two digits.
        auto const u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
            out += c;
        } else {
            // Backslash, x, two digits and the terminator.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", u);
            out += escape;
        }
    }
    return out + "\"";
}

// Two digits per byte with no separator, leading zero kept: 0x0A, 0xFF gives 0aff.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

}  // namespace

// The line has no '\n'; expect_round_trip adds it.
std::string print_script_line(const host::script_command& c) {
    std::string line = host::script_op_name(c.op);
    auto const arg = [&line](std::int32_t n) { line += " " + std::to_string(n); };
    switch (c.op) {
        case script_op::read:
            arg(c.channel);
            arg(c.args[0]);
            line += " " + quoted(c.first) + " " + quoted(c.second);
            break;
        case script_op::write:
            arg(c.channel);
            // With no data the line ends after the channel, without a trailing space.
            if (!c.bytes.empty()) line += " " + hex_bytes(c.bytes);
            break;
        case script_op::r30:
        case script_op::r3d:
        case script_op::r3f:
        case script_op::r36:
        case script_op::cancel:
        case script_op::set_param:
            // As many integers as the slot's description has numbers; a
            // selector as its number.
            arg(c.channel);
            // Args past this count are not printed, yet same_command compares them all.
            for (std::size_t i = 0; i < host::script_op_numbers(c.op); ++i) arg(c.args[i]);
            break;
        case script_op::wait:
            // Tests presence, not value: a wait of 0 still prints its 0.
            if (c.wait_ms) line += " " + std::to_string(*c.wait_ms);
            break;
        case script_op::poll:
        case script_op::slot2:
        case script_op::slot5:
        case script_op::slot6: break;
    }
    return line;
}

bool same_command(const host::script_command& a, const host::script_command& b) {
    return a.op == b.op && a.channel == b.channel && a.args == b.args && a.bytes == b.bytes &&
           a.first == b.first && a.second == b.second && a.wait_ms == b.wait_ms;
}

}  // namespace korvid::fuzz
