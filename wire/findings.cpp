// The findings engine: the decoder's events followed through each send and
// receive, the tags the requests hold, and the boot's attempts.
#include "wire/findings.h"

#include <fmt/format.h>

#include <algorithm>

#include "wire/message_names.h"

namespace korvid::wire {
namespace {

constexpr const char* KIND_NAMES[FINDING_KINDS] = {
    "send retried",
    "send given up",
    "send refused",
    "answer late",
    "no acknowledgement",
    "receive timed out",
    "reset",
    "boot attempt failed",
    "never booted",
    "file refused",
    "file missing",
    "tags ran out",
    "reply to a free tag",
    "never completed",
    "host stopped polling",
    "attention stuck",
    "protocol error",
    "capture end",
};

std::uint8_t byte_at(std::span<const std::uint8_t> d, std::size_t at) {
    return at < d.size() ? d[at] : 0;
}

bool is_request(message_kind kind) {
    switch (kind) {
        case message_kind::request_30:
        case message_kind::request_3d:
        case message_kind::request_3f:
        case message_kind::request_36:
        case message_kind::read_request:
        case message_kind::write_request: return true;
        default: return false;
    }
}

std::string ms_text(std::uint64_t us) { return fmt::format("{}.{:03} ms", us / 1000, us % 1000); }

}  // namespace

const char* severity_name(severity s) {
    switch (s) {
        case severity::note: return "note";
        case severity::warning: return "warning";
        case severity::error: return "error";
    }
    return "?";
}

const char* finding_kind_name(finding_kind kind) {
    auto const i = static_cast<std::size_t>(kind);
    return i < FINDING_KINDS ? KIND_NAMES[i] : "?";
}

std::string finding_line(const finding& f) {
    std::string where = fmt::format("{:<7} {:>6}.{:06} s  T{}", severity_name(f.level),
                                    f.time_us / 1'000'000, f.time_us % 1'000'000, f.thread + 1);
    where += f.channel >= 0 ? fmt::format("  ch {}", f.channel) : std::string("  ch -");
    where += f.tag >= 0 ? fmt::format("  tag {}", f.tag) : std::string("  tag -");
    where += f.access > 0 ? fmt::format("  access {}", f.access) : std::string("  access -");
    where += f.line > 0 ? fmt::format("  line {}", f.line) : std::string("  line -");
    return where + "  " + f.text;
}

findings_engine::findings_engine(std::uint16_t base, std::size_t kept)
    : base_(base), kept_max_(kept) {}

std::uint64_t findings_engine::total() const {
    std::uint64_t n = 0;
    for (std::uint64_t c : by_severity_) n += c;
    return n;
}

// ---- Findings ------------------------------------------------------------------------------

void findings_engine::add(finding f) {
    ++by_severity_[static_cast<std::size_t>(f.level)];
    ++by_kind_[static_cast<std::size_t>(f.kind)];
    if (f.level == severity::error && (!has_error_ || f.time_us < first_error_.time_us)) {
        first_error_ = f;
        has_error_ = true;
    }
    // The first thing that went wrong in a boot that never got through.
    bool const boot_trouble = f.level == severity::error || f.kind == finding_kind::boot_failed;
    if (!booted_ && !boot_failed_ && boot_trouble && f.kind != finding_kind::capture_end) {
        first_boot_failure_ = f;
        boot_failed_ = true;
    }
    if (kept_.size() < kept_max_) kept_.push_back(std::move(f));
}

finding findings_engine::at(finding_kind kind, severity level, const trace_event& e,
                            std::string text) const {
    finding f;
    f.kind = kind;
    f.level = level;
    f.time_us = e.time_us;
    f.thread = e.thread;
    f.access = access_at(e.time_us);
    f.line = events_ + 1;
    f.text = std::move(text);
    return f;
}

// The number of the first access at or after time_us, from the ring of the
// latest ones; the oldest kept when it is older than all of them. The ring
// is in time order (times never go back), so the first is found by halving:
// a capture whose accesses all share one time costs a dozen looks, not the
// ring's length.
std::uint64_t findings_engine::access_at(std::uint64_t time_us) const {
    if (ring_size_ == 0) return 0;
    // Entry k of the ring, oldest first.
    auto const kept = [&](std::size_t k) -> const access_mark& {
        return ring_[(ring_next_ + ACCESS_RING - ring_size_ + k) % ACCESS_RING];
    };
    std::size_t low = 0, high = ring_size_;
    while (low < high) {
        std::size_t const mid = low + (high - low) / 2;
        if (kept(mid).time_us < time_us)
            low = mid + 1;
        else
            high = mid;
    }
    std::uint64_t number = low < ring_size_ ? kept(low).number : 0;
    if (number == 0) {
        // Later than every access kept (not so for an event), or older than
        // the oldest: the nearest.
        const access_mark& newest = ring_[(ring_next_ + ACCESS_RING - 1) % ACCESS_RING];
        const access_mark& oldest = ring_[(ring_next_ + ACCESS_RING - ring_size_) % ACCESS_RING];
        number = time_us > newest.time_us ? newest.number : oldest.number;
    }
    return number;
}

// ---- Accesses: gaps and attention ----------------------------------------------------------

void findings_engine::access(const port_access& a) {
    // A record of repeated flag reads spreads them evenly up to the next
    // one: the gap is what lies between two of its reads.
    std::uint64_t const gap_us = accesses_ > 0 ? (a.time_us - last_us_) / last_repeat_ : 0;
    if (held_ > 0 && !msg_.active && gap_us >= POLL_GAP_US) {
        finding f;
        f.kind = finding_kind::host_stopped_polling;
        f.level = severity::warning;
        f.time_us = last_us_;
        f.thread = last_thread_;
        f.access = accesses_;
        f.line = events_ + 2;  // the line that holds it, or the next
        f.text = fmt::format(
            "the host made no port access for {} while {} request{} {} out: it stopped polling",
            ms_text(gap_us), held_, held_ == 1 ? "" : "s", held_ == 1 ? "was" : "were");
        add(std::move(f));
    }
    // A run of attention seen across a time without accesses is not one:
    // nobody looked in between.
    if (gap_us >= POLL_GAP_US) attention_run_ = false;
    ring_[ring_next_] = {a.time_us, accesses_ + 1};
    ring_next_ = (ring_next_ + 1) % ACCESS_RING;
    ring_size_ = std::min(ring_size_ + 1, ACCESS_RING);
    accesses_ += a.repeat;
    last_us_ = a.time_us;
    last_thread_ = a.thread;
    last_repeat_ = a.repeat > 0 ? a.repeat : 1;

    if (a.write || a.port != base_ + PORT_FLAGS) return;
    if ((a.value & ATTN) == 0) {
        attention_run_ = false;
        attention_told_ = false;
        return;
    }
    if (!attention_run_) {
        attention_run_ = true;
        attention_since_us_ = a.time_us;
        return;
    }
    if (!attention_told_ && a.time_us >= attention_since_us_ + ATTENTION_STUCK_US) {
        attention_told_ = true;
        finding f;
        f.kind = finding_kind::attention_stuck;
        f.level = severity::warning;
        f.time_us = attention_since_us_;
        f.thread = a.thread;
        f.access = access_at(attention_since_us_);
        f.line = events_ + 2;
        f.text = fmt::format(
            "the board's attention stayed raised at every flag read for {} and more: it never "
            "dropped",
            ms_text(a.time_us - attention_since_us_));
        add(std::move(f));
    }
}

// ---- Events ----------------------------------------------------------------------------------

void findings_engine::on_event(const trace_event& e) {
    ++events_;
    switch (e.type) {
        case event_type::frame_out: on_frame_out(e); return;
        case event_type::frame_in: on_frame_in(e); return;
        case event_type::status: on_status(e); return;
        case event_type::timeout: on_timeout(e); return;
        case event_type::command: on_command(e); return;
        case event_type::stray:
            add(at(finding_kind::protocol_error, severity::error, e,
                   fmt::format("a {} of {:02X} at port {:03X}, which the protocol has no place "
                               "for: {}",
                               e.write ? "write" : "read", e.value, e.port, e.note)));
            return;
        case event_type::drain:
            if (e.failure)
                add(at(finding_kind::protocol_error, severity::warning, e,
                       fmt::format("the boot drain took {} data reads, not {}", e.reads,
                                   DRAIN_READS)));
            return;
        case event_type::idle: return;
    }
}

std::string findings_engine::request_name(std::uint8_t code, int channel, int tag) const {
    std::string what;
    switch (code) {
        case REQ_READ: what = "the read"; break;
        case REQ_WRITE: what = "the write"; break;
        default: what = fmt::format("request {:02X}", code); break;
    }
    return fmt::format("{} on channel {} (tag {})", what, channel, tag);
}

void findings_engine::on_frame_out(const trace_event& e) {
    if (e.magic != MSG_MAGIC)
        add(at(finding_kind::protocol_error, severity::error, e,
               fmt::format("a frame the driver sent has magic {:04X}, not {:04X}", e.magic,
                           MSG_MAGIC)));
    if (e.failure)
        add(at(finding_kind::protocol_error, severity::error, e,
               fmt::format("a frame the driver sent was cut short: {} of its {} data bytes "
                           "crossed",
                           e.moved, e.len)));
    msg_ = {};
    msg_.active = true;
    msg_.outgoing = true;
    msg_.kind = sent_kind(e.mnum, e.head_bytes());
    msg_.start_us = e.time_us;
    msg_.thread = e.thread;
    msg_.access = access_at(e.time_us);
    msg_.line = events_ + 1;
    msg_.tag = e.mnum;
    msg_.code = byte_at(e.head_bytes(), 0);
    if (is_request(msg_.kind) && e.mnum >= 1 && e.mnum < ANSWER_BIT) {
        msg_.channel = byte_at(e.head_bytes(), 1);
        tag_code_[e.mnum] = msg_.code;
        if (msg_.kind == message_kind::write_request && e.moved > WRITE_PAYLOAD_AT)
            msg_.payload = e.moved - WRITE_PAYLOAD_AT;
    }
    if (msg_.kind == message_kind::file_block || msg_.kind == message_kind::end_of_file) {
        msg_.block = byte_at(e.head_bytes(), 2);
        ++file_blocks_sent_;
    }
}

void findings_engine::on_frame_in(const trace_event& e) {
    if (e.magic != MSG_MAGIC)
        add(at(finding_kind::protocol_error, severity::error, e,
               fmt::format("a frame of the board's has magic {:04X}, not {:04X}", e.magic,
                           MSG_MAGIC)));
    if (e.failure)
        add(at(finding_kind::protocol_error, severity::error, e,
               fmt::format("a frame of the board's was cut short: {} of its {} data bytes "
                           "crossed",
                           e.moved, e.len)));
    auto const tag = static_cast<std::uint8_t>(e.mnum & ~ANSWER_BIT);
    msg_ = {};
    msg_.active = true;
    msg_.kind = received_kind(e.mnum, tag_code_[tag]);
    msg_.start_us = e.time_us;
    msg_.thread = e.thread;
    msg_.access = access_at(e.time_us);
    msg_.line = events_ + 1;
    if (e.note.starts_with("boot:")) boot_step_ = e.note;
    if (msg_.kind == message_kind::boot_message) {
        boot_seen_ = true;
        if (byte_at(e.head_bytes(), 0) == MSG_BOOT_DONE) booted_ = true;
        return;
    }
    // A reply, under its tag.
    msg_.tag = tag;
    msg_.code = tag_code_[tag];
    msg_.channel = byte_at(e.head_bytes(), 1);
    held_tag& t = tags_[tag];
    if (tag == 0 || !t.held) {
        finding f = at(finding_kind::reply_to_free_tag, severity::error, e,
                       fmt::format("a reply under tag {}, which no request holds: a reply the "
                                   "board sent twice, too late or for a request never made",
                                   tag));
        f.channel = msg_.channel;
        f.tag = tag;
        add(std::move(f));
        return;
    }
    std::uint64_t bytes = 0;
    if (msg_.kind == message_kind::read_reply && e.moved > REPLY_PAYLOAD_AT)
        bytes = e.moved - REPLY_PAYLOAD_AT;
    if (observer_ != nullptr)
        observer_->on_completed(e.time_us, t.channel, e.time_us - t.issued_us, bytes);
    t.held = false;
    set_held(-1, e.time_us, access_at(e.time_us), events_ + 1);
}

// A wait that took most of its window: answered, but late.
void findings_engine::late_check(const trace_event& e, std::uint64_t window_us, const char* what) {
    if (e.span_us * 100 < window_us * LATE_PERCENT) return;
    std::string name = msg_.channel >= 0 ? request_name(msg_.code, msg_.channel, msg_.tag)
                                         : std::string(message_kind_name(msg_.kind));
    // It starts where the wait did (to within the access between the ATTN
    // read and the status).
    trace_event waited = e;
    waited.time_us = e.time_us >= e.span_us ? e.time_us - e.span_us : e.time_us;
    finding f = at(finding_kind::answer_late, severity::warning, waited,
                   fmt::format("the {} for {} came after {}, {}% of its {} ms window{}", what, name,
                               ms_text(e.span_us), e.span_us * 100 / window_us, window_us / 1000,
                               e.span_us * 10 >= window_us * 9 ? ": at the window's edge" : ""));
    f.channel = msg_.channel;
    f.tag = msg_.channel >= 0 ? msg_.tag : -1;
    add(std::move(f));
}

// A send whose status came just as an attempt's window closed: the board
// acknowledged the attempt's end (the next attempt, or the look after the
// last, read its ST_END), or the look found the status still shown. Told as
// an answer at the window's edge; the send goes on as accepted, or with the
// late status.
bool findings_engine::at_the_edge(const trace_event& e) {
    bool const closed = e.note == "acknowledges the last attempt's end: taken" ||
                        e.note == "closes the exchange: the board took the message";
    bool const late = e.note == "late" || e.note == "send refused, late";
    if (!closed && !late) return false;
    msg_.status_seen = true;
    msg_.status = closed ? std::uint8_t{ST_ACCEPTED} : e.value;
    if (msg_.timeouts > 0) --msg_.timeouts;  // that window was answered after all
    std::string const name = msg_.channel >= 0 ? request_name(msg_.code, msg_.channel, msg_.tag)
                                               : std::string(message_kind_name(msg_.kind));
    finding f = at(finding_kind::answer_late, severity::warning, e,
                   fmt::format("the send status for {} came just as its {} ms window closed, "
                               "at the window's edge: the board {}",
                               name, SEND_STATUS_WINDOW_US / 1000,
                               closed ? "acknowledged the attempt's end, so it took the message"
                                      : "still showed it after the last attempt"));
    f.channel = msg_.channel;
    f.tag = msg_.channel >= 0 ? msg_.tag : -1;
    add(std::move(f));
    return true;
}

void findings_engine::on_status(const trace_event& e) {
    if (e.note.starts_with("boot:")) {
        boot_step_ = e.note;
        boot_seen_ = true;
    }
    if (e.note == "boot: hello") ++hellos_;
    if (e.note == "no message; dropped") {
        const char* name = status_name(e.value);
        add(at(finding_kind::protocol_error, severity::warning, e,
               fmt::format("status {} read between exchanges, where it announces nothing",
                           name != nullptr ? name : fmt::format("0x{:02X}", e.value))));
        return;
    }
    if (!msg_.active) return;
    if (msg_.outgoing && !msg_.status_seen && at_the_edge(e)) return;
    if (msg_.outgoing && !msg_.status_seen) {
        if (e.value == ST_MSG_READY) return;  // the board's own message first
        msg_.status_seen = true;
        msg_.status = e.value;
        late_check(e, SEND_STATUS_WINDOW_US, "send status");
    } else if (msg_.outgoing && msg_.ended) {
        late_check(e, SEND_ACK_WINDOW_US, "acknowledgement");
    } else if (!msg_.outgoing) {
        late_check(e, RECEIVE_IDLE_WINDOW_US, "end of the receive");
    }
}

void findings_engine::on_command(const trace_event& e) {
    if (e.note == "out of turn") {
        const char* name = command_name(e.value);
        add(at(finding_kind::protocol_error, severity::error, e,
               fmt::format("command {} written out of turn, outside any exchange",
                           name != nullptr ? name : fmt::format("0x{:02X}", e.value))));
        return;
    }
    if (e.value == CMD_RESET) {
        add(at(finding_kind::reset, severity::note, e,
               booted_        ? "the driver reset the board (its unload resets a board it "
                                "configured)"
               : boot_failed_ ? fmt::format("the driver reset the board after boot attempt {} "
                                            "failed",
                                            std::max(hellos_, boot_attempt_ - 1))
                              : std::string("the driver reset the board")));
        return;
    }
    if (!msg_.active || !msg_.outgoing) return;
    if (e.value == CMD_MSG_WRITTEN) ++msg_.attempts;
    if (e.value == CMD_END && msg_.status_seen) msg_.ended = true;
}

void findings_engine::on_timeout(const trace_event& e) {
    if (e.note == "boot wait given up") {
        boot_wait_given_up(e);
        return;
    }
    if (e.note == "send given up") return;  // the look after the last attempt: told at its end
    if (e.note == "the log ends here") {
        add(at(finding_kind::capture_end, severity::note, e,
               "the capture ends in the middle of an exchange"));
        return;
    }
    if (msg_.active && msg_.outgoing && !msg_.status_seen) {
        ++msg_.timeouts;  // told when the send ends
        return;
    }
    std::string const name = msg_.channel >= 0 ? request_name(msg_.code, msg_.channel, msg_.tag)
                                               : std::string(message_kind_name(msg_.kind));
    finding f;
    if (msg_.active && msg_.outgoing) {
        f = at(finding_kind::ack_missing, severity::error, e,
               fmt::format("no acknowledgement of {} within its {} ms window ({} flag reads "
                           "over {})",
                           send_name(msg_.kind), SEND_ACK_WINDOW_US / 1000, e.reads,
                           ms_text(e.span_us)));
    } else if (msg_.active) {
        // A reply is named by its request ("the write on channel 3 (tag 1)").
        std::string const what = msg_.channel >= 0 ? "the reply to " + name : "the " + name;
        f = at(finding_kind::receive_timeout, severity::error, e,
               fmt::format("the board did not end the receive of {} within its {} ms idle "
                           "window ({} flag reads over {})",
                           what, RECEIVE_IDLE_WINDOW_US / 1000, e.reads, ms_text(e.span_us)));
    } else {
        f = at(finding_kind::protocol_error, severity::warning, e,
               fmt::format("a wait for the board ended without attention: {}", e.note));
    }
    if (msg_.active) {
        f.channel = msg_.channel;
        f.tag = msg_.channel >= 0 ? msg_.tag : -1;
    }
    add(std::move(f));
}

void findings_engine::boot_wait_given_up(const trace_event& e) {
    std::string const waited =
        fmt::format("{} ({} flag reads without attention)", ms_text(e.span_us), e.reads);
    finding f;
    if (!boot_seen_) {
        f = at(finding_kind::boot_failed, severity::warning, e,
               fmt::format("boot attempt {} failed: the board never raised attention in {}: is "
                           "there a board at port {:03X}?",
                           boot_attempt_, waited, base_));
    } else if (!file_asked_.empty() && file_blocks_sent_ == 0) {
        f = at(finding_kind::file_missing, severity::error, e,
               fmt::format("boot attempt {} failed: the board asked for '{}' and the host sent "
                           "none of it in {}: the host has no such file",
                           boot_attempt_, file_asked_, waited));
    } else {
        f = at(finding_kind::boot_failed, severity::warning, e,
               fmt::format("boot attempt {} failed: after '{}' the board did not go on in {}",
                           boot_attempt_, boot_step_, waited));
    }
    add(std::move(f));
    ++boot_attempt_;
    boot_seen_ = false;
    boot_step_.clear();
    file_asked_.clear();
}

// ---- Exchanges -------------------------------------------------------------------------------

void findings_engine::on_exchange(const exchange& x) {
    if (x.kind == message_kind::boot_message && !x.file_name.empty()) {
        file_asked_ = x.file_name;
        file_blocks_sent_ = 0;
    }
    if (msg_.active && msg_.outgoing) close_send(x);
    msg_.active = false;
}

// The message a send carries, as the findings name it.
std::string findings_engine::send_name(message_kind kind) const {
    if (msg_.channel >= 0) return request_name(msg_.code, msg_.channel, msg_.tag);
    if (kind == message_kind::file_block)
        return fmt::format("block {} of '{}'", msg_.block, file_asked_);
    if (kind == message_kind::end_of_file) return fmt::format("the end of '{}'", file_asked_);
    return fmt::format("the {}", message_kind_name(kind));
}

void findings_engine::close_send(const exchange& x) {
    bool const request = msg_.channel >= 0;
    std::string const name = send_name(x.kind);
    finding f;
    f.time_us = msg_.start_us;
    f.thread = msg_.thread;
    f.access = msg_.access;
    f.line = msg_.line;
    if (request) {
        f.channel = msg_.channel;
        f.tag = msg_.tag;
    }
    bool const accepted = msg_.status_seen && msg_.status == ST_ACCEPTED;
    if (msg_.status_seen && !accepted) {
        const char* status = status_name(msg_.status);
        std::string const shown = status != nullptr ? status : fmt::format("0x{:02X}", msg_.status);
        bool const file = x.kind == message_kind::file_block || x.kind == message_kind::end_of_file;
        f.kind = file ? finding_kind::file_refused : finding_kind::send_refused;
        f.level = severity::error;
        f.text = fmt::format("the board refused {} with status {}", name, shown);
        if (request && observer_ != nullptr) observer_->on_failed(msg_.start_us, msg_.channel);
        add(std::move(f));
        return;
    }
    if (!msg_.status_seen) {
        if (msg_.timeouts == 0) return;  // cut off: told as a protocol error or the end
        f.kind = finding_kind::send_given_up;
        f.level = severity::error;
        f.text = fmt::format(
            "the board stopped answering: {} got no send status in {} attempt{} of {} ms each",
            name, msg_.timeouts, msg_.timeouts == 1 ? "" : "s", SEND_STATUS_WINDOW_US / 1000);
        if (request && observer_ != nullptr) observer_->on_failed(msg_.start_us, msg_.channel);
        add(std::move(f));
        return;
    }
    if (msg_.timeouts > 0) {
        finding retried = f;
        retried.kind = finding_kind::send_retried;
        retried.level = severity::warning;
        retried.text = fmt::format(
            "{} needed {} attempts: no send status within the {} ms window of the "
            "first {}",
            name, msg_.timeouts + 1, SEND_STATUS_WINDOW_US / 1000,
            msg_.timeouts == 1 ? "one" : fmt::format("{}", msg_.timeouts));
        add(std::move(retried));
    }
    if (!request) return;
    held_tag& t = tags_[msg_.tag];
    if (t.held) {
        finding again = f;
        again.kind = finding_kind::protocol_error;
        again.level = severity::error;
        again.text = fmt::format("{} went out under a tag still held by a request of {}", name,
                                 ms_text(t.issued_us));
        add(std::move(again));
    } else {
        set_held(+1, msg_.start_us, msg_.access, msg_.line);
    }
    t = {true, msg_.start_us, msg_.thread, msg_.access, msg_.line, msg_.channel, msg_.code};
    if (observer_ != nullptr) observer_->on_issued(msg_.start_us, msg_.channel, msg_.payload);
}

void findings_engine::set_held(int delta, std::uint64_t time_us, std::uint64_t access,
                               std::uint64_t line) {
    held_ += delta;
    if (observer_ != nullptr) observer_->on_tags_held(time_us, held_);
    if (held_ < TAGS / 2) tags_told_ = false;
    if (held_ < TAGS || tags_told_) return;
    tags_told_ = true;
    finding f;
    f.kind = finding_kind::tags_exhausted;
    f.level = severity::warning;
    f.time_us = time_us;
    f.thread = msg_.thread;
    f.access = access;
    f.line = line;
    f.text = fmt::format("every one of the {} tags is held: the next request must wait", TAGS);
    add(std::move(f));
}

// ---- The end ---------------------------------------------------------------------------------

void findings_engine::capture_ended(capture_ending_note how) {
    ended_badly_ = ended_badly_ || how.level == severity::error;
    finding f;
    f.kind = finding_kind::capture_end;
    f.level = how.level;
    f.time_us = how.time_us;
    f.thread = how.thread;
    f.access = accesses_;
    f.line = events_ + 1;
    f.text = std::move(how.text);
    add(std::move(f));
}

void findings_engine::finish() {
    if (finished_) return;
    finished_ = true;
    if (attention_run_ && !attention_told_ &&
        last_us_ >= attention_since_us_ + ATTENTION_STUCK_US) {
        finding f;
        f.kind = finding_kind::attention_stuck;
        f.level = severity::warning;
        f.time_us = attention_since_us_;
        f.access = access_at(attention_since_us_);
        f.line = events_ + 1;
        f.text = fmt::format("the board's attention stayed raised to the end, {}: it never dropped",
                             ms_text(last_us_ - attention_since_us_));
        add(std::move(f));
    }
    // A capture that holds a boot (a hello, or a boot wait given up) which
    // never got through.
    if (!booted_ && boot_failed_ && (hellos_ > 0 || boot_attempt_ > 1)) {
        // Each attempt begins with the board's hello, unless there was none.
        int const attempts = std::max(hellos_, boot_attempt_ - 1);
        finding f = first_boot_failure_;
        f.kind = finding_kind::never_booted;
        f.level = severity::error;
        std::string const& first = first_boot_failure_.text;
        std::size_t const cause = first.starts_with("boot attempt") ? first.find(": ") + 2 : 0;
        f.text = fmt::format("the board never booted: {} attempt{} failed; the first: {}", attempts,
                             attempts == 1 ? "" : "s", first.substr(cause));
        add(std::move(f));
    }
    for (std::size_t tag = 1; tag < tags_.size(); ++tag) {
        held_tag& t = tags_[tag];
        if (!t.held) continue;
        finding f;
        f.kind = finding_kind::never_completed;
        // A capture cut short, or a host that died, says why first.
        f.level = ended_badly_ ? severity::warning : severity::error;
        f.time_us = t.issued_us;
        f.thread = t.thread;
        f.channel = t.channel;
        f.tag = static_cast<int>(tag);
        f.access = t.access;
        f.line = t.line;
        f.text = fmt::format("{} never completed: still out at the end, {} after it was issued",
                             request_name(t.code, t.channel, static_cast<int>(tag)),
                             ms_text(std::max(last_us_, t.issued_us) - t.issued_us));
        if (observer_ != nullptr) observer_->on_failed(last_us_, t.channel);
        add(std::move(f));
    }
    std::stable_sort(kept_.begin(), kept_.end(),
                     [](const finding& a, const finding& b) { return a.time_us < b.time_us; });
}

}  // namespace korvid::wire
