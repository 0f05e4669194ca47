// The replay: one cursor over the capture, shared by the replay's threads.
// The element under the cursor (the head) is the next turn; only the thread
// it names may take it, and a thread that reaches an access, a lock, a call
// or a callback while the head is another thread's waits until the head is
// its own. A capture of one thread runs on the caller's thread without any
// locking; the scheduler's lock comes in once a second thread appears.
#include "capture/replay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "capture/decode.h"
#include "capture/reader.h"
#include "capture/slots.h"
#include "wire/access_table.h"
#include "wire/protocol.h"
#include "wire/trace_decoder.h"
#include "wire/trace_text.h"

namespace korvid::capture {
namespace {

constexpr int CHANNELS = KORVID_CHANNELS;
// The argc from which device_init reads its three configuration words.
constexpr std::int64_t CONFIG_ARGC = 4;
// Elements kept behind and read ahead for the decoded context of a divergence.
constexpr std::size_t CONTEXT_BEHIND = 4096;
constexpr std::size_t CONTEXT_AHEAD = 512;
constexpr std::size_t CONTEXT_LINES_BEFORE = 8;
constexpr std::size_t CONTEXT_LINES_AFTER = 4;
// After a divergence every tick read moves the driver's clock on this far,
// so that each of its waits ends at its next reading.
constexpr std::uint32_t FREE_RUN_TICK_STEP_MS = 4000;
// Data bytes of a reply before its payload, plus the frame header.
constexpr std::size_t REPLY_PAYLOAD_OFFSET = wire::HEADER_SIZE + wire::REPLY_PAYLOAD_AT;
// How often a waiting thread looks whether the replay is stuck.
constexpr auto WAIT_STEP = std::chrono::milliseconds(50);

const char* const BOOT_ONLY_CALL = "device_init (the boot only)";

std::string ms_text(std::uint64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%03llu ms", static_cast<unsigned long long>(us / 1000),
                  static_cast<unsigned long long>(us % 1000));
    return text;
}

std::string hex_port(std::uint16_t port) {
    char text[8];
    std::snprintf(text, sizeof text, "%X", port);
    return text;
}

std::string thread_name(std::uint16_t index) { return "thread " + std::to_string(index + 1); }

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

thread_local lane* this_lane = nullptr;

class replayer final : public platform::machine {
public:
    replayer(capture_reader& reader, const driver_entry& driver, const replay_options& options)
        : reader_(reader),
          driver_(driver),
          options_(options),
          base_(reader.info().port_base),
          locks_replayed_(reader.version() >= 2) {}

    void run();
    replay_outcome outcome() const;

    // ---- The machine --------------------------------------------------------
    std::uint8_t port_in(std::uint16_t port) override;
    void port_out(std::uint16_t port, std::uint8_t value) override;
    std::uint32_t tick_ms() override;
    void sleep_ms(std::uint32_t ms) override;
    void lock_entering(const void* lock) override { lock_turn(lock, true); }
    void lock_leaving(const void* lock) override { lock_turn(lock, false); }

    // ---- The host's callbacks -------------------------------------------------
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

    // ---- The turns ----------------------------------------------------------------
    bool free_running() const { return diverged_ || ended_ || finished_; }
    void load_head(guard& g);
    element take(guard& g);
    bool wait_mine(guard& g, lane& me, const element& action, bool next_call);
    void start_lane(guard& g, std::uint16_t index);
    void resume_lane(guard& g, lane& l);
    bool room_for_a_lane(guard& g);
    void lane_main(lane& me);
    void wake_all();
    void stalled();
    void report_divergence(std::uint16_t thread, std::uint64_t at_us, const std::string& where,
                           const std::string& holds, const std::string& did,
                           const std::string& note, const lane* except);
    void diverge(guard& g, lane& me, const std::string& driver_did, const std::string& where = {});
    std::string situation(const lane& l) const;
    void report_others(const lane* except);
    void start_free_run();
    void note_data_run(bool data_read);

    // ---- The host -----------------------------------------------------------------
    bool run_calls(lane& me, bool inside_callback, call_id callback);
    void perform(lane& me, const element& call);
    void perform_device_init(lane& me, const element& call);
    void perform_slot(lane& me, const element& call);
    void expect_return(lane& me, call_id id, std::int64_t result);
    bool finish_callback(lane& me, call_id id, std::int64_t& result);
    std::optional<std::int64_t> enter_callback(
        lane& me, call_id id, const std::string& did,
        const std::function<std::string(payload_reader&)>& mismatch);
    void boot_only(lane& me);
    channel_record* record_of(std::int64_t channel);
    bool channel_known(const element& call);
    void lock_turn(const void* lock, bool taken);
    void enter_call(lane& me, const char* call);
    void leave_call(lane& me);

