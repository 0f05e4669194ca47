// The decoder's state machine: one mode per place in a handshake, an idle mode
// between exchanges, and the flag reads folded into waits.
#include "tools/trace_decoder.h"

#include <cstdio>

namespace korvid::host {
namespace {

// Limit on the data bytes held per frame. Bytes beyond it are still counted in frame_.moved, so
// lengths and minimums must be taken from there and not from data.size().
constexpr std::size_t KEPT_DATA = 1024;
// A boot drain counts as good only with exactly this many data reads; the same number goes into
// the drain's minimum.
constexpr std::uint32_t DRAIN_READS = 1024;

std::string hex2(std::uint8_t v) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", v);
    return text;
}

// High byte first: 01 2C gives 300. Both bytes must be there, so a read at 4 needs six bytes of
// data; otherwise the result is 0. Frames cut short are named through this function too, so short
// data is an ordinary case.
std::uint16_t be16(const std::vector<std::uint8_t>& d, std::size_t at) {
    if (d.size() < at + 2) return 0;
    return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}

// Reads past the end give 0, which lets the notes below pick fixed offsets out of a frame that
// ended early.
std::uint8_t byte_at(const std::vector<std::uint8_t>& d, std::size_t at) {
    return at < d.size() ? d[at] : 0;
}

// Text from the board or a request: printable bytes as they are, others as \xNN.
std::string printable(const std::vector<std::uint8_t>& d, std::size_t from, std::size_t max) {
    std::string text;
    // Stops at the first zero byte, after max bytes or at the end of the data, whichever comes
    // first, so a padded or unterminated field both work.
    for (std::size_t i = from; i < d.size() && i < from + max && d[i] != 0; ++i) {
        // The quote and the backslash are escaped as well, because the notes put this text between
        // quotes and use the backslash for escapes. A line feed becomes \x0A.
        if (d[i] >= 0x20 && d[i] < 0x7F && d[i] != '\'' && d[i] != '\\')
            text += static_cast<char>(d[i]);
        else
            text += "\\x" + hex2(d[i]);
    }
    return text;
}

std::string channel_text(const std::vector<std::uint8_t>& d) {
    return "ch " + std::to_string(byte_at(d, 1));
}

// Works on byte 0 of an outgoing frame's data. Codes without a kind of their own become other_out,
// and request_note has a matching default, so a new code should be added to both.
exchange_kind request_kind(std::uint8_t code) {
    switch (code) {
        case 0x30: return exchange_kind::request_30;
        case 0x3D: return exchange_kind::request_3d;
        case 0x3F: return exchange_kind::request_3f;
        case 0x36: return exchange_kind::request_36;
        case 0x35: return exchange_kind::read_request;
        case 0x34: return exchange_kind::write_request;
        default: return exchange_kind::other_out;
    }
}

std::string request_note(std::uint8_t tag, const std::vector<std::uint8_t>& d) {
    std::string const where = channel_text(d) + " tag " + std::to_string(tag);
    switch (byte_at(d, 0)) {
        case 0x30:
            return "request 30 " + where + " (" + hex2(byte_at(d, 5)) + " " + hex2(byte_at(d, 7)) +
                   " " + hex2(byte_at(d, 9)) + " " + hex2(byte_at(d, 11)) + ")";
        case 0x3D: return "request 3D " + where;
        case 0x3F:
            return "request 3F " + where + " (" + hex2(byte_at(d, 2)) + hex2(byte_at(d, 3)) + " " +
                   hex2(byte_at(d, 4)) + hex2(byte_at(d, 5)) + ")";
        case 0x36:
            return "request 36 " + where + " (" + hex2(byte_at(d, 4)) + hex2(byte_at(d, 5)) + ")";
        case 0x35: {
            std::string note = "read " + where + " n=" + std::to_string(be16(d, 4)) +
                               " param=" + hex2(byte_at(d, 2)) + hex2(byte_at(d, 3));
            // Two text fields of 16 bytes each, at 12 to 27 and 28 to 43. They are shown as a pair
            // when at least one has text, so an empty one appears as ''.
            std::string const first = printable(d, 12, 16);
            std::string const second = printable(d, 28, 16);
            if (!first.empty() || !second.empty()) note += " '" + first + "' '" + second + "'";
            return note;
        }
        case 0x34: return "write " + where + " n=" + std::to_string(be16(d, 4));
        default: return "frame code " + hex2(byte_at(d, 0)) + " tag " + std::to_string(tag);
    }
}

std::string boot_message_note(const std::vector<std::uint8_t>& d) {
    // d[0] below needs at least one byte, and a frame of length zero, or one cut off in its
    // header, arrives here without data.
    if (d.empty()) return "boot: empty message";
    switch (d[0]) {
        case 0x10: return "boot: file request A '" + printable(d, 1, 255) + "'";
        case 0x11: return "boot: file request B '" + printable(d, 1, 255) + "'";
        case 0x12: return "boot: note";
        case 0x13: return "boot: query";
        case 0x14: return "boot: done";
        default: return "boot: message code " + hex2(d[0]);
    }
}

}  // namespace

