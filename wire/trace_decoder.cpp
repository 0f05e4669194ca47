// The decoder's state machine: one handler per place in a handshake, an idle
// handler between exchanges, and the flag reads folded into waits.
#include "wire/trace_decoder.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvid::wire {
namespace {

// A received frame's handshakes, counted as they happen, add up to the
// shared minimum of a message.
static_assert(ANNOUNCE_ACCESSES + HANDSHAKE_ACCESSES + CLOSE_ACCESSES == 2 * HANDSHAKE_ACCESSES);

constexpr std::size_t FILE_PAYLOAD_AT = 4;  // a file block's data after code, mark, number
// Strays held behind one open line at most: beyond it an idle run's line is
// written at once, and behind any other line the rest are counted.
constexpr std::size_t HELD_STRAYS_MAX = 1024;

std::uint8_t byte_at(std::span<const std::uint8_t> d, std::size_t at) {
    return at < d.size() ? d[at] : 0;
}

}  // namespace

trace_decoder::trace_decoder(std::uint16_t base, trace_sink& sink, bool detail)
    : base_(base),
      data_port_(static_cast<std::uint16_t>(base + wire::PORT_DATA)),
      cmd_port_(static_cast<std::uint16_t>(base + wire::PORT_CMD_STATUS)),
      sink_(sink),
      detail_(detail) {}

void trace_decoder::keep_messages() {
    messages_ = true;
    frame_.data.resize(FRAME_DATA_MAX);
}

// ---- Feeding ------------------------------------------------------------------------------

void trace_decoder::feed_any(const port_access& a) {
    if (!seen_any_) totals_.first_us = a.time_us;
    seen_any_ = true;
    thread_ = a.thread;
    totals_.last_us = a.time_us;
    totals_.accesses += a.repeat;
    auto const offset = static_cast<std::uint16_t>(a.port - base_);
    if (offset == wire::PORT_UNUSED || offset > wire::PORT_CMD_STATUS) {
        stray_event(a, offset);
        if (ex_.active)
            count(a);
        else
            totals_.idle_accesses += a.repeat;
        return;
    }
    access const v{a,
                   !a.write && offset == wire::PORT_FLAGS,
                   !a.write && offset == wire::PORT_CMD_STATUS,
                   a.write && offset == wire::PORT_CMD_STATUS,
                   !a.write && offset == wire::PORT_DATA,
                   a.write && offset == wire::PORT_DATA};
    if (mode_ == mode::idle || !handle_in_mode(v)) handle_idle(v, offset);
    if (!held_strays_.empty() && !line_open()) release_strays(UINT64_MAX);
}

// ---- Flag reads and waits --------------------------------------------------------------------

bool trace_decoder::window_passed(const port_access& a, std::uint64_t window_us) const {
    // The driver's window began at a tick reading before the wait's first
    // flag read, so no read of that wait comes a whole window after it.
    return wait_.reads > 0 && a.time_us >= wait_.start_us + window_us;
}

// A flag read inside an exchange's wait.
void trace_decoder::flag_read(const port_access& a) {
    if (wait_.reads == 0) {
        wait_.start_us = a.time_us;
        wait_.thread = a.thread;
    }
    wait_.reads += a.repeat;
    count(a);
    if ((a.value & wire::ATTN) != 0) {
        if (detail_) sink_.on_attention(a.time_us);
        attn_time_us_ = a.time_us;
        close_wait(a.time_us, true);
    }
}

void trace_decoder::close_wait(std::uint64_t until_us, bool attention) {
    if (wait_.reads == 0 || !detail_) return;
    sink_.on_wait({wait_.start_us, until_us, wait_.reads, attention, wait_.thread});
}

