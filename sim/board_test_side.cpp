// The board's test side: the scripts that decide how it behaves and the
// records of what the driver did. Each call takes the board's lock; the bus
// side never calls these.
#include "sim/board.h"

namespace korvid::sim {

// ---- Boot --------------------------------------------------------------------------------

void board::set_boot_scripts(std::vector<boot_script> scripts) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    firmware_.boot().set_scripts(std::move(scripts));
    restart_link();
    firmware_.power_on();
}

void board::start_running() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    firmware_.boot().start_running();
}

bool board::running() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return firmware_.boot().running();
}

int board::attempt() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return firmware_.boot().attempt();
}

int board::resets() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return resets_;
}

std::size_t board::boot_steps_finished() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return firmware_.boot().steps_finished();
}

std::vector<int> board::drains() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return drains_;
}

std::vector<received_frame> board::query_answers() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return firmware_.boot().answers();
}

std::vector<downloaded_file> board::downloads() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return firmware_.boot().downloads();
}

std::optional<downloaded_file> board::download(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const std::vector<downloaded_file>& all = firmware_.boot().downloads();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->name == name) return *it;
    return std::nullopt;
}

// ---- Messages from and to the driver -------------------------------------------------------

void board::plan_send(send_plan plan) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    send_plans_.push_back(plan);
}

void board::set_default_send_plan(send_plan plan) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    default_plan_ = plan;
}

std::vector<received_frame> board::frames_received() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return frames_;
}

void board::queue_frame(board_frame frame) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    offer(std::move(frame));
}

std::size_t board::frames_queued() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return out_.size();
}

std::vector<served_frame> board::frames_served() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return served_;
}

// ---- Channels ------------------------------------------------------------------------------

std::vector<channel_request> board::requests() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return firmware_.channels().requests();
}

void board::fault_next_reply(reply_fault fault) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    firmware_.channels().fault_next_reply(fault);
}

void board::set_reply_policy(reply_policy policy) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    firmware_.channels().set_reply_policy(std::move(policy));
}

void board::set_loopback(std::uint8_t channel, std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    firmware_.channels().set_loopback(channel, std::move(bytes));
}

std::vector<std::uint8_t> board::loopback(std::uint8_t channel) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return firmware_.channels().loopback(channel);
}

// ---- The wire ------------------------------------------------------------------------------

std::vector<port_access> board::access_log() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return accesses_;
}

std::uint64_t board::access_count() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return access_count_;
}

std::uint64_t board::reads_of(port_offset offset) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return offset < PORT_COUNT ? reads_[offset] : 0;
}

std::vector<std::uint8_t> board::commands() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    std::vector<std::uint8_t> values;
    values.reserve(commands_.size());
    for (const timed_byte& c : commands_) values.push_back(c.value);
    return values;
}

std::vector<timed_byte> board::command_log() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return commands_;
}

std::vector<std::uint8_t> board::statuses_read() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return statuses_;
}

std::vector<std::uint8_t> board::data_written() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return data_written_;
}

bool board::attention() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return (flags_reg_ & ATTN) != 0;
}

std::vector<std::string> board::protocol_errors() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return errors_;
}

void board::clear_records() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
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
