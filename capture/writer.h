// Writes a capture file as the traffic happens. Every method may be called
// from any thread; records go to the file in the order the calls took the
// writer's lock, each with the host thread that made it. The records are
// gathered into chunks on the caller's thread; each closed chunk is
// compressed and written by the writer's own thread, so that a recorded
// access costs no more than appending a few bytes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/format.h"

namespace korvid::capture {

// The file a writer fills: written in whole chunks, with no buffer of its
// own, so that what a dying process leaves is exactly the chunks written.
class capture_file;

// The operating system's id of the calling thread.
std::uint64_t this_thread_os_id();

// How a capture ends, for close_as: the end record's kind and details.
struct capture_ending {
    end_kind kind = end_kind::closed;
    std::uint32_t code = 0;          // an exception's code; an exit: 1 with the module still loaded
    std::uint64_t address = 0;       // an exception's address
    call_id call = call_id::slot_0;  // recorder_exception: the call it was recording
    // The end goes on the calling thread even when it made no record before
    // (a crash in a thread's first call); otherwise on it only if it did.
    bool on_calling_thread = false;
};

class capture_writer {
public:
    // Creates (truncates) the file and writes its header; nullptr and the
    // reason in error when that fails.
    // *opened, when given, is set once the file exists: a failure after it
    // is a write that failed (a full disk), not a file that can't be made.
    static std::unique_ptr<capture_writer> create(const std::string& path, const capture_info& info,
                                                  std::string& error, bool* opened = nullptr);
    ~capture_writer();  // closes the file as close() does
    capture_writer(const capture_writer&) = delete;
    capture_writer& operator=(const capture_writer&) = delete;

    // Each on the calling thread.
    void port_in(std::uint64_t time_us, std::uint16_t port, std::uint8_t value);
    void port_out(std::uint64_t time_us, std::uint16_t port, std::uint8_t value);
    void tick(std::uint64_t time_us, std::uint32_t value);
    void sleep(std::uint64_t time_us, std::uint32_t ms);
    void call(std::uint64_t time_us, call_id id, std::span<const std::uint8_t> payload);
    void ret(std::uint64_t time_us, call_id id, std::int64_t result);
    // A call that the thread of the operating system's id os_thread is
    // inside already, begun before the capture: written on that thread.
    void call_begun(std::uint64_t time_us, call_id id, std::uint64_t os_thread);
    // A lock of the module's taken (after it was) or left (before it is).
    void lock(std::uint64_t time_us, const void* lock, bool taken);
    // Any element, as the reader hands it out, on the thread it names (which
    // has the operating system's id os_thread the first time it appears); an
    // end element closes the capture as close_as does.
    void write(const element& e, std::uint64_t os_thread = 0);

    // Writes the end record, writes out every chunk and closes the file.
    // Later calls and records are ignored.
    void close();
    // The same with the end record of how the capture ended, for a process
    // that is going away: every wait is bounded, and others_alive false says
    // that the other threads of the process, the writer's own among them,
    // have been stopped already (a process exit), so the writer does their
    // work on this thread.
    void close_as(const capture_ending& how, bool others_alive = true);
    // Closes the chunk being filled (not the run or block being folded) and
    // waits until every closed chunk is in the file: what a process killed
    // now would leave.
    void sync();
    // Waits until every closed chunk is in the file, the open one left open.
    void wait_written();
    // Whether every record so far reached the file: no write failed and,
    // while the process exited, no record was dropped.
    bool ok() const;
    // What the system said of the first write that failed, or "".
    std::string failure() const;
    std::uint64_t elements() const;  // accesses, tick reads and sleeps
    std::uint16_t base() const { return base_; }

private:
    capture_writer(std::unique_ptr<capture_file> file, std::uint16_t base);

