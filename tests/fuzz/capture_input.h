// What the capture targets share: the capture file made of an input, the
// first pass that reads it element by element, and the checks of texts.
//
// An input is one control byte and then the bytes of a capture file. Before
// the file is written, the CRC of its header text and the CRC of each chunk
// are set to what their bytes give, using the layout of capture/format.h, so
// that the fuzzer's changes reach the records rather than stopping at the
// first check; bit 0 of the control byte leaves the header's CRC as it is,
// bit 1 the chunks'. Everything else (lengths, records, a file cut short)
// is the input's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvid::fuzz {

inline constexpr std::uint8_t KEEP_HEADER_CRC = 0x01;
inline constexpr std::uint8_t KEEP_CHUNK_CRCS = 0x02;

[[noreturn]] void capture_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the capture file of an input (one file per process, rewritten each
// time) and returns its path.
const std::string& capture_file_of(const std::uint8_t* data, std::size_t size);

// What the reader made of the file, read element by element up to
// element_cap elements.
struct read_pass {
    bool opened = false;
    bool capped = false;  // more than element_cap elements: not read to its end
    std::uint64_t elements = 0;
    std::uint64_t port_accesses = 0;  // port elements among them
    std::uint64_t lock_releases = 0;  // lock elements that leave the lock
    std::string error;                // the open's or the reading's; empty at the clean end
};

// Reads the capture with the reader's public interface and checks what it
// hands out: times that never go back, port values that are bytes, a count
// that agrees, and an error that names the file and is one printable line.
read_pass read_whole(const std::string& path, std::uint64_t element_cap);

// A line of text a person reads: printable, no control bytes.
bool printable(const std::string& text);

// With KORVID_FUZZ_TRACE set, prints a line to standard error, its control
// bytes escaped: for looking at what a corpus file does.
void trace_line(const std::string& what, const std::string& text);

// Bytes allocated on the heap and not yet freed, for the checks of constant
// memory: the sanitizer's count, or the C library's.
std::size_t heap_in_use();

}  // namespace korvid::fuzz
