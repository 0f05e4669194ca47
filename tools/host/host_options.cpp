// Parsing of korvid-host's flags: CLI11 splits the command line, a table
// says what each flag's value must be.
#include "tools/host/host_options.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <map>

#include "tools/host/safe_text.h"
#include "tools/host/script.h"

namespace korvid::host {
namespace {

// The whole text must be the number. std::from_chars skips no blanks and takes no plus sign, so "
// 5", "+5" and an empty text give nullopt, as does a number too large for T. A minus sign passes
// for the signed types used here, which leaves the range to the caller.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
    T value{};
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit and still reports success, so "12x"
    // would pass as 12 if the end pointer were not compared too.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

using flag_result = std::optional<usage_error>;

// Builds the one form of message that a bad value gets, such as "--size: '900' is not a number
// from 1 to 500". The views may point into temporary strings of the caller: the message is
// formatted into its own string before they go away.
flag_result bad(std::string_view name, std::string_view value, std::string_view wanted) {
    return usage_error{fmt::format("{}: '{}' is not {}", name, shown_briefly(value), wanted)};
}

// A whole number from low to high.
flag_result set_number(int& target, std::string_view name, std::string_view value, int low,
                       int high) {
    // A number too large for an int comes back as nullopt, so it gets the same message as one that
    // is merely out of range. Both limits are themselves allowed.
    auto const n = parse_decimal<int>(value);
    if (!n || *n < low || *n > high)
        return bad(name, value, fmt::format("a number from {} to {}", low, high));
    // The target is written only once the value has passed, so after an error it still holds what
    // it had before.
    target = *n;
    return std::nullopt;
}

// Refuses only the empty value; whether the file or folder exists is not looked at here. The
// refusal matters later: apply_all and mode_flags read an empty name as "flag not given", so an
// empty value let through would make the flag vanish without a word.
flag_result set_name(std::string& target, std::string_view name, std::string_view value,
                     std::string_view wanted) {
    if (value.empty()) return bad(name, value, wanted);
    target = value;
    return std::nullopt;
}

// ---- The flags that take a value ------------------------------------------------------------
// One row per flag: its name, whether it may be given again (its values add
// up), whether it asks for a throughput run, and what its value sets.
struct value_flag {
    // Also the key into given_flags::values, and compared with the entries of FLAG_NAMES, so the
    // spelling must be the same in both tables.
    std::string_view name;
    // False makes apply_all refuse a second value. A row that sets it true needs an apply that
    // adds to what is there, since it is called once for each value.
    bool list;
    // One value for any of these flags is enough to turn the demo into a throughput run, and to
    // clash with --script.
    bool throughput;
    // Returns nullopt when the value was taken. A plain function pointer is enough because the
    // lambdas capture nothing, and it lets the table be constexpr; the flag's name is passed in so
    // that the messages use the row's own spelling.
    flag_result (*apply)(host_options& o, std::string_view name, std::string_view value);
};

// apply_all walks this table from top to bottom, whatever the order on the command line. With two
// bad values the message is therefore about the flag that stands first here.
constexpr value_flag VALUE_FLAGS[] = {
    {"--first-unit", false, false,
     [](host_options& o, std::string_view name, std::string_view value) -> flag_result {
         // The full signed range is taken, negative unit numbers included; only the width of 32
         // bits limits it.
         auto const n = parse_decimal<std::int32_t>(value);
         if (!n) return bad(name, value, "a whole number that fits 32 bits");
         o.first_unit = *n;
         return std::nullopt;
     }},
    {"--port", false, false,
     [](host_options& o, std::string_view name, std::string_view value) -> flag_result {
         auto const p = parse_port(value);
         if (!p)
             return bad(name, value,
                        "a hexadecimal port base from 100 to FFFC (below 100 are the PC's own "
                        "ports; the four ports must fit in 16 bits)");
         o.port = *p;
         return std::nullopt;
     }},
    {"--decline", true, false,
     [](host_options& o, std::string_view name, std::string_view value) -> flag_result {
         auto const list = parse_channel_list(value);
         if (!list) return bad(name, value, "a list of channel numbers 0 to 5, such as 1,3");
         // The values are or-ed in, so "--decline 1 --decline 3" declines both channels, as
         // "--decline 1,3" does. An assignment would keep only the last list.
         for (std::size_t k = 0; k < o.declined.size(); ++k) o.declined[k] |= (*list)[k];
         return std::nullopt;
     }},
    {"--firmware", false, false,
     [](host_options& o, std::string_view name, std::string_view value) {
         return set_name(o.firmware, name, value, "a folder");
     }},
    {"--requests", false, true,
     [](host_options& o, std::string_view name, std::string_view value) {
         return set_number(o.requests, name, value, 1, 1'000'000);
     }},
    {"--size", false, true,
     [](host_options& o, std::string_view name, std::string_view value) {
         return set_number(o.size, name, value, 1, MAX_TRANSFER);
     }},
    {"--channels", false, true,
     [](host_options& o, std::string_view name, std::string_view value) {
         return set_number(o.channels, name, value, 1, CHANNELS);
     }},
    {"--script", false, false,
     [](host_options& o, std::string_view name, std::string_view value) {
         // Set here so that apply_all, once all rows are done, can tell from the workload that
         // --script was given. It comes before the name is checked, which does no harm: an error
         // makes parse_options drop these options altogether.
         o.workload = workload_kind::script;
         return set_name(o.script, name, value, "a file name or -");
     }},
    {"--deadline", false, false,
     [](host_options& o, std::string_view name, std::string_view value) -> flag_result {
         // set_number works on an int while deadline_ms is unsigned, hence the local. The range 1
         // to 3600000 keeps the cast below from ever seeing a negative number.
         int ms = 0;
         if (auto e = set_number(ms, name, value, 1, 3'600'000)) return e;
         o.deadline_ms = static_cast<std::uint32_t>(ms);
         return std::nullopt;
     }},
    {"--trace", false, false,
     [](host_options& o, std::string_view name, std::string_view value) {
         return set_name(o.trace, name, value, "a file name or -");
     }},
    {"--timeline", false, false,
     [](host_options& o, std::string_view name, std::string_view value) {
         return set_name(o.timeline, name, value, "a file name or -");
     }},
    {"--pcap", false, false,
     [](host_options& o, std::string_view name, std::string_view value) {
         return set_name(o.pcap, name, value, "a file name");
     }},
    {"--capture", false, false,
     [](host_options& o, std::string_view name, std::string_view value) {
         return set_name(o.capture, name, value, "a file name");
     }},
    {"--replay", false, false,
     [](host_options& o, std::string_view name, std::string_view value) {
         return set_name(o.replay, name, value, "a file name");
     }},
    {"--module", false, false,
     [](host_options& o, std::string_view name, std::string_view value) {
         return set_name(o.module, name, value, "a file name");
     }},
    {"--decode", false, false,
     [](host_options& o, std::string_view name, std::string_view value) {
         return set_name(o.decode, name, value, "a file name");
     }},
    {"--report", false, false,
     [](host_options& o, std::string_view name, std::string_view value) {
         return set_name(o.report, name, value, "a file name");
     }},
};

// ---- The flags without a value ---------------------------------------------------------------
struct switch_flag {
    // The spellings are split at the commas by switch_with_value as well, so they must stand
    // without blanks between them.
    std::string_view names;  // as CLI11 takes them: "--verbose,-v"
    // The key into given_flags::switches, one per switch however many spellings it has.
    std::string_view name;   // as errors name it
    // Which field of host_options the switch sets; apply_all writes through it, so a new switch
    // needs a row here and no code of its own there.
    bool host_options::*target;
};

constexpr switch_flag SWITCH_FLAGS[] = {
    {"--verbose,-v", "--verbose", &host_options::verbose},
    {"--help,-h", "--help", &host_options::help},
    {"--version", "--version", &host_options::version},
    {"--real-ports", "--real-ports", &host_options::real_ports},
    {"--diagnose", "--diagnose", &host_options::diagnose},
};

// Every flag by the name errors give it, in the order --help lists them.
constexpr std::string_view FLAG_NAMES[] = {
    "--first-unit", "--port",     "--verbose",  "--decline",  "--firmware", "--requests",
    "--size",       "--channels", "--script",   "--deadline", "--trace",    "--timeline",
    "--pcap",       "--help",     "--capture",  "--replay",   "--module",   "--decode",
    "--real-ports", "--report",   "--diagnose",
};

// A switch takes no value: "--verbose=0" would otherwise turn verbose on.
std::optional<usage_error> switch_with_value(const std::vector<std::string_view>& args) {
    // Runs on the raw arguments before CLI11 sees them, because CLI11 would accept a value given
    // to a switch with = and the parse could no longer refuse it.
    for (std::string_view const arg : args) {
        // After -- the words are arguments, not flags; left_over reports them.
        if (arg == "--") return std::nullopt;
        std::size_t const eq = arg.find('=');
        if (eq == std::string_view::npos || arg.size() < 2 || arg[0] != '-') continue;
        std::string_view const name = arg.substr(0, eq);
        // With "-v=1" the name is "-v". The first spelling of "--verbose,-v" does not match, the
        // second does, and the message speaks of --verbose. For the last spelling comma is npos,
        // and substr then takes all that is left.
        for (const switch_flag& f : SWITCH_FLAGS) {
            std::string_view names = f.names;
            while (!names.empty()) {
                std::size_t const comma = names.find(',');
                if (names.substr(0, comma) == name)
                    return usage_error{fmt::format("{} takes no value, as in '{}' (see --help)",
                                                   f.name, shown_briefly(arg))};
                names =
                    comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
            }
        }
    }
    return std::nullopt;
}

// What CLI11 found: each flag's values in the order given.
struct given_flags {
    // CLI11 keeps a reference to each vector and fills it during the parse. A std::map leaves its
    // elements in place when others are added; a container that moves them would leave CLI11 with
    // dangling references.
    std::map<std::string_view, std::vector<std::string>> values;
    // The options belong to the CLI::App, so these pointers are good only as long as it lives.
    std::map<std::string_view, CLI::Option*> switches;
};

// Ties app to given: the vectors in given must stay alive until app has parsed, and app must stay
// alive while the switches are counted. parse_options keeps both as locals to its end.
void declare(CLI::App& app, given_flags& given) {
    // Called without a name, this removes the help flag that CLI11 adds by itself; SWITCH_FLAGS
    // can then declare --help as an ordinary switch.
    app.set_help_flag();  // --help is ours, with its own text
    // Unknown words are collected instead of thrown as an error, so that left_over can word the
    // message.
    app.allow_extras(true);
    for (const value_flag& f : VALUE_FLAGS) {
        // Indexing the map makes an entry for every row, so apply_all can use at() and an empty
        // vector means "not given". Each occurrence takes exactly one value, and TakeAll keeps
        // them all: with a policy that kept one, a flag given twice could not be noticed.
        app.add_option(std::string(f.name), given.values[f.name])
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->expected(1)
            ->allow_extra_args(false);
    }
    for (const switch_flag& f : SWITCH_FLAGS)
        given.switches[f.name] = app.add_flag(std::string(f.names));
}

// The first argument CLI11 left over: an unknown flag, or any argument at all
// (korvid-host takes none; after -- every word is an argument).
std::optional<usage_error> left_over(const std::vector<std::string>& remaining) {
    bool after_end = false;
    for (const std::string& arg : remaining) {
        // Only the first -- is the end mark. A second one is an argument like any other and is
        // reported as such.
        if (arg == "--" && !after_end) {
            after_end = true;
            continue;
        }
        // A lone "-" counts as an argument. So does "-x" after --, while before it "-x" is an
        // unknown flag.
        bool const is_flag = !after_end && arg.size() > 1 && arg[0] == '-';
        return usage_error{fmt::format("unknown {} '{}' (see --help)",
                                       is_flag ? "flag" : "argument", shown_briefly(arg))};
    }
    return std::nullopt;
}

// The flags each mode takes. A replay makes the capture's own calls and
// reads only the firmware files; a decode reads only the capture. A flag
// that would do nothing in a mode is refused rather than ignored, and an
// output it would never write is not created.
bool given_flag(const given_flags& given, std::string_view name) {
    // A name found in neither map counts as not given. Value flags are judged by the number of
    // values, not by the option they set, since an option may hold its default.
    if (auto const it = given.values.find(name); it != given.values.end())
        return !it->second.empty();
    auto const sw = given.switches.find(name);
    return sw != given.switches.end() && sw->second->count() > 0;
}

std::optional<usage_error> mode_flags(const given_flags& given, const host_options& o) {
    struct mode {
        bool on;
        std::string_view flag;
        std::vector<std::string_view> takes;
        std::string_view what;
    };
    // A mode is on when its file name is not empty, which is the same as "flag given" because
    // set_name refuses empty names. A flag missing from takes is refused, so a new output that a
    // decode can write has to be added there, and to the text in what.
    const mode modes[] = {
        {!o.replay.empty(),
         "--replay",
         {"--replay", "--firmware", "--module"},
         "a replay makes the capture's own calls and takes only --firmware and --module"},
        {!o.decode.empty(),
         "--decode",
         {"--decode", "--trace", "--timeline", "--pcap", "--report", "--diagnose"},
         "a decode takes only --trace, --timeline, --pcap, --report and --diagnose"},
    };
    for (const mode& m : modes) {
        if (!m.on) continue;
        // Walks the fixed list rather than the command line, so the first misfit in list order is
        // named: "--replay f --size 8 --port 300" complains of --port. A flag left out of
        // FLAG_NAMES is not checked against the modes at all.
        for (std::string_view const name : FLAG_NAMES) {
            if (std::find(m.takes.begin(), m.takes.end(), name) != m.takes.end()) continue;
            // --help is let through in either mode, so that asking for the text does not fail over
            // the flags beside it.
            if (name == "--help" || !given_flag(given, name)) continue;
            return usage_error{
                fmt::format("{} does not go with {}: {} (see --help)", name, m.flag, m.what)};
        }
    }
#ifndef _WIN32
    if (o.real_ports)
        return usage_error{"--real-ports is for korvid-host.exe on Windows (see --help)"};
#endif
    return std::nullopt;
}

// First each flag by itself, then the rules between flags, which need all values in place. On an
// error o may be half filled; parse_options returns the error and drops it.
std::optional<usage_error> apply_all(const given_flags& given, host_options& o) {
    for (const switch_flag& f : SWITCH_FLAGS) {
        // The count covers all spellings of a switch, so "-v --verbose" is refused as given twice.
        std::size_t const n = given.switches.at(f.name)->count();
        if (n > 1) return usage_error{fmt::format("{} given twice (see --help)", f.name)};
        o.*f.target = n == 1;
    }
    // Remembers that a throughput flag was given, not that its value differs from the default:
    // "--requests 1000" starts a throughput run although 1000 is what requests holds anyway.
    bool throughput = false;
    for (const value_flag& f : VALUE_FLAGS) {
        const std::vector<std::string>& values = given.values.at(f.name);
        if (values.size() > 1 && !f.list)
            return usage_error{fmt::format("{} given twice (see --help)", f.name)};
        for (const std::string& v : values)
            if (auto e = f.apply(o, f.name, v)) return e;
        throughput = throughput || (f.throughput && !values.empty());
    }
    // Has to come before the workload is set to throughput below, which would overwrite the script
    // and hide the clash.
    if (throughput && o.workload == workload_kind::script)
        return usage_error{
            "--script runs its own requests; it does not go with "
            "--requests, --size or --channels"};
    if (throughput) o.workload = workload_kind::throughput;
    if (o.trace == STANDARD_STREAM && o.timeline == STANDARD_STREAM)
        return usage_error{"only one of --trace and --timeline can go to standard output"};
    // The null device may be named twice; other clashes, however spelled,
    // are found by the files' identities before anything is opened.
    if (!o.trace.empty() && o.trace == o.timeline && o.trace != "/dev/null" && o.trace != "NUL")
        return usage_error{"--trace and --timeline name the same file"};
    if (o.pcap == STANDARD_STREAM) return usage_error{"--pcap writes to a file, not to -"};
    if (o.capture == STANDARD_STREAM) return usage_error{"--capture writes to a file, not to -"};
    if (o.report == STANDARD_STREAM) return usage_error{"--report writes to a file, not to -"};
    if (o.diagnose && (o.trace == STANDARD_STREAM || o.timeline == STANDARD_STREAM))
        return usage_error{
            "--diagnose writes to standard output; --trace and --timeline then "
            "go to files"};
    // Each comparison counts as 0 or 1 and the sum is taken before the comparison with 1. Any two
    // of the three flags make 2 and are refused, so at most one mode is on when mode_flags runs.
    if (!o.replay.empty() + !o.decode.empty() + !o.capture.empty() > 1)
        return usage_error{"--capture, --replay and --decode each go alone"};
    if (!o.module.empty() && o.replay.empty())
        return usage_error{
            "--module names the module a replay runs: it goes with --replay (see --help)"};
    if (!o.decode.empty() && (o.trace == STANDARD_STREAM || o.timeline == STANDARD_STREAM))
        return usage_error{"--decode writes its --trace and --timeline to files"};
    // Last, so that pairs with a message of their own get it: --capture with --replay is told that
    // each goes alone, not that --capture does not fit a replay.
    return mode_flags(given, o);
}

// CLI11's word for a flag whose value is missing: "--port: 1 required ...".
usage_error missing_value(const CLI::ParseError& e) {
    // A view into the exception's text, which is fine because the message is formatted while e is
    // still alive. In "--port: 1 required ..." the part before the colon is "--port"; without a
    // colon the whole text would be used.
    std::string_view const what = e.what();
    return usage_error{
        fmt::format("{} needs a value (see --help)", what.substr(0, what.find(':')))};
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // The prefix has to go because from_chars does not take one, even for base 16. A bare "0x" is
    // too short to be stripped; from_chars then reads the 0, stops at the x, and the text is
    // refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // Eight hexadecimal digits always fit the 32-bit value. The limit counts leading zeros as
    // well: "000002A0" is taken, the same with one more zero is not.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The range is checked on the 32-bit value, before it is narrowed. "FF" is 255 and below
    // LOWEST_BASE, 256. "FFFD" is above HIGHEST_BASE: its fourth port would be FFFD + 3 = 10000,
    // which no longer fits 16 bits.
    if (ec != std::errc{} || end != text.data() + text.size() || value < LOWEST_BASE ||
        value > HIGHEST_BASE)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// For "1,3" the first pass marks 1 and cuts the text to "3"; the second finds no comma, marks 3
// and returns. An empty part is no number, so "", "1," and "1,,3" are refused, as is a blank after
// the comma. A channel named twice is simply marked twice.
std::optional<std::array<bool, CHANNELS>> parse_channel_list(std::string_view text) {
    std::array<bool, CHANNELS> channels{};
    while (true) {
        std::size_t const comma = text.find(',');
        std::string_view const part = text.substr(0, comma);
        auto const n = parse_decimal<int>(part);
        if (!n || *n < 0 || *n >= CHANNELS) return std::nullopt;
        channels[static_cast<std::size_t>(*n)] = true;
        if (comma == std::string_view::npos) return channels;
        // A comma at the very end leaves an empty text, which the next pass refuses.
        text.remove_prefix(comma + 1);
    }
}

// The order of the steps decides which error is told when there are several: a switch with a
// value, then what CLI11 itself refuses, then unknown words, then bad values and combinations.
// --help and --version get no shortcut; they only set their fields, and the rest of the line must
// still be valid.
std::variant<host_options, usage_error> parse_options(const std::vector<std::string_view>& args) {
    if (auto e = switch_with_value(args)) return *e;
    CLI::App app("korvid-host");
    given_flags given;
    declare(app, given);
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
        // ArgumentMismatch derives from ParseError, so this handler must stand first or the
        // general one would take its errors.
        return missing_value(e);
    } catch (const CLI::ParseError& e) {
        // The text of the exception can repeat words from the command line, so it goes through
        // shown_safely before it becomes part of a message.
        return usage_error{fmt::format("{} (see --help)", shown_safely(e.what()))};
    }
    if (auto e = left_over(app.remaining())) return *e;
    // Starts from the defaults in host_options; apply_all changes the switches and the options
    // whose flags were given, and the workload that follows from them.
    host_options o;
    if (auto e = apply_all(given, o)) return *e;
    return o;
}

std::string help_text() {
    // The limits and defaults in this text are typed in, not taken from MAX_TRANSFER, LOWEST_BASE
    // or host_options, so a change there needs one here. The raw string ends at the first closing
    // parenthesis followed directly by a double quote, a pair the text must not contain. The
    // script's part comes from script_help(), between the two pieces.
    return R"(Usage: korvid-host [FLAGS]

Plays the host program for the KORVID driver: boots the simulated 68k board
(hello, drain, a query, the two firmware files, done), registers the six
channel units, runs a workload, polls until every request has completed or the
deadline has passed, and prints a summary. The driver's own texts go to
standard error as "KORVID: text", and so does every error or failure the
program reports; everything else to standard output.

Driver configuration:
  --first-unit N     unit number of channel 0 (default 0)
  --port HEX         port base of the board, hexadecimal, 100 to FFFC (default
                     2A0); the simulated board sits there
  --verbose, -v      set OPT_VERBOSE: the driver reports its start-up texts
  --decline LIST     refuse the units of these channels, e.g. 1,3 (channels 0-5);
                     may be given again, the lists add up
  --firmware DIR     folder of the files the board asks for (default: the
                     folder firmware beside this program)

Workload (the demo unless one of these is given):
  --requests N       throughput run: N reads and writes in all (default 1000)
  --size BYTES       bytes per read and write, 1 to 500 (default 256)
  --channels K       spread them over the first K accepted channels (default 6)
  --script FILE      run the requests in FILE, one per line (a file's lines are
                     all checked before the board is touched); - reads
                     standard input, each line run as it comes (a terminal
                     gets each line's result as it is typed); a line may hold
                     up to 262144 bytes

Run:
  --deadline MS      give up on outstanding requests once MS of board time
                     pass without a completion (default 10000); a boot not
                     over after MS of board time, or 60000 if that is more,
                     is stopped too
  --trace FILE       the port traffic decoded, one line per event
  --timeline FILE    the same as trace-event JSON (Perfetto, chrome://tracing)
                     For either, - writes to standard output, and the
                     program's own lines then go to standard error.
  --pcap FILE        the same as pcapng, one packet per message, for Wireshark
                     with the kit's korvid.lua dissector; FILE.gz writes it
                     gzip-compressed (Wireshark and tshark read it so)
  --help, -h         this text
  --version          the program's version and the commit it was built from

Field capture (docs/capture.md):
  --capture FILE     record every port access, tick read and sleep of the run,
                     and the calls into the driver, to a capture file
  --replay FILE      run the driver against a capture instead of a board: every
                     read answered from it, every write, tick read and sleep
                     checked, the files read from --firmware; prints
                     "replayed N accesses, identical" or the first divergence
                     (exit status 1)
  --module FILE      with --replay: the module to replay against instead of
                     the built-in one. korvid-host.exe loads FILE as its
                     KORVID.dll (another build, a copy in another folder);
                     natively the driver is linked into korvid-host, which
                     loads no other, so FILE must be korvid-host itself and
                     any other file is an error. The report names the
                     capture's module and FILE, with their identities
  --decode FILE      write a capture's --trace, --timeline and --pcap files
                     (it takes no other flag; --replay takes only --firmware
                     and --module)
  --real-ports       korvid-host.exe: drive the board on this machine's ports
                     instead of the simulated one (needs port access)

The field engineer's report (docs/capture.md), of a capture (with --decode) or
of a live run:
  --diagnose         what went wrong or looks wrong, one finding a line on
                     standard output, after the verdict (the first error);
                     each with its time, thread, channel, tag, access number
                     and trace line. Exit status 0 when no finding is an
                     error, 1 when one is (a damaged capture is one)
  --report FILE      the same findings with plots and tables in one HTML
                     file that needs nothing else: no network, no script

A flag's value may follow it as the next argument or after =, as --port=300;
a switch (--verbose, --help, --real-ports, --diagnose) takes none. A flag may
be given once (--decline more often); -- ends the flags. No output (--trace,
--timeline, --pcap, --capture, --report) may be a file that the run reads
(--replay, --decode, --script, the firmware files; for --script -, the file
on standard input) or another output (for -, the file on standard output),
however it is spelled, a symbolic link to a file not made yet too;
/dev/null may be named any number of times.

The demo writes a line to every channel and reads it back, checking the data.
A throughput run keeps one write or read in flight per channel, each read
checked against the write before it. The trace and the timeline are written
as the run goes, so a run of any length takes no more memory than a short one.

)" + script_help() +
           R"(
Exit status: 0 when the board booted, every request completed and every check
passed (a replay: identical); 1 when something failed at run time (every unit
declined, a request still outstanding, a boot stopped by --deadline, data that
did not check out, an output that could not be written, a divergence, a
damaged capture); 2 for a usage error, an output that can't be opened, a
capture that can't be read, also a bad script line. With --diagnose, a decode
exits with 0 when no finding is an error and 1 when one is, and a live run
with 1 also when a finding is an error; --report alone does not change the
status.
)";
}

}  // namespace korvid::host