    // Takes the lock for a record. While the process exits, its other
    // threads were stopped where they were, one perhaps holding it: then only
    // a free lock is taken, and false says the record is to be dropped.
    bool take(std::unique_lock<std::timed_mutex>& lock);
    std::uint16_t thread_of_caller() { return thread_of(this_thread_os_id()); }
    std::uint16_t thread_of(std::uint64_t os);
    void add(element&& e);                                 // folds runs and blocks, then emits
    void emit(const element& e, std::uint32_t tick_base);  // one record for one element
    void close_run();
    void close_block();
    void begin_record(std::uint64_t time_us);  // the chunk's first record starts its time
    void record_added(std::uint64_t elements);
    void emit_thread(std::uint16_t thread);
    void emit_head(op o, std::uint16_t port, std::uint64_t time_us);
    void emit_dt(std::uint64_t time_us);
    bool span_due(std::uint64_t time_us) const;
    void flush_chunk();
    void finish_locked(const capture_ending& how);

    // The writer's own thread: takes closed chunks off the queue, compresses
    // and writes them; closes a chunk that waited CHUNK_WAIT_MS.
    void compressor_main();
    bool write_chunk(const std::vector<std::uint8_t>& raw);
    void drain_here();  // the queue written on this thread (no compressor)

    mutable std::timed_mutex mutex_;
    std::unique_ptr<capture_file> file_;
    bool open_ = true;
    // Set once closed: records after that are dropped without the lock,
    // which a thread stopped by a process exit may still hold.
    std::atomic<bool> closed_{false};
    // A record dropped at the process's exit, its lock held by a stopped thread.
    std::atomic<bool> dropped_{false};
    std::uint16_t base_;
    bool failed_ = false;
    std::vector<std::uint8_t> chunk_;
    std::uint64_t chunk_elements_ = 0;  // what its records expand to
    std::uint64_t chunk_start_us_ = 0;
    std::chrono::steady_clock::time_point chunk_born_;
    std::uint64_t last_time_us_ = 0;  // of the last record written out
    std::uint64_t elements_ = 0;
    element_history history_;

    // Host threads by the operating system's id, in the order first seen;
    // the thread of the newest record emitted; the locks by address.
    std::vector<std::uint64_t> threads_;
    std::vector<bool> announced_;
    std::uint64_t last_os_thread_ = 0;
    std::uint16_t last_thread_ = 0;
    bool have_last_thread_ = false;
    std::uint16_t emitted_thread_ = 0;
    std::vector<const void*> locks_;

    // The run being folded: its period, elements so far and last time.
    struct run_state {
        bool active = false;
        int period = 1;
        std::uint32_t count = 0;
        std::uint64_t last_us = 0;
        element first;                // a run of one is written as a plain record
        std::uint32_t tick_base = 0;  // the newest tick before the run
        std::array<element, PERIOD_MAX> cycle;
        bool idle_poll = false;      // its tick reads may move
        std::uint32_t tick_now = 0;  // the run's newest tick read
    } run_;

    // Data-port accesses in one direction, gathered for one block record.
    struct block_state {
        bool active = false;
        element_kind kind = element_kind::port_in;
        std::uint16_t port = 0;
        std::uint16_t thread = 0;
        std::vector<std::uint8_t> bytes;
        std::uint64_t last_us = 0;
        element first;  // a block of one is written as a plain record
    } block_;

    // Closed chunks on their way to the file, and the compressor's state.
    std::deque<std::vector<std::uint8_t>> queue_;
    std::vector<std::vector<std::uint8_t>> spare_;  // emptied buffers, to be filled again
    bool writing_ = false;  // the compressor is writing one (outside the lock)
    std::vector<std::uint8_t> in_flight_;
    bool stop_ = false;
    std::condition_variable_any work_;
    std::condition_variable_any done_;
    std::thread compressor_;
    std::uint64_t written_ = 0;  // bytes of the file known whole
    std::vector<std::uint8_t> stored_;
    struct deflater;
    std::unique_ptr<deflater> deflater_;  // used by one thread at a time: whoever writes
};

// "korvid-host on NAME": the program and the machine it runs on, for the
// capture header's host line.
std::string host_description(const char* program);

// Whether the process is exiting: on Windows, once ExitProcess has stopped
// every other thread and the modules' detach runs. Natively always false.
bool process_exiting();

}  // namespace korvid::capture