// A run of flag reads between exchanges: polls, or a boot wait; a boot wait
// that the driver ended with a reset timed out.
void trace_decoder::close_idle_run(std::uint64_t until_us, bool timed_out) {
    if (idle_run_.reads == 0) return;
    if (detail_) {
        sink_.on_wait({idle_run_.start_us, until_us, idle_run_.reads, false, idle_run_.thread});
        trace_event e;
        e.type = timed_out ? event_type::timeout : event_type::idle;
        e.failure = timed_out;
        e.time_us = idle_run_.start_us;
        e.thread = idle_run_.thread;
        e.port = static_cast<std::uint16_t>(base_ + wire::PORT_FLAGS);
        e.reads = static_cast<std::uint32_t>(idle_run_.reads);
        e.span_us = until_us - idle_run_.start_us;
        if (timed_out) e.note = "boot wait given up";
        emit(std::move(e));
    }
    idle_run_ = {};
}

// The wait still open ran until until_us without attention.
void trace_decoder::timeout_event(std::uint64_t time_us, std::uint64_t until_us, std::string note) {
    if (!detail_) return;
    trace_event e;
    e.type = event_type::timeout;
    e.time_us = time_us;
    e.thread = wait_.reads > 0 ? wait_.thread : thread_;
    e.port = static_cast<std::uint16_t>(base_ + wire::PORT_FLAGS);
    e.reads = static_cast<std::uint32_t>(wait_.reads);
    e.span_us = until_us - time_us;
    e.failure = true;
    e.note = std::move(note);
    emit(std::move(e));
}

// ---- Exchanges ------------------------------------------------------------------------------

void trace_decoder::begin(message_kind kind, std::uint64_t start_us, std::uint64_t accesses,
                          std::uint64_t minimum) {
    ex_ = {};
    ex_.active = true;
    close_owed_ = owed::none;  // the board has moved on
    end_due_ = false;
    ex_.x.kind = kind;
    ex_.x.start_us = start_us;
    ex_.x.thread = thread_;
    ex_.last_us = start_us;
    ex_.x.accesses = accesses;
    ex_.x.minimum = minimum;
    ex_frame_ = false;
    steps_.clear();
    ex_attempts_ = 0;
}

// A command or a status of the open exchange's message, when messages are kept.
void trace_decoder::step(bool command, std::uint8_t code) {
    if (command && code == wire::CMD_MSG_WRITTEN) ++ex_attempts_;
    if (steps_.size() < MESSAGE_STEPS_MAX) steps_.push_back({command, code});
}

// The exchange now ending, when it carried a frame, as its message.
void trace_decoder::hand_message() {
    if (!messages_ || !ex_frame_ || frame_.header_got == 0) return;
    message_view m;
    m.outgoing = frame_out_;
    m.time_us = frame_.start_us;
    m.header = {frame_.header.data(), frame_.header_got};
    m.data = frame_.bytes();
    m.handshake = steps_;
    m.attempts = ex_attempts_;
    std::uint8_t const mnum = frame_.header[0];
    if (!frame_out_ && mnum > wire::ANSWER_BIT)
        m.request_code = tag_code_[mnum & ~wire::ANSWER_BIT];
    m.complete = frame_.header_got == wire::HEADER_SIZE && frame_.moved == frame_.complete_at;
    sink_.on_message(ex_.x, m);
}

void trace_decoder::end_exchange(std::uint64_t end_us, bool ok) {
    if (ex_.active) {
        ex_.x.end_us = end_us;
        ex_.x.ok = ex_.x.ok && ok;
        hand_message();
        sink_.on_exchange(ex_.x);
    }
    ex_.active = false;
    wait_ = {};
    mode_ = mode::idle;
}

// An access that the current handshake has no place for: the exchange ended
// before it (a time-out on the driver's side, or a board that broke off).
// A wait still open ran until the access that showed it was over (until_us).
void trace_decoder::abandon(const char* why, std::uint64_t until_us) {
    if (mode_ == mode::rx_status) close_owed_ = owed::end;
    if (mode_ == mode::tx_ack) close_owed_ = owed::ack;
    if (wait_.reads > 0) {
        close_wait(until_us, false);
        timeout_event(wait_.start_us, until_us, why);
    }
    end_exchange(ex_.last_us, false);
}

// ---- Events ---------------------------------------------------------------------------------

void trace_decoder::emit(trace_event&& e) {
    release_strays(e.time_us);
    sink_.on_event(e);
}

