// Writes a capture file as the traffic happens. Every method may be called
// from any thread; records go to the file in the order the calls took the
// writer's lock.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "capture/format.h"

namespace korvid::capture {

class capture_writer {
public:
    // Creates (truncates) the file and writes its header; nullptr and the
    // reason in error when that fails.
    static std::unique_ptr<capture_writer> create(const std::string& path, const capture_info& info,
                                                  std::string& error);
    ~capture_writer();  // closes the file as close() does
    capture_writer(const capture_writer&) = delete;
    capture_writer& operator=(const capture_writer&) = delete;

    void port_in(std::uint64_t time_us, std::uint16_t port, std::uint8_t value);
    void port_out(std::uint64_t time_us, std::uint16_t port, std::uint8_t value);
    void tick(std::uint64_t time_us, std::uint32_t value);
    void sleep(std::uint64_t time_us, std::uint32_t ms);
    void call(std::uint64_t time_us, call_id id, std::span<const std::uint8_t> payload);
    void ret(std::uint64_t time_us, call_id id, std::int64_t result);
    // Any element, as the reader hands it out: one of the above; an end
    // record writes nothing (close() writes it).
    void write(const element& e);

    // Writes the end record and closes the file. Later calls are ignored.
    void close();
    // Whether every write so far reached the file.
    bool ok() const;
    std::uint64_t elements() const;
    std::uint16_t base() const { return base_; }

private:
    capture_writer(std::FILE* file, std::uint16_t base) : file_(file), base_(base) {}

    void add(const element& e);                            // folds runs, then emits
    void emit(const element& e, std::uint32_t tick_base);  // one record for one element
    void close_run();
    void close_block();
    void emit_head(op o, std::uint16_t port, std::uint64_t time_us);
    void emit_dt(std::uint64_t time_us);
    void flush_chunk();
    bool chunk_due(std::uint64_t time_us) const;

    mutable std::mutex mutex_;
    std::FILE* file_;
    std::uint16_t base_;
    bool failed_ = false;
    std::vector<std::uint8_t> chunk_;
    std::size_t chunk_records_ = 0;
    std::uint64_t chunk_start_us_ = 0;
    std::uint64_t last_time_us_ = 0;  // of the last record written out
    std::uint64_t elements_ = 0;
    element_history history_;

    // The run being folded: its period, elements so far and last time.
    struct run_state {
        bool active = false;
        int period = 1;
        std::uint32_t count = 0;
        std::uint64_t last_us = 0;
        element first;                // a run of one is written as a plain record
        std::uint32_t tick_base = 0;  // the newest tick before the run
        std::array<element, PERIOD_MAX> cycle;
    } run_;

    // Data-port accesses in one direction, gathered for one block record.
    struct block_state {
        bool active = false;
        element_kind kind = element_kind::port_in;
        std::uint16_t port = 0;
        std::vector<std::uint8_t> bytes;
        std::uint64_t last_us = 0;
        element first;  // a block of one is written as a plain record
    } block_;
};

// "korvid-host on NAME": the program and the machine it runs on, for the
// capture header's host line.
std::string host_description(const char* program);

}  // namespace korvid::capture
