// Reads a capture file back one element at a time, expanding repeat runs, so
// that an hour of traffic needs no more memory than one chunk. The whole file
// is checked: damage and truncation, and anything after the recorder's end
// record, are reported with where they were found, after every element
// before them has been handed out.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "capture/format.h"

namespace korvid::capture {

class capture_reader {
public:
    // Opens the file and reads its header; nullptr and the reason in error
    // when it can't be opened or read (with the system's reason), is a
    // folder, is no capture, is of a version this reader doesn't know, or its
    // header is damaged.
    static std::unique_ptr<capture_reader> open(const std::string& path, std::string& error);
    ~capture_reader();
    capture_reader(const capture_reader&) = delete;
    capture_reader& operator=(const capture_reader&) = delete;

    const capture_info& info() const { return info_; }
    std::uint16_t version() const { return version_; }

    // The next element. False at the clean end record and on a fault; then
    // error() is empty at the clean end and says what is wrong otherwise.
    bool next(element& e);
    const std::string& error() const { return error_; }
    // Elements handed out so far (machine elements and calls alike).
    std::uint64_t count() const { return count_; }

private:
    explicit capture_reader(std::FILE* f, std::string path) : file_(f), path_(std::move(path)) {}

    bool fail(const std::string& what);
    bool load_chunk();
    bool decode_record();
    bool at_end_record(std::uint8_t opb);
    bool check_after_end();
    bool check_calls(const element& e);
    std::string read_failure(std::uint64_t at);

    std::FILE* file_;
    std::string path_;
    capture_info info_;
    std::uint16_t version_ = 0;
    std::string error_;
    bool done_ = false;

    std::vector<std::uint8_t> chunk_;
    std::size_t chunk_at_ = 0;
    std::uint64_t chunk_offset_ = 0;  // of the chunk's prefix in the file
    std::uint64_t chunks_ = 0;
    std::uint64_t file_offset_ = 0;

    std::uint64_t time_us_ = 0;
    element_history history_;

    // A repeat run being handed out.
    struct run_state {
        std::uint32_t left = 0;
        std::uint32_t count = 0;
        int period = 1;
        std::uint64_t start_us = 0;
        std::uint64_t span_us = 0;
        std::array<element, PERIOD_MAX> cycle;
    } run_;
    // A block record being handed out.
    struct block_state {
        std::uint32_t left = 0;
        element_kind kind = element_kind::port_in;
        std::uint16_t port = 0;
        std::uint64_t start_us = 0;
        std::uint64_t span_us = 0;
        std::vector<std::uint8_t> bytes;
    } block_;
    element pending_;
    bool have_pending_ = false;
    std::uint64_t count_ = 0;
    // Calls handed out and not yet returned, by id: a return needs its call.
    // Counted, not stacked, since several threads' calls may interleave.
    std::array<std::uint64_t, 256> open_calls_{};
};

}  // namespace korvid::capture