// Whether a line that will carry an earlier time than the access now read is
// still to come: an idle run's, a wait's, a frame's or a drain's.
bool trace_decoder::line_open() const {
    return idle_run_.reads > 0 || wait_.reads > 0 || mode_ != mode::idle;
}

// Hands on the held strays that came before before_us (all of them with
// UINT64_MAX).
void trace_decoder::release_strays(std::uint64_t before_us) {
    while (!held_strays_.empty() && held_strays_.front().time_us < before_us) {
        sink_.on_event(held_strays_.front());
        held_strays_.pop_front();
    }
    if (!held_strays_.empty() || !unlisted_held_ || unlisted_first_.time_us >= before_us) return;
    if (unlisted_ > 0)
        unlisted_first_.note += fmt::format(
            "; then {} more accesses that the protocol has no place for, not listed", unlisted_);
    sink_.on_event(unlisted_first_);
    unlisted_held_ = false;
    unlisted_ = 0;
}

// A status read, with the wait that led to it when there was one.
void trace_decoder::status_event(const port_access& a, const char* note, bool failure,
                                 const wait_run* wait, std::uint64_t attn_us) {
    if (!detail_) return;
    trace_event e;
    e.type = event_type::status;
    e.time_us = a.time_us;
    e.thread = a.thread;
    e.port = a.port;
    e.value = a.value;
    e.failure = failure;
    if (wait != nullptr && wait->reads > 0) {
        e.reads = static_cast<std::uint32_t>(wait->reads);
        e.span_us = attn_us - wait->start_us;
    }
    if (note != nullptr) e.note = note;
    emit(std::move(e));
}

void trace_decoder::command_event(const port_access& a, std::string note, bool failure) {
    if (!detail_) return;
    trace_event e;
    e.type = event_type::command;
    e.time_us = a.time_us;
    e.thread = a.thread;
    e.port = a.port;
    e.value = a.value;
    e.failure = failure;
    e.note = std::move(note);
    emit(std::move(e));
}

void trace_decoder::stray_event(const port_access& a, std::uint16_t offset) {
    if (!detail_) return;
    trace_event e;
    e.type = event_type::stray;
    e.time_us = a.time_us;
    e.thread = a.thread;
    e.port = a.port;
    e.value = a.value;
    e.write = a.write;
    e.failure = true;
    e.note = offset == wire::PORT_UNUSED  ? "the unused port"
             : offset == wire::PORT_FLAGS ? "write to the flag port"
                                          : "outside the port block";
    if (line_open() && held_strays_.size() >= HELD_STRAYS_MAX && wait_.reads == 0 &&
        mode_ == mode::idle) {
        // Only an idle run is open: its line ends here, as at any other
        // access that ends it, and the held strays follow it.
        close_idle_run(a.time_us, false);
        release_strays(UINT64_MAX);
    }
    if (!line_open()) {
        emit(std::move(e));
        return;
    }
    if (unlisted_held_) {
        ++unlisted_;
    } else if (held_strays_.size() < HELD_STRAYS_MAX) {
        held_strays_.push_back(std::move(e));
    } else {
        unlisted_first_ = std::move(e);
        unlisted_held_ = true;
    }
}

// ---- Idle -------------------------------------------------------------------------------------

void trace_decoder::handle_idle(const access& v, std::uint16_t offset) {
    const port_access& a = v.a;
    if (v.flag_in) {
        idle_flag_read(a);
        return;
    }
    close_idle_run(a.time_us, booting_ && v.is_cmd(wire::CMD_RESET));
    bool const carried = attn_carried_;
    attn_carried_ = false;
    wait_run const led_here = carried ? wait_ : wait_run{};
    wait_ = {};
    if (v.status_in) {
        idle_status_read(a, carried, led_here);
        return;
    }
    if (carried) totals_.idle_accesses += 1;
    if (v.cmd_out) {
        idle_command(a);
    } else if (v.data_out) {
        begin(message_kind::other_send, a.time_us, 0, 0);
        start_frame(mode::tx_frame);
        on_tx_frame(v);
    } else if (v.data_in) {
        // A frame read without a status first: the board's message was
        // announced at the end of the driver's last send.
        begin(message_kind::boot_message, a.time_us, 0, 0);
        rx_from_status_ = false;
        start_frame(mode::rx_frame);
        on_rx_frame(v);
    } else {
        stray_event(a, offset);
        totals_.idle_accesses += a.repeat;
    }
}

