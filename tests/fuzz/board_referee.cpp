// The board's referee: the protocol's windows, pauses and bounds, checked at
// every access the driver makes.
#include "tests/fuzz/board_referee.h"

#include "channels/channels.h"
#include "link/board_link.h"
#include "startup/startup.h"
#include "tests/fuzz/fuzz_support.h"

namespace korvid::fuzz {
namespace {

// The length is big-endian in header bytes 4 and 5: 0x01 then 0x2C gives 1 << 8 | 0x2C = 300. The
// bytes are indexed unchecked, so callers first make sure that HEADER_SIZE bytes have been
// collected.
std::size_t announced_len(const std::vector<std::uint8_t>& header) {
    return static_cast<std::size_t>(header[4] << 8 | header[5]);
}

// The %llu in the messages needs exactly unsigned long long, and std::uint64_t is a different type
// on some platforms.
unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

// Clears only what belongs to a single host call. The phase, the owed closes and the recorded
// sends carry over, because an exchange that timed out in one call can be settled by the board in
// a later one.
void board_referee::begin_call(call c) {
    call_ = c;
    last_ = last_event::other;
    in_wait_ = false;
    poll_ticks_ = 0;
    poll_over_ = false;
    quiet_look_ = false;
    // Only a new boot clears closing_paused_, so closed_boot() keeps its answer through the calls
    // that follow device_init.
    if (c == call::boot) {
        boot_attempts_ = 0;
        closing_paused_ = false;
        attempt_start_due_ = true;
    }
}

// The wait is left first because a timeout at its last tick read has no later access to conclude
// it. That step can take an acknowledgement or idle wait back to idle, which the phase check then
// relies on.
void board_referee::end_call() {
    leave_wait();
    if (phase_ != phase::idle)
        fail("the driver returned to the host in the middle of an exchange (phase %d)",
             static_cast<int>(phase_));
}

// The window of a wait begun now.
std::uint32_t board_referee::window() const {
    // Zero means that no wait may begin in this phase, and start_wait fails the run on it. In idle
    // only the boot waits; the poll's own ticks are routed to poll_tick before they get here.
    switch (phase_) {
        case phase::status_wait: return SEND_STATUS_WINDOW_MS;
        case phase::ack_wait: return SEND_ACK_WINDOW_MS;
        case phase::idle_wait: return RECEIVE_IDLE_WINDOW_MS;
        case phase::close_look: return SEND_CLOSE_LOOK_MS;
        case phase::idle: return call_ == call::boot ? BOOT_WAIT_MS : 0;
        default: return 0;
    }
}

void board_referee::start_wait(std::uint64_t now_ms) {
    window_ms_ = window();
    if (window_ms_ == 0)
        fail("a tick read where the driver has no wait (phase %d, call %d)",
             static_cast<int>(phase_), static_cast<int>(call_));
    in_wait_ = true;
    wait_start_ms_ = now_ms;
    elapsed_ms_ = 0;
    flag_reads_ = 0;
    last_ = last_event::tick;
    // ready_in_attempt_ counts the ST_MSG_READY statuses already read in this attempt, each of
    // which lets one more window open. The first window begins with 0, so the one that begins with
    // the count at SEND_MAX_FRESH_WINDOWS is one too many.
    if (phase_ == phase::status_wait && ready_in_attempt_ >= SEND_MAX_FRESH_WINDOWS)
        fail("status window %d of one send attempt; the bound is %d", ready_in_attempt_ + 1,
             SEND_MAX_FRESH_WINDOWS);
    // Lateness is only noted here and fails at the wait's first flag read. In the boot a tick read
    // alone may not lead to a wait at all, so it cannot be judged yet.
    boot_wait_late_ = call_ == call::boot && phase_ == phase::idle &&
                      now_ms - attempt_start_ms_ >= BOOT_ATTEMPT_MAX_MS;
}

// Any access but a tick or flag read ends the wait under way: with attention
// (the flag read just before showed ATTN), with attention_pending (the boot's
// wait, before its first flag read), or at the end of its window.
void board_referee::leave_wait() {
    // Attention clears in_wait_ in port_in, so a wait that was answered returns here and never
    // reaches the timeout handling below.
    if (!in_wait_) return;
    in_wait_ = false;
    // After a quiet flag read the driver has to read the tick once more; without it, elapsed_ms_
    // is older than the last look at the flag and cannot show that the window was over.
    if (last_ == last_event::quiet_flag)
        fail("a wait of %u ms left after a flag read without attention", window_ms_);
    if (flag_reads_ == 0 && window_ms_ == BOOT_WAIT_MS && phase_ == phase::idle) return;
    if (elapsed_ms_ < window_ms_)
        fail("a wait of %u ms ended without attention after %llu ms", window_ms_, ull(elapsed_ms_));
    // The window ran out.
    switch (phase_) {
        // The send is recorded as unacknowledged but keeps any status it got, so accepted() can
        // still be true for it. The board may yet deliver the acknowledgement, hence the owed
        // close.
        case phase::ack_wait:
            end_send(false);
            close_owed_ = true;
            phase_ = phase::idle;
            break;
        // Here the late status may be an ST_END that wants an answer, so end_owed_ is set as well;
        // a late acknowledgement needs no CMD_END and sets close_owed_ alone.
        case phase::idle_wait:
            end_owed_ = true;
            close_owed_ = true;
            phase_ = phase::idle;
            break;
        case phase::close_look:
            end_send(false);
            phase_ = phase::idle;
            break;
        default: break;  // a status window: CMD_END comes; the boot: its reset
    }
}

void board_referee::expect_poll_going_on(bool frame_write) {
    // A quiet flag read while a close is owed was the poll's last look, or a
    // send's first (a request from a callback): then a frame follows.
    if (quiet_look_) {
        // The verdict on a quiet look waits for the next access. A write to the data port clears
        // it and the poll may go on; anything else marks the poll as over, and the check below
        // fails in the same call if the poll is still running.
        quiet_look_ = false;
        if (!frame_write) poll_over_ = true;
    }
    if (call_ == call::poll && poll_over_)
        fail("the poll went on after its window or after a flag read without attention");
}

// A tick read of the poll between its passes: it begins no pass once its
// window has passed, and makes at most its bound of passes.
void board_referee::poll_tick(std::uint64_t now_ms) {
    // The first tick read sets the start of the window. A later one at or past POLL_WINDOW_MS is
    // itself allowed, since expect_poll_going_on has already run for it; the next access of the
    // poll is what fails.
    if (poll_ticks_ == 0)
        poll_start_ms_ = now_ms;
    else if (now_ms - poll_start_ms_ >= POLL_WINDOW_MS)
        poll_over_ = true;
    if (++poll_ticks_ > POLL_MAX_PASSES)
        fail("poll pass %d; the bound is %d", poll_ticks_, POLL_MAX_PASSES);
    last_ = last_event::other;
}

// Files the send under way and starts a blank one, so nothing leaks into the next outcome. The
// phase is left to the caller, because the ways a send can end lead on differently.
void board_referee::end_send(bool acknowledged) {
    send_.acknowledged = acknowledged;
    sends_.push_back(send_);
    send_ = send_outcome{};
}

// Counts every byte but stores only the header, so the stored size stops at HEADER_SIZE while the
// count runs on through the data.
void board_referee::frame_byte(std::vector<std::uint8_t>& header, std::size_t& count,
                               std::uint8_t value) {
    ++count;
    if (header.size() < wire::HEADER_SIZE) header.push_back(value);
}

void board_referee::tick(std::uint64_t now_ms) {
    expect_poll_going_on();
    if (closing_paused_ && call_ == call::boot) fail("device_init went on after its closing pause");
    if (phase_ == phase::end_due) fail("ST_END after a receive was not answered with CMD_END");
    if (phase_ == phase::reset) fail("a tick read after CMD_RESET before its pause");
    // Set at the start of a boot and again after each failed attempt's pause. The same tick read
    // goes on below, so it can both start the attempt's clock and begin its first wait.
    if (attempt_start_due_) {
        attempt_start_due_ = false;
        attempt_start_ms_ = now_ms;
    }
    // A wait that timed out at its last reading, followed at once by the
    // next wait or the poll's next pass.
    if (in_wait_ && last_ == last_event::tick && elapsed_ms_ >= window_ms_) leave_wait();
    if (in_wait_) {
        // Time is measured from the tick read that began the wait, not from the previous one, so
        // the readings do not accumulate.
        elapsed_ms_ = now_ms - wait_start_ms_;
        last_ = last_event::tick;
        return;
    }
    if (call_ == call::poll && phase_ == phase::idle) {
        poll_tick(now_ms);
        return;
    }
    start_wait(now_ms);
}

void board_referee::port_in(std::uint8_t offset, std::uint8_t value) {
    expect_poll_going_on();
    if (closing_paused_ && call_ == call::boot) fail("device_init went on after its closing pause");
    if (call_ == call::quiet || call_ == call::unload)
        fail("a read of port offset %u in a call that reads no port", offset);
    if (phase_ == phase::end_due) fail("ST_END after a receive was not answered with CMD_END");
    if (phase_ == phase::attempt_failed || phase_ == phase::reset)
        fail("a read where a pause is due (phase %d)", static_cast<int>(phase_));
    if (offset == wire::PORT_FLAGS) {
        bool const attention = (value & wire::ATTN) != 0;
        // A receive's idle window or a send's acknowledgement window that ran
        // out leaves a close owed: the next send's first look at the board
        // is a flag read straight after the wait's last tick read.
        if (in_wait_ && last_ == last_event::tick && elapsed_ms_ >= window_ms_ &&
            (phase_ == phase::idle_wait || phase_ == phase::ack_wait))
            leave_wait();
        if (in_wait_) {
            // A flag read is allowed only while the last tick reading was inside the window: with
            // a window of W ms, a reading of W - 1 permits one more look and a reading of W does
            // not.
            if (last_ == last_event::tick && elapsed_ms_ >= window_ms_)
                fail("a wait of %u ms read the flag again %llu ms after it began", window_ms_,
                     ull(elapsed_ms_));
            ++flag_reads_;
            if (boot_wait_late_)
                fail("a boot wait begun %llu ms into its attempt; the bound is %u ms",
                     ull(wait_start_ms_ - attempt_start_ms_), BOOT_ATTEMPT_MAX_MS);
            last_ = attention ? last_event::other : last_event::quiet_flag;
            // The wait ends without leave_wait, so no timeout is recorded and the phase stays as
            // it was; the status read that follows is judged by that phase.
            if (attention) in_wait_ = false;
            return;
        }
        last_ = last_event::other;
        // A poll returns once the board shows no attention.
        if (call_ == call::poll && phase_ == phase::idle && !attention) {
            if (close_owed_)
                quiet_look_ = true;
            else
                poll_over_ = true;
        }
        return;
    }
    // This must come before the phase is examined, since a wait that ran out changes the phase: a
    // status read after an expired acknowledgement window is handled as idle, not as the
    // acknowledgement.
    leave_wait();
    last_ = last_event::other;
    if (offset == wire::PORT_CMD_STATUS) {
        switch (phase_) {
            case phase::status_wait:
                // The phase stays at status_wait, so the next tick read opens a fresh window of
                // the same attempt.
                if (value == wire::ST_MSG_READY) {
                    ++ready_in_attempt_;
                } else if (value == wire::ST_END && attempts_ > 1) {
                    // The acknowledgement of the previous attempt's CMD_END:
                    // the board took the message, and the exchange is over.
                    send_.closed_late = true;
                    end_send(true);
                    phase_ = phase::idle;
                } else {
                    send_.has_status = true;
                    send_.status = value;
                    phase_ = phase::status_got;
                }
                break;
            // Whatever value is read counts as the acknowledgement; only its arrival within the
            // window matters.
            case phase::ack_wait:
                end_send(true);
                phase_ = phase::idle;
                break;
            case phase::idle_wait:
                phase_ = value == wire::ST_END ? phase::end_due : phase::idle;
                break;
            case phase::close_look:
                if (value == wire::ST_END) {
                    send_.closed_late = true;
                    end_send(true);
                    phase_ = phase::idle;
                } else if (value == wire::ST_MSG_READY) {
                    end_send(false);
                    phase_ = phase::idle;
                } else {
                    // The send status, late: its CMD_END is written; the
                    // acknowledgement window follows.
                    send_.has_status = true;
                    send_.status = value;
                    phase_ = phase::ack_wait;
                }
                break;
            case phase::idle:
                // The boot's statuses, the poll's tests, a send's first look.
                // Any status settles an owed close; its ST_END wants CMD_END.
                if (end_owed_ && value == wire::ST_END) phase_ = phase::end_due;
                end_owed_ = false;
                close_owed_ = false;
                break;
            default:
                fail("a status read in the middle of a frame (phase %d)", static_cast<int>(phase_));
        }
        return;
    }
    // The data port.
    if (phase_ == phase::drain) {
        ++drain_reads_;
        return;
    }
    if (phase_ != phase::frame_in) {
        if (phase_ != phase::idle)
            fail("a frame read in the middle of an exchange (phase %d)", static_cast<int>(phase_));
        phase_ = phase::frame_in;
        end_owed_ = false;
        close_owed_ = false;
        in_header_.clear();
        in_bytes_ = 0;
    }
    frame_byte(in_header_, in_bytes_, value);
    // Checked on each byte once the header is complete, so the first byte too many fails at once.
    // With an announced length of 3 that fits RX_DATA_MAX, the fourth data byte fails. Reading too
    // few shows only at CMD_MSG_READ, which demands the exact count.
    if (in_header_.size() == wire::HEADER_SIZE) {
        std::size_t const len = announced_len(in_header_);
        std::size_t const kept = len < RX_DATA_MAX ? len : RX_DATA_MAX;
        if (in_bytes_ > wire::HEADER_SIZE + kept)
            fail("data byte %zu read of a frame that announced %zu", in_bytes_ - wire::HEADER_SIZE,
                 len);
    }
}

void board_referee::port_out(std::uint8_t offset, std::uint8_t value) {
    expect_poll_going_on(offset == wire::PORT_DATA);
    if (closing_paused_ && call_ == call::boot) fail("device_init went on after its closing pause");
    // A send's first look at a board that owes a close, right after the
    // boot read the tick for its attempt's time: one quiet flag read.
    if (offset == wire::PORT_DATA && close_owed_ && in_wait_ && phase_ == phase::idle &&
        last_ == last_event::quiet_flag && flag_reads_ == 1)
        in_wait_ = false;
    leave_wait();
    last_ = last_event::other;
    if (call_ == call::quiet) fail("a write of %#x in a call that writes no port", value);
    if (call_ == call::unload && !(offset == wire::PORT_CMD_STATUS && value == wire::CMD_RESET))
        fail("the unload wrote %#x; it writes only CMD_RESET", value);
    if (phase_ == phase::reset) fail("a write after CMD_RESET before its pause");
    if (offset == wire::PORT_DATA) {
        // The first data byte outside a frame opens a new send. attempts_ stays 0 until
        // CMD_MSG_WRITTEN, and a retry sends no frame again, so the header and count are reset
        // only here.
        if (phase_ != phase::frame_out) {
            if (phase_ != phase::idle)
                fail("a frame written in the middle of an exchange (phase %d)",
                     static_cast<int>(phase_));
            phase_ = phase::frame_out;
            end_owed_ = false;
            close_owed_ = false;
            out_header_.clear();
            out_bytes_ = 0;
            attempts_ = 0;
            send_ = send_outcome{};
        }
        frame_byte(out_header_, out_bytes_, value);
        return;
    }
    // These two checks precede the switch because each phase admits a single command, whichever
    // one the driver wrote.
    if (phase_ == phase::end_due && value != wire::CMD_END)
        fail("ST_END after a receive answered with %#x", value);
    if (phase_ == phase::attempt_failed && value != wire::CMD_MSG_WRITTEN)
        fail("a failed send attempt followed by %#x instead of the next attempt", value);
    switch (value) {
        case wire::CMD_MSG_WRITTEN:
            if (phase_ == phase::frame_out) {
                if (out_header_.size() < wire::HEADER_SIZE ||
                    out_bytes_ != wire::HEADER_SIZE + announced_len(out_header_))
                    fail("a frame of %zu bytes sent", out_bytes_);
                attempts_ = 1;
            } else if (phase_ == phase::attempt_failed) {
                if (!paused_) fail("send attempt %d begun without the pause", attempts_ + 1);
                ++attempts_;
            } else {
                fail("CMD_MSG_WRITTEN outside a send (phase %d)", static_cast<int>(phase_));
            }
            if (attempts_ > SEND_ATTEMPTS)
                fail("send attempt %d; the bound is %d", attempts_, SEND_ATTEMPTS);
            // Each attempt starts its own count of windows and owes its own pause, so both are
            // cleared for a first attempt and a retry alike.
            phase_ = phase::status_wait;
            ready_in_attempt_ = 0;
            paused_ = false;
            return;
        case wire::CMD_END:
            // CMD_END while a status is still awaited gives the attempt up; a window still open
            // was already checked by leave_wait above. Only after attempt number SEND_ATTEMPTS
            // does the close look follow, the earlier ones leading to a pause and a retry.
            if (phase_ == phase::status_wait) {
                // A failed attempt; after the last, the send is over.
                if (attempts_ == SEND_ATTEMPTS) {
                    phase_ = phase::close_look;
                } else {
                    phase_ = phase::attempt_failed;
                }
            } else if (phase_ == phase::status_got) {
                phase_ = phase::ack_wait;
            } else if (phase_ == phase::end_due) {
                phase_ = phase::idle;
            } else {
                fail("CMD_END where no exchange ends (phase %d)", static_cast<int>(phase_));
            }
            return;
        case wire::CMD_MSG_READ:
            if (phase_ != phase::frame_in || in_header_.size() < wire::HEADER_SIZE)
                fail("CMD_MSG_READ without a frame read (phase %d)", static_cast<int>(phase_));
            {
                // The driver keeps at most RX_DATA_MAX data bytes, so for a longer announced frame
                // exactly that many must have been read, and otherwise exactly the announced
                // length.
                std::size_t const len = announced_len(in_header_);
                std::size_t const kept = len < RX_DATA_MAX ? len : RX_DATA_MAX;
                if (in_bytes_ != wire::HEADER_SIZE + kept)
                    fail("%zu data bytes read of a frame that announced %zu",
                         in_bytes_ - wire::HEADER_SIZE, len);
            }
            phase_ = phase::idle_wait;
            return;
        case wire::CMD_BOOT_DRAIN:
            if (call_ != call::boot || phase_ != phase::idle)
                fail("CMD_BOOT_DRAIN outside the boot");
            phase_ = phase::drain;
            drain_reads_ = 0;
            return;
        case wire::CMD_DRAIN_DONE:
            if (phase_ != phase::drain || drain_reads_ != DRAIN_READS)
                fail("CMD_DRAIN_DONE after %d drain reads", drain_reads_);
            phase_ = phase::idle;
            return;
        case wire::CMD_BOOT_HELLO:
            if (call_ != call::boot || phase_ != phase::idle)
                fail("CMD_BOOT_HELLO outside the boot");
            return;
        case wire::CMD_RESET:
            // The unload may reset the board in any phase, and no pause is expected after it, so
            // the phase is left alone.
            if (call_ == call::unload) return;
            if (call_ != call::boot || phase_ != phase::idle)
                fail("CMD_RESET outside the boot's waits (phase %d)", static_cast<int>(phase_));
            // Counts failed attempts, as each one ends in a reset. Failure number BOOT_ATTEMPTS is
            // still within the bound; one more fails the run.
            if (++boot_attempts_ > BOOT_ATTEMPTS)
                fail("boot attempt %d failed; the bound is %d", boot_attempts_, BOOT_ATTEMPTS);
            phase_ = phase::reset;
            end_owed_ = false;
            close_owed_ = false;
            return;
        default: fail("command %#x written", value);
    }
}

// A pause is matched to its place by phase, and each branch accepts one only once: after paused_
// or closing_paused_ is set, a second pause falls through to the failure at the end.
void board_referee::sleep(std::uint32_t ms) {
    expect_poll_going_on();
    leave_wait();
    last_ = last_event::other;
    // paused_ is what CMD_MSG_WRITTEN looks for before it lets the next attempt begin.
    if (phase_ == phase::attempt_failed && attempts_ < SEND_ATTEMPTS && !paused_) {
        if (ms != SEND_RETRY_PAUSE_MS) fail("a pause of %u ms between send attempts", ms);
        paused_ = true;
        return;
    }
    if (phase_ == phase::reset) {
        if (ms != BOOT_FAILED_PAUSE_MS) fail("a pause of %u ms after a failed boot attempt", ms);
        phase_ = phase::idle;
        attempt_start_due_ = true;
        return;
    }
    // An idle pause in the boot can only be the closing one, as the pause after a reset was taken
    // above. Once it is noted, a further tick read or port access in device_init fails.
    if (call_ == call::boot && phase_ == phase::idle && !closing_paused_) {
        if (ms != INIT_CLOSING_PAUSE_MS) fail("a pause of %u ms in the boot", ms);
        closing_paused_ = true;
        return;
    }
    fail("a pause of %u ms where none is due (phase %d)", ms, static_cast<int>(phase_));
}

}  // namespace korvid::fuzz
