// The script parser: words and quoted strings, one command per line.
#include "tools/host/script.h"

#include "tools/host/safe_text.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "capture/slots.h"
#include "korvid.h"

namespace korvid::host {
namespace {

// Turns script text into script_command values; nothing here runs a command. next_script_line
// takes one line from the stream and passes it to parse_script_line, which splits it into tokens,
// looks the first one up in COMMANDS and has a line_parser check the others against that entry.
// parse_script repeats this until the stream ends or a line is bad. A bad line comes back as a
// script_error inside the returned variant, so callers have to look at which alternative they got.
// Names, usage texts and slot numbers come from the one table.
constexpr std::size_t MAX_WRITE_BYTES = 65536;

// quoted changes the meaning of the same text: "4b" in quotes is two characters of data where a
// bare 4b is one byte, and a quoted word is never taken as a number or a command name.
struct token {
    std::string text;
    bool quoted = false;
};

// The highest channel a command names.
constexpr int LAST_CHANNEL = KORVID_CHANNELS - 1;

// name has to view a string literal, because script_op_name hands out its data() as a C string and
// relies on the terminating zero.
struct command_entry {
    std::string_view name;
    script_op op;
    std::string_view usage;
    int slot;  // the slot of the driver's table it calls (capture/slots.h)
};

// poll and wait share the device_poll slot, so a slot number does not identify an operation. A new
// script_op needs a row here and a case in line_parser::parse.
constexpr command_entry COMMANDS[] = {
    {"read", script_op::read, "read CH COUNT [FIRST [SECOND]]",
     capture::slot_index("channel_read")},
    {"write", script_op::write, "write CH DATA...", capture::slot_index("channel_write")},
    {"r30", script_op::r30, "r30 CH A2 A3 A4 A5", capture::slot_index("channel_request_30")},
    {"r3d", script_op::r3d, "r3d CH", capture::slot_index("channel_request_3d")},
    {"r3f", script_op::r3f, "r3f CH A2 A3", capture::slot_index("channel_request_3f")},
    {"r36", script_op::r36, "r36 CH A2", capture::slot_index("channel_request_36")},
    {"cancel", script_op::cancel, "cancel CH", capture::slot_index("channel_cancel")},
    {"param", script_op::set_param, "param CH VALUE read|write|SELECTOR",
     capture::slot_index("channel_set_param")},
    {"poll", script_op::poll, "poll", capture::slot_index("device_poll")},
    {"wait", script_op::wait, "wait [MS]", capture::slot_index("device_poll")},
    {"slot2", script_op::slot2, "slot2", capture::slot_index("driver_slot_2")},
    {"slot5", script_op::slot5, "slot5", capture::slot_index("driver_slot_5")},
    {"slot6", script_op::slot6, "slot6", capture::slot_index("driver_slot_6")},
};

// Every command calls a slot the description names.
constexpr bool every_slot_named() {
    for (const command_entry& c : COMMANDS)
        if (c.slot >= KORVID_TABLE_SLOTS) return false;
    return true;
}
// Checked while compiling, so a misspelt slot name stops the build and numbers_after_record can
// index SLOTS with a table entry's slot.
static_assert(every_slot_named(), "a script command names an operation capture/slots.h lacks");

// The numbers a slot takes after its channel record, as the description has
// them.
constexpr std::size_t numbers_after_record(int slot) {
    const capture::slot_description& d = capture::SLOTS[static_cast<std::size_t>(slot)];
    std::size_t n = 0;
    // Starts at 1 because argument 0 is the channel record. Arguments of another kind than number
    // are passed over, as a script does not give them as integers.
    for (std::size_t i = 1; i < d.arguments; ++i)
        if (d.args[i] == capture::argument::number) ++n;
    return n;
}

// The match is exact and case-sensitive. The pointer leads into the constant table, so it stays
// valid after the line's tokens are gone; null means no such command.
const command_entry* find_command(std::string_view name) {
    for (const command_entry& c : COMMANDS)
        if (c.name == name) return &c;
    // An alias: the entry returned is param's own, so an error in a set-param line is headed
    // "param". The recursion ends at once because param has a row.
    if (name == "set-param") return find_command("param");
    return nullptr;
}

const command_entry& entry_of(script_op op) {
    for (const command_entry& c : COMMANDS)
        if (c.op == op) return c;
    // Each script_op has a row, so this is reached only with a value outside the enumeration; it
    // gives the reference something to refer to.
    return COMMANDS[0];
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The escape after a backslash in a quoted string; false when it isn't one.
bool unescape(std::string_view text, std::size_t& i, std::string& out) {
    // i stands just past the backslash. A backslash that ends the line fails here, so it is
    // reported as an unknown escape, not as a missing closing quote.
    if (i >= text.size()) return false;
    switch (char const c = text[i++]) {
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        // Takes the single digit, not an octal number: \012 is a zero byte followed by the
        // characters 1 and 2.
        case '0': out += '\0'; return true;
        case '\\':
        case '"': out += c; return true;
        case 'x': {
            // Exactly two digits are needed and used: \x414 gives 4 * 16 + 1 = 65, the letter A,
            // and then a plain 4.
            if (i + 2 > text.size()) return false;
            int const hi = hex_digit(text[i]);
            int const lo = hex_digit(text[i + 1]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            return true;
        }
        default: return false;
    }
}

struct split_line {
    std::vector<token> tokens;
    std::size_t end = 0;  // where the command ends: the comment's #, or the line's end
};

// Splits a line into words and quoted strings; a # outside quotes ends it.
std::variant<split_line, std::string> tokenize(std::string_view text) {
    std::vector<token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        char const c = text[i];
        // Counting \r as a blank lets lines that end in \r\n parse like those that end in \n.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            token t{{}, true};
            ++i;
            while (true) {
                if (i >= text.size()) return std::string("a quoted string has no closing \"");
                char const q = text[i++];
                if (q == '"') break;
                if (q != '\\') {
                    t.text += q;
                } else if (!unescape(text, i, t.text)) {
                    return std::string(
                        "unknown escape in a quoted string (use \\n \\r \\t \\0 "
                        "\\\\ \\\" or \\xNN)");
                }
            }
            // An empty "" is still a token, so a read can leave FIRST empty and give SECOND. Text
            // straight after the closing quote starts a new token.
            tokens.push_back(std::move(t));
        } else {
            token t;
            // A quote inside a bare word is an ordinary character, while # ends the word even
            // without a blank before it: 4b#note is the word 4b and a comment.
            while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' &&
                   text[i] != '\n' && text[i] != '#')
                t.text += text[i++];
            tokens.push_back(std::move(t));
        }
    }
    return split_line{std::move(tokens), i};
}

// A decimal or 0x-hexadecimal number, negative ones too, that fits 32 bits
// either signed or unsigned; its 32 bits as the driver takes them.
std::optional<std::int32_t> parse_int(const token& t) {
    if (t.quoted || t.text.empty()) return std::nullopt;
    std::string_view s = t.text;
    bool const negative = s.front() == '-';
    if (negative) s.remove_prefix(1);
    int base = 10;
    // A bare 0x is too short for the prefix, stays decimal and fails below because the parse stops
    // at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    std::uint64_t magnitude = 0;
    auto const [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    // from_chars takes no sign for an unsigned type, so +5 and --5 fail, and a lone minus leaves s
    // empty. The end test refuses trailing characters, as in 12ab.
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    // The range runs from -2147483648 to 4294967295; the 64-bit magnitude leaves room to compare
    // before narrowing.
    if (negative ? magnitude > 0x8000'0000ULL : magnitude > 0xFFFF'FFFFULL) return std::nullopt;
    // Two's complement by hand: -1 has magnitude 1, ~1 + 1 sets all 64 bits, and the low 32 are
    // 0xFFFFFFFF. Writing 0xFFFFFFFF therefore gives the same result, -1.
    std::uint64_t const bits = negative ? (~magnitude + 1) : magnitude;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

// Hex bytes as one word or several: "4b4f" or "4b 4f".
bool append_hex(const std::string& word, std::vector<std::uint8_t>& bytes) {
    // Two digits make a byte, so an odd length is refused before anything is appended. A bad digit
    // further on leaves the earlier bytes in place; parse_write then drops the whole command.
    if (word.empty() || word.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < word.size(); i += 2) {
        int const hi = hex_digit(word[i]);
        int const lo = hex_digit(word[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

// The bytes of "pattern N": a counting pattern that shows where bytes went missing.
void append_pattern(std::size_t count, std::vector<std::uint8_t>& bytes) {
    // The count wraps after 255 and starts at 0 for each pattern: a length of 258 gives 0 to 255,
    // then 0 and 1.
    for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(i & 0xFF));
}

// Checks one line's tokens against its table entry and fills a script_command. Token 0 is the
// command's name, so a channel is token 1 and further arguments start at token 2. Each step
// returns at the first problem, and the half-filled command is discarded.
class line_parser {
public:
    line_parser(const command_entry& entry, std::vector<token> tokens, int line)
        : entry_(entry), tokens_(std::move(tokens)), line_(line) {}

    parsed_line parse() {
        script_command c;
        c.op = entry_.op;
        c.line = line_;
        switch (entry_.op) {
            case script_op::read: return parse_read(c);
            case script_op::write: return parse_write(c);
            case script_op::r30:
            case script_op::r3d:
            case script_op::cancel:
            case script_op::r3f:
            // The slot's description sets how many integers are required, so r3d, r3f and the
            // others share one path and differ in the count alone.
            case script_op::r36: return with_channel_and_ints(c, numbers_after_record(entry_.slot));
            case script_op::set_param: return parse_param(c);
            case script_op::wait: return parse_wait(c);
            case script_op::poll:
            case script_op::slot2:
            case script_op::slot5:
            case script_op::slot6:
                if (tokens_.size() > 1) return error("takes no arguments");
                return c;
        }
        return error("unknown command");
    }

private:
    // Frames the problem with the command's name and usage, as in "poll: takes no arguments
    // (usage: poll)". The line number travels in its own field, not in the message.
    script_error error(const std::string& problem) const {
        return {line_, std::string(entry_.name) + ": " + problem +
                           " (usage: " + std::string(entry_.usage) + ")"};
    }

    // An empty result means success, here and in integer; a value is the error to return.
    std::optional<script_error> channel(script_command& c) {
        if (tokens_.size() < 2) return error("needs a channel number");
        auto const n = parse_int(tokens_[1]);
        // The negative test also catches large unsigned input: 0xFFFFFFFF arrives from parse_int
        // as -1.
        if (!n || *n < 0 || *n > LAST_CHANNEL)
            return error("channel '" + shown_briefly(tokens_[1].text) +
                         "' is not a number from 0 to " + std::to_string(LAST_CHANNEL));
        c.channel = *n;
        return std::nullopt;
    }

    // what serves both messages, so it has to read well after "needs" and at the start of a
    // sentence, as "a count" does. out is left alone on failure.
    std::optional<script_error> integer(std::size_t at, std::int32_t& out, const char* what) {
        if (at >= tokens_.size()) return error(std::string("needs ") + what);
        auto const n = parse_int(tokens_[at]);
        if (!n)
            return error(std::string(what) + " '" + shown_briefly(tokens_[at].text) +
                         "' is not a number (decimal or 0x hexadecimal, 32 bits)");
        out = *n;
        return std::nullopt;
    }

    // count must not exceed the four elements of args and NAMES. With a count of 2, the tokens are
    // the name, the channel and two integers; a fifth token is too many.
    parsed_line with_channel_and_ints(script_command& c, std::size_t count) {
        if (auto e = channel(c)) return *e;
        static constexpr const char* NAMES[] = {"argument 2", "argument 3", "argument 4",
                                                "argument 5"};
        static_assert(std::size(NAMES) == std::tuple_size_v<decltype(script_command::args)>);
        for (std::size_t i = 0; i < count; ++i)
            if (auto e = integer(2 + i, c.args[i], NAMES[i])) return *e;
        if (tokens_.size() > 2 + count) return error("too many arguments");
        return c;
    }

    parsed_line parse_read(script_command& c) {
        if (auto e = channel(c)) return *e;
        if (auto e = integer(2, c.args[0], "a count")) return *e;
        // The string fields are taken as text, quoted or bare, and are not cut to the request's
        // field size here.
        if (tokens_.size() > 3) c.first = tokens_[3].text;
        if (tokens_.size() > 4) c.second = tokens_[4].text;
        if (tokens_.size() > 5) return error("too many arguments");
        return c;
    }

    // Appends each item to one buffer in the order given: "KO" 4b4f pattern 2 makes 2 + 2 + 2 = 6
    // bytes. No data at all is accepted and leaves the buffer empty.
    parsed_line parse_write(script_command& c) {
        if (auto e = channel(c)) return *e;
        for (std::size_t i = 2; i < tokens_.size(); ++i) {
            const token& t = tokens_[i];
            if (t.quoted) {
                c.bytes.insert(c.bytes.end(), t.text.begin(), t.text.end());
            } else if (t.text == "pattern") {
                std::int32_t n = 0;
                if (auto e = integer(i + 1, n, "a pattern length")) return *e;
                // The sign is tested before the cast, which would turn a negative length into a
                // huge one, and the limit before append_pattern allocates for it.
                if (n < 0 || static_cast<std::size_t>(n) > MAX_WRITE_BYTES)
                    return error("a pattern length runs from 0 to 65536");
                append_pattern(static_cast<std::size_t>(n), c.bytes);
                // Steps over the length, which would otherwise be read as hex bytes on the next
                // turn.
                ++i;
            } else if (!append_hex(t.text, c.bytes)) {
                return error("'" + shown_briefly(t.text) +
                             "' is neither a \"quoted string\", hex bytes nor pattern N");
            }
            // Tested after each item, since several items within the limit can pass it together;
            // exactly 65536 bytes are accepted.
            if (c.bytes.size() > MAX_WRITE_BYTES) return error("more than 65536 bytes");
        }
        return c;
    }

    parsed_line parse_param(script_command& c) {
        if (auto e = channel(c)) return *e;
        if (auto e = integer(2, c.args[0], "a value")) return *e;
        if (tokens_.size() < 4) return error("needs a selector");
        const token& s = tokens_[3];
        // The words stand for selectors 1 and 0. A quoted "read" falls through to integer, which
        // refuses quoted tokens.
        if (!s.quoted && s.text == "read") {
            c.args[1] = 1;
        } else if (!s.quoted && s.text == "write") {
            c.args[1] = 0;
        } else if (auto e = integer(3, c.args[1], "a selector")) {
            return *e;
        }
        if (tokens_.size() > 4) return error("too many arguments");
        return c;
    }

    parsed_line parse_wait(script_command& c) {
        if (tokens_.size() > 2) return error("too many arguments");
        if (tokens_.size() == 2) {
            std::int32_t ms = 0;
            if (auto e = integer(1, ms, "a time in ms")) return *e;
            // A time above 2147483647 is refused here too, because parse_int wraps it: 3000000000
            // becomes -1294967296. Without a time wait_ms stays empty, which is not the same as
            // wait 0.
            if (ms < 0) return error("a time cannot be negative");
            c.wait_ms = static_cast<std::uint32_t>(ms);
        }
        return c;
    }

    // Refers to a row of the constant COMMANDS table, which outlives the parser.
    const command_entry& entry_;
    std::vector<token> tokens_;
    int line_;
};

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t'))
        text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

}  // namespace

const char* script_op_name(script_op op) { return entry_of(op).name.data(); }

int script_op_slot(script_op op) { return entry_of(op).slot; }

std::size_t script_op_numbers(script_op op) {
    switch (op) {
        case script_op::r30:
        case script_op::r3d:
        case script_op::r3f:
        case script_op::r36:
        case script_op::cancel:
        case script_op::set_param: return numbers_after_record(entry_of(op).slot);
        default: return 0;
    }
}

parsed_line parse_script_line(std::string_view text, int line) {
    auto split = tokenize(text);
    if (auto* problem = std::get_if<std::string>(&split)) return script_error{line, *problem};
    auto [tokens, end] = std::get<split_line>(std::move(split));
    if (tokens.empty()) return std::monostate{};
    // A quoted first word is refused even if it spells a command.
    const command_entry* entry = tokens[0].quoted ? nullptr : find_command(tokens[0].text);
    if (entry == nullptr)
        return script_error{line,
                            "unknown command '" + shown_briefly(tokens[0].text) + "' (see --help)"};
    parsed_line parsed = line_parser(*entry, std::move(tokens), line).parse();
    // Cuts at the position tokenize found, so a # inside quotes stays in the text: "  read 0 16  #
    // first" is kept as "read 0 16".
    if (auto* c = std::get_if<script_command>(&parsed)) c->text = trimmed(text.substr(0, end));
    return parsed;
}

bool next_script_line(std::istream& in, int& line, parsed_line& parsed) {
    std::streambuf* const buf = in.rdbuf();
    std::string text;
    // Tells the end of the stream from an empty line: a lone line end counts as a line, and so
    // does a last line without one.
    bool any = false;
    while (true) {
        // Reading the buffer directly bypasses the stream's own state, so eofbit has to be set by
        // hand below.
        int const c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            break;
        }
        any = true;
        if (c == '\n') break;
        // Tested after the line end and before the append, so a line of exactly SCRIPT_LINE_MAX
        // bytes still passes and the byte after it is the one that fails.
        if (text.size() == SCRIPT_LINE_MAX) {
            // The rest of the line is not read: it may never end.
            ++line;
            parsed = script_error{
                line,
                "the line is longer than " + std::to_string(SCRIPT_LINE_MAX) +
                    " bytes; it begins '" +
                    shown_safely(std::string_view(text).substr(0, SHOWN_BYTES_MAX)) + "...'",
                true};
            return true;
        }
        text += static_cast<char>(c);
    }
    if (!any) return false;
    ++line;
    parsed = parse_script_line(text, line);
    return true;
}

std::variant<std::vector<script_command>, script_error> parse_script(std::istream& in) {
    std::vector<script_command> commands;
    int line = 0;
    parsed_line parsed;
    while (next_script_line(in, line, parsed)) {
        // Commands parsed before the bad line are dropped with it, so a caller gets a whole script
        // or an error, never part of one.
        if (auto* e = std::get_if<script_error>(&parsed)) return *e;
        if (auto* c = std::get_if<script_command>(&parsed)) commands.push_back(std::move(*c));
    }
    return commands;
}

// The slot numbers and the last channel are filled in from the code, but the command descriptions
// are written out here, apart from the usage texts in COMMANDS; a changed command needs both
// edited. Braces in the text are fmt placeholders, so a literal one must be doubled.
std::string script_help() {
    auto const slot = [](script_op op) { return script_op_slot(op); };
    return fmt::format(
        R"(Script commands, one per line (# starts a comment; CH is a channel, 0 to {last};
numbers are decimal or 0x hexadecimal):
  read CH COUNT [FIRST [SECOND]]   slot {read}: read COUNT bytes; FIRST and SECOND
                                   fill the request's two 16-byte string fields
  write CH DATA...                 slot {write}: write the bytes; DATA is any mix of
                                   "quoted text" (\n \t \xNN ...), hex bytes
                                   (4b 4f or 4b4f) and pattern N (N counting
                                   bytes); the count is the number of bytes
  r30 CH A2 A3 A4 A5               slot {r30}: request 30 (low 8 bits of each sent)
  r3d CH                           slot {r3d}: request 3D
  r3f CH A2 A3                     slot {r3f}: request 3F (low 16 bits sent)
  r36 CH A2                        slot {r36}: request 36 (low 16 bits sent)
  cancel CH                        slot {cancel}: forget the channel's pending requests
  param CH VALUE read|write|SEL    slot {param}: set the read parameter (selector 1)
                                   or the write parameter (any other selector)
  poll                             slot {poll}, once
  wait [MS]                        slot {poll} until nothing is outstanding, or until
                                   MS of board time pass without a completion
                                   (default: --deadline)
  slot2, slot5, slot6              the fixed slots
After the last line the host polls until every request has completed or the
deadline has passed.
)",
        fmt::arg("last", LAST_CHANNEL), fmt::arg("read", slot(script_op::read)),
        fmt::arg("write", slot(script_op::write)), fmt::arg("r30", slot(script_op::r30)),
        fmt::arg("r3d", slot(script_op::r3d)), fmt::arg("r3f", slot(script_op::r3f)),
        fmt::arg("r36", slot(script_op::r36)), fmt::arg("cancel", slot(script_op::cancel)),
        fmt::arg("param", slot(script_op::set_param)), fmt::arg("poll", slot(script_op::poll)));
}

}  // namespace korvid::host
