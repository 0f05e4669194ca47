// The turns: the head of the capture, the lanes that take it, the bound of
// threads at once and the stall limit.
#include <chrono>

#include "capture/replay_report.h"
#include "capture/replay_state.h"

namespace korvid::capture::replay_detail {
namespace {

// How often a waiting thread looks whether the replay is stuck.
constexpr auto WAIT_STEP = std::chrono::milliseconds(50);

}  // namespace

thread_local lane* this_lane = nullptr;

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
}  // namespace korvid::capture::replay_detail
