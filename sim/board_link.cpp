// The board's side of the link: the send and receive handshakes, the boot's
// hello and drain handshakes, and the queue of what the board offers. It
// works on the register core only through show, withdraw and on_status_taken,
// and hands every message it took to the firmware behind it.
#include <algorithm>

#include "sim/board_state.h"

namespace korvid::sim {
namespace {

bool frame_complete(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < HEADER_SIZE) return false;
    std::size_t const len = static_cast<std::size_t>(bytes[4] << 8 | bytes[5]);
    return bytes.size() >= HEADER_SIZE + len;
}

}  // namespace

// ---- The driver's writes and commands ----------------------------------------------------

void board::state::on_data_written(std::uint8_t value) {
    switch (phase_) {
        case phase::idle:
        case phase::announced:
            // The driver sends instead of reading: the offer is taken back,
            // and made again once this exchange has ended.
            cancel_link();
            withdraw();
            if (!out_.empty()) out_.front().next = 0;
            break;
        case phase::receiving: break;
        default:
            protocol_error("data byte written in the middle of a handshake");
            cancel_link();
            withdraw();
            break;
    }
    if (phase_ != phase::receiving || !in_ || in_->complete) {
        in_ = inbound{};
        if (!send_plans_.empty()) {
            in_->plan = send_plans_.front();
            send_plans_.pop_front();
        } else {
            in_->plan = default_plan_;
        }
        in_->ready_left = in_->plan.ready_first;
    }
    phase_ = phase::receiving;
    in_->bytes.push_back(value);
    if (frame_complete(in_->bytes)) {
        received_frame& f = in_->frame;
        f.time_us = now_us_;
        std::copy_n(in_->bytes.begin(), HEADER_SIZE, f.header.begin());
        f.data.assign(in_->bytes.begin() + HEADER_SIZE, in_->bytes.end());
        in_->complete = true;
        in_->record = frames_.size();
        frames_.push_back(f);
    }
}

void board::state::on_command(std::uint8_t value) {
    switch (value) {
        case CMD_MSG_WRITTEN: on_send_written(); break;
        case CMD_END: on_send_end(); break;
        case CMD_MSG_READ: on_read_done(); break;
        case CMD_BOOT_HELLO:
        case CMD_BOOT_DRAIN:
        case CMD_DRAIN_DONE: on_boot_command(value); break;
        case CMD_RESET:
            ++resets_;
            restart_link();
            firmware_.reset();
            break;
        default: protocol_error("unknown command " + std::to_string(value)); break;
    }
}

// The boot's hello and drain handshakes.
void board::state::on_boot_command(std::uint8_t value) {
    switch (value) {
        case CMD_BOOT_HELLO:
            if (phase_ != phase::boot_hello) {
                protocol_error("CMD_BOOT_HELLO without ST_BOOT_HELLO");
                break;
            }
            withdraw();
            go_idle();
            firmware_.handshake_done();
            break;
        case CMD_BOOT_DRAIN:
            if (phase_ != phase::boot_drain) {
                protocol_error("CMD_BOOT_DRAIN without ST_BOOT_DRAIN");
                break;
            }
            withdraw();
            phase_ = phase::draining;
            drain_reads_ = 0;
            break;
        case CMD_DRAIN_DONE:
            if (phase_ != phase::draining) {
                protocol_error("CMD_DRAIN_DONE without CMD_BOOT_DRAIN");
                break;
            }
            drains_.push_back(drain_reads_);
            go_idle();
            firmware_.handshake_done();
            break;
        default: break;
    }
}

void board::state::on_send_written() {
    if ((phase_ != phase::receiving && phase_ != phase::send_status) || !in_) {
        protocol_error("CMD_MSG_WRITTEN without a frame");
        return;
    }
    inbound& m = *in_;
    if (!m.complete) protocol_error("CMD_MSG_WRITTEN before the whole frame");
    ++m.attempts;
    if (m.attempts <= m.plan.silent_attempts) {
        phase_ = phase::receiving;
        return;
    }
    phase_ = phase::send_status;
    next_send_indication();
}

// The next thing the board shows in answer to CMD_MSG_WRITTEN: ST_MSG_READY
// while the plan asks for more of them, then the send status.
void board::state::next_send_indication() {
    if (in_->ready_left > 0) {
        schedule_link(config_.reaction_us, [this] { show(ST_MSG_READY); });
        return;
    }
    schedule_link(in_->plan.status_delay_us.value_or(config_.reaction_us), [this] {
        in_->status_shown = true;
        in_->frame.send_status = in_->plan.status;
        if (in_->record != NO_RECORD) frames_[in_->record].send_status = in_->plan.status;
        show(in_->plan.status);
    });
}