    std::vector<std::string> context_lines(std::uint64_t at_us);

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
    std::uint64_t last_time_us_ = 0;
    std::atomic<std::uint32_t> free_tick_{0};
    std::deque<element> behind_;  // the capture's machine elements just replayed
    std::vector<std::string> report_;
    std::string end_situation_;       // what the thread of the end record was doing
    std::vector<const void*> locks_;  // the capture's locks by index, as the driver names them

    std::atomic<const driver_table*> table_{nullptr};
    std::array<std::atomic<channel_record*>, CHANNELS> records_{};
};

replayer* active = nullptr;

std::int32_t KORVID_CALL replay_register(std::int32_t unit, channel_record* record, void*) {
    return active->on_register(unit, record);
}
void KORVID_CALL replay_read_done(std::uint32_t user, std::uint16_t count,
                                  const std::uint8_t* bytes) {
    active->on_read_done(user, count, bytes);
}
void KORVID_CALL replay_write_done(std::uint32_t user, std::int32_t zero,
                                   std::int32_t five_hundred) {
    active->on_write_done(user, zero, five_hundred);
}

// ---- The turns ---------------------------------------------------------------------------------

// Reads the next element into the head and wakes the thread it names,
// starting that thread first when the capture names it for the first time.
void replayer::load_head(guard& g) {
    if (!reader_.next(head_)) {
        ended_ = true;
        if (reader_.error().empty()) {
            std::uint16_t const t = reader_.ending().thread;
            if (t < lanes_.size() && lanes_[t]) end_situation_ = situation(*lanes_[t]);
        }
        start_free_run();
        wake_all();
        return;
    }
    std::uint16_t const t = head_.thread;
    if (boot_only_) return;  // the rest is read through, not replayed
    if (t >= lanes_.size() || !lanes_[t]) {
        start_lane(g, t);
        return;
    }
    if (lanes_[t]->parked) {
        resume_lane(g, *lanes_[t]);
        return;
    }
    if (multi_.load(std::memory_order_relaxed) && lanes_[t].get() != this_lane)
        lanes_[t]->wake.notify_one();
}

element replayer::take(guard& g) {
    element e = std::move(head_);
    if (e.is_machine()) {
        ++accesses_;
        if (this_lane != nullptr) this_lane->last_access = accesses_;
        behind_.push_back(e);
        if (behind_.size() > CONTEXT_BEHIND) behind_.pop_front();
    }
    last_time_us_ = e.time_us;
    ++turns_;
    load_head(g);
    return e;
}

// The replay runs at most REPLAY_THREADS_MAX threads at once. At the bound,
// a thread that waits between calls for its next one gives its replay thread
// up; a host that started threads one after another, each making a few calls
// and ending, so never runs out. False, and a divergence, when every one of
// them is inside a call.
bool replayer::room_for_a_lane(guard& g) {
    if (lanes_alive_ < REPLAY_THREADS_MAX) return true;
    for (auto& l : lanes_) {
        if (!l || l->index == 0 || l->parked || l->retire || l->now != lane::state::waiting ||
            !l->wants_call || !l->calls.empty() || head_.thread == l->index)
            continue;
        l->retire = true;
        --lanes_alive_;
        l->wake.notify_all();
        return true;
    }
    if (this_lane != nullptr)
        diverge(g, *this_lane,
                "nothing: the capture has more host threads inside calls at once than a replay "
                "runs (" +
                    std::to_string(REPLAY_THREADS_MAX) + ")");
    return false;
}

void replayer::start_lane(guard& g, std::uint16_t index) {
    g.hold();
    if (!room_for_a_lane(g)) return;
    multi_.store(true, std::memory_order_release);
    if (index >= lanes_.size()) lanes_.resize(index + 1u);
    lanes_[index] = std::make_unique<lane>();
    lane& l = *lanes_[index];
    l.index = index;
    ++lanes_alive_;
    l.thread = std::thread([this, &l] { lane_main(l); });
}

// A parked thread's next call has come: a new replay thread makes it. The
// one it had has left the scheduler's lock for good, so it is joined here.
void replayer::resume_lane(guard& g, lane& l) {
    if (!room_for_a_lane(g)) return;
    if (l.thread.joinable()) l.thread.join();
    l.parked = false;
    ++lanes_alive_;
    l.thread = std::thread([this, &l] { lane_main(l); });
}

void replayer::lane_main(lane& me) {
    this_lane = &me;
    if (run_calls(me, false, call_id::slot_0)) return;  // parked
    guard g(*this);
    me.now = lane::state::done;
}

void replayer::wake_all() {
    if (!multi_.load(std::memory_order_relaxed)) return;
    for (auto& l : lanes_)
        if (l) l->wake.notify_all();
}

// Whether the head is this thread's turn; false when the replay runs free
// (a divergence, or the capture is over). Waits while the head is another
// thread's; when no thread takes a turn for the stall limit, the replay is
// stuck, and that is a divergence.
bool replayer::wait_mine(guard& g, lane& me, const element& action, bool next_call) {
    if (free_running()) return false;
    if (head_.thread == me.index) return true;
    g.hold();
    auto const before = me.now;
    me.now = lane::state::waiting;
    me.action = action;
    me.wants_call = next_call;
    std::uint64_t seen = turns_;
    auto since = std::chrono::steady_clock::now();
    while (!free_running() && head_.thread != me.index && !me.retire) {
        me.wake.wait_for(g.lock(), WAIT_STEP);
        auto const now = std::chrono::steady_clock::now();
        if (turns_ != seen) {
            seen = turns_;
            since = now;
        } else if (now - since >= options_.stall_limit) {
            stalled();
        }
    }
    me.now = before;
    // Its turn came before it could give its replay thread up: it keeps it.
    if (me.retire && head_.thread == me.index && !free_running()) {
        me.retire = false;
        ++lanes_alive_;
    }
    return !free_running() && !me.retire;
}

// "in slot 0 (device_poll), waiting for its turn to make: in 2A2"
std::string replayer::situation(const lane& l) const {
    std::string calls;
    for (auto it = l.calls.rbegin(); it != l.calls.rend(); ++it)
        calls += (calls.empty() ? "in " : " inside ") + std::string(*it);
    switch (l.now) {
        case lane::state::done: return "done: the capture holds no more of its calls";
        case lane::state::waiting:
            if (l.wants_call) return "between calls, waiting for its turn to make its next call";
            return (calls.empty() ? std::string("between calls") : calls) +
                   ", waiting for its turn to make: " +
                   (l.action.kind == element_kind::ret ? "its return" : describe(l.action, base_));
        case lane::state::between_calls:
            if (l.calls.empty()) return "between calls";
            [[fallthrough]];
        case lane::state::running:
            return calls + ", running in the driver (its last access: " +
                   (l.last_access > 0 ? std::to_string(l.last_access) : std::string("none")) + ")";
    }
    return calls;
}

void replayer::report_others(const lane* except) {
    bool first = true;
    for (const auto& l : lanes_) {
        if (!l || l.get() == except) continue;
        if (first) report_.push_back("  the other threads:");
        first = false;
        report_.push_back("    " + thread_name(l->index) + ": " + situation(*l));
    }
}

void replayer::start_free_run() {
    std::uint32_t tick = reader_.info().start_tick;
    for (auto it = behind_.rbegin(); it != behind_.rend(); ++it)
        if (it->kind == element_kind::tick) {
            tick = it->value;
            break;
        }
    free_tick_.store(tick);
}

// The report of the first divergence, whichever way it was found: where
// it is (the access's number and time, the thread and what follows), what
// the capture holds and what the driver did, the other threads (but
// except) and the decoded exchange around it. The replay then runs free.
void replayer::report_divergence(std::uint16_t thread, std::uint64_t at_us,
                                 const std::string& where, const std::string& holds,
                                 const std::string& did, const std::string& note,
                                 const lane* except) {
    diverged_ = true;
    report_.push_back("replay: the first divergence is at access " + std::to_string(accesses_ + 1) +
                      ", at " + ms_text(at_us) + " of the capture, on " + thread_name(thread) +
                      where);
    report_.push_back("  the capture holds: " + holds);
    report_.push_back("  the driver did:    " + did);
    if (!note.empty()) report_.push_back("  " + note);
    report_others(except);
    std::vector<std::string> const around = context_lines(at_us);
    if (!around.empty()) {
        report_.push_back("  the exchange around it, as the capture has it:");
        for (const std::string& l : around) report_.push_back("    " + l);
    }
    start_free_run();
    wake_all();
}

void replayer::diverge(guard& g, lane& me, const std::string& driver_did,
                       const std::string& where) {
    g.hold();
    if (diverged_ || finished_) return;
    const element* e = ended_ ? nullptr : &head_;
    std::string held;
    if (e != nullptr) {
        held = describe(*e, base_);
        if (e->thread != me.index) held += " on " + thread_name(e->thread);
    } else if (!reader_.error().empty()) {
        held = "nothing more that can be read: " + reader_.error();
    } else {
        held = describe(reader_.ending(), base_);
    }
    report_divergence(
        me.index, e != nullptr ? e->time_us : last_time_us_,
        me.calls.empty() ? std::string(", between calls") : std::string(", in ") + me.calls.back(),
        held, driver_did, where, &me);
}

// No thread takes the head for the stall limit: each one waits for a turn
// that another holds, or the head's thread is held up in the driver. Called
// with the scheduler's lock held.
void replayer::stalled() {
    if (diverged_) return;
    std::uint16_t const owner = head_.thread;
    const lane* held = owner < lanes_.size() ? lanes_[owner].get() : nullptr;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s",
                  static_cast<double>(options_.stall_limit.count()) / 1000.0);
    report_divergence(
        owner, head_.time_us,
        std::string(": no thread took the next turn for ") + seconds + ", so the replay is stuck",
        describe(head_, base_) + " on " + thread_name(owner),
        "nothing more on " + thread_name(owner) + ", " +
            (held != nullptr ? situation(*held) : std::string("which never ran")),
        {}, held);
}

