// The capture file of an input, the reader's first pass, and the text checks.
#include "tests/fuzz/capture_input.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "capture/format.h"
#include "capture/reader.h"

#if defined(__SANITIZE_ADDRESS__)
#define KORVID_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test for this is nested because a preprocessor without __has_feature could not parse the
// call if it shared a line with the defined() check.
#define KORVID_FUZZ_ASAN 1
#endif
#endif
#ifdef KORVID_FUZZ_ASAN
// The sanitizer's allocator statistics (in both clang's and gcc's runtime;
// gcc ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace korvid::fuzz {
namespace {

// The top byte is widened to unsigned before its shift, since a value such as 0xFF moved up 24
// bits does not fit in an int.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
           static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Offsets in the file's prefix: magic, version, flags, text length, text CRC.
constexpr std::size_t VERSION_AT = 8;
constexpr std::size_t TEXT_LEN_AT = 12;
constexpr std::size_t TEXT_CRC_AT = 16;

// Walks the file by its own lengths and rewrites only CRC fields, never a length or a stored byte.
// It stops at the first length that does not fit, leaving the rest of the file as it came.
void repair_crcs(std::vector<std::uint8_t>& file, std::uint8_t control) {
    using namespace capture;
    if (file.size() < FILE_PREFIX_SIZE) return;
    std::uint64_t const text_len = le32(&file[TEXT_LEN_AT]);
    // With a text length that runs past the file there is no telling where the chunks begin, so
    // they are left alone too.
    if (FILE_PREFIX_SIZE + text_len > file.size()) return;
    if ((control & KEEP_HEADER_CRC) == 0)
        put_le32(&file[TEXT_CRC_AT],
                 crc32({file.data() + FILE_PREFIX_SIZE, static_cast<std::size_t>(text_len)}));
    // A chunk's prefix begins with the length of the bytes stored and ends
    // with their CRC; its size is the version's.
    auto const version = static_cast<std::uint16_t>(file[VERSION_AT] | file[VERSION_AT + 1] << 8);
    std::size_t const prefix = chunk_prefix_size(version);
    // The largest length accepted for a chunk depends on the version as well: version 1 is held to
    // the payload limit, any other to the stored limit.
    std::uint32_t const stored_max = version == 1 ? CHUNK_PAYLOAD_MAX : CHUNK_STORED_MAX;
    std::size_t at = FILE_PREFIX_SIZE + static_cast<std::size_t>(text_len);
    while (at + prefix <= file.size()) {
        std::uint32_t const len = le32(&file[at]);
        if (len == 0 || len > stored_max || at + prefix + len > file.size()) return;
        // The CRC fills the last four bytes of the prefix and covers only the len bytes after it.
        // With a 16-byte prefix at offset 100, it would go to 112 and cover the bytes from 116.
        if ((control & KEEP_CHUNK_CRCS) == 0)
            put_le32(&file[at + prefix - 4], crc32({file.data() + at + prefix, len}));
        at += prefix + len;
    }
}

// At namespace scope because an exit handler takes no arguments.
std::filesystem::path folder;

void remove_folder() {
    // The error_code overload keeps a failed removal from throwing out of an exit handler.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// The folder is made on the first call, and later calls return the same path. An abort runs no
// exit handlers, so after a failed check the folder and its last capture remain.
const std::string& file_path() {
    static const std::string path = [] {
        // In memory where the system offers it: one file per execution.
        std::string root = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = root + "/korvid-capture-fuzz-XXXXXX";
        // mkdtemp writes the real name over the X's in pattern, so folder can be set only after it
        // succeeds.
        if (::mkdtemp(pattern.data()) == nullptr) capture_fail("cannot make a folder for captures");
        folder = pattern;
        std::atexit(remove_folder);
        return (folder / "input.kcap").string();
    }();
    return path;
}

}  // namespace

// Callers count on this not returning: the checks in read_whole() carry on below it without a
// return of their own.
void capture_fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("capture check failed: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

// The first byte is the control byte and is not written to the file. An empty input gives control
// 0 and an empty file.
const std::string& capture_file_of(const std::uint8_t* data, std::size_t size) {
    std::uint8_t const control = size == 0 ? 0 : data[0];
    std::vector<std::uint8_t> file(size == 0 ? data : data + 1, data + size);
    repair_crcs(file, control);
    const std::string& path = file_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // An empty file skips fwrite, which would have nothing to write. fclose is part of the check
    // because buffered bytes may reach the file only there.
    if (f == nullptr ||
        (!file.empty() && std::fwrite(file.data(), 1, file.size(), f) != file.size()) ||
        std::fclose(f) != 0)
        capture_fail("cannot write %s", path.c_str());
    return path;
}

// Bytes from 0x80 up pass, so UTF-8 text counts as printable, as does an empty text. The cast
// matters where char is signed: 0xC3 would otherwise be negative and fall below 0x20.
bool printable(const std::string& text) {
    for (char c : text) {
        auto const u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

void trace_line(const std::string& what, const std::string& text) {
    // The environment is looked up once per process, so setting the variable later has no effect.
    static bool const on = std::getenv("KORVID_FUZZ_TRACE") != nullptr;
    if (!on) return;
    std::string shown;
    for (char c : text) {
        auto const u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            shown += escaped;
        } else {
            shown.push_back(c);
        }
    }
    std::fprintf(stderr, "  %s: %s\n", what.c_str(), shown.c_str());
}

read_pass read_whole(const std::string& path, std::uint64_t element_cap) {
    using namespace capture;
    read_pass pass;
    std::unique_ptr<capture_reader> reader = capture_reader::open(path, pass.error);
    pass.opened = reader != nullptr;
    if (!reader) trace_line("not opened", pass.error);
    auto const expect_good_error = [&](const std::string& error) {
        if (error.find(path) == std::string::npos)
            capture_fail("an error that does not name the file: %s", error.c_str());
        if (!printable(error)) capture_fail("an error that is not one printable line");
    };
    // The reader and the error must agree: no reader needs a reason, and a reader needs an empty
    // error.
    if (!reader) {
        if (pass.error.empty()) capture_fail("a capture that cannot be opened, without a reason");
        expect_good_error(pass.error);
        return pass;
    }
    if (!pass.error.empty())
        capture_fail("an open that worked with an error: %s", pass.error.c_str());
    std::uint64_t last_us = 0;
    element e;
    while (reader->next(e)) {
        // The element over the cap is counted but not checked. With a cap of 1000, a capped pass
        // reports 1001 elements and an empty error, so callers must look at capped first.
        if (++pass.elements > element_cap) {
            pass.capped = true;
            return pass;
        }
        // Equal times are allowed; only a step back fails.
        if (e.time_us < last_us)
            capture_fail("element %llu at %llu us, after one at %llu us",
                         static_cast<unsigned long long>(pass.elements),
                         static_cast<unsigned long long>(e.time_us),
                         static_cast<unsigned long long>(last_us));
        last_us = e.time_us;
        switch (e.kind) {
            case element_kind::port_in:
            case element_kind::port_out:
                if (e.value > 0xFF) capture_fail("a port access of value %u", e.value);
                ++pass.port_accesses;
                break;
            case element_kind::tick:
            case element_kind::sleep:
            case element_kind::call:
            case element_kind::ret: break;
            case element_kind::lock:
                // Releases are counted apart because the decode counts only the lock's takings;
                // its check adds them back to match the totals.
                if (e.value == 0) ++pass.lock_releases;
                break;
            // The end is signalled by next() returning false, so it must not also appear as an
            // element.
            case element_kind::end: capture_fail("the end handed out as an element");
        }
        if (reader->count() != pass.elements)
            capture_fail("the reader counts %llu elements, %llu were handed out",
                         static_cast<unsigned long long>(reader->count()),
                         static_cast<unsigned long long>(pass.elements));
    }
    // next() returns false both at the clean end and at damage; only the error text tells them
    // apart.
    pass.error = reader->error();
    trace_line(std::to_string(pass.elements) + " elements, then",
               pass.error.empty() ? "the clean end" : pass.error);
    if (!pass.error.empty()) expect_good_error(pass.error);
    // The reader stays at its end.
    if (reader->next(e)) capture_fail("an element after the reader said it had ended");
    return pass;
}

// Useful as a difference between two calls in one build, as the two counts come from different
// allocators.
std::size_t heap_in_use() {
#ifdef KORVID_FUZZ_ASAN
    // The sanitizer puts its own allocator in place of malloc, so the C library's figures would
    // not show these allocations.
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

}  // namespace korvid::fuzz