const char* command_name(std::uint8_t value) {
    switch (value) {
        case wire::CMD_MSG_READ: return "MSG_READ";
        case wire::CMD_MSG_WRITTEN: return "MSG_WRITTEN";
        case wire::CMD_END: return "END";
        case wire::CMD_BOOT_DRAIN: return "BOOT_DRAIN";
        case wire::CMD_BOOT_HELLO: return "BOOT_HELLO";
        case wire::CMD_DRAIN_DONE: return "DRAIN_DONE";
        case wire::CMD_RESET: return "RESET";
        // An unknown value gives a null pointer rather than a placeholder, so the caller has to
        // test it before printing or building a string. status_name does the same.
        default: return nullptr;
    }
}

const char* status_name(std::uint8_t value) {
    switch (value) {
        case wire::ST_ACCEPTED: return "ACCEPTED";
        case wire::ST_MSG_READY: return "MSG_READY";
        case wire::ST_END: return "END";
        case wire::ST_BOOT_DRAIN: return "BOOT_DRAIN";
        case wire::ST_BOOT_HELLO: return "BOOT_HELLO";
        default: return nullptr;
    }
}

const char* exchange_kind_name(exchange_kind kind) {
    switch (kind) {
        case exchange_kind::boot_hello: return "boot hello";
        case exchange_kind::boot_drain: return "boot drain";
        case exchange_kind::boot_message: return "boot message";
        case exchange_kind::query_answer: return "query answer";
        case exchange_kind::file_block: return "file block";
        case exchange_kind::end_of_file: return "end of file";
        case exchange_kind::request_30: return "request 30";
        case exchange_kind::request_3d: return "request 3D";
        case exchange_kind::request_3f: return "request 3F";
        case exchange_kind::request_36: return "request 36";
        case exchange_kind::read_request: return "read request";
        case exchange_kind::write_request: return "write request";
        case exchange_kind::read_reply: return "read reply";
        case exchange_kind::write_reply: return "write reply";
        case exchange_kind::other_reply: return "other reply";
        case exchange_kind::other_out: return "other frame out";
        case exchange_kind::reset: return "reset";
    }
    // Reached only for a value that matches no enumerator above. The result is therefore not null,
    // which the summary relies on when it passes it to %s.
    return "?";
}

track track_of(exchange_kind kind) {
    switch (kind) {
        case exchange_kind::boot_hello:
        case exchange_kind::boot_drain:
        case exchange_kind::reset: return track::boot;
        case exchange_kind::boot_message:
        case exchange_kind::query_answer: return track::boot_messages;
        case exchange_kind::file_block:
        case exchange_kind::end_of_file: return track::download;
        case exchange_kind::read_reply:
        case exchange_kind::write_reply:
        case exchange_kind::other_reply: return track::replies;
        // Takes the six request kinds and other_out. A kind added later lands here too unless it
        // gets a case above.
        default: return track::requests;
    }
}

// ---- Feeding ------------------------------------------------------------------------------

void trace_decoder::feed(const port_access& a) {
    if (!seen_any_) out_.first_us = a.time_us;
    seen_any_ = true;
    out_.last_us = a.time_us;
    // One log entry can stand for several equal accesses, so totals add repeat and not one per
    // entry.
    out_.accesses += a.repeat;
    // The subtraction wraps in 16 bits, so a port just below the base becomes a large offset: base
    // 0x300 and port 0x2FF give 0xFFFF. dispatch then needs only its upper bound to catch ports on
    // both sides of the block.
    auto const offset = static_cast<std::uint16_t>(a.port - base_);
    dispatch(a, offset);
}

void trace_decoder::dispatch(const port_access& a, std::uint16_t offset) {
    if (offset == wire::PORT_UNUSED || offset > wire::PORT_CMD_STATUS) {
        stray_event(a, offset);
        // A stray access does not disturb the handshake: the mode stays as it is, and the access
        // is charged to the running exchange or, without one, to idle.
        if (ex_.active)
            count(a);
        else
            out_.idle_accesses += a.repeat;
        return;
    }
    // handle_in_mode returns false after it has given up the exchange over this access. The mode
    // is idle by then, and the same access is judged again as the possible start of something new,
    // so it is neither lost nor counted twice.
    if (mode_ != mode::idle && handle_in_mode(a, offset)) return;
    handle_idle(a, offset);
}

// ---- Flag reads and waits --------------------------------------------------------------------