// The capture's accesses just before the divergence and a little after it,
// decoded; the line where the driver departs is marked.
std::vector<std::string> replayer::context_lines(std::uint64_t at_us) {
    struct to_log {
        std::vector<wire::port_access>& log;
        void feed(const wire::port_access& a) const { log.push_back(a); }
    };
    std::vector<wire::port_access> log;
    to_log const out{log};
    wire::basic_access_joiner joiner(out, base_);
    auto const add = [&](const element& e) {
        if (auto const a = port_access_of(e)) joiner.feed(*a);
    };
    for (const element& e : behind_) add(e);
    std::size_t ahead = 0;
    if (!ended_) add(head_);
    element e;
    while (!ended_ && ahead++ < CONTEXT_AHEAD && reader_.next(e)) add(e);
    joiner.flush();
    wire::decoded_trace const trace = wire::decode(base_, log);
    std::vector<std::string> lines;
    std::size_t first_after = trace.events.size();
    for (std::size_t i = 0; i < trace.events.size(); ++i)
        if (trace.events[i].time_us >= at_us) {
            first_after = i;
            break;
        }
    std::size_t const from =
        first_after > CONTEXT_LINES_BEFORE ? first_after - CONTEXT_LINES_BEFORE : 0;
    std::size_t const to = std::min(trace.events.size(), first_after + CONTEXT_LINES_AFTER);
    for (std::size_t i = from; i < to; ++i) {
        if (i == first_after) lines.push_back(">> the driver departs here");
        lines.push_back(wire::trace_line(trace.events[i]));
    }
    if (first_after == trace.events.size()) lines.push_back(">> the driver departs here");
    return lines;
}