void board::state::on_send_end() {
    switch (phase_) {
        case phase::receiving:
            // After an attempt the board let pass: the driver ends it and will
            // try again, or gives up.
            break;
        case phase::send_status: {
            inbound& m = *in_;
            if (!m.status_shown) {
                // The driver's window closed before the status came: a retry.
                cancel_link();
                withdraw();
                phase_ = phase::receiving;
                break;
            }
            bool const accepted = m.plan.status == ST_ACCEPTED && m.complete;
            if (m.plan.ack) {
                phase_ = phase::acking;
                std::uint8_t const ack = *m.plan.ack;
                schedule_link(m.plan.ack_delay_us.value_or(config_.reaction_us),
                              [this, ack] { show(ack); });
            }
            if (accepted) {
                m.frame.delivered = true;
                if (m.record != NO_RECORD) frames_[m.record].delivered = true;
                received_frame const f = m.frame;
                firmware_.delivered(f);
            }
            if (!m.plan.ack) go_idle();
            break;
        }
        case phase::closing_read:
            cancel_link();
            withdraw();
            go_idle();
            break;
        default: protocol_error("CMD_END out of turn"); break;
    }
}

void board::state::on_read_done() {
    if (phase_ != phase::announced || out_.empty()) {
        protocol_error("CMD_MSG_READ with no frame offered");
        return;
    }
    outbound o = std::move(out_.front());
    out_.pop_front();
    // NOTE: the bytes the driver did not read are dropped here. The real
    // board's handling of a frame longer than the driver keeps is not known;
    // dropping them lets the next frame start clean.
    served_.push_back({now_us_, o.frame, o.next});
    firmware_.frame_read(o.id);
    if (o.frame.read_reply) {
        phase_ = phase::closing_read;
        std::uint8_t const r = *o.frame.read_reply;
        schedule_link(o.frame.read_reply_delay_us.value_or(config_.reaction_us),
                      [this, r] { show(r); });
    } else {
        go_idle();
    }
}

// ---- The driver's reads ------------------------------------------------------------------

std::uint8_t board::state::on_data_read() {
    if (phase_ == phase::draining) {
        ++drain_reads_;
        return 0x00;
    }
    if (phase_ == phase::announced && !out_.empty()) {
        outbound& o = out_.front();
        std::size_t const at = o.next++;
        return at < o.wire.size() ? o.wire[at] : 0x00;
    }
    protocol_error("data port read with nothing to serve");
    return 0x00;
}

void board::state::on_status_taken(std::uint8_t value) {
    switch (phase_) {
        case phase::send_status:
            if (!in_->status_shown && value == ST_MSG_READY) {
                --in_->ready_left;
                next_send_indication();
            }
            break;
        case phase::acking:
            // An acknowledgement other than ST_END tells the driver the board
            // has a message: it will read the front frame without asking.
            if (value == ST_MSG_READY)
                phase_ = phase::announced;
            else
                go_idle();
            break;
        case phase::closing_read:
            if (value == ST_END) break;  // CMD_END follows
            if (value == ST_MSG_READY)
                phase_ = phase::announced;
            else
                go_idle();
            break;
        case phase::boot_status:
            go_idle();
            firmware_.handshake_done();
            break;
        default: break;
    }
}

// ---- Idle and offers -----------------------------------------------------------------------

void board::state::go_idle() {
    phase_ = phase::idle;
    firmware_.link_idle();
    try_announce();
}

std::uint64_t board::state::queue_item(outbound item) {
    std::uint64_t const id = next_frame_id_++;
    item.id = id;
    out_.push_back(std::move(item));
    try_announce();
    return id;
}

void board::state::try_announce() {
    if (phase_ != phase::idle || out_.empty() || link_token_ != 0) return;
    schedule_link(config_.reaction_us, [this] {
        if (phase_ != phase::idle || out_.empty()) return;
        outbound& o = out_.front();
        if (o.bare_status) {
            std::uint8_t const value = *o.bare_status;
            phase_ = o.bare_phase;
            out_.pop_front();
            show(value);
            return;
        }
        o.next = 0;
        phase_ = phase::announced;
        show(ST_MSG_READY);
    });
}

std::uint64_t board::state::offer(board_frame frame) {
    outbound item;
    item.wire = frame.wire();
    item.frame = std::move(frame);
    return queue_item(std::move(item));
}

void board::state::offer_handshake(handshake what, std::uint8_t value) {
    outbound item;
    switch (what) {
        case handshake::hello:
            item.bare_status = ST_BOOT_HELLO;
            item.bare_phase = phase::boot_hello;
            break;
        case handshake::drain:
            item.bare_status = ST_BOOT_DRAIN;
            item.bare_phase = phase::boot_drain;
            break;
        case handshake::status:
            item.bare_status = value;
            item.bare_phase = phase::boot_status;
            break;
    }
    queue_item(std::move(item));
}

// Power-on, and CMD_RESET: every handshake and offer is dropped and the
// registers clear; the firmware then starts its script afresh.
void board::state::restart_link() {
    ++generation_;
    cancel_link();
    shown_.reset();
    status_reg_ = 0;
    update();
    phase_ = phase::idle;
    in_.reset();
    out_.clear();
    drain_reads_ = 0;
}

}  // namespace korvid::sim
