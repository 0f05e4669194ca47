// Recorded host traffic: the driver's calls with their ids, the completion
// callbacks, cancels placed among the link's holds, and the wait for quiet.
#include "tests/support/traffic.h"

#include <cstring>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "korvid.h"
#include "link/board_link.h"
#include "module/module.h"
#include "platform/native/machine.h"

namespace korvid::test {
namespace {

// Drives the driver's channel calls and tells the model what came of each. A read or write passes
// its id as the user value, so the callback that a later poll triggers hands the id back, and
// completed() pairs it with the reply the tap saw. The callbacks use this pointer without a null
// test, so it has to be set for as long as a completion can arrive.
std::atomic<traffic*> active{nullptr};

void KORVID_CALL on_read(std::uint32_t user, std::uint16_t count, const std::uint8_t* bytes) {
    // Every byte handed over is read, so a count past the buffer shows.
    std::vector<std::uint8_t> const copy(bytes, bytes + count);
    (void)copy;
    active.load()->completed(user);
}

void KORVID_CALL on_write(std::uint32_t user, std::int32_t, std::int32_t) {
    active.load()->completed(user);
}

constexpr std::int32_t MIN_WRITE = static_cast<std::int32_t>(REQUEST_ID_DIGITS);

}  // namespace

traffic::traffic(sim::board& board) : board_(board), machine_(board) {
    korvid::module_load();
    board_.start_running();
    port_base = board_.config().base;
    link_set_handles();
    // The machine keeps a pointer to tap_, which is declared before machine_ and so is destroyed
    // after it. Tap, model and active are all in place before the machine is attached, so the
    // first frame through it is recorded.
    machine_.set_tap(&tap_);
    model_.attach(tap_);
    active.store(this);
    platform::attach_machine(&machine_);
}

traffic::~traffic() {
    // Unloading comes first, while the machine and the active pointer are still there for the
    // driver to use.
    korvid::module_unload();
    platform::attach_machine(nullptr);
    active.store(nullptr);
}

std::uint16_t traffic::read(std::uint8_t record, std::uint32_t id, std::int32_t count) {
    std::string const first = request_id_text(id);
    std::uint16_t const result =
        channel_read(&channel_records[record], id, count, first.c_str(), "", on_read);
    // Another thread's poll may complete the request before this line runs; the model allows that,
    // as it looks at results only in check().
    model_.issued(id, result == 0);
    if (result != 0) not_issued_.fetch_add(1);
    return result;
}

std::uint16_t traffic::write(std::uint8_t record, std::uint32_t id, std::int32_t count) {
    if (count < MIN_WRITE) count = MIN_WRITE;
    std::vector<std::uint8_t> source(static_cast<std::size_t>(count), 0xA5);
    std::string const text = request_id_text(id);
    // Fits because count is at least 8 by now. A count of 3 becomes 8 and sends the digits alone;
    // a count of 10 sends the digits and two 0xA5 bytes.
    std::memcpy(source.data(), text.data(), text.size());
    std::uint16_t const result =
        channel_write(&channel_records[record], id, count, source.data(), on_write);
    model_.issued(id, result == 0);
    if (result != 0) not_issued_.fetch_add(1);
    return result;
}

// Any which is valid, as only its remainder by 4 counts: 6 selects request_3f. The result goes to
// the caller alone, neither to the model nor to not_issued_. Where the remainder is 0, arg + 3
// must not overflow.
std::uint16_t traffic::fire_and_forget(std::uint8_t record, std::uint8_t which, std::int32_t arg) {
    channel_record* const r = &channel_records[record];
    switch (which % 4) {
        case 0: return channel_request_30(r, arg, arg + 1, arg + 2, arg + 3);
        case 1: return channel_request_3d(r);
        case 2: return channel_request_3f(r, arg, arg >> 8);
        default: return channel_request_36(r, arg);
    }
}

void traffic::cancel(std::uint8_t record) {
    link_lock_enter();
    // The number is taken and recorded before the cancel, under one hold of the lock, so frames
    // numbered earlier replay before it.
    model_.cancelled(tap_.next_seq(), record);
    channel_cancel(&channel_records[record]);
    link_lock_leave();
}

void traffic::poll() { device_poll(nullptr); }

void traffic::board_took(const sim::channel_request& request, bool answered) {
    // Requests without an id, such as fire-and-forget ones, may be passed too and are skipped.
    if (auto const id = request_id_in_data(request.data)) model_.board_took(*id, answered);
}

void traffic::completed(std::uint32_t id) {
    // Asked for inside the callback, before this thread polls again, so that it names the reply
    // being delivered.
    model_.completed(id, tap_.last_read_here().seq);
    completions_.fetch_add(1);
    if (listener_ != nullptr) listener_(id);
}

bool traffic::quiesce(std::uint32_t longest_delay_ms) {
    constexpr std::uint64_t STEP_US = 1000;
    // Five milliseconds of margin: a longest delay of 20 needs more than 25,000 us of quiet, which
    // is the 26th quiet step if nothing else advances the clock.
    std::uint64_t const quiet_needed_us = (std::uint64_t{longest_delay_ms} + 5) * STEP_US;
    std::uint64_t const give_up_us = board_.now_us() + QUIESCE_LIMIT_MS * STEP_US;
    std::uint64_t quiet_since = board_.now_us();
    for (;;) {
        poll();
        std::uint64_t const now = board_.now_us();
        // Anything still showing restarts the quiet period. Looking after the poll gives the
        // driver a chance to fetch waiting frames first.
        if (board_.frames_queued() != 0 || board_.attention())
            quiet_since = now;
        else if (now - quiet_since > quiet_needed_us)
            return true;
        // Tested after the quiet check, so a board that has been quiet long enough at the limit
        // still counts as quiet.
        if (now >= give_up_us) return false;
        board_.advance_us(STEP_US);
    }
}

std::string traffic::outstanding() const {
    return "board time " + std::to_string(board_.now_us() / 1000) + " ms, " +
           std::to_string(board_.frames_queued()) + " frames queued at the board, attention " +
           (board_.attention() ? "raised" : "clear") + ", " + std::to_string(completions_.load()) +
           " completions, " + std::to_string(not_issued_.load()) + " requests not issued";
}

std::size_t traffic::tags_taken() const {
    link_lock_enter();
    std::size_t n = 0;
    for (channel_record* entry : tag_table) n += entry != nullptr ? 1 : 0;
    link_lock_leave();
    return n;
}

}  // namespace korvid::test