// ---- The machine ------------------------------------------------------------------------------

void replayer::note_data_run(bool data_read) {
    lane* const me = this_lane;
    if (me == nullptr) return;
    if (data_read) {
        ++me->data_run;
    } else if (me->data_run > 0) {
        me->last_data_run = me->data_run;
        me->data_run = 0;
    }
}

element action_of(element_kind kind, std::uint16_t port, std::uint32_t value) {
    element e;
    e.kind = kind;
    e.port = port;
    e.value = value;
    return e;
}

std::uint8_t replayer::port_in(std::uint16_t port) {
    note_data_run(port == base_ + wire::PORT_DATA);
    lane* const me = this_lane;
    if (me == nullptr) return 0x00;
    guard g(*this);
    if (!wait_mine(g, *me, action_of(element_kind::port_in, port, 0), false)) return 0x00;
    if (head_.kind == element_kind::port_in && head_.port == port) {
        auto const v = static_cast<std::uint8_t>(head_.value);
        take(g);
        return v;
    }
    diverge(g, *me, "in " + hex_port(port));
    return 0x00;
}

void replayer::port_out(std::uint16_t port, std::uint8_t value) {
    note_data_run(false);
    lane* const me = this_lane;
    if (me == nullptr) return;
    guard g(*this);
    element const did = action_of(element_kind::port_out, port, value);
    if (!wait_mine(g, *me, did, false)) return;
    if (head_.kind == element_kind::port_out && head_.port == port && head_.value == value) {
        take(g);
        return;
    }
    diverge(g, *me, describe(did, base_));
}

std::uint32_t replayer::tick_ms() {
    note_data_run(false);
    lane* const me = this_lane;
    if (me != nullptr) {
        guard g(*this);
        if (wait_mine(g, *me, action_of(element_kind::tick, 0, 0), false)) {
            if (head_.kind == element_kind::tick) {
                std::uint32_t const v = head_.value;
                take(g);
                return v;
            }
            diverge(g, *me, "tick read");
        }
    }
    return free_tick_.fetch_add(FREE_RUN_TICK_STEP_MS) + FREE_RUN_TICK_STEP_MS;
}