bool trace_decoder::window_passed(const port_access& a, std::uint64_t window_us) const {
    // The driver's window began at a tick reading before the wait's first
    // flag read, so no read of that wait comes a whole window after it.
    return wait_.reads > 0 && a.time_us >= wait_.start_us + window_us;
}

// A flag read inside an exchange's wait.
void trace_decoder::flag_read(const port_access& a) {
    // The wait starts at its first flag read, not at the command before it; window_passed measures
    // from here.
    if (wait_.reads == 0) wait_.start_us = a.time_us;
    wait_.reads += a.repeat;
    count(a);
    if ((a.value & wire::ATTN) != 0) {
        out_.attentions.push_back(a.time_us);
        attn_time_us_ = a.time_us;
        // Records the wait but leaves wait_ filled, because the status read that follows still
        // shows its read count and start. The code that handles the status clears it.
        close_wait(a.time_us, true);
    }
}

void trace_decoder::close_wait(std::uint64_t until_us, bool attention) {
    // Without a flag read there was no wait, and start_us would mean nothing.
    if (wait_.reads == 0) return;
    out_.waits.push_back({wait_.start_us, until_us, wait_.reads, attention});
}

// Ends a run of quiet flag reads with no attention, as a wait and as a single idle event. Its
// reads were added to idle_accesses as they came, so they are not added here.
void trace_decoder::close_idle_run(std::uint64_t until_us) {
    if (idle_run_.reads == 0) return;
    out_.waits.push_back({idle_run_.start_us, until_us, idle_run_.reads, false});
    trace_event e;
    e.type = event_type::idle;
    e.time_us = idle_run_.start_us;
    e.port = static_cast<std::uint16_t>(base_ + wire::PORT_FLAGS);
    e.reads = static_cast<std::uint32_t>(idle_run_.reads);
    e.span_us = until_us - idle_run_.start_us;
    out_.events.push_back(std::move(e));
    idle_run_ = {};
}

// ---- Exchanges ------------------------------------------------------------------------------

void trace_decoder::begin(exchange_kind kind, std::uint64_t start_us, std::uint64_t accesses,
                          std::uint64_t minimum) {
    // Clears the label and everything else left from the previous exchange. The accesses and
    // minimum passed in cover what was already seen, such as the attention read and the status
    // that opened the exchange.
    ex_ = {};
    ex_.active = true;
    ex_.kind = kind;
    ex_.start_us = start_us;
    ex_.last_us = start_us;
    ex_.accesses = accesses;
    ex_.minimum = minimum;
}

void trace_decoder::count(const port_access& a) {
    ex_.accesses += a.repeat;
    ex_.last_us = a.time_us;
}

void trace_decoder::end_exchange(std::uint64_t end_us, bool ok) {
    if (ex_.active) {
        // Success needs both the caller's ok and ex_.ok, which a frame cut short has already
        // cleared. The label is moved out here, so an event that shows it must be built before
        // this call.
        out_.exchanges.push_back({ex_.kind, ex_.start_us, end_us, ex_.accesses, ex_.minimum,
                                  ex_.ok && ok, std::move(ex_.label)});
    }
    ex_ = {};
    // Clearing the wait and the mode together with the exchange keeps a later access from being
    // matched against an old handshake.
    wait_ = {};
    mode_ = mode::idle;
}

// An access that the current handshake has no place for: the exchange ended
// before it (a time-out on the driver's side, or a board that broke off).
// A wait still open ran until the access that showed it was over (until_us).
void trace_decoder::abandon(const char* why, std::uint64_t until_us) {
    // This must come before end_exchange, which clears wait_. Places in the handshake that do not
    // wait for attention have no reads here, so they end as a failed exchange without a timeout
    // event.
    if (wait_.reads > 0) {
        close_wait(until_us, false);
        trace_event e;
        e.type = event_type::timeout;
        e.time_us = wait_.start_us;
        e.port = static_cast<std::uint16_t>(base_ + wire::PORT_FLAGS);
        e.reads = static_cast<std::uint32_t>(wait_.reads);
        e.span_us = until_us - wait_.start_us;
        e.failure = true;
        e.note = why;
        out_.events.push_back(std::move(e));
    }
    // The exchange ends at its own last access, not at until_us: the access that exposed the break
    // belongs to whatever comes next.
    end_exchange(ex_.last_us, false);
}

// ---- Events ---------------------------------------------------------------------------------

void trace_decoder::status_event(const port_access& a, const char* note, bool failure) {
    trace_event e;
    e.type = event_type::status;
    e.time_us = a.time_us;
    e.port = a.port;
    e.value = a.value;
    e.failure = failure;
    // Building a std::string from a null pointer is undefined, and callers pass null when there is
    // nothing to add.
    if (note != nullptr) e.note = note;
    out_.events.push_back(std::move(e));
}

