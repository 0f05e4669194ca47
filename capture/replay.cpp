// The replay: the machine the driver runs against, whose every access is a
// turn of the capture's (replay_state.h), and the run from the module's load
// to its unload.
#include "capture/replay.h"

#include <algorithm>
#include <memory>

#include "capture/replay_report.h"
#include "capture/replay_state.h"
#include "wire/protocol.h"

namespace korvid::capture {
namespace replay_detail {
namespace {

// After a divergence every tick read moves the driver's clock on this far,
// so that each of its waits ends at once.
constexpr std::uint32_t FREE_RUN_TICK_STEP_MS = 4000;

element action_of(element_kind kind, std::uint16_t port, std::uint32_t value) {
    element e;
    e.kind = kind;
    e.port = port;
    e.value = value;
    return e;
}

}  // namespace

replayer* active = nullptr;

replayer::replayer(capture_reader& reader, const driver_entry& driver,
                   const replay_options& options)
    : reader_(reader),
      driver_(driver),
      options_(options),
      base_(reader.info().port_base),
      locks_replayed_(reader.version() >= 2) {}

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

}  // namespace replay_detail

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
    replay_detail::replayer r(*reader, driver, options);
    attach(&r);
    r.run();
    attach(nullptr);
    return r.outcome();
}

}  // namespace korvid::capture
