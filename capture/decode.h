// Reads a capture's port accesses back for the wire's decoder and writers:
// the usbmon-style trace, the Perfetto timeline and the pcapng file
// (wire/pcapng_writer.h), all from the one decoder of the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/format.h"
#include "capture/reader.h"
#include "wire/trace_decoder.h"
#include "wire/trace_text.h"

namespace korvid::capture {

// A capture's repeat runs cost their cycle, not their count, wherever the
// cycle's accesses are none or one flag read (waits and idle polls: one
// folded access stands for them all). A run of other accesses is handed on
// access by access while the capture's such accesses stay within
// REPEATED_DECODED_MAX; past that, each such run hands on its first
// RUN_CYCLES_DECODED cycles and counts the rest, so that a decode's work
// stays in proportion to the file's size.
inline constexpr std::uint64_t REPEATED_DECODED_MAX = std::uint64_t{1} << 20;
inline constexpr std::uint32_t RUN_CYCLES_DECODED = 16;
// The calls begun before the capture a decode names: a thread's open calls,
// outermost first, for each thread that was inside one.
inline constexpr std::size_t BEGUN_NAMED_MAX = 64;

struct decoded_capture {
    capture_info info;
    std::vector<wire::port_access> accesses;  // identical flag reads in a row of one thread folded
    std::uint64_t elements = 0;               // accesses, tick reads and sleeps
    std::uint64_t not_decoded = 0;            // accesses of repeat runs counted, not handed on
    std::uint64_t steps = 0;                  // records and runs read: the decode's work
    std::vector<element> begun;               // calls begun before the capture (the first few)
    std::uint64_t calls = 0;                  // host calls and callbacks
    std::uint64_t locks = 0;                  // the module's lock taken
    std::vector<std::uint64_t> threads;       // the host threads: the operating system's ids
    element ending;                           // the end record: how the capture ended
    std::string error;                        // a damaged or cut-off file: what was read is kept
};

// A port access of the capture as the wire's decoder takes it; nullopt for
// the other elements.
std::optional<wire::port_access> port_access_of(const element& e);

// Reads the whole capture. error is set, and accesses holds everything up
// to the fault, when the file is damaged or truncated; opened is false when
// it can't be read at all.
decoded_capture read_capture(const std::string& path, bool& opened);

// The same one access at a time, in constant memory: each port access goes
// to each_access as soon as the next one shows it is not one more identical
// flag read; on_header, when given, sees the header before any access;
// each_element, when given, sees every element that comes alone (run null)
// and every repeat run whole (run set, the element unused). The result holds
// the header, the counts and the error; its accesses stay empty.
using element_fn = std::function<void(const element&, const element_run*)>;
decoded_capture stream_capture(const std::string& path, bool& opened,
                               const std::function<void(const wire::port_access&)>& each_access,
                               const std::function<void(const capture_info&)>& on_header = {},
                               const element_fn& each_element = {});

// The clock of a capture's times, from its header's clock line: korvid-host
// writes "microseconds of board time", korvid-capture.dll "microseconds of
// the performance counter", and korvid-host.exe on its simulated board
// "microseconds of the host's clock" (it hands the recorder the board's
// clock). A header whose clock line says none of these: a host line of
// korvid-capture.dll's ("a host author's program") is the counter, since that
// recorder has no other clock; anything else is not named.
wire::time_clock clock_of(const capture_info& info);

// What --decode says of a capture (named capture) before the outputs it
// wrote: the header (port base, driver, host, clock, module), the counts,
// the threads and how the capture ended. Every text of the capture's in them
// shown safely (wire::shown_safely), so that each line is printable.
std::vector<std::string> decode_summary(const std::string& capture, const decoded_capture& d);

}  // namespace korvid::capture