void trace_decoder::command_event(const port_access& a) {
    trace_event e;
    e.type = event_type::command;
    e.time_us = a.time_us;
    e.port = a.port;
    e.value = a.value;
    out_.events.push_back(std::move(e));
}

void trace_decoder::stray_event(const port_access& a, std::uint16_t offset) {
    trace_event e;
    e.type = event_type::stray;
    e.time_us = a.time_us;
    e.port = a.port;
    e.value = a.value;
    e.write = a.write;
    e.failure = true;
    e.note = offset == wire::PORT_UNUSED ? "the unused port" : "outside the port block";
    out_.events.push_back(std::move(e));
}

// The wait that led to a status read, shown with it.
static void attach_wait(trace_event& e, std::uint64_t reads, std::uint64_t start_us,
                        std::uint64_t attn_us) {
    e.reads = static_cast<std::uint32_t>(reads);
    // With no reads, start_us was not set for this wait, so the span is 0 instead of a difference
    // of unrelated times.
    e.span_us = reads > 0 ? attn_us - start_us : 0;
}

// ---- Idle -------------------------------------------------------------------------------------

void trace_decoder::handle_idle(const port_access& a, std::uint16_t offset) {
    bool const flag = !a.write && offset == wire::PORT_FLAGS;
    if (flag) {
        if ((a.value & wire::ATTN) == 0) {
            // An attention read held back earlier led to no status read, since another flag read
            // followed it. It now counts as idle.
            if (attn_carried_) {
                out_.idle_accesses += 1;
                attn_carried_ = false;
            }
            if (idle_run_.reads == 0) idle_run_.start_us = a.time_us;
            idle_run_.reads += a.repeat;
            out_.idle_accesses += a.repeat;
            return;
        }
        // Attention: the run of reads before it was the wait for it.
        out_.attentions.push_back(a.time_us);
        // The quiet run and this read form one wait: 40 quiet reads and then attention make a wait
        // of 41 reads that starts at the first quiet one.
        std::uint64_t const start = idle_run_.reads > 0 ? idle_run_.start_us : a.time_us;
        out_.waits.push_back({start, a.time_us, idle_run_.reads + a.repeat, true});
        if (attn_carried_) out_.idle_accesses += 1;
        // Kept for the status read expected next, which takes it over as led_here. idle_run_ is
        // emptied so that the same reads are not reported again as an idle event.
        wait_ = {start, idle_run_.reads + a.repeat};
        idle_run_ = {};
        // One read is held back, because it is not yet known whether it opens an exchange. With a
        // repeat of 3, two reads go to idle now and the third waits in attn_carried_.
        out_.idle_accesses += a.repeat - 1;
        attn_carried_ = true;
        attn_time_us_ = a.time_us;
        return;
    }

    // Anything but a flag read ends the quiet run. This comes first so that the idle event stands
    // ahead of the event for this access.
    close_idle_run(a.time_us);
    bool const carried = attn_carried_;
    attn_carried_ = false;
    // Copied before wait_ is cleared: the status event still needs these numbers, while the new
    // exchange must begin its own waits at zero reads.
    wait_run const led_here = carried ? wait_ : wait_run{};
    wait_ = {};
    // With a carried attention read, the exchange starts at that read and pre charges it there.
    // Without one it starts at this access.
    std::uint64_t const start = carried ? attn_time_us_ : a.time_us;
    std::uint64_t const pre = carried ? 1 : 0;

    if (!a.write && offset == wire::PORT_CMD_STATUS) {
        const char* note = nullptr;
        switch (a.value) {
            case wire::ST_MSG_READY:
                // Only the attention read and the status are known yet. rx_frame_done adds the
                // frame to the minimum, and rx_status and rx_end_cmd add the closing steps.
                begin(exchange_kind::boot_message, start, pre + 1, pre + 1);
                rx_from_status_ = true;
                frame_ = {};
                mode_ = mode::rx_frame;
                break;
            case wire::ST_BOOT_HELLO:
                // The minimum is one above the accesses so far, for the BOOT_HELLO command that
                // has yet to come.
                begin(exchange_kind::boot_hello, start, pre + 1, pre + 2);
                ex_.label = "boot: hello";
                note = "boot: hello";
                mode_ = mode::hello;
                break;
            case wire::ST_BOOT_DRAIN:
                // The 3 stands for this status, the BOOT_DRAIN command and DRAIN_DONE. With a
                // carried attention read the minimum is 1 + 3 + 1024 = 1028, which a drain without
                // extra reads meets exactly.
                begin(exchange_kind::boot_drain, start, pre + 1, pre + 3 + DRAIN_READS);
                ex_.label = "boot: drain";
                note = "boot: drain";
                mode_ = mode::drain_cmd;
                break;
            default:
                // No exchange opens, so the status and the carried attention read both go to idle.
                // The return below keeps the carried read from being added a second time.
                out_.idle_accesses += pre + 1;
                note = "no message; dropped";
                break;
        }
        status_event(a, note, false);
        // Must follow status_event directly, since it fills in the event that call just appended.
        if (carried) attach_wait(out_.events.back(), led_here.reads, led_here.start_us, start);
        return;
    }
    // Attention was followed by something other than a status read, so the held read belongs to no
    // exchange.
    if (carried) out_.idle_accesses += 1;

    if (a.write && offset == wire::PORT_CMD_STATUS) {
        command_event(a);
        if (a.value == wire::CMD_RESET) {
            // A reset is a whole exchange in one access, opened and closed on the spot; the mode
            // is idle again afterwards.
            begin(exchange_kind::reset, a.time_us, 1, 1);
            ex_.label = "reset";
            out_.events.back().note = "reset";
            end_exchange(a.time_us, true);
        } else {
            out_.events.back().note = "out of turn";
            out_.events.back().failure = true;
            out_.idle_accesses += 1;
        }
        return;
    }
    if (offset == wire::PORT_DATA && a.write) {
        // The kind is provisional until tx_frame_done has seen the frame. The counts start at zero
        // because tx_byte below counts this first byte itself.
        begin(exchange_kind::other_out, a.time_us, 0, 0);
        frame_ = {};
        mode_ = mode::tx_frame;
        tx_byte(a);
        return;
    }
    if (offset == wire::PORT_DATA) {
        // A frame read without a status first: the board's message was
        // announced at the end of the driver's last send.
        begin(exchange_kind::boot_message, a.time_us, 0, 0);
        // Tells rx_frame_done to leave the attention read and the status out of the minimum.
        rx_from_status_ = false;
        frame_ = {};
        mode_ = mode::rx_frame;
        rx_byte(a);
        return;
    }
    // A write to the flag port.
    stray_event(a, offset);
    // stray_event has only notes for the unused port and for ports outside the block, so its note
    // is replaced.
    out_.events.back().note = "write to the flag port";
    out_.idle_accesses += a.repeat;
}