void trace_decoder::idle_flag_read(const port_access& a) {
    if ((a.value & wire::ATTN) == 0) {
        if (attn_carried_) {
            totals_.idle_accesses += 1;
            attn_carried_ = false;
        }
        // Each thread's polls are a run of their own.
        if (idle_run_.reads > 0 && idle_run_.thread != a.thread) close_idle_run(a.time_us, false);
        if (idle_run_.reads == 0) idle_run_ = {a.time_us, 0, a.thread};
        idle_run_.reads += a.repeat;
        totals_.idle_accesses += a.repeat;
        return;
    }
    // Attention: the run of reads before it on the same thread was the wait
    // for it.
    if (idle_run_.reads > 0 && idle_run_.thread != a.thread) close_idle_run(a.time_us, false);
    std::uint64_t const start = idle_run_.reads > 0 ? idle_run_.start_us : a.time_us;
    std::uint16_t const thread = idle_run_.reads > 0 ? idle_run_.thread : a.thread;
    if (detail_) {
        sink_.on_attention(a.time_us);
        sink_.on_wait({start, a.time_us, idle_run_.reads + a.repeat, true, thread});
    }
    if (attn_carried_) totals_.idle_accesses += 1;
    wait_ = {start, idle_run_.reads + a.repeat, thread};
    idle_run_ = {};
    totals_.idle_accesses += a.repeat - 1;
    attn_carried_ = true;
    attn_time_us_ = a.time_us;
}

// A status read between exchanges opens the board's message or a boot step.
void trace_decoder::idle_status_read(const port_access& a, bool carried, const wait_run& led_here) {
    std::uint64_t const start = carried ? attn_time_us_ : a.time_us;
    std::uint64_t const pre = carried ? 1 : 0;  // the ATTN read, when there was one
    std::uint64_t const missing = 1 - pre;      // of the minimum, when there was none
    const char* note = nullptr;
    switch (a.value) {
        case wire::ST_MSG_READY:
            begin(message_kind::boot_message, start, pre + 1, ANNOUNCE_ACCESSES - missing);
            if (messages_) step(false, a.value);
            rx_from_status_ = true;
            start_frame(mode::rx_frame);
            break;
        case wire::ST_BOOT_HELLO:
            begin(message_kind::boot_hello, start, pre + 1, BOOT_HELLO_ACCESSES - missing);
            if (detail_) ex_.x.label = "boot: hello";
            note = "boot: hello";
            mode_ = mode::hello;
            break;
        case wire::ST_BOOT_DRAIN:
            begin(message_kind::boot_drain, start, pre + 1, BOOT_DRAIN_ACCESSES - missing);
            if (detail_) ex_.x.label = "boot: drain";
            note = "boot: drain";
            mode_ = mode::drain_cmd;
            break;
        default:
            totals_.idle_accesses += pre + 1;
            if (close_owed_ == owed::end && a.value == wire::ST_END) {
                note = "the close the last receive owed";
                end_due_ = true;
            } else if (close_owed_ == owed::ack && a.value == wire::ST_END) {
                note = "the acknowledgement the last send owed";
            } else {
                note = "no message; dropped";
            }
            break;
    }
    close_owed_ = owed::none;
    status_event(a, note, false, &led_here, start);
}

void trace_decoder::idle_command(const port_access& a) {
    bool const answers_close = end_due_ && a.value == wire::CMD_END;
    end_due_ = false;
    if (answers_close) {
        command_event(a, "answers the late close");
        totals_.idle_accesses += 1;
        return;
    }
    if (a.value != wire::CMD_RESET) {
        command_event(a, "out of turn", true);
        totals_.idle_accesses += 1;
        return;
    }
    command_event(a, "reset");
    close_owed_ = owed::none;
    begin(message_kind::reset, a.time_us, 1, RESET_ACCESSES);
    if (detail_) ex_.x.label = "reset";
    end_exchange(a.time_us, true);
    booting_ = true;  // the board boots again
}

