// The replayer, shared by the parts of the replay: one cursor over the
// capture, shared by the replay's threads. The element under the cursor (the
// head) is the next turn; only the thread it names may take it, and a thread
// that reaches an access, a lock, a call or a callback while the head is
// another thread's waits until the head is its own. A capture of one thread
// runs on the caller's thread without any locking; the scheduler's lock comes
// in once a second thread appears.
//
//   replay_turns.cpp      the turns: the head, the lanes, the stall limit
//   replay_host_side.cpp  the host: the calls it makes, the callbacks it takes
//   replay_report.cpp     the divergence report and the verdict
//   replay.cpp            the machine behind the driver, and the replay's run
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/reader.h"
#include "capture/replay.h"
#include "capture/slots.h"

namespace korvid::capture::replay_detail {

inline constexpr int CHANNELS = KORVID_CHANNELS;
// The call a capture without the host's calls is replayed as: its boot.
inline constexpr char BOOT_ONLY_CALL[] = "device_init (the boot only)";

// One thread of the replay, standing for one host thread of the capture.
struct lane {
    enum class state : std::uint8_t { between_calls, waiting, running, done };

    std::uint16_t index = 0;
    std::thread thread;  // none for the first: the caller's own thread
    std::condition_variable wake;
    state now = state::between_calls;
    element action;                  // what it waits to do
    bool wants_call = false;         // it waits to make its next call
    std::vector<const char*> calls;  // the calls it is in, innermost last
    std::uint64_t last_access = 0;   // the number of the last access it took
    // Data-port reads in a row, so far and the last run of them: how many
    // bytes of a reply a read_done can be checked against.
    std::size_t data_run = 0;
    std::size_t last_data_run = 0;
    // A thread between calls gives up its replay thread when the bound of
    // threads at once is reached (retire), and has none until its next call
    // comes (parked).
    bool retire = false;
    bool parked = false;
};

// The lane of the calling thread; null on a thread the replay didn't start.
extern thread_local lane* this_lane;

class replayer final : public platform::machine {
public:
    replayer(capture_reader& reader, const driver_entry& driver, const replay_options& options);

    void run();
    replay_outcome outcome() const;

    // ---- The machine (replay.cpp) ---------------------------------------------------------
    std::uint8_t port_in(std::uint16_t port) override;
    void port_out(std::uint16_t port, std::uint8_t value) override;
    std::uint32_t tick_ms() override;
    void sleep_ms(std::uint32_t ms) override;
    void lock_entering(const void* lock) override { lock_turn(lock, true); }
    void lock_leaving(const void* lock) override { lock_turn(lock, false); }

    // ---- The host's callbacks (replay_host_side.cpp) --------------------------------------
    std::int32_t on_register(std::int32_t unit, channel_record* record);
    void on_read_done(std::uint32_t user, std::uint16_t count, const std::uint8_t* bytes);
    void on_write_done(std::uint32_t user, std::int32_t zero, std::int32_t five_hundred);

private:
    // The scheduler's lock, held only while more than one thread runs.
    class guard {
    public:
        explicit guard(replayer& r) : lock_(r.mutex_, std::defer_lock) {
            if (r.multi_.load(std::memory_order_acquire)) lock_.lock();
        }
        void unlock() {
            if (lock_.owns_lock()) lock_.unlock();
        }
        void hold() {
            if (!lock_.owns_lock()) lock_.lock();
        }
        std::unique_lock<std::mutex>& lock() { return lock_; }

    private:
        std::unique_lock<std::mutex> lock_;
    };

    // ---- The turns (replay_turns.cpp) -------------------------------------------------------
    bool free_running() const { return diverged_ || ended_ || finished_; }
    void load_head(guard& g);
    element take(guard& g);
    bool wait_mine(guard& g, lane& me, const element& action, bool next_call);
    void start_lane(guard& g, std::uint16_t index);
    void resume_lane(guard& g, lane& l);
    bool room_for_a_lane(guard& g);
    void lane_main(lane& me);
    void wake_all();
    void start_free_run();
    void note_data_run(bool data_read);

    // ---- The report (replay_report.cpp) -------------------------------------------------
    void stalled();
    void report_divergence(std::uint16_t thread, std::uint64_t at_us, const std::string& where,
                           const std::string& holds, const std::string& did,
                           const std::string& note, const lane* except);
    void diverge(guard& g, lane& me, const std::string& driver_did, const std::string& where = {});
    std::string situation(const lane& l) const;

    // ---- The host (replay_host_side.cpp) ------------------------------------------------------
    bool run_calls(lane& me, bool inside_callback, call_id callback);
    void perform(lane& me, const element& call);
    void perform_device_init(lane& me, const element& call);
    void perform_slot(lane& me, const element& call);
    std::optional<std::int64_t> take_return(lane& me, call_id id,
                                            std::optional<std::int64_t> result);
    std::optional<std::int64_t> enter_callback(
        lane& me, call_id id, const std::string& did,
        const std::function<std::string(payload_reader&)>& mismatch);
    void boot_only(lane& me);
    void skip_begun(guard& g, lane& me);
    channel_record* record_of(std::int64_t channel);
    bool channel_known(const element& call);
    void enter_call(lane& me, const char* call);
    void leave_call(lane& me);

    // ---- The machine (replay.cpp) ---------------------------------------------------------
    void lock_turn(const void* lock, bool taken);

    capture_reader& reader_;
    const driver_entry& driver_;
    replay_options options_;
    std::uint16_t base_;
    bool locks_replayed_;  // version 1 captures hold no locks

    std::mutex mutex_;
    std::atomic<bool> multi_{false};
    std::vector<std::unique_ptr<lane>> lanes_;  // by the capture's thread index
    std::size_t lanes_alive_ = 0;               // lanes with a replay thread of their own

    element head_;
    bool ended_ = false;     // the reader has nothing more: the end record, or a fault
    bool finished_ = false;  // the replay is done: accesses are no longer checked
    bool diverged_ = false;
    std::uint64_t turns_ = 0;  // elements taken: the replay's progress
    std::atomic<bool> loaded_{false};
    bool boot_only_ = false;
    std::uint64_t accesses_ = 0;
    std::atomic<std::uint64_t> calls_{0};
    std::uint64_t not_replayed_ = 0;
    // Calls begun before the capture ("slot 0 (device_poll) on thread 1"),
    // and the accesses up to their returns, which no driver made here.
    std::vector<std::string> begun_;
    std::uint64_t begun_accesses_ = 0;
    std::uint64_t last_time_us_ = 0;
    std::atomic<std::uint32_t> free_tick_{0};
    std::deque<element> behind_;  // the capture's machine elements just replayed
    std::vector<std::string> report_;
    std::string end_situation_;       // what the thread of the end record was doing
    std::vector<const void*> locks_;  // the capture's locks by index, as the driver names them

    std::atomic<const driver_table*> table_{nullptr};
    std::array<std::atomic<channel_record*>, CHANNELS> records_{};
};

// The replayer the module's callbacks reach: one replay runs at a time.
extern replayer* active;

}  // namespace korvid::capture::replay_detail