// ---- Inside an exchange ------------------------------------------------------------------------

bool trace_decoder::handle_in_mode(const port_access& a, std::uint16_t offset) {
    bool const flag_in = !a.write && offset == wire::PORT_FLAGS;
    bool const status_in = !a.write && offset == wire::PORT_CMD_STATUS;
    bool const cmd_out = a.write && offset == wire::PORT_CMD_STATUS;
    bool const data_in = !a.write && offset == wire::PORT_DATA;
    bool const data_out = a.write && offset == wire::PORT_DATA;
    auto const is_cmd = [&](std::uint8_t c) { return cmd_out && a.value == c; };

    switch (mode_) {
        case mode::idle: return false;
        case mode::hello:
            if (!is_cmd(wire::CMD_BOOT_HELLO)) break;
            count(a);
            command_event(a);
            end_exchange(a.time_us, true);
            return true;
        case mode::drain_cmd:
            if (!is_cmd(wire::CMD_BOOT_DRAIN)) break;
            count(a);
            command_event(a);
            drain_reads_ = 0;
            // Stands in for the first data read, so a drain that is closed without any read still
            // has a start and a sensible span.
            drain_start_us_ = a.time_us;
            mode_ = mode::draining;
            return true;
        case mode::draining:
            if (data_in) {
                // From here the span covers the reads alone, without the gap after the command.
                if (drain_reads_ == 0) drain_start_us_ = a.time_us;
                drain_reads_ += a.repeat;
                count(a);
                return true;
            }
            if (!is_cmd(wire::CMD_DRAIN_DONE)) break;
            {
                // Pushed before the DRAIN_DONE command so that the events keep the order of the
                // log. One event stands for all the reads.
                trace_event e;
                e.type = event_type::drain;
                e.time_us = drain_start_us_;
                e.port = static_cast<std::uint16_t>(base_ + wire::PORT_DATA);
                e.reads = drain_reads_;
                e.span_us = a.time_us - drain_start_us_;
                e.failure = drain_reads_ != DRAIN_READS;
                out_.events.push_back(std::move(e));
            }
            count(a);
            command_event(a);
            end_exchange(a.time_us, drain_reads_ == DRAIN_READS);
            return true;
        case mode::rx_frame:
            if (data_in) {
                rx_byte(a);
                return true;
            }
            if (!cmd_out) break;
            // A command came before the frame was complete. The frame is named from the bytes that
            // arrived, and this has to happen first because frame_event copies the label it sets.
            rx_frame_done(a.time_us);
            out_.events.push_back(frame_event(false, a.time_us));
            out_.events.back().failure = true;
            out_.events.back().note += " (cut short)";
            // Keeps the exchange marked as failed even if the rest of the handshake goes through.
            ex_.ok = false;
            // rx_frame_done has moved the mode to rx_read_cmd, so the same command is tried there:
            // MSG_READ carries the handshake on, anything else abandons it. The call nests only
            // once.
            return handle_in_mode(a, offset);
        case mode::rx_read_cmd:
            if (!is_cmd(wire::CMD_MSG_READ)) break;
            count(a);
            command_event(a);
            wait_ = {};
            wait_window_us_ = wire::RECEIVE_IDLE_WINDOW_US;
            mode_ = mode::rx_status;
            return true;
        case mode::rx_status:
            if (flag_in) {
                // A flag read this late cannot belong to this wait, so the driver has given up;
                // the read becomes part of the idle time.
                if (window_passed(a, wait_window_us_)) break;
                flag_read(a);
                return true;
            }
            if (!status_in) break;
            count(a);
            status_event(a, a.value == wire::ST_END ? nullptr : "left unanswered", false);
            attach_wait(out_.events.back(), wait_.reads, wait_.start_us, attn_time_us_);
            ex_.minimum += 3;  // CMD_MSG_READ, one flag read, the status
            wait_ = {};
            if (a.value == wire::ST_END) {
                mode_ = mode::rx_end_cmd;
            } else {
                // Any status but ST_END closes the exchange as good: the message itself was taken,
                // and no END command is expected.
                end_exchange(a.time_us, true);
            }
            return true;
        case mode::rx_end_cmd:
            if (!is_cmd(wire::CMD_END)) break;
            count(a);
            command_event(a);
            // Added only when the command is seen, so an exchange that ended without it is not
            // measured against a step it did not have.
            ex_.minimum += 1;
            end_exchange(a.time_us, true);
            return true;
        case mode::tx_frame:
            if (data_out) {
                tx_byte(a);
                return true;
            }
            if (!cmd_out) break;
            // The outgoing twin of the cut-short case above: tx_frame_done sets the label and the
            // mode tx_written, then the command is tried again in that mode.
            tx_frame_done(a.time_us);
            out_.events.push_back(frame_event(true, a.time_us));
            out_.events.back().failure = true;
            out_.events.back().note += " (cut short)";
            ex_.ok = false;
            return handle_in_mode(a, offset);
        case mode::tx_written:
            if (!is_cmd(wire::CMD_MSG_WRITTEN)) break;
            count(a);
            command_event(a);
            // Counts the times MSG_WRITTEN was given for this frame. The frame's bytes are not
            // sent again on a retry, only the command.
            tx_attempts_ = 1;
            wait_ = {};
            wait_window_us_ = wire::SEND_STATUS_WINDOW_US;
            mode_ = mode::tx_status;
            return true;
        case mode::tx_status:
            if (flag_in) {
                if (window_passed(a, wait_window_us_)) break;
                flag_read(a);
                return true;
            }
            if (status_in) {
                count(a);
                bool const ready = a.value == wire::ST_MSG_READY;
                bool const refused = !ready && a.value != wire::ST_ACCEPTED;
                // ST_MSG_READY does not settle the send: the mode stays tx_status and the wait
                // starts afresh. ST_ACCEPTED and every other value do settle it, the latter as a
                // refusal.
                status_event(a,
                             ready ? "board has a message; waits again"
                                   : (refused ? "send refused" : nullptr),
                             refused);
                attach_wait(out_.events.back(), wait_.reads, wait_.start_us, attn_time_us_);
                wait_ = {};
                if (!ready) {
                    // A refused send is closed with END like an accepted one, so the verdict is
                    // kept until tx_ack ends the exchange.
                    send_status_ = a.value;
                    mode_ = mode::tx_end_cmd;
                }
                return true;
            }
            if (!is_cmd(wire::CMD_END)) break;
            // The attempt's window ran out.
            {
                trace_event e;
                e.type = event_type::timeout;
                // If END came without a single flag read, the timeout is placed at the command
                // itself and its span is 0.
                e.time_us = wait_.reads > 0 ? wait_.start_us : a.time_us;
                e.port = static_cast<std::uint16_t>(base_ + wire::PORT_FLAGS);
                e.reads = static_cast<std::uint32_t>(wait_.reads);
                e.span_us = a.time_us - e.time_us;
                e.failure = true;
                e.note = "no status, attempt " + std::to_string(tx_attempts_);
                // Has to run before wait_ is cleared below, or the wait would be missing from the
                // trace.
                close_wait(a.time_us, false);
                out_.events.push_back(std::move(e));
            }
            wait_ = {};
            count(a);
            command_event(a);
            // Another MSG_WRITTEN is expected only while attempts remain. After the last one, the
            // END just recorded gets the note and the exchange fails.
            if (tx_attempts_ < wire::SEND_ATTEMPTS) {
                mode_ = mode::tx_retry;
            } else {
                out_.events.back().note = "send given up";
                end_exchange(a.time_us, false);
            }
            return true;
        case mode::tx_retry:
            if (!is_cmd(wire::CMD_MSG_WRITTEN)) break;
            count(a);
            command_event(a);
            // The count goes up before it is printed, so the first retry is shown as attempt 2.
            out_.events.back().note = "attempt " + std::to_string(++tx_attempts_);
            wait_window_us_ = wire::SEND_STATUS_WINDOW_US;
            mode_ = mode::tx_status;
            return true;
        case mode::tx_end_cmd:
            if (!is_cmd(wire::CMD_END)) break;
            count(a);
            command_event(a);
            wait_ = {};
            wait_window_us_ = wire::SEND_ACK_WINDOW_US;
            mode_ = mode::tx_ack;
            return true;
        case mode::tx_ack:
            if (flag_in) {
                if (window_passed(a, wait_window_us_)) break;
                flag_read(a);
                return true;
            }
            if (!status_in) break;
            count(a);
            status_event(a, a.value == wire::ST_END ? nullptr : "board has a message waiting",
                         false);
            attach_wait(out_.events.back(), wait_.reads, wait_.start_us, attn_time_us_);
            // Success rests on the status kept from tx_status, not on this one. A board that
            // reports a waiting message here has still accepted the send, and its frame may then
            // follow without a status of its own.
            end_exchange(a.time_us, send_status_ == wire::ST_ACCEPTED);
            return true;
    }
    // Also reached from places that were not waiting for attention; the text is used only when
    // flag reads are open.
    abandon("no attention", a.time_us);
    return false;
}

