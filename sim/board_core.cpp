// The board's register core, its virtual clock and its records of each
// access: what the four ports do on each access, independent of any message.
// The link's handshakes are in board_link.cpp; they only ask the core to show
// a status (show) or to take it back (withdraw), and the core tells them when
// a shown status has been read (on_status_taken).
#include <algorithm>
#include <memory>

#include "sim/board_state.h"

namespace korvid::sim {
namespace {
constexpr std::uint64_t US_PER_MS = 1000;
}

board::state::state(board_config config) : config_(config), firmware_(*this, config.reply_us) {
    default_plan_ = send_plan{};
    update();
}

board::board(board_config config) : state_(std::make_unique<state>(config)) {}

board::~board() = default;

const board_config& board::config() const { return state_->config_; }

// ---- Bus side ---------------------------------------------------------------------------

std::uint8_t board::port_in(std::uint16_t port) { return state_->port_in(port); }

void board::port_out(std::uint16_t port, std::uint8_t value) { state_->port_out(port, value); }

std::uint32_t board::tick_ms() { return state_->tick_ms(); }

void board::sleep_ms(std::uint32_t ms) {
    state_->advance_us(static_cast<std::uint64_t>(ms) * US_PER_MS);
}

std::uint8_t board::state::port_in(std::uint16_t port) {
    guard const lock(*this);
    run_due(now_us_);
    auto const offset = static_cast<std::uint16_t>(port - config_.base);
    // NOTE: an address outside the block floats, as an empty ISA slot does.
    std::uint8_t value = 0xFF;
    if (offset < PORT_COUNT) {
        ++reads_[offset];
        value = reg_read(static_cast<std::uint8_t>(offset));
    }
    record_access(port, false, value);
    step_clock();
    if (offset == PORT_FLAGS && config_.skip_idle_time && (value & ATTN) == 0) skip_idle();
    return value;
}

// Idle skip: the driver is polling and nothing can change before the next
// millisecond boundary, so the polls until then would all read the same
// flag and the same tick. Jumping there changes neither.
void board::state::skip_idle() {
    std::uint64_t const boundary = (now_us_ / US_PER_MS + 1) * US_PER_MS;
    if (events_.empty() || events_.front().time_us >= boundary) now_us_ = boundary;
}

void board::state::port_out(std::uint16_t port, std::uint8_t value) {
    guard const lock(*this);
    run_due(now_us_);
    auto const offset = static_cast<std::uint16_t>(port - config_.base);
    record_access(port, true, value);
    if (offset < PORT_COUNT) reg_write(static_cast<std::uint8_t>(offset), value);
    step_clock();
}

std::uint32_t board::state::tick_ms() {
    guard const lock(*this);
    return static_cast<std::uint32_t>(config_.start_tick_ms + now_us_ / US_PER_MS);
}

// ---- Register core ---------------------------------------------------------------------

std::uint8_t board::state::reg_read(std::uint8_t offset) {
    switch (offset) {
        case PORT_DATA: return on_data_read();
        case PORT_FLAGS: return flags_reg_;
        case PORT_CMD_STATUS: {
            std::uint8_t const value = status_reg_;
            statuses_.push_back(value);
            // Reading the status register takes what it shows: ATTN drops.
            if (shown_) {
                std::uint8_t const taken = *shown_;
                shown_.reset();
                update();
                on_status_taken(taken);
            }
            return value;
        }
        default: protocol_error("read of the unused port"); return 0xFF;
    }
}

void board::state::reg_write(std::uint8_t offset, std::uint8_t value) {
    switch (offset) {
        case PORT_DATA:
            data_written_.push_back(value);
            on_data_written(value);
            break;
        case PORT_CMD_STATUS:
            commands_.push_back({now_us_, value});
            on_command(value);
            break;
        default: protocol_error("write to a read-only or unused port"); break;
    }
}

// The one place that derives the flag port and the status register from what
// the board wants to show.
// NOTE: the status register latches: once read, it keeps reading the last
// status shown until the board shows another. The real register's value
// between handshakes is not known; the driver reads it only after ATTN, except
// for the boot's second read after an unknown status and a pending attention.
void board::state::update() {
    if (shown_) status_reg_ = *shown_;
    flags_reg_ =
        static_cast<std::uint8_t>((shown_ ? ATTN : 0) | (config_.flag_noise & ~ATTN & 0xFF));
}

void board::state::show(std::uint8_t value) {
    shown_ = value;
    update();
}

void board::state::withdraw() {
    shown_.reset();
    update();
}

// ---- Clock and scheduler ------------------------------------------------------------------

void board::state::step_clock() {
    now_us_ += config_.access_cost_us;
    ++access_count_;
}

std::uint64_t board::now_us() const {
    state::guard const lock(*state_);
    return state_->now_us_;
}

void board::advance_us(std::uint64_t us) { state_->advance_us(us); }

void board::state::advance_us(std::uint64_t us) {
    guard const lock(*this);
    std::uint64_t const target = now_us_ + us;
    run_due(target);
    now_us_ = target;
}

void board::set_skip_idle_time(bool on) {
    state::guard const lock(*state_);
    state_->config_.skip_idle_time = on;
}

void board::state::schedule(std::uint64_t delay_us, std::function<void()> action) {
    push_event(delay_us, 0, std::move(action));
}

// The board's side of the link reacts to one thing at a time; a newer link
// reaction, or a cancel, makes the pending one do nothing.
void board::state::schedule_link(std::uint64_t delay_us, std::function<void()> action) {
    std::uint64_t const token = ++tokens_issued_;
    link_token_ = token;
    push_event(delay_us, token, std::move(action));
}

void board::state::push_event(std::uint64_t delay_us, std::uint64_t link_token,
                              std::function<void()> action) {
    events_.push_back(
        event{now_us_ + delay_us, next_seq_++, generation_, link_token, std::move(action)});
    std::push_heap(events_.begin(), events_.end(), std::greater<>{});
}

void board::state::cancel_link() { link_token_ = 0; }

// Runs, in time order, every reaction due by limit; each sees the clock at
// its own time.
void board::state::run_events(std::uint64_t limit) {
    while (!events_.empty() && events_.front().time_us <= limit) {
        std::pop_heap(events_.begin(), events_.end(), std::greater<>{});
        event ev = std::move(events_.back());
        events_.pop_back();
        now_us_ = std::max(now_us_, ev.time_us);
        if (ev.generation != generation_) continue;
        if (ev.link_token != 0) {
            if (ev.link_token != link_token_) continue;
            link_token_ = 0;
        }
        ev.action();
    }
}

// ---- Records -------------------------------------------------------------------------------

void board::state::keep_access(std::uint16_t port, bool write, std::uint8_t value) {
    if (!write && port == config_.base + PORT_FLAGS && !accesses_.empty()) {
        port_access& last = accesses_.back();
        if (last.port == port && !last.write && last.value == value) {
            ++last.repeat;
            return;
        }
    }
    accesses_.push_back(port_access{now_us_, port, write, value, 1});
}

void board::state::protocol_error(std::string text) {
    errors_.push_back("t=" + std::to_string(now_us_) + "us: " + std::move(text));
}

void board::set_access_observer(access_observer* observer) {
    state::guard const lock(*state_);
    state_->observer_ = observer;
}

}  // namespace korvid::sim
