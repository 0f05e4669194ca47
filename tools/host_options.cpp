// Parsing of korvid-host's flags.
#include "tools/host_options.h"

#include <charconv>
#include <limits>

#include "tools/script.h"

namespace korvid::host {
namespace {

constexpr std::uint32_t HIGHEST_BASE = 0xFFFC;  // the block's last port is base + 3

// Takes the text only if the whole of it is a number: from_chars stops at the first character that
// is not a digit, so "12x" ends early and is refused. Empty text, a leading plus or space, and a
// value too large for T give nullopt as well. A minus sign is accepted when T is signed.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
    T value{};
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The flags that take a value, and which option each one fills.
enum class flag {
    first_unit,
    port,
    decline,
    firmware,
    requests,
    size,
    channels,
    script,
    deadline,
    trace,
    timeline,
    pcap,
    capture,
    replay,
    decode,
};

struct flag_name {
    std::string_view name;
    flag which;
};
// A new flag that takes a value needs an enumerator, a row here and a case in apply. Without the
// row, parse_options reports it as unknown.
constexpr flag_name VALUE_FLAGS[] = {
    {"--first-unit", flag::first_unit}, {"--port", flag::port},
    {"--decline", flag::decline},       {"--firmware", flag::firmware},
    {"--requests", flag::requests},     {"--size", flag::size},
    {"--channels", flag::channels},     {"--script", flag::script},
    {"--deadline", flag::deadline},     {"--trace", flag::trace},
    {"--timeline", flag::timeline},     {"--pcap", flag::pcap},
    {"--capture", flag::capture},       {"--replay", flag::replay},
    {"--decode", flag::decode},
};

// Matches whole names, so an abbreviation such as --req is not found; parse_options turns the
// nullopt into its "unknown flag" message.
std::optional<flag> value_flag(std::string_view name) {
    for (const flag_name& f : VALUE_FLAGS)
        if (f.name == name) return f.which;
    return std::nullopt;
}

// Returns the error as an optional so that a failing branch of apply can hand it straight back.
// For --size and 501 the message reads: --size: '501' is not a number from 1 to 500.
std::optional<usage_error> bad(std::string_view name, std::string_view value,
                               std::string_view wanted) {
    return usage_error{std::string(name) + ": '" + std::string(value) + "' is not " +
                       std::string(wanted)};
}

// A whole number from low to high.
std::optional<usage_error> set_number(int& target, std::string_view name, std::string_view value,
                                      int low, int high) {
    // Both bounds are allowed values. The target is written after the range check, so a refused
    // value leaves the option as it was.
    auto const n = parse_decimal<int>(value);
    if (!n || *n < low || *n > high)
        return bad(name, value,
                   "a number from " + std::to_string(low) + " to " + std::to_string(high));
    target = *n;
    return std::nullopt;
}

// Checks one flag's value and stores it in o; nullopt means success. A flag given twice keeps its
// last value. throughput_flag notes that --requests, --size or --channels was seen, because
// parse_options settles the workload after its loop.
std::optional<usage_error> apply(host_options& o, flag which, std::string_view name,
                                 std::string_view value, bool& throughput_flag) {
    switch (which) {
        case flag::first_unit: {
            // 3000000000 is refused as out of range, since the largest value is 2147483647.
            // Negative unit numbers are accepted.
            auto const n = parse_decimal<std::int32_t>(value);
            if (!n) return bad(name, value, "a whole number that fits 32 bits");
            o.first_unit = *n;
            return std::nullopt;
        }
        case flag::port: {
            auto const p = parse_port(value);
            if (!p)
                return bad(name, value,
                           "a hexadecimal port base from 0 to FFFC (the four ports "
                           "must fit in 16 bits)");
            o.port = *p;
            return std::nullopt;
        }
        case flag::decline: {
            auto const list = parse_channel_list(value);
            if (!list) return bad(name, value, "a list of channel numbers 0 to 5, such as 1,3");
            o.declined = *list;
            return std::nullopt;
        }
        case flag::firmware:
            if (value.empty()) return bad(name, value, "a folder");
            o.firmware = value;
            return std::nullopt;
        case flag::requests:
            throughput_flag = true;
            return set_number(o.requests, name, value, 1, 1'000'000);
        case flag::size:
            throughput_flag = true;
            return set_number(o.size, name, value, 1, MAX_TRANSFER);
        case flag::channels:
            throughput_flag = true;
            return set_number(o.channels, name, value, 1, CHANNELS);
        case flag::script:
            if (value.empty()) return bad(name, value, "a file name or -");
            o.script = value;
            // The workload is set at once, and parse_options compares it with throughput_flag
            // later, so the clash is found whichever flag came first.
            o.workload = workload_kind::script;
            return std::nullopt;
        case flag::deadline: {
            // Read into an int because set_number fills one. The range, 1 ms to one hour, keeps
            // the cast to unsigned from changing the value.
            int ms = 0;
            if (auto e = set_number(ms, name, value, 1, 3'600'000)) return e;
            o.deadline_ms = static_cast<std::uint32_t>(ms);
            return std::nullopt;
        }
        case flag::trace:
            if (value.empty()) return bad(name, value, "a file name");
            o.trace = value;
            return std::nullopt;
        case flag::timeline:
            if (value.empty()) return bad(name, value, "a file name");
            o.timeline = value;
            return std::nullopt;
        case flag::pcap:
        case flag::capture:
        case flag::replay:
        case flag::decode: {
            if (value.empty()) return bad(name, value, "a file name");
            // Only the four labels above lead here, so the last branch of the chain can stand for
            // decode without a test.
            std::string& target = which == flag::pcap      ? o.pcap
                                  : which == flag::capture ? o.capture
                                  : which == flag::replay  ? o.replay
                                                           : o.decode;
            target = value;
            return std::nullopt;
        }
    }
    // The switch has a case for each enumerator, so none gets here now. One added without a case
    // would, and would pass as a success.
    return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // In base 16 from_chars does not skip a 0x prefix by itself. The length test leaves a bare
    // "0x" in place, and the parse then stops at the x and refuses it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // Eight hexadecimal digits fill 32 bits exactly, so the value cannot overflow. Leading zeros
    // still fit, as in 000002A0.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The range test must come before the narrowing cast, which would turn 10000 into 0. FFFE is
    // refused because its fourth port would be 10001.
    if (ec != std::errc{} || end != text.data() + text.size() || value > HIGHEST_BASE)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Marks the listed channels, one comma-separated part per pass. For "1,3" the first pass marks 1
// and leaves "3"; the second finds no comma, marks 3 and returns. A repeated number changes
// nothing. An empty part, as in "1,,3", in "1," or in an empty list, fails as a number.
std::optional<std::array<bool, CHANNELS>> parse_channel_list(std::string_view text) {
    std::array<bool, CHANNELS> channels{};
    while (true) {
        std::size_t const comma = text.find(',');
        std::string_view const part = text.substr(0, comma);
        auto const n = parse_decimal<int>(part);
        if (!n || *n < 0 || *n >= CHANNELS) return std::nullopt;
        channels[static_cast<std::size_t>(*n)] = true;
        if (comma == std::string_view::npos) return channels;
        text.remove_prefix(comma + 1);
    }
}

// Walks the arguments once and stops at the first error. Checks that involve more than one flag
// wait until the loop is done, so that the order on the command line does not matter.
std::variant<host_options, usage_error> parse_options(const std::vector<std::string_view>& args) {
    host_options o;
    bool throughput_flag = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // Parsing goes on after --help, so a bad flag later on the line still gives a usage error.
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
        if (arg == "--verbose" || arg == "-v") {
            o.verbose = true;
            continue;
        }
        if (arg == "--real-ports") {
            o.real_ports = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        // Splits at the first =, so --trace=a=b has the value a=b. A flag ending in = has an empty
        // value, which is not the same as none: apply judges it and the next argument is left
        // alone.
        if (std::size_t const eq = arg.find('='); arg.starts_with("--") && eq != arg.npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        auto const which = value_flag(name);
        if (!which) {
            return usage_error{"unknown " +
                               std::string(arg.starts_with("-") ? "flag '" : "argument '") +
                               std::string(arg) + "' (see --help)"};
        }
        if (!value) {
            if (i + 1 >= args.size())
                return usage_error{std::string(name) + " needs a value (see --help)"};
            // The next argument is taken even if it starts with a dash, which is what lets
            // "--first-unit -2" work. Moving i on keeps the loop from reading it again as a flag.
            value = args[++i];
        }
        if (auto error = apply(o, *which, name, *value, throughput_flag)) return *error;
    }
    if (throughput_flag && o.workload == workload_kind::script)
        return usage_error{
            "--script runs its own requests; it does not go with "
            "--requests, --size or --channels"};
    if (throughput_flag) o.workload = workload_kind::throughput;
    // Each term adds 0 or 1, so the sum counts how many of the three files were named. --trace,
    // --timeline and --pcap are left out because --decode writes them.
    if (!o.replay.empty() + !o.decode.empty() + !o.capture.empty() > 1)
        return usage_error{"--capture, --replay and --decode each go alone"};
    return o;
}

// The limits in this text are typed in by hand, while the parser takes some from constants such as
// MAX_TRANSFER, so the two must be changed together.
std::string help_text() {
    return R"(Usage: korvid-host [FLAGS]

Plays the host program for the KORVID driver: boots the simulated 68k board
(hello, drain, a query, the two firmware files, done), registers the six
channel units, runs a workload, polls until every request has completed or the
deadline has passed, and prints a summary. The driver's own texts go to
standard error as "KORVID: text"; everything else to standard output.

Driver configuration:
  --first-unit N     unit number of channel 0 (default 0)
  --port HEX         port base of the board, hexadecimal (default 2A0); the
                     simulated board sits there
  --verbose, -v      set OPT_VERBOSE: the driver reports its start-up texts
  --decline LIST     refuse the units of these channels, e.g. 1,3 (channels 0-5)
  --firmware DIR     folder of the files the board asks for (default: the
                     source tree's firmware/)

Workload (the demo unless one of these is given):
  --requests N       throughput run: N reads and writes in all (default 1000)
  --size BYTES       bytes per read and write, 1 to 500 (default 256)
  --channels K       spread them over the first K accepted channels (default 6)
  --script FILE      run the requests in FILE, one per line; - reads standard
                     input (a terminal gets each line's result as it is typed)

Run:
  --deadline MS      give up on outstanding requests once MS of board time
                     pass without a completion (default 10000)
  --trace FILE       the port traffic decoded, one line per event
  --timeline FILE    the same as trace-event JSON (Perfetto, chrome://tracing)
  --pcap FILE        the same as pcapng, one packet per message, for Wireshark
                     with the kit's korvid.lua dissector
  --help, -h         this text

Field capture (docs/capture.md):
  --capture FILE     record every port access, tick read and sleep of the run,
                     and the calls into the driver, to a capture file
  --replay FILE      run the driver against a capture instead of a board: every
                     read answered from it, every write, tick read and sleep
                     checked, the files read from --firmware; prints
                     "replayed N accesses, identical" or the first divergence
                     (exit status 1)
  --decode FILE      write a capture's --trace, --timeline and --pcap files
  --real-ports       korvid-host.exe: drive the board on this machine's ports
                     instead of the simulated one (needs port access)

A flag's value may follow it as the next argument or after =, as --port=300.

The demo writes a line to every channel and reads it back, checking the data.
A throughput run keeps one write or read in flight per channel, each read
checked against the write before it.

)" + script_help() +
           R"(
Exit status: 0 when the board booted, every request completed and every check
passed; 1 when something failed at run time; 2 for a usage error.
)";
}

}  // namespace korvid::host