// ---- Frames ---------------------------------------------------------------------------------

trace_event trace_decoder::frame_event(bool outgoing, std::uint64_t time_us) const {
    trace_event e;
    e.type = outgoing ? event_type::frame_out : event_type::frame_in;
    e.time_us = frame_.start_us;
    e.port = static_cast<std::uint16_t>(base_ + wire::PORT_DATA);
    e.mnum = frame_.header[0];
    e.cs = frame_.header[1];
    // Low byte first, unlike the fields inside the data: 34 12 gives 0x1234.
    e.magic = static_cast<std::uint16_t>(frame_.header[2] | frame_.header[3] << 8);
    // A length is given only with a full header, since its bytes may not have arrived in a frame
    // that was cut short.
    e.len = frame_.header_got == wire::HEADER_SIZE ? frame_.len() : 0;
    e.moved = frame_.moved;
    e.span_us = time_us - frame_.start_us;
    std::size_t const shown = frame_.data.size() < HEAD_BYTES ? frame_.data.size() : HEAD_BYTES;
    e.head.assign(frame_.data.begin(), frame_.data.begin() + static_cast<std::ptrdiff_t>(shown));
    e.note = ex_.label;
    return e;
}

void trace_decoder::rx_byte(const port_access& a) {
    count(a);
    if (frame_.header_got == 0) frame_.start_us = a.time_us;
    if (frame_.header_got < wire::HEADER_SIZE) {
        // The byte that completes the header falls through to the length test below, so a frame of
        // length zero is finished right there.
        frame_.header[frame_.header_got++] = a.value;
    } else {
        if (frame_.data.size() < KEPT_DATA) frame_.data.push_back(a.value);
        ++frame_.moved;
    }
    if (frame_.header_got < wire::HEADER_SIZE) return;
    // No more than RX_DATA_MAX bytes are expected, whatever length the header states. Waiting for
    // the full length would leave an oversized frame unfinished.
    std::uint16_t const stored =
        frame_.len() < wire::RX_DATA_MAX ? frame_.len() : wire::RX_DATA_MAX;
    if (frame_.moved < stored) return;
    rx_frame_done(a.time_us);
    out_.events.push_back(frame_event(false, a.time_us));
}

