// Reads a capture file back one element at a time, expanding repeat runs, or
// with each repeat run handed on whole, so that an hour of traffic needs no
// more memory than one chunk and a run costs its cycle, not its count.
// Damage and truncation are reported with where they were found.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/format.h"

namespace korvid::capture {

// A repeat record: count elements over the cycle's period elements, spread
// evenly over span_us after start_us.
struct element_run {
    std::array<element, PERIOD_MAX> cycle;
    int period = 1;
    std::uint32_t count = 0;
    std::uint64_t start_us = 0;
    std::uint64_t span_us = 0;
    std::int32_t ticks_moved = 0;

    // Element i (from 0) of the run, with its time.
    element at(std::uint32_t i) const;
    std::uint32_t whole_cycles() const { return count / static_cast<std::uint32_t>(period); }
    // The elements of the last cycle that is cut short.
    std::uint32_t rest() const { return count % static_cast<std::uint32_t>(period); }
    // How many of the run's elements are the cycle's element i.
    std::uint32_t times(int i) const {
        return whole_cycles() + (static_cast<std::uint32_t>(i) < rest() ? 1 : 0);
    }
};

class capture_reader {
public:
    // Opens the file and reads its header; nullptr and the reason in error
    // when it is no capture, or a version this reader doesn't know.
    static std::unique_ptr<capture_reader> open(const std::string& path, std::string& error);
    ~capture_reader();
    capture_reader(const capture_reader&) = delete;
    capture_reader& operator=(const capture_reader&) = delete;

    const capture_info& info() const { return info_; }
    std::uint16_t version() const { return version_; }

    // The next element. False at the end record and on a fault; then
    // error() is empty at the end record and says what is wrong otherwise,
    // and ending() is the end record: how the capture ended.
    bool next(element& e);
    // The same, but a repeat record not begun yet comes whole: run points to
    // it (valid until the next call) and e is untouched; otherwise run is
    // null and e is the next element. A run whose calls would be refused
    // part-way (a return with no call open) comes one element at a time, so
    // that everything before the fault is handed out.
    bool next_folded(element& e, const element_run*& run);
    const std::string& error() const { return error_; }
    const element& ending() const { return ending_; }
    // Elements handed out so far (machine elements and calls alike).
    std::uint64_t count() const { return count_; }
    // The host threads named so far: the operating system's id of each, by
    // index. Version 1 captures have one thread of id 0.
    const std::vector<std::uint64_t>& threads() const { return threads_; }

private:
    capture_reader(std::FILE* f, std::string path);

    bool fail(const std::string& what);
    bool load_chunk();
    bool decode_record();
    bool damaged(const std::string& what);
    bool expands_within(std::uint64_t n);
    bool read_port(byte_cursor& in, std::uint8_t high, std::uint16_t& port) const;
    bool decode_end(byte_cursor& in, std::uint8_t opb);
    bool decode_thread(byte_cursor& in);
    bool decode_block(byte_cursor& in, op o, std::uint8_t high, std::uint64_t dt);
    bool decode_repeat(byte_cursor& in, std::uint8_t high, std::uint64_t dt);
    bool decode_port(byte_cursor& in, op o, std::uint8_t high, element& e);
    bool decode_tick(byte_cursor& in, element& e);
    bool decode_sleep(byte_cursor& in, element& e);
    bool decode_call(byte_cursor& in, std::uint8_t high, element& e);
    bool decode_return(byte_cursor& in, element& e);
    bool decode_lock(byte_cursor& in, std::uint8_t high, element& e);
    bool calls_of_run_fit() const;
    void take_whole_run();
    bool at_end_record(std::size_t size);
    bool check_after_end();
    bool check_calls(const element& e);

    std::FILE* file_;
    std::string path_;
    capture_info info_;
    std::uint16_t version_ = 0;
    std::string error_;
    bool done_ = false;

    std::vector<std::uint8_t> chunk_;
    std::vector<std::uint8_t> stored_;  // a version 2 chunk as it is in the file
    struct inflater;
    std::unique_ptr<inflater> inflater_;
    std::size_t chunk_at_ = 0;
    std::uint64_t chunk_offset_ = 0;  // of the chunk's prefix in the file
    std::uint64_t chunks_ = 0;
    std::uint64_t chunk_elements_ = 0;  // what the chunk's records read so far expand to
    std::uint64_t file_offset_ = 0;

    std::uint64_t time_us_ = 0;
    element_history history_;
    std::vector<std::uint64_t> threads_;
    std::uint16_t thread_ = 0;  // of the records that follow
    std::uint32_t locks_ = 0;   // locks named so far
    element ending_;

    // A repeat run being handed out, and how many of its elements are left.
    element_run run_;
    std::uint32_t run_left_ = 0;
    // A block record being handed out.
    struct block_state {
        std::uint32_t left = 0;
        element_kind kind = element_kind::port_in;
        std::uint16_t port = 0;
        std::uint16_t thread = 0;
        std::uint64_t start_us = 0;
        std::uint64_t span_us = 0;
        std::vector<std::uint8_t> bytes;
    } block_;
    // Calls not yet returned, by thread and call id.
    std::map<std::pair<std::uint16_t, std::uint8_t>, std::uint64_t> open_calls_;
    element pending_;
    bool have_pending_ = false;
    std::uint64_t count_ = 0;
};

}  // namespace korvid::capture