void replayer::sleep_ms(std::uint32_t ms) {
    note_data_run(false);
    lane* const me = this_lane;
    if (me == nullptr) return;
    guard g(*this);
    if (!wait_mine(g, *me, action_of(element_kind::sleep, 0, ms), false)) return;
    if (head_.kind == element_kind::sleep && head_.value == ms) {
        take(g);
        return;
    }
    diverge(g, *me, "sleep " + std::to_string(ms) + " ms");
}

// The capture names its locks by index in the order they were first
// taken; the driver's are matched to them in the same order.
void replayer::lock_turn(const void* which, bool taken) {
    // Recorded inside the host's calls only (not the boot of a capture
    // without them, nor what the module's C runtime does as threads come
    // and go).
    lane* const me = this_lane;
    if (!locks_replayed_ || me == nullptr || me->calls.empty()) return;
    if (me->calls.back() == BOOT_ONLY_CALL || me->calls.back() == call_name(call_id::module_unload))
        return;
    guard g(*this);
    auto const known = std::find(locks_.begin(), locks_.end(), which);
    auto const index = static_cast<std::uint16_t>(known - locks_.begin());
    element const did = action_of(element_kind::lock, index, taken ? 1 : 0);
    if (!wait_mine(g, *me, did, false)) return;
    if (head_.kind == element_kind::lock && (head_.value != 0) == taken && head_.port == index) {
        if (known == locks_.end()) locks_.push_back(which);
        take(g);
        return;
    }
    diverge(g, *me, describe(did, base_));
}

// ---- The host ----------------------------------------------------------------------------------

// A thread's calls change under the scheduler's lock: a divergence or a
// stall report reads every thread's calls from whichever thread found it.
// The thread itself reads its own without the lock.
void replayer::enter_call(lane& me, const char* call) {
    guard g(*this);
    me.calls.push_back(call);
}

void replayer::leave_call(lane& me) {
    guard g(*this);
    me.calls.pop_back();
}

channel_record* replayer::record_of(std::int64_t channel) {
    if (channel < 0 || channel >= CHANNELS) return nullptr;
    return records_[static_cast<std::size_t>(channel)].load();
}

void replayer::expect_return(lane& me, call_id id, std::int64_t result) {
    guard g(*this);
    element want;
    want.kind = element_kind::ret;
    want.id = id;
    if (!wait_mine(g, me, want, false)) return;
    if (head_.kind == element_kind::ret && head_.id == id) {
        if (head_.result == result) {
            take(g);
            return;
        }
        diverge(g, me, "returned " + std::to_string(result) + " from " + call_name(id));
        return;
    }
    diverge(g, me,
            "returned " + std::to_string(result) + " from " + call_name(id) +
                ", making no further access");
}

// After a callback's calls: takes its return, with the result the capture
// holds. False when the replay runs free.
bool replayer::finish_callback(lane& me, call_id id, std::int64_t& result) {
    guard g(*this);
    element want;
    want.kind = element_kind::ret;
    want.id = id;
    if (!wait_mine(g, me, want, false)) return false;
    if (head_.kind != element_kind::ret || head_.id != id) {
        diverge(g, me, "returned from " + std::string(call_name(id)));
        return false;
    }
    result = take(g).result;
    return true;
}

// A callback of the module's, in its turn: the capture's call of it must be
// next on this thread, with what the module passed (mismatch reads the
// capture's arguments and says what the driver did when they differ);
// then the calls the host made inside it, and its return. The capture's
// result, or nullopt when the replay runs free.
std::optional<std::int64_t> replayer::enter_callback(
    lane& me, call_id id, const std::string& did,
    const std::function<std::string(payload_reader&)>& mismatch) {
    guard g(*this);
    element want;
    want.kind = element_kind::call;
    want.id = id;
    if (!wait_mine(g, me, want, false)) return std::nullopt;
    if (head_.kind != element_kind::call || head_.id != id) {
        diverge(g, me, did);
        return std::nullopt;
    }
    payload_reader p(head_.payload);
    if (std::string const differs = mismatch(p); !differs.empty()) {
        diverge(g, me, differs);
        return std::nullopt;
    }
    take(g);
    me.calls.push_back(call_name(id));
    g.unlock();
    run_calls(me, true, id);
    std::int64_t result = 0;
    bool const taken = finish_callback(me, id, result);
    leave_call(me);
    if (!taken) return std::nullopt;
    return result;
}