// Names the board's message and sets the exchange's kind and minimum.
void trace_decoder::rx_frame_done(std::uint64_t) {
    std::vector<std::uint8_t> const& d = frame_.data;
    std::uint8_t const mnum = frame_.header[0];
    // The comparison is strict: a number equal to ANSWER_BIT itself carries no tag and is treated
    // as a boot message, as are all lower numbers.
    if (mnum > wire::ANSWER_BIT) {
        auto const tag = static_cast<std::uint8_t>(mnum & 0x7F);
        std::string const where = channel_text(d) + " tag " + std::to_string(tag);
        // A reply does not say what it answers. tx_frame_done stored the request's code under its
        // tag, and a later request with the same tag overwrites it.
        switch (tag_code_[tag]) {
            case 0x35:
                ex_.kind = exchange_kind::read_reply;
                // Bytes 2 and 3 hold twice the number of bytes read, hence the shift: 00 20 is 32
                // and shows as 16 bytes.
                ex_.label =
                    "read reply " + where + ": " + std::to_string(be16(d, 2) >> 1) + " bytes";
                break;
            case 0x34:
                ex_.kind = exchange_kind::write_reply;
                ex_.label = "write reply " + where;
                break;
            default:
                ex_.kind = exchange_kind::other_reply;
                ex_.label = "reply " + where + ", no read or write sent under it";
                break;
        }
    } else {
        ex_.kind = exchange_kind::boot_message;
        ex_.label = boot_message_note(d);
    }
    // Before the frame: the ATTN read and ST_MSG_READY, when they came.
    ex_.minimum = (rx_from_status_ ? ex_.minimum : 0) + wire::HEADER_SIZE + frame_.moved;
    mode_ = mode::rx_read_cmd;
}