// ---- Inside an exchange ------------------------------------------------------------------------

bool trace_decoder::handle_in_mode(const access& v) {
    bool handled = false;
    switch (mode_) {
        case mode::idle: return false;
        case mode::hello: handled = on_hello(v); break;
        case mode::drain_cmd: handled = on_drain_cmd(v); break;
        case mode::draining: handled = on_draining(v); break;
        case mode::rx_frame: handled = on_rx_frame(v); break;
        case mode::rx_read_cmd: handled = on_rx_read_cmd(v); break;
        case mode::rx_status: handled = on_rx_status(v); break;
        case mode::rx_end_cmd: handled = on_rx_end_cmd(v); break;
        case mode::tx_frame: handled = on_tx_frame(v); break;
        case mode::tx_written: handled = on_tx_written(v); break;
        case mode::tx_status: handled = on_tx_status(v); break;
        case mode::tx_retry: handled = on_tx_retry(v); break;
        case mode::tx_end_cmd: handled = on_tx_end_cmd(v); break;
        case mode::tx_ack: handled = on_tx_ack(v); break;
        case mode::tx_look: handled = on_tx_look(v); break;
    }
    if (handled) return true;
    abandon("no attention", v.a.time_us);
    return false;
}

// The command the handshake expects next, counted, and the mode after it.
bool trace_decoder::expect_command(const access& v, std::uint8_t command, mode next) {
    if (!v.is_cmd(command)) return false;
    count(v.a);
    command_event(v.a);
    mode_ = next;
    return true;
}

// A flag read of the wait for the board's next status, until its window passes.
bool trace_decoder::wait_flag_read(const access& v) {
    if (window_passed(v.a, wait_window_us_)) return false;
    flag_read(v.a);
    return true;
}

bool trace_decoder::on_hello(const access& v) {
    if (!expect_command(v, wire::CMD_BOOT_HELLO, mode::hello)) return false;
    end_exchange(v.a.time_us, true);
    return true;
}

bool trace_decoder::on_drain_cmd(const access& v) {
    if (!expect_command(v, wire::CMD_BOOT_DRAIN, mode::draining)) return false;
    drain_reads_ = 0;
    drain_start_us_ = v.a.time_us;
    drain_thread_ = v.a.thread;
    return true;
}

bool trace_decoder::on_draining(const access& v) {
    const port_access& a = v.a;
    if (v.data_in) {
        if (drain_reads_ == 0) {
            drain_start_us_ = a.time_us;
            drain_thread_ = a.thread;
        }
        drain_reads_ += a.repeat;
        count(a);
        return true;
    }
    if (!v.is_cmd(wire::CMD_DRAIN_DONE)) return false;
    if (detail_) {
        trace_event e;
        e.type = event_type::drain;
        e.time_us = drain_start_us_;
        e.thread = drain_thread_;
        e.port = static_cast<std::uint16_t>(base_ + wire::PORT_DATA);
        e.reads = drain_reads_;
        e.span_us = a.time_us - drain_start_us_;
        e.failure = drain_reads_ != static_cast<std::uint32_t>(DRAIN_READS);
        emit(std::move(e));
    }
    count(a);
    command_event(a);
    end_exchange(a.time_us, drain_reads_ == static_cast<std::uint32_t>(DRAIN_READS));
    return true;
}

bool trace_decoder::on_rx_frame(const access& v) {
    if (v.data_in) {
        if (frame_byte(v.a, false)) frame_done(false, v.a.time_us);
        return true;
    }
    return cut_short(v, false);
}

bool trace_decoder::on_rx_read_cmd(const access& v) {
    if (!expect_command(v, wire::CMD_MSG_READ, mode::rx_status)) return false;
    wait_ = {};
    wait_window_us_ = wire::RECEIVE_IDLE_WINDOW_US;
    return true;
}