std::int32_t replayer::on_register(std::int32_t unit, channel_record* record) {
    std::int32_t const ch = record != nullptr ? record->channel_index : -1;
    if (ch >= 0 && ch < CHANNELS) records_[static_cast<std::size_t>(ch)].store(record);
    lane* const me = this_lane;
    if (boot_only_ || me == nullptr) return 1;
    std::string const did =
        "register_unit(" + std::to_string(unit) + ", channel " + std::to_string(ch) + ")";
    auto const result = enter_callback(*me, call_id::register_unit, did, [&](payload_reader& p) {
        std::int64_t want_unit = 0, want_ch = 0;
        bool const same =
            p.number(want_unit) && p.number(want_ch) && want_unit == unit && want_ch == ch;
        return same ? std::string() : did;
    });
    return result ? static_cast<std::int32_t>(*result) : 1;
}

void replayer::on_read_done(std::uint32_t user, std::uint16_t count, const std::uint8_t* bytes) {
    lane* const me = this_lane;
    if (me == nullptr) return;
    std::string const did =
        "read_done(user " + std::to_string(user) + ", count " + std::to_string(count) + ")";
    enter_callback(*me, call_id::read_done, did, [&](payload_reader& p) {
        std::int64_t ch = 0, want_user = 0, want_count = 0;
        std::vector<std::uint8_t> want_bytes;
        if (!p.number(ch) || !p.number(want_user) || !p.number(want_count) ||
            !p.bytes(want_bytes) || want_user != user || want_count != count)
            return std::string(did);
        // Only the bytes the reply brought are compared: the rest of the
        // poll's buffer holds whatever was there before.
        std::size_t const brought =
            me->last_data_run > REPLY_PAYLOAD_OFFSET ? me->last_data_run - REPLY_PAYLOAD_OFFSET : 0;
        std::size_t const n =
            std::min({want_bytes.size(), brought, static_cast<std::size_t>(count)});
        if (n > 0 && (bytes == nullptr ||
                      !std::equal(want_bytes.begin(),
                                  want_bytes.begin() + static_cast<std::ptrdiff_t>(n), bytes)))
            return did + " with other bytes than the capture's";
        return std::string();
    });
}

void replayer::on_write_done(std::uint32_t user, std::int32_t zero, std::int32_t five_hundred) {
    lane* const me = this_lane;
    if (me == nullptr) return;
    std::string const did = "write_done(user " + std::to_string(user) + ", " +
                            std::to_string(zero) + ", " + std::to_string(five_hundred) + ")";
    enter_callback(*me, call_id::write_done, did, [&](payload_reader& p) {
        std::int64_t ch = 0, want_user = 0, want_zero = 0, want_500 = 0;
        bool const same = p.number(ch) && p.number(want_user) && p.number(want_zero) &&
                          p.number(want_500) && want_user == user && want_zero == zero &&
                          want_500 == five_hundred;
        return same ? std::string() : did;
    });
}

// Makes this thread's calls of the capture one after the other. Inside a
// callback it stops at the callback's return, which it leaves for the caller
// to take. True when the thread gave its replay thread up between calls
// (parked): its next call is made by another.
bool replayer::run_calls(lane& me, bool inside_callback, call_id callback) {
    for (;;) {
        guard g(*this);
        element want;
        want.kind = element_kind::call;
        if (!wait_mine(g, me, want, !inside_callback)) {
            if (!me.retire) return false;
            me.retire = false;
            me.parked = true;
            return true;
        }
        const element& e = head_;
        if (inside_callback && e.kind == element_kind::ret && e.id == callback) return false;
        if (e.kind == element_kind::call && !is_callback(e.id)) {
            element const call = take(g);
            g.unlock();
            perform(me, call);
            continue;
        }
        if (!inside_callback && (e.is_machine() || e.kind == element_kind::lock) &&
            calls_.load() == 0 && me.index == 0) {
            g.unlock();
            boot_only(me);
            return false;
        }
        // Outside every call the module makes one access: its unload's
        // reset. A host whose unload wasn't recorded as a call unloaded it.
        if (!inside_callback && loaded_.load() && e.kind == element_kind::port_out &&
            e.port == base_ + wire::PORT_CMD_STATUS && e.value == wire::CMD_RESET) {
            ++calls_;
            me.calls.push_back(call_name(call_id::module_unload));
            g.unlock();
            driver_.unload();
            loaded_.store(false);
            table_.store(nullptr);
            leave_call(me);
            continue;
        }
        diverge(g, me,
                inside_callback ? "nothing more inside " + std::string(call_name(callback))
                                : "nothing: the host makes no call here");
        return false;
    }
}

