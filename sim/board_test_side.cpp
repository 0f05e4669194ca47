// The board's test side: the scripts that decide how it behaves and the
// records of what the driver did. Each call takes the board's lock; the bus
// side never calls these.
#include "sim/board.h"

namespace korvid::sim {

// ---- Boot --------------------------------------------------------------------------------

void board::set_boot_scripts(std::vector<boot_script> scripts) {
    guard const lock(*this);
    firmware_.boot().set_scripts(std::move(scripts));
    restart_link();
    firmware_.power_on();
}

void board::start_running() {
    guard const lock(*this);
    firmware_.boot().start_running();
}

bool board::running() const {
    guard const lock(*this);
    return firmware_.boot().running();
}

int board::attempt() const {
    guard const lock(*this);
    return firmware_.boot().attempt();
}

int board::resets() const {
    guard const lock(*this);
    return resets_;
}

std::size_t board::boot_steps_finished() const {
    guard const lock(*this);
    return firmware_.boot().steps_finished();
}

std::vector<int> board::drains() const {
    guard const lock(*this);
    return drains_;
}

std::vector<received_frame> board::query_answers() const {
    guard const lock(*this);
    return firmware_.boot().answers();
}

std::vector<downloaded_file> board::downloads() const {
    guard const lock(*this);
    return firmware_.boot().downloads();
}

std::optional<downloaded_file> board::download(const std::string& name) const {
    guard const lock(*this);
    const std::vector<downloaded_file>& all = firmware_.boot().downloads();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->name == name) return *it;
    return std::nullopt;
}

// ---- Messages from and to the driver -------------------------------------------------------

void board::plan_send(send_plan plan) {
    guard const lock(*this);
    send_plans_.push_back(plan);
}

void board::set_default_send_plan(send_plan plan) {
    guard const lock(*this);
    default_plan_ = plan;
}

std::vector<received_frame> board::frames_received() const {
    guard const lock(*this);
    return frames_;
}

void board::queue_frame(board_frame frame) {
    guard const lock(*this);
    offer(std::move(frame));
}

std::size_t board::frames_queued() const {
    guard const lock(*this);
    return out_.size();
}

std::vector<served_frame> board::frames_served() const {
    guard const lock(*this);
    return served_;
}

// ---- Channels ------------------------------------------------------------------------------

std::vector<channel_request> board::requests() const {
    guard const lock(*this);
    return firmware_.channels().requests();
}

void board::fault_next_reply(reply_fault fault) {
    guard const lock(*this);
    firmware_.channels().fault_next_reply(fault);
}

void board::set_reply_policy(reply_policy policy) {
    guard const lock(*this);
    firmware_.channels().set_reply_policy(std::move(policy));
}

void board::set_loopback(std::uint8_t channel, std::vector<std::uint8_t> bytes) {
    guard const lock(*this);
    firmware_.channels().set_loopback(channel, std::move(bytes));
}

std::vector<std::uint8_t> board::loopback(std::uint8_t channel) const {
    guard const lock(*this);
    return firmware_.channels().loopback(channel);
}

// ---- The wire ------------------------------------------------------------------------------

std::vector<port_access> board::access_log() const {
    guard const lock(*this);
    return accesses_;
}

std::uint64_t board::access_count() const {
    guard const lock(*this);
    return access_count_;
}

std::uint64_t board::reads_of(port_offset offset) const {
    guard const lock(*this);
    return offset < PORT_COUNT ? reads_[offset] : 0;
}

std::vector<std::uint8_t> board::commands() const {
    guard const lock(*this);
    std::vector<std::uint8_t> values;
    values.reserve(commands_.size());
    for (const timed_byte& c : commands_) values.push_back(c.value);
    return values;
}

std::vector<timed_byte> board::command_log() const {
    guard const lock(*this);
    return commands_;
}

std::vector<std::uint8_t> board::statuses_read() const {
    guard const lock(*this);
    return statuses_;
}

std::vector<std::uint8_t> board::data_written() const {
    guard const lock(*this);
    return data_written_;
}

bool board::attention() const {
    guard const lock(*this);
    return (flags_reg_ & ATTN) != 0;
}

std::vector<std::string> board::protocol_errors() const {
    guard const lock(*this);
    return errors_;
}

void board::clear_records() {
    guard const lock(*this);
    accesses_.clear();
    access_count_ = 0;
    reads_ = {};
    commands_.clear();
    statuses_.clear();
    data_written_.clear();
    frames_.clear();
    if (in_) in_->record = NO_RECORD;
    served_.clear();
    firmware_.channels().clear_requests();
    errors_.clear();
}

}  // namespace korvid::sim