bool trace_decoder::on_rx_status(const access& v) {
    if (v.flag_in) return wait_flag_read(v);
    if (!v.status_in) return false;
    const port_access& a = v.a;
    count(a);
    status_event(a, a.value == wire::ST_END ? nullptr : "left unanswered", false, &wait_,
                 attn_time_us_);
    ex_.x.minimum += HANDSHAKE_ACCESSES;  // CMD_MSG_READ, one flag read, the status
    wait_ = {};
    if (a.value == wire::ST_END)
        mode_ = mode::rx_end_cmd;
    else
        end_exchange(a.time_us, true);
    return true;
}

bool trace_decoder::on_rx_end_cmd(const access& v) {
    if (!expect_command(v, wire::CMD_END, mode::rx_end_cmd)) return false;
    ex_.x.minimum += CLOSE_ACCESSES;
    end_exchange(v.a.time_us, true);
    return true;
}

bool trace_decoder::on_tx_frame(const access& v) {
    if (v.data_out) {
        if (frame_byte(v.a, true)) frame_done(true, v.a.time_us);
        return true;
    }
    return cut_short(v, true);
}

bool trace_decoder::on_tx_written(const access& v) {
    if (!expect_command(v, wire::CMD_MSG_WRITTEN, mode::tx_status)) return false;
    tx_attempts_ = 1;
    wait_ = {};
    wait_window_us_ = wire::SEND_STATUS_WINDOW_US;
    return true;
}

bool trace_decoder::on_tx_status(const access& v) {
    const port_access& a = v.a;
    if (v.flag_in) return wait_flag_read(v);
    if (v.status_in) {
        count(a);
        if (a.value == wire::ST_END && tx_attempts_ > 1) {
            // The last attempt's status came as its window closed, and the
            // board acknowledged that attempt's CMD_END: it took the message.
            status_event(a, "acknowledges the last attempt's end: taken", false, &wait_,
                         attn_time_us_);
            end_exchange(a.time_us, true);
            return true;
        }
        bool const ready = a.value == wire::ST_MSG_READY;
        bool const refused = !ready && a.value != wire::ST_ACCEPTED;
        status_event(
            a, ready ? "board has a message; waits again" : (refused ? "send refused" : nullptr),
            refused, &wait_, attn_time_us_);
        wait_ = {};
        if (!ready) {
            send_status_ = a.value;
            mode_ = mode::tx_end_cmd;
        }
        return true;
    }
    if (!v.is_cmd(wire::CMD_END)) return false;
    // The attempt's window ran out.
    close_wait(a.time_us, false);
    timeout_event(wait_.reads > 0 ? wait_.start_us : a.time_us, a.time_us,
                  detail_ ? fmt::format("no status, attempt {}", tx_attempts_) : std::string());
    wait_ = {};
    count(a);
    bool const last = tx_attempts_ >= wire::SEND_ATTEMPTS;
    command_event(a, last ? "last attempt over; a look for a late status" : "");
    if (last) {
        wait_window_us_ = wire::SEND_CLOSE_LOOK_US;
        mode_ = mode::tx_look;
    } else {
        mode_ = mode::tx_retry;
    }
    return true;
}

// After the third attempt: a status that came as its window closed is still
// shown (the acknowledgement window follows), or the board has taken the
// CMD_END as the end of the exchange it accepted (ST_END). An access of
// anything else ends the send as given up.
bool trace_decoder::on_tx_look(const access& v) {
    if (v.flag_in && !window_passed(v.a, wait_window_us_)) {
        flag_read(v.a);
        return true;
    }
    if (!v.status_in) {
        if (wait_.reads > 0) {
            close_wait(v.a.time_us, false);
            timeout_event(wait_.start_us, v.a.time_us, "send given up");
        }
        end_exchange(ex_.last_us, false);
        return false;
    }
    const port_access& a = v.a;
    count(a);
    if (a.value == wire::ST_END) {
        status_event(a, "closes the exchange: the board took the message", false, &wait_,
                     attn_time_us_);
        end_exchange(a.time_us, true);
    } else if (a.value == wire::ST_MSG_READY) {
        status_event(a, "board has a message waiting; send given up", true, &wait_, attn_time_us_);
        end_exchange(a.time_us, false);
    } else {
        bool const refused = a.value != wire::ST_ACCEPTED;
        status_event(a, refused ? "send refused, late" : "late", refused, &wait_, attn_time_us_);
        send_status_ = a.value;
        wait_ = {};
        wait_window_us_ = wire::SEND_ACK_WINDOW_US;
        mode_ = mode::tx_ack;
    }
    return true;
}

