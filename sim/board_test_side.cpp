// The board's test side: the scripts that decide how it behaves and the
// records of what the driver did. Each call takes the board's lock; the bus
// side never calls these.
#include "sim/board_state.h"

namespace korvid::sim {

// ---- Boot --------------------------------------------------------------------------------

void board::set_boot_scripts(std::vector<boot_script> scripts) {
    state::guard const lock(*state_);
    state_->firmware_.boot().set_scripts(std::move(scripts));
    // The link is cleared before power_on because restart_link empties out_ and retires every
    // scheduled event by bumping the generation; in the other order, whatever power_on offered
    // through the link would be lost.
    state_->restart_link();
    state_->firmware_.power_on();
}

void board::start_running() {
    state::guard const lock(*state_);
    state_->firmware_.boot().start_running();
}

bool board::running() const {
    state::guard const lock(*state_);
    return state_->firmware_.boot().running();
}

int board::attempt() const {
    state::guard const lock(*state_);
    return state_->firmware_.boot().attempt();
}

// Counts CMD_RESET only: set_boot_scripts restarts the link without adding to it, and
// clear_records does not zero it.
int board::resets() const {
    state::guard const lock(*state_);
    return state_->resets_;
}

std::size_t board::boot_steps_finished() const {
    state::guard const lock(*state_);
    return state_->firmware_.boot().steps_finished();
}

// Each finished drain handshake adds one entry, the number of data port reads between
// CMD_BOOT_DRAIN and CMD_DRAIN_DONE; a drain cut short by a reset adds none.
std::vector<int> board::drains() const {
    state::guard const lock(*state_);
    return state_->drains_;
}

std::vector<received_frame> board::query_answers() const {
    state::guard const lock(*state_);
    return state_->firmware_.boot().answers();
}

std::vector<downloaded_file> board::downloads() const {
    state::guard const lock(*state_);
    return state_->firmware_.boot().downloads();
}

std::optional<downloaded_file> board::download(const std::string& name) const {
    state::guard const lock(*state_);
    const std::vector<downloaded_file>& all = state_->firmware_.boot().downloads();
    // Searching from the back makes the later of two entries with the same name win. Only the name
    // is compared, so the caller has to look at complete itself.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->name == name) return *it;
    return std::nullopt;
}

// ---- Messages from and to the driver -------------------------------------------------------

void board::plan_send(send_plan plan) {
    state::guard const lock(*state_);
    // A plan is taken when the first byte of a new message arrives, so one queued in the middle of
    // a message applies to the next. Plans not yet taken survive CMD_RESET.
    state_->send_plans_.push_back(plan);
}

void board::set_default_send_plan(send_plan plan) {
    state::guard const lock(*state_);
    state_->default_plan_ = plan;
}

std::vector<received_frame> board::frames_received() const {
    state::guard const lock(*state_);
    return state_->frames_;
}

void board::queue_frame(board_frame frame) {
    state::guard const lock(*state_);
    // The frame goes behind earlier offers. Its announcement is scheduled now only if the link is
    // idle with no link reaction pending; otherwise go_idle sees to it later.
    state_->offer(std::move(frame));
}

std::size_t board::frames_queued() const {
    state::guard const lock(*state_);
    // A frame being read still counts until CMD_MSG_READ, and so does a boot status waiting to be
    // shown.
    return state_->out_.size();
}

// bytes_read also counts reads past the end of the frame, which return 0x00: an 8-byte frame read
// 10 times gives 10.
std::vector<served_frame> board::frames_served() const {
    state::guard const lock(*state_);
    return state_->served_;
}

// ---- Channels ------------------------------------------------------------------------------

std::vector<channel_request> board::requests() const {
    state::guard const lock(*state_);
    return state_->firmware_.channels().requests();
}

void board::fault_next_reply(reply_fault fault) {
    state::guard const lock(*state_);
    state_->firmware_.channels().fault_next_reply(fault);
}

void board::set_reply_policy(reply_policy policy) {
    state::guard const lock(*state_);
    state_->firmware_.channels().set_reply_policy(std::move(policy));
}

void board::set_loopback(std::uint8_t channel, std::vector<std::uint8_t> bytes) {
    state::guard const lock(*state_);
    state_->firmware_.channels().set_loopback(channel, std::move(bytes));
}

std::vector<std::uint8_t> board::loopback(std::uint8_t channel) const {
    state::guard const lock(*state_);
    return state_->firmware_.channels().loopback(channel);
}

// ---- The wire ------------------------------------------------------------------------------

std::vector<port_access> board::access_log() const {
    state::guard const lock(*state_);
    return state_->accesses_;
}

std::uint64_t board::access_count() const {
    state::guard const lock(*state_);
    return state_->access_count_;
}

std::uint64_t board::reads_of(port_offset offset) const {
    state::guard const lock(*state_);
    // An offset beyond the counters yields 0 instead of indexing past reads_.
    return offset < PORT_COUNT ? state_->reads_[offset] : 0;
}

std::vector<std::uint8_t> board::commands() const {
    state::guard const lock(*state_);
    std::vector<std::uint8_t> values;
    values.reserve(state_->commands_.size());
    for (const timed_byte& c : state_->commands_) values.push_back(c.value);
    return values;
}

std::vector<timed_byte> board::command_log() const {
    state::guard const lock(*state_);
    return state_->commands_;
}

std::vector<std::uint8_t> board::statuses_read() const {
    state::guard const lock(*state_);
    return state_->statuses_;
}

std::vector<std::uint8_t> board::data_written() const {
    state::guard const lock(*state_);
    return state_->data_written_;
}

bool board::attention() const {
    state::guard const lock(*state_);
    // Looks at the register directly, so asking costs no virtual time and adds nothing to the
    // access records.
    return (state_->flags_reg_ & ATTN) != 0;
}

std::vector<std::string> board::protocol_errors() const {
    state::guard const lock(*state_);
    return state_->errors_;
}

void board::clear_records() {
    state::guard const lock(*state_);
    state_->accesses_.clear();
    state_->access_count_ = 0;
    state_->reads_ = {};
    state_->commands_.clear();
    state_->statuses_.clear();
    state_->data_written_.clear();
    state_->frames_.clear();
    // A message still in progress may hold an index into the frames_ just emptied. With record 2,
    // for example, the coming send status would be written to frames_[2], which is gone; NO_RECORD
    // skips that write, while the message itself can still reach the firmware.
    if (state_->in_) state_->in_->record = state::NO_RECORD;
    state_->served_.clear();
    state_->firmware_.channels().clear_requests();
    state_->errors_.clear();
}

}  // namespace korvid::sim