void replayer::perform(lane& me, const element& call) {
    switch (call.id) {
        case call_id::module_load:
            if (!loaded_.load()) driver_.load();
            loaded_.store(true);
            return;
        case call_id::module_unload:
            ++calls_;
            enter_call(me, call_name(call.id));
            if (loaded_.load()) driver_.unload();
            loaded_.store(false);
            table_.store(nullptr);
            leave_call(me);
            return;
        case call_id::device_init:
            enter_call(me, call_name(call.id));
            perform_device_init(me, call);
            leave_call(me);
            return;
        default:
            enter_call(me, call_name(call.id));
            perform_slot(me, call);
            leave_call(me);
            return;
    }
}

void replayer::perform_device_init(lane& me, const element& call) {
    ++calls_;
    if (!loaded_.load()) driver_.load();
    loaded_.store(true);
    payload_reader p(call.payload);
    std::int64_t options = 0, argc = 0;
    std::vector<std::string> texts;
    std::vector<bool> present;
    bool ok = p.number(options) && p.number(argc) && argc >= 0 && argc < 1024;
    for (std::int64_t i = 0; ok && i < argc; ++i) {
        std::string s;
        bool here = false;
        if (!p.text(s, here)) break;  // argv shorter than argc: recorded as far as it went
        texts.push_back(std::move(s));
        present.push_back(here);
    }
    if (!ok) {
        guard g(*this);
        diverge(g, me, "nothing: the capture's device_init call can't be read");
        return;
    }
    // With argc of 4 or more the module reads argv[1] to argv[3] (korvid.h);
    // a capture that gives no text for one holds a call no host could have
    // made without the module failing, so it is not made.
    if (argc >= CONFIG_ARGC) {
        for (std::size_t i = 1; i < static_cast<std::size_t>(CONFIG_ARGC); ++i) {
            if (i >= texts.size() || !present[i]) {
                guard g(*this);
                diverge(g, me,
                        "nothing: the capture's device_init gives no argv[" + std::to_string(i) +
                            "], which the module reads");
                return;
            }
        }
    }
    // A host that passed no argv left no texts; one that passed fewer
    // texts than argc is given null for the missing ones.
    std::vector<const char*> argv;
    for (std::size_t i = 0; i < texts.size(); ++i)
        argv.push_back(present[i] ? texts[i].c_str() : nullptr);
    argv.resize(static_cast<std::size_t>(argc) + 1, nullptr);
    const char* const* const args = texts.empty() && argc > 0 ? nullptr : argv.data();
    const driver_table* table = nullptr;
    std::uint16_t const r =
        driver_.device_init(nullptr, static_cast<std::int32_t>(argc), args, &table, replay_register,
                            static_cast<std::uint32_t>(options));
    if (table != nullptr) table_.store(table);
    expect_return(me, call_id::device_init, r);
}

void replayer::perform_slot(lane& me, const element& call) {
    ++calls_;
    auto const n = static_cast<int>(call.id);
    const driver_table* const table = table_.load();
    if (n >= TABLE_SLOTS || table == nullptr) {
        guard g(*this);
        diverge(g, me,
                table == nullptr ? "nothing: no table was handed out to call"
                                 : "nothing: the capture holds a call this replay doesn't know");
        return;
    }
    if (!channel_known(call)) {
        guard g(*this);
        diverge(g, me,
                "nothing: the capture's call names a channel record the module never offered");
        return;
    }
    slot_arguments a;
    bool const ok = read_slot_call(call, reader_.version(), a);
    const driver_table& t = *table;
    std::int64_t r = 0;
    auto const record = [&] { return record_of(a.numbers[0]); };
    auto const i32 = [&](std::size_t i) { return static_cast<std::int32_t>(a.numbers[i]); };
    auto const user = [&] { return static_cast<std::uint32_t>(a.numbers[1]); };
    if (ok) {
        switch (n) {
            case 0: r = t.device_poll(nullptr); break;
            case 1: r = t.channel_request_30(record(), i32(1), i32(2), i32(3), i32(4)); break;
            case 2: r = t.driver_slot_2(); break;
            case 3: r = t.channel_cancel(record()); break;
            case 4: r = t.channel_set_param(record(), i32(1), i32(2)); break;
            case 5: r = t.driver_slot_5(); break;
            case 6: r = t.driver_slot_6(); break;
            case 7: r = t.channel_request_3d(record()); break;
            case 8:
                r = t.channel_read(record(), user(), i32(2), a.text(3), a.text(4),
                                   a.numbers[5] != 0 ? replay_read_done : nullptr);
                break;
            case 9: r = t.channel_request_3f(record(), i32(1), i32(2)); break;
            case 10: r = t.channel_request_36(record(), i32(1)); break;
            case 11:
                r = t.channel_write(record(), user(), i32(2), a.source_bytes(3),
                                    a.numbers[4] != 0 ? replay_write_done : nullptr);
                break;
            default: break;
        }
    }
    if (!ok) {
        guard g(*this);
        diverge(g, me, "nothing: the capture's call can't be read");
        return;
    }
    expect_return(me, call.id, r);
}