bool trace_decoder::on_tx_retry(const access& v) {
    if (!v.is_cmd(wire::CMD_MSG_WRITTEN)) return false;
    count(v.a);
    ++tx_attempts_;
    command_event(v.a, detail_ ? fmt::format("attempt {}", tx_attempts_) : std::string());
    wait_window_us_ = wire::SEND_STATUS_WINDOW_US;
    mode_ = mode::tx_status;
    return true;
}

bool trace_decoder::on_tx_end_cmd(const access& v) {
    if (!expect_command(v, wire::CMD_END, mode::tx_ack)) return false;
    wait_ = {};
    wait_window_us_ = wire::SEND_ACK_WINDOW_US;
    return true;
}

bool trace_decoder::on_tx_ack(const access& v) {
    if (v.flag_in) return wait_flag_read(v);
    if (!v.status_in) return false;
    const port_access& a = v.a;
    count(a);
    status_event(a, a.value == wire::ST_END ? nullptr : "board has a message waiting", false,
                 &wait_, attn_time_us_);
    end_exchange(a.time_us, send_status_ == wire::ST_ACCEPTED);
    return true;
}

// ---- Frames: the bytes of either direction -------------------------------------------------

void trace_decoder::start_frame(mode frame_mode) {
    frame_.header = {};
    frame_.header_got = 0;
    frame_.complete_at = 0;
    frame_.kept = 0;
    frame_.moved = 0;
    mode_ = frame_mode;
    ex_frame_ = true;
    frame_out_ = frame_mode == mode::tx_frame;
}

// One byte of the frame; true once the frame is complete: all its data for a
// frame the driver writes, what the driver keeps (at most RX_DATA_MAX data
// bytes) of one it reads.
bool trace_decoder::frame_byte(const port_access& a, bool outgoing) {
    count(a);
    if (frame_.header_got == 0) {
        frame_.start_us = a.time_us;
        frame_.thread = a.thread;
    }
    if (frame_.header_got < wire::HEADER_SIZE) {
        frame_.header[frame_.header_got++] = a.value;
        if (frame_.header_got < wire::HEADER_SIZE) return false;
        std::uint32_t const len = frame_.len();
        frame_.complete_at = outgoing || len < wire::RX_DATA_MAX ? len : wire::RX_DATA_MAX;
    } else {
        if (frame_.kept < frame_.data.size()) frame_.data[frame_.kept++] = a.value;
        ++frame_.moved;
    }
    return frame_.moved >= frame_.complete_at;
}

// Any other access while the frame's bytes still cross: the frame ends
// there, cut short, and has its line. A command belongs to the handshake
// after it; anything else abandons the exchange.
bool trace_decoder::cut_short(const access& v, bool outgoing) {
    if (frame_.header_got == 0) {  // not one byte crossed
        frame_.start_us = v.a.time_us;
        frame_.thread = v.a.thread;
    }
    frame_done(outgoing, v.a.time_us, true);
    ex_.x.ok = false;
    if (!v.cmd_out) return false;
    return handle_in_mode(v);
}

void trace_decoder::frame_done(bool outgoing, std::uint64_t time_us, bool failure) {
    if (outgoing)
        name_sent();
    else
        name_received();
    if (!detail_) return;
    trace_event e = frame_event(outgoing, time_us);
    if (failure) {
        e.failure = true;
        e.note += " (cut short)";
    }
    emit(std::move(e));
}

