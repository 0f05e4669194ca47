// korvid-host's command line: what the flags are, their defaults, and the
// parse that turns argv into options or one clear error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvid.h"

namespace korvid::host {

inline constexpr int CHANNELS = KORVID_CHANNELS;
inline constexpr int MAX_TRANSFER = 500;  // the driver's largest read or write
// The lowest port base taken: below it are a PC's own system-board ports.
inline constexpr std::uint32_t LOWEST_BASE = 0x100;
inline constexpr std::uint32_t HIGHEST_BASE = 0xFFFC;  // the block's last port is base + 3
// The name that stands for standard input (--script) or output (--trace, --timeline).
inline constexpr std::string_view STANDARD_STREAM = "-";

enum class workload_kind { demo, throughput, script };

struct host_options {
    // Configuration words and options of device_init.
    std::int32_t first_unit = 0;
    std::uint16_t port = 0x2A0;
    bool verbose = false;
    std::array<bool, CHANNELS> declined{};  // by channel number

    std::string firmware;  // empty: the build's firmware folder

    workload_kind workload = workload_kind::demo;
    int requests = 1000;  // throughput: requests in all
    int size = 256;       // throughput: bytes per read and write
    int channels = CHANNELS;
    std::string script;  // script: a file, or "-" for standard input

    std::uint32_t deadline_ms = 10000;  // board time without a completion before giving up
    std::string trace;                  // --trace FILE, or "-"
    std::string timeline;               // --timeline FILE, or "-"
    std::string pcap;                   // --pcap FILE
    std::string capture;                // --capture FILE: record the run
    std::string replay;                 // --replay FILE: run the driver against a capture
    std::string module;                 // --module FILE: the module a replay runs
    std::string decode;                 // --decode FILE: a capture to --trace, --timeline, --pcap
    std::string report;                 // --report FILE: the HTML report of the run or capture
    bool diagnose = false;              // --diagnose: the findings on standard output
    bool real_ports = false;            // --real-ports: the board on this machine's ports
    bool help = false;
    bool version = false;  // --version: print the program's version and commit
};

struct usage_error {
    std::string message;
};

// args: the arguments after the program's name.
std::variant<host_options, usage_error> parse_options(const std::vector<std::string_view>& args);

// The text of --help.
std::string help_text();

// "1,3" -> channels 1 and 3; nullopt when a part is not a channel number.
std::optional<std::array<bool, CHANNELS>> parse_channel_list(std::string_view text);

// A port base in hexadecimal (an optional 0x), from LOWEST_BASE to HIGHEST_BASE.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace korvid::host
