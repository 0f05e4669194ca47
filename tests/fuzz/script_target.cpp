// Fuzz target: any bytes as a korvid-host script.
//
// The parse of the whole script is a program or an error, never a crash or a
// read out of bounds (each line is also parsed on its own from a buffer of
// exactly its size, so a read past its end shows under AddressSanitizer, and
// must agree with the whole parse). An error names a line of the script and
// says something. A program's commands carry increasing line numbers, and
// printed back one per line they parse to the same program.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tests/fuzz/script_printer.h"
#include "tools/host/script.h"

namespace korvid::fuzz {
namespace {

using host::parsed_line;
using host::script_command;
using host::script_error;
using program = std::vector<script_command>;

[[noreturn]] void fail(const char* what, int line) {
    std::fprintf(stderr, "script check failed: %s (line %d)\n", what, line);
    std::abort();
}

// The script's lines as std::getline gives them: split at '\n', and no
// empty line after a final '\n'.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t const end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Parses one line from a heap copy of exactly its length.
parsed_line parse_alone(std::string_view line, int number) {
    std::unique_ptr<char[]> const copy(new char[line.size() == 0 ? 1 : line.size()]);
    std::copy(line.begin(), line.end(), copy.get());
    return host::parse_script_line(std::string_view(copy.get(), line.size()), number);
}

// Line by line, the first error stops the script, as the whole parse does.
std::variant<program, script_error> parse_by_lines(std::string_view text) {
    program commands;
    int number = 0;
    for (std::string_view line : lines_of(text)) {
        parsed_line parsed = parse_alone(line, ++number);
        if (auto* e = std::get_if<script_error>(&parsed)) return *e;
        if (auto* c = std::get_if<script_command>(&parsed)) commands.push_back(std::move(*c));
    }
    return commands;
}

std::variant<program, script_error> parse_whole(const std::string& text) {
    std::istringstream in(text);
    return host::parse_script(in);
}

void expect_error_sound(const script_error& e, std::size_t lines) {
    if (e.line < 1 || static_cast<std::size_t>(e.line) > lines)
        fail("error outside the script", e.line);
    if (e.message.empty()) fail("error without a message", e.line);
}

void expect_round_trip(const program& commands) {
    std::string printed;
    int previous = 0;
    for (const script_command& c : commands) {
        if (c.line <= previous) fail("line numbers not increasing", c.line);
        previous = c.line;
        if (c.text.empty()) fail("a command without its text", c.line);
        printed += print_script_line(c) + "\n";
    }
    auto const again = parse_whole(printed);
    if (auto* e = std::get_if<script_error>(&again)) {
        std::fprintf(stderr, "printed line %d does not parse: %s\n", e->line, e->message.c_str());
        fail("the printed program does not parse", e->line);
    }
    const program& reparsed = std::get<program>(again);
    if (reparsed.size() != commands.size()) fail("the printed program has another length", 0);
    for (std::size_t i = 0; i < commands.size(); ++i)
        if (!same_command(commands[i], reparsed[i]))
            fail("a printed command parses to another", commands[i].line);
}

void run_script(const std::uint8_t* data, std::size_t size) {
    std::string const text(reinterpret_cast<const char*>(data), size);
    auto const whole = parse_whole(text);
    auto const by_lines = parse_by_lines(text);
    if (whole.index() != by_lines.index()) fail("whole and line-by-line parses disagree", 0);
    if (auto* e = std::get_if<script_error>(&whole)) {
        const script_error& other = std::get<script_error>(by_lines);
        if (e->line != other.line || e->message != other.message)
            fail("whole and line-by-line parses report different errors", e->line);
        expect_error_sound(*e, lines_of(text).size());
        return;
    }
    const program& commands = std::get<program>(whole);
    const program& other = std::get<program>(by_lines);
    if (commands.size() != other.size()) fail("whole and line-by-line programs differ", 0);
    for (std::size_t i = 0; i < commands.size(); ++i)
        if (!same_command(commands[i], other[i]) || commands[i].line != other[i].line)
            fail("whole and line-by-line programs differ", commands[i].line);
    expect_round_trip(commands);
}

}  // namespace
}  // namespace korvid::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvid::fuzz::run_script(data, size);
    return 0;
}