trace_event trace_decoder::frame_event(bool outgoing, std::uint64_t time_us) const {
    trace_event e;
    e.type = outgoing ? event_type::frame_out : event_type::frame_in;
    e.time_us = frame_.start_us;
    e.thread = frame_.thread;
    e.port = static_cast<std::uint16_t>(base_ + wire::PORT_DATA);
    e.mnum = frame_.header[0];
    e.cs = frame_.header[1];
    e.magic = static_cast<std::uint16_t>(frame_.header[2] | frame_.header[3] << 8);
    e.len = frame_.header_got == wire::HEADER_SIZE ? frame_.len() : 0;
    e.moved = frame_.moved;
    e.span_us = time_us - frame_.start_us;
    std::size_t const shown = frame_.kept < HEAD_BYTES ? frame_.kept : HEAD_BYTES;
    std::copy_n(frame_.data.begin(), shown, e.head.begin());
    e.head_size = static_cast<std::uint8_t>(shown);
    e.note = ex_.x.label;
    return e;
}

// Names the board's message and sets the exchange's kind and minimum.
void trace_decoder::name_received() {
    std::span<const std::uint8_t> const d = frame_.bytes();
    std::uint8_t const mnum = frame_.header[0];
    auto const tag = static_cast<std::uint8_t>(mnum & ~wire::ANSWER_BIT);
    ex_.x.kind = received_kind(mnum, tag_code_[tag]);
    if (ex_.x.kind == message_kind::boot_message) ex_.x.file_name = file_request_name(d);
    if (ex_.x.kind == message_kind::boot_message && byte_at(d, 0) == wire::MSG_BOOT_DONE)
        booting_ = false;
    if (detail_) ex_.x.label = received_label(ex_.x.kind, mnum, d);
    // Before the frame: the ATTN read and ST_MSG_READY, when they came.
    ex_.x.minimum = (rx_from_status_ ? ex_.x.minimum : 0) + wire::HEADER_SIZE + frame_.moved;
    mode_ = mode::rx_read_cmd;
}

void trace_decoder::name_sent() {
    std::span<const std::uint8_t> const d = frame_.bytes();
    std::uint8_t const mnum = frame_.header[0];
    ex_.x.kind = sent_kind(mnum, d);
    if (ex_.x.kind == message_kind::file_block)
        ex_.x.file_bytes = frame_.moved > FILE_PAYLOAD_AT
                               ? static_cast<std::uint32_t>(frame_.moved - FILE_PAYLOAD_AT)
                               : 0;
    // A request under its tag (1 to 127), whatever its code: its reply is
    // named by it, and the boot is over.
    bool const request =
        ex_.x.kind != message_kind::file_block && ex_.x.kind != message_kind::end_of_file &&
        ex_.x.kind != message_kind::query_answer && mnum >= 1 && mnum < wire::ANSWER_BIT;
    if (request) {
        tag_code_[mnum] = byte_at(d, 0);
        booting_ = false;
    }
    if (detail_) ex_.x.label = sent_label(ex_.x.kind, mnum, d, ex_.x.file_bytes);
    ex_.x.minimum = message_minimum(ex_.x.kind, frame_.moved);
    mode_ = mode::tx_written;
}

// ---- Finishing ----------------------------------------------------------------------------------

void trace_decoder::finish() {
    if (ex_.active) abandon("the log ends here", totals_.last_us);
    close_idle_run(totals_.last_us, false);
    release_strays(UINT64_MAX);
    if (attn_carried_) {
        totals_.idle_accesses += 1;
        attn_carried_ = false;
    }
}

namespace {

// Keeps everything the decoder says.
class collecting_sink final : public trace_sink {
public:
    explicit collecting_sink(decoded_trace& out) : out_(out) {}
    void on_event(const trace_event& e) override { out_.events.push_back(e); }
    void on_exchange(const exchange& x) override { out_.exchanges.push_back(x); }
    void on_wait(const wait_span& w) override { out_.waits.push_back(w); }
    void on_attention(std::uint64_t t) override { out_.attentions.push_back(t); }

private:
    decoded_trace& out_;
};

}  // namespace

decoded_trace decode(std::uint16_t base, std::span<const port_access> log) {
    decoded_trace out;
    collecting_sink sink(out);
    trace_decoder decoder(base, sink);
    for (const port_access& a : log) decoder.feed(a);
    decoder.finish();
    const trace_totals& t = decoder.totals();
    out.idle_accesses = t.idle_accesses;
    out.accesses = t.accesses;
    out.first_us = t.first_us;
    out.last_us = t.last_us;
    return out;
}

}  // namespace korvid::wire