// A slot that takes a channel record (slots.h) names it in the capture by
// its index, which must be one the module offered in this replay.
// A null record is handed to the driver as null, as the host gave it.
bool replayer::channel_known(const element& call) {
    if (!takes_record(static_cast<int>(call.id))) return true;
    payload_reader p(call.payload);
    std::int64_t ch = -1;
    return p.number(ch) && (ch == NULL_RECORD_CHANNEL || record_of(ch) != nullptr);
}

// A capture without the host's calls: the boot is replayed with the port
// base from the header and a host that accepts every unit.
void replayer::boot_only(lane& me) {
    {
        guard g(*this);
        boot_only_ = true;
    }
    ++calls_;
    enter_call(me, BOOT_ONLY_CALL);
    std::string const port = hex_port(base_);
    const char* const argv[] = {"KORVID", "0", port.c_str(), "0", nullptr};
    const driver_table* table = nullptr;
    driver_.device_init(nullptr, 4, argv, &table, replay_register, 0);
    leave_call(me);
}

void replayer::run() {
    active = this;
    lanes_.push_back(std::make_unique<lane>());
    lane& first = *lanes_[0];
    lanes_alive_ = 1;
    this_lane = &first;
    driver_.load();
    loaded_.store(true);
    {
        guard g(*this);
        load_head(g);
        // A capture begins with the load when the recorder was there before
        // it; the module is loaded for the replay either way.
        if (!ended_ && head_.kind == element_kind::call && head_.id == call_id::module_load &&
            head_.thread == 0)
            take(g);
    }
    run_calls(first, false, call_id::slot_0);
    {
        guard g(*this);
        if (boot_only_ && !diverged_) {
            while (!ended_) {
                if (take(g).is_machine()) ++not_replayed_;
            }
            accesses_ -= not_replayed_;
        }
        finished_ = true;
        first.now = lane::state::done;
        wake_all();
    }
    // Every thread ends its call, free running, before the module goes.
    for (auto& l : lanes_)
        if (l && l->thread.joinable()) l->thread.join();
    if (loaded_.load()) driver_.unload();
    loaded_.store(false);
    this_lane = nullptr;
    active = nullptr;
}

replay_outcome replayer::outcome() const {
    replay_outcome o;
    o.opened = true;
    o.accesses = accesses_;
    o.calls = calls_.load();
    o.threads = static_cast<std::uint32_t>(reader_.threads().size());
    bool const clean_end = reader_.error().empty();
    o.identical = !diverged_ && clean_end;
    if (diverged_) {
        o.lines = report_;
        return o;
    }
    // A damaged or cut capture is never called identical, on any line: its
    // verdict is the damage.
    if (!clean_end)
        o.lines.push_back("replay: the capture is damaged, so the replay is incomplete: " +
                          reader_.error());
    std::string verdict =
        clean_end ? "replayed " + std::to_string(accesses_) + " accesses, identical"
                  : "  replayed " + std::to_string(accesses_) +
                        " accesses before the damage, and the driver departed from none of them";
    if (boot_only_)
        verdict += " (the boot only: the capture holds no host calls; its " +
                   std::to_string(not_replayed_) + " accesses after the boot were not replayed)";
    o.lines.push_back(verdict);
    std::string calls = "  " + std::to_string(o.calls) + " host calls made from the capture";
    if (o.threads > 1) calls += ", on " + std::to_string(o.threads) + " threads";
    o.lines.push_back(calls);
    if (clean_end && static_cast<end_kind>(reader_.ending().value) != end_kind::closed) {
        std::string line = "  the capture ends where " + ending_text(reader_.ending()) + ", on " +
                           thread_name(reader_.ending().thread);
        if (!end_situation_.empty()) line += " (" + end_situation_ + ")";
        o.lines.push_back(line);
    }
    return o;
}

}  // namespace

replay_outcome replay_capture(const std::string& path, const driver_entry& driver,
                              const attach_fn& attach,
                              const std::function<void(const capture_info&)>& header,
                              const replay_options& options) {
    std::string error;
    std::unique_ptr<capture_reader> reader = capture_reader::open(path, error);
    if (!reader) {
        replay_outcome o;
        o.lines.push_back("replay: " + error);
        return o;
    }
    if (header) header(reader->info());
    replayer r(*reader, driver, options);
    attach(&r);
    r.run();
    attach(nullptr);
    return r.outcome();
}

}  // namespace korvid::capture