void trace_decoder::tx_byte(const port_access& a) {
    count(a);
    if (frame_.header_got == 0) frame_.start_us = a.time_us;
    if (frame_.header_got < wire::HEADER_SIZE) {
        frame_.header[frame_.header_got++] = a.value;
    } else {
        if (frame_.data.size() < KEPT_DATA) frame_.data.push_back(a.value);
        ++frame_.moved;
    }
    // Outgoing frames are followed to their full stated length, without the cap that applies to
    // received ones.
    if (frame_.header_got < wire::HEADER_SIZE || frame_.moved < frame_.len()) return;
    tx_frame_done(a.time_us);
    out_.events.push_back(frame_event(true, a.time_us));
}

void trace_decoder::tx_frame_done(std::uint64_t) {
    std::vector<std::uint8_t> const& d = frame_.data;
    std::uint8_t const mnum = frame_.header[0];
    std::uint8_t const code = byte_at(d, 0);
    // Must be tested before the file block: five bytes also satisfy the next condition, and the
    // end mark would pass for a block of one byte.
    if (mnum == 0 && code == 0x10 && frame_.moved == 5 && byte_at(d, 1) == 0xFF) {
        ex_.kind = exchange_kind::end_of_file;
        ex_.label = "end of file";
    } else if (mnum == 0 && code == 0x10 && frame_.moved >= 4) {
        ex_.kind = exchange_kind::file_block;
        // Four of the bytes lead the block and are not file content, so 260 moved bytes are shown
        // as 256. The condition on moved keeps the subtraction from going below zero.
        ex_.label = "file block " + std::to_string(byte_at(d, 2)) + ": " +
                    std::to_string(frame_.moved - 4) + " bytes";
    } else if (mnum > wire::ANSWER_BIT && code == 0x01 && frame_.moved == 1) {
        ex_.kind = exchange_kind::query_answer;
        ex_.label = "boot: answer to query m#" + hex2(static_cast<std::uint8_t>(mnum & 0x7F));
    } else if (mnum >= 1 && mnum < wire::ANSWER_BIT) {
        ex_.kind = request_kind(code);
        ex_.label = request_note(mnum, d);
        // Noted as soon as the frame is out, before the board has accepted it, so that the reply
        // can be named when it comes. Only tags from 1 up to below ANSWER_BIT get here.
        tag_code_[mnum] = code;
    } else {
        ex_.kind = exchange_kind::other_out;
        ex_.label = "frame code " + hex2(code);
    }
    // Replaces the zero from begin and covers the whole send, so the later tx modes add nothing to
    // it.
    ex_.minimum = send_minimum(frame_.moved);
    mode_ = mode::tx_written;
}

// ---- Finishing ----------------------------------------------------------------------------------

decoded_trace trace_decoder::finish() {
    if (ex_.active) {
        // An exchange still open at the end of the log is reported as failed, with its wait
        // running up to the last access seen.
        abandon("the log ends here", out_.last_us);
    }
    close_idle_run(out_.last_us);
    if (attn_carried_) {
        // The attention read held back for a status that did not come is added here, or it would
        // be missing from the totals.
        out_.idle_accesses += 1;
        attn_carried_ = false;
    }
    decoded_trace result = std::move(out_);
    out_ = {};
    return result;
}

decoded_trace decode(std::uint16_t base, std::span<const port_access> log) {
    // Each log gets its own decoder: finish resets the result but not the table of request codes
    // by tag, which could otherwise name replies in the next log.
    trace_decoder decoder(base);
    for (const port_access& a : log) decoder.feed(a);
    return decoder.finish();
}

}  // namespace korvid::host
