// The board's message-level behaviour: its side of the send and receive
// handshakes, the boot script, the file download and the channels. It works
// on the register core only through show, withdraw and on_status_taken.
#include <algorithm>

#include "sim/board.h"

namespace korvid::sim {
namespace {

boot_step step_of(boot_step::kind what) {
    boot_step s;
    s.what = what;
    return s;
}

// Reads a big-endian pair, so bytes 0x01 0x2C give 300. Data too short to hold both bytes gives 0,
// so a request without a full count field is answered as a request for nothing.
std::uint16_t be16(const std::vector<std::uint8_t>& data, std::size_t at) {
    if (data.size() < at + 2) return 0;
    return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
}

// The length sits high byte first in header bytes 4 and 5 and counts the data alone: 0x01 0x02
// there means 258 bytes must follow the header. A length of 0 makes the header a whole frame.
bool frame_complete(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < HEADER_SIZE) return false;
    std::size_t const len = static_cast<std::size_t>(bytes[4] << 8 | bytes[5]);
    return bytes.size() >= HEADER_SIZE + len;
}

}  // namespace

// ---- Frames -----------------------------------------------------------------------------

std::vector<std::uint8_t> board_frame::wire() const {
    // An overridden length or checksum changes the header alone. The data still goes out in full,
    // so a test can build a frame whose header disagrees with its contents.
    std::uint16_t const n = len.value_or(static_cast<std::uint16_t>(data.size()));
    // The two 16-bit fields differ in byte order: a magic of 0x1234 goes out as 34 12, a length of
    // 0x0102 as 01 02.
    std::array<std::uint8_t, HEADER_SIZE> const header{mnum,
                                                       cs.value_or(checksum(data)),
                                                       static_cast<std::uint8_t>(magic & 0xFF),
                                                       static_cast<std::uint8_t>(magic >> 8),
                                                       static_cast<std::uint8_t>(n >> 8),
                                                       static_cast<std::uint8_t>(n & 0xFF)};
    // Sized once for header and data: a header-sized vector grown by the
    // insert is what GCC 12 at -O3 misreads as an access past its end.
    std::vector<std::uint8_t> bytes(HEADER_SIZE + data.size());
    std::copy(header.begin(), header.end(), bytes.begin());
    std::copy(data.begin(), data.end(), bytes.begin() + HEADER_SIZE);
    return bytes;
}

board_frame make_frame(std::uint8_t mnum, std::vector<std::uint8_t> data) {
    board_frame f;
    f.mnum = mnum;
    f.data = std::move(data);
    return f;
}

board_frame with_magic(board_frame f, std::uint16_t magic) {
    f.magic = magic;
    return f;
}

board_frame with_cs(board_frame f, std::uint8_t cs) {
    f.cs = cs;
    return f;
}

board_frame with_len(board_frame f, std::uint16_t len) {
    f.len = len;
    return f;
}

// ---- Boot scripts ------------------------------------------------------------------------

boot_script& boot_script::hello() {
    steps_.push_back(step_of(boot_step::kind::hello));
    return *this;
}

boot_script& boot_script::drain() {
    steps_.push_back(step_of(boot_step::kind::drain));
    return *this;
}

namespace {
// Builds the request data as the code, the name and a closing zero, so a name "ab" gives four
// bytes. The name is copied into the data before it is moved into the step.
boot_step file_step(std::uint8_t code, std::string name, bool wait) {
    std::vector<std::uint8_t> data{code};
    data.insert(data.end(), name.begin(), name.end());
    data.push_back(0);
    boot_step s = step_of(boot_step::kind::file_request);
    s.frame = make_frame(0, std::move(data));
    s.name = std::move(name);
    s.wait_for_file = wait;
    return s;
}
}  // namespace

boot_script& boot_script::file_a(std::string name, bool wait) {
    steps_.push_back(file_step(MSG_FILE_REQ_A, std::move(name), wait));
    return *this;
}

boot_script& boot_script::file_b(std::string name, bool wait) {
    steps_.push_back(file_step(MSG_FILE_REQ_B, std::move(name), wait));
    return *this;
}

boot_script& boot_script::note() { return code(MSG_BOOT_NOTE); }

boot_script& boot_script::query(std::uint8_t mnum) {
    boot_step s = step_of(boot_step::kind::query);
    s.frame = make_frame(mnum, {MSG_QUERY});
    steps_.push_back(std::move(s));
    return *this;
}

// The switch to running takes effect in finish_step, once the driver has read this frame and the
// exchange has closed. Until then incoming messages still go to boot_deliver.
boot_script& boot_script::done() {
    boot_step s = step_of(boot_step::kind::message);
    s.frame = make_frame(0, {MSG_BOOT_DONE});
    s.enters_running = true;
    steps_.push_back(std::move(s));
    return *this;
}

boot_script& boot_script::message(board_frame frame) {
    boot_step s = step_of(boot_step::kind::message);
    s.frame = std::move(frame);
    steps_.push_back(std::move(s));
    return *this;
}

boot_script& boot_script::code(std::uint8_t c) { return message(make_frame(0, {c})); }

boot_script& boot_script::status(std::uint8_t value) {
    boot_step s = step_of(boot_step::kind::status);
    s.value = value;
    steps_.push_back(std::move(s));
    return *this;
}

boot_script& boot_script::silence_ms(std::uint32_t ms) {
    boot_step s = step_of(boot_step::kind::silence);
    // Widened before the multiplication: 5,000,000 ms is 5,000,000,000 us, which no longer fits in
    // 32 bits.
    s.duration_us = static_cast<std::uint64_t>(ms) * 1000;
    steps_.push_back(std::move(s));
    return *this;
}

boot_script& boot_script::silence_forever() {
    steps_.push_back(step_of(boot_step::kind::silence_forever));
    return *this;
}

// The query has to come before done, because answers are collected in boot_deliver, which is not
// called once the board is running.
boot_script boot_script::standard(const std::vector<std::string>& files) {
    boot_script s;
    s.hello().drain();
    for (const std::string& f : files) s.file_a(f);
    s.query(0x05).done();
    return s;
}

boot_script boot_script::quick() { return boot_script{}.done(); }

// ---- Test side: scripts and records --------------------------------------------------------

void board::set_boot_scripts(std::vector<boot_script> scripts) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    scripts_ = std::move(scripts);
    attempt_ = 0;
    power_on();
}

void board::start_running() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    running_ = true;
    wait_ = step_wait::forever;
    // An index past the end of any script makes current_step return null, so a timer left over
    // from a boot silence finds no step to finish.
    step_ = SIZE_MAX;
}

bool board::running() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return running_;
}

int board::attempt() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return attempt_;
}

int board::resets() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return resets_;
}

std::size_t board::boot_steps_finished() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return steps_finished_;
}

std::vector<int> board::drains() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return drains_;
}

std::vector<received_frame> board::query_answers() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return answers_;
}

std::vector<downloaded_file> board::downloads() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return downloads_;
}

// Searches from the newest entry back, so a file requested in two boot attempts yields the later
// download, even if that one is incomplete.
std::optional<downloaded_file> board::download(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    for (auto it = downloads_.rbegin(); it != downloads_.rend(); ++it)
        if (it->name == name) return *it;
    return std::nullopt;
}

// Plans are used in order, one for each frame the driver starts to write, not one for each
// attempt. The default plan applies when the queue is empty.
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
    outbound item;
    // The wire bytes must be built before the frame is moved away on the next line.
    item.wire = frame.wire();
    item.frame = std::move(frame);
    queue_item(std::move(item));
}

std::size_t board::frames_queued() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return out_.size();
}

std::vector<served_frame> board::frames_served() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return served_;
}

std::vector<channel_request> board::requests() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return requests_;
}

void board::fault_next_reply(reply_fault fault) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    faults_.push_back(fault);
}

void board::set_reply_policy(reply_policy policy) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    policy_ = std::move(policy);
}

void board::set_loopback(std::uint8_t channel, std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    loopback_[channel] = std::deque<std::uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> board::loopback(std::uint8_t channel) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto const it = loopback_.find(channel);
    if (it == loopback_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

// ---- Link: the driver's writes and commands -----------------------------------------------

void board::on_data_written(std::uint8_t value) {
    switch (phase_) {
        case phase::idle:
        case phase::announced:
            // The driver sends instead of reading: the offer is taken back,
            // and made again once this exchange has ended.
            cancel_link();
            withdraw();
            // The next counter holds how far the driver has read. An acknowledgement of
            // ST_MSG_READY enters phase announced without passing through try_announce, so the
            // count must be cleared here too or the frame would resume in the middle.
            if (!out_.empty()) out_.front().next = 0;
            break;
        case phase::receiving: break;
        default:
            protocol_error("data byte written in the middle of a handshake");
            cancel_link();
            withdraw();
            break;
    }
    // A byte after a complete frame starts a new frame and uses up the next plan. A retry that
    // only repeats CMD_MSG_WRITTEN keeps the same frame and plan. This test needs the old phase,
    // so phase_ is set after it.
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
        // An index and not a pointer, since frames_ can grow and move. Through it the send status
        // and the delivered flag are filled in later.
        in_->record = frames_.size();
        frames_.push_back(f);
    }
}

void board::on_command(std::uint8_t value) {
    switch (value) {
        case CMD_MSG_WRITTEN: on_send_written(); break;
        case CMD_END: on_send_end(); break;
        case CMD_MSG_READ: on_read_done(); break;
        case CMD_BOOT_HELLO:
            if (phase_ != phase::boot_hello) {
                protocol_error("CMD_BOOT_HELLO without ST_BOOT_HELLO");
                break;
            }
            // A driver may answer without having read the status, so it is taken down here.
            // go_idle does not end this step, because the wait is for a handshake and not for a
            // frame read; finish_step has to be called as well.
            withdraw();
            go_idle();
            finish_step();
            break;
        case CMD_BOOT_DRAIN:
            if (phase_ != phase::boot_drain) {
                protocol_error("CMD_BOOT_DRAIN without ST_BOOT_DRAIN");
                break;
            }
            withdraw();
            phase_ = phase::draining;
            // Counted afresh so that each entry in drains_ covers one drain. Until CMD_DRAIN_DONE,
            // on_data_read returns zeros and raises this count.
            drain_reads_ = 0;
            break;
        case CMD_DRAIN_DONE:
            if (phase_ != phase::draining) {
                protocol_error("CMD_DRAIN_DONE without CMD_BOOT_DRAIN");
                break;
            }
            drains_.push_back(drain_reads_);
            go_idle();
            finish_step();
            break;
        case CMD_RESET:
            ++resets_;
            // Raised before power_on, which starts the script that attempt_ selects. resets_ keeps
            // counting over the board's life, while set_boot_scripts puts attempt_ back to 0.
            ++attempt_;
            power_on();
            break;
        default: protocol_error("unknown command " + std::to_string(value)); break;
    }
}

// Counts one attempt per command. The command is also valid in phase send_status, where the driver
// repeats it before a status has come; the reaction scheduled for the repeat replaces the pending
// one.
void board::on_send_written() {
    if ((phase_ != phase::receiving && phase_ != phase::send_status) || !in_) {
        protocol_error("CMD_MSG_WRITTEN without a frame");
        return;
    }
    inbound& m = *in_;
    // An early command is noted as an error but still gets the planned answer. on_send_end will
    // not deliver such a frame, since it checks complete again.
    if (!m.complete) protocol_error("CMD_MSG_WRITTEN before the whole frame");
    ++m.attempts;
    // With silent_attempts at 2, the first and second commands get no reaction and the third is
    // answered. Going back to receiving keeps the frame for the next attempt.
    if (m.attempts <= m.plan.silent_attempts) {
        phase_ = phase::receiving;
        return;
    }
    phase_ = phase::send_status;
    next_send_indication();
}

// The next thing the board shows in answer to CMD_MSG_WRITTEN: ST_MSG_READY
// while the plan asks for more of them, then the send status.
void board::next_send_indication() {
    // The count drops in on_status_taken, when the driver reads the indication, and that call
    // comes back here. A ready_first of 2 thus gives two ST_MSG_READY, each waiting for its read,
    // and then the status.
    if (in_->ready_left > 0) {
        schedule_link(config_.reaction_us, [this] { show(ST_MSG_READY); });
        return;
    }
    schedule_link(in_->plan.status_delay_us.value_or(config_.reaction_us), [this] {
        // Set before the status is shown, so that a planned status equal to ST_MSG_READY is not
        // mistaken by on_status_taken for one more ready indication.
        in_->status_shown = true;
        in_->frame.send_status = in_->plan.status;
        if (in_->record != NO_RECORD) frames_[in_->record].send_status = in_->plan.status;
        show(in_->plan.status);
    });
}

void board::on_send_end() {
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
                // An ST_MSG_READY may be on show and unread; left there, it would raise attention
                // outside the handshake. The frame stays in in_, so the next CMD_MSG_WRITTEN
                // counts as another attempt on it.
                withdraw();
                phase_ = phase::receiving;
                break;
            }
            bool const accepted = m.plan.status == ST_ACCEPTED && m.complete;
            if (m.plan.ack) {
                // Set before deliver, which can queue a reply or the next boot step's frame. With
                // the phase not idle, try_announce holds that offer back until the acknowledgement
                // has been read. Without an acknowledgement the phase stays send_status during
                // deliver, and go_idle below releases the offer.
                phase_ = phase::acking;
                std::uint8_t const ack = *m.plan.ack;
                schedule_link(m.plan.ack_delay_us.value_or(config_.reaction_us),
                              [this, ack] { show(ack); });
            }
            if (accepted) {
                m.frame.delivered = true;
                if (m.record != NO_RECORD) frames_[m.record].delivered = true;
                received_frame const f = m.frame;
                deliver(f);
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

// Ends the read of the front frame. The frame leaves the queue before go_idle runs, so the next
// offer is for the frame behind it.
void board::on_read_done() {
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
    // Id 0 stands for no step frame. The step is only marked here; go_idle moves it on after any
    // closing reply, so the script does not advance in the middle of an exchange.
    if (o.id == step_frame_ && step_frame_ != 0) step_frame_served_ = true;
    if (o.frame.read_reply) {
        phase_ = phase::closing_read;
        std::uint8_t const r = *o.frame.read_reply;
        schedule_link(config_.reaction_us, [this, r] { show(r); });
    } else {
        go_idle();
    }
}

// ---- Link: the driver's reads --------------------------------------------------------------

std::uint8_t board::on_data_read() {
    if (phase_ == phase::draining) {
        ++drain_reads_;
        return 0x00;
    }
    if (phase_ == phase::announced && !out_.empty()) {
        outbound& o = out_.front();
        // Counts reads past the end as well; these return 0x00. The count in served_ can therefore
        // exceed the frame's size, which shows a driver that read too far.
        std::size_t const at = o.next++;
        return at < o.wire.size() ? o.wire[at] : 0x00;
    }
    protocol_error("data port read with nothing to serve");
    return 0x00;
}

// Called after the status has been taken down, so the link may plan its next indication from here.
// Reading the hello, drain or frame offer status changes no phase: there the driver's next command
// or data access moves things on.
void board::on_status_taken(std::uint8_t value) {
    switch (phase_) {
        case phase::send_status:
            if (!in_->status_shown && value == ST_MSG_READY) {
                // Each indication counts when it is read, not when it is shown, so one withdrawn
                // before the driver saw it is shown again on the next attempt.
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
        // A bare scripted status needs no command in return: reading it ends the step.
        case phase::boot_status:
            go_idle();
            finish_step();
            break;
        default: break;
    }
}

// ---- Link: idle and offers -----------------------------------------------------------------

void board::go_idle() {
    phase_ = phase::idle;
    if (wait_ == step_wait::frame_read && step_frame_served_) {
        const boot_step* const st = current_step();
        if (st != nullptr && st->what == boot_step::kind::file_request && st->wait_for_file)
            wait_ = step_wait::file_end;
        else if (st != nullptr && st->what == boot_step::kind::query)
            wait_ = step_wait::answer;
        else
            finish_step();
    }
    // Offers whatever was already waiting. If finish_step has just scheduled an offer, link_token_
    // is not 0 and this call does nothing.
    try_announce();
}

void board::queue_item(outbound item) {
    item.id = next_frame_id_++;
    out_.push_back(std::move(item));
    try_announce();
}

void board::try_announce() {
    // A nonzero link_token_ means a link reaction is still pending. Scheduling another would
    // replace it and the first would be lost.
    if (phase_ != phase::idle || out_.empty() || link_token_ != 0) return;
    schedule_link(config_.reaction_us, [this] {
        if (phase_ != phase::idle || out_.empty()) return;
        // The front is looked up when the reaction runs, not when it was scheduled. A frame stays
        // queued until CMD_MSG_READ, so an interrupted offer can be repeated; a bare status leaves
        // the queue as it is shown.
        outbound& o = out_.front();
        if (o.bare_status) {
            // Copied out first, because pop_front destroys the item that o refers to.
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

// ---- Messages the board took ---------------------------------------------------------------

void board::deliver(const received_frame& frame) {
    if (running_)
        channel_deliver(frame);
    else
        boot_deliver(frame);
}

// Takes file messages for the current download, and hands the next other message to a query that
// waits for an answer. Anything else is ignored here, though it remains in frames_.
void board::boot_deliver(const received_frame& frame) {
    const std::vector<std::uint8_t>& d = frame.data;
    if (frame.mnum() == 0 && d.size() >= 2 && d[0] == MSG_FILE_DATA) {
        if (!current_file_) {
            protocol_error("file data without a file request");
            return;
        }
        // current_file_ is an index because downloads_ grows with each request, which could leave
        // a pointer dangling.
        downloaded_file& f = downloads_[*current_file_];
        if (d[1] == FILE_BLOCK_MARK && d.size() >= 4) {
            f.blocks.push_back({d[2], frame.len()});
            // The file's bytes start at index 4, so a message with 10 data bytes adds 6 to the
            // file. With exactly 4 it records a block and adds nothing.
            f.bytes.insert(f.bytes.end(), d.begin() + 4, d.end());
        } else if (d[1] == FILE_END_MARK) {
            f.complete = true;
            // Must come before finish_step: the next step may be another file request, which sets
            // current_file_ anew, and a later reset would wipe that.
            current_file_.reset();
            if (wait_ == step_wait::file_end) finish_step();
        } else {
            protocol_error("malformed file message");
        }
        return;
    }
    // The first message that is not file data counts as the answer, whatever its message number.
    if (wait_ == step_wait::answer) {
        answers_.push_back(frame);
        finish_step();
    }
}

// Records each request, then answers reads and writes. Other codes are recorded without a reply
// and use up no fault. Code and channel keep their defaults when the data is too short to hold
// them.
void board::channel_deliver(const received_frame& frame) {
    channel_request r;
    r.time_us = now_us_;
    r.mnum = frame.mnum();
    r.data = frame.data;
    if (!r.data.empty()) r.code = r.data[0];
    if (r.data.size() > 1) r.channel = r.data[1];
    requests_.push_back(r);
    if (r.code != REQ_READ && r.code != REQ_WRITE) return;
    reply_fault fault;
    // Queued faults come before the policy, one per reply; the policy is not called for a request
    // that takes a queued fault.
    if (!faults_.empty()) {
        fault = faults_.front();
        faults_.pop_front();
    } else if (policy_) {
        fault = policy_(r);
    }
    reply(r, fault);
}

void board::reply(const channel_request& r, const reply_fault& fault) {
    std::uint16_t const n = be16(r.data, REQUEST_COUNT_AT);
    // Indexing creates an empty lane for a channel not seen before, so reading it returns no
    // bytes.
    std::deque<std::uint8_t>& lane = loopback_[r.channel];
    std::vector<std::uint8_t> data{r.code, r.channel, 0, 0};
    if (r.code == REQ_WRITE) {
        std::size_t const have =
            r.data.size() > WRITE_PAYLOAD_AT ? r.data.size() - WRITE_PAYLOAD_AT : 0;
        // Limited by the bytes really present: a count of 10 with 4 payload bytes stores 4.
        std::size_t const take = std::min<std::size_t>(n, have);
        if (fault.apply_loopback)
            lane.insert(lane.end(), r.data.begin() + WRITE_PAYLOAD_AT,
                        r.data.begin() + static_cast<std::ptrdiff_t>(WRITE_PAYLOAD_AT + take));
    } else {
        // A read returns at most what the lane holds. With apply_loopback off the bytes stay in
        // the lane, and a later read gets them again.
        std::size_t const k = std::min<std::size_t>(n, lane.size());
        data.insert(data.end(), lane.begin(), lane.begin() + static_cast<std::ptrdiff_t>(k));
        if (fault.apply_loopback)
            lane.erase(lane.begin(), lane.begin() + static_cast<std::ptrdiff_t>(k));
        // The count field carries twice the number of bytes, high byte first: 200 bytes give 400,
        // sent as 0x01 0x90. For a write it stays 0 unless a fault sets it.
        data[2] = static_cast<std::uint8_t>((2 * k) >> 8);
        data[3] = static_cast<std::uint8_t>((2 * k) & 0xFF);
    }
    if (fault.announced) {
        data[2] = static_cast<std::uint8_t>(*fault.announced >> 8);
        data[3] = static_cast<std::uint8_t>(*fault.announced & 0xFF);
    }
    // Cuts the reply short or pads it with zeros. This must follow the writes to data[2] and
    // data[3], which would be out of range after a cut below 4 bytes.
    if (fault.data_len) data.resize(*fault.data_len);
    // Tested after the loopback work, so a write can take effect although no reply comes.
    if (fault.never) return;
    board_frame const f =
        make_frame(fault.mnum.value_or(static_cast<std::uint8_t>(r.mnum | ANSWER_BIT)), data);
    std::uint32_t const delay = fault.delay_us.value_or(config_.reply_us);
    // Each copy is its own event, and none are sent for a count of 0. They go through schedule,
    // not schedule_link, so a cancelled link reaction leaves them alone; a reset still drops them.
    for (int i = 0; i < fault.copies; ++i)
        schedule(delay, [this, f] {
            outbound item;
            item.wire = f.wire();
            item.frame = f;
            queue_item(std::move(item));
        });
}

// ---- Boot ------------------------------------------------------------------------------------

const boot_step* board::current_step() const {
    if (scripts_.empty()) return nullptr;
    const boot_script& script =
        scripts_[std::min<std::size_t>(static_cast<std::size_t>(attempt_), scripts_.size() - 1)];
    if (step_ >= script.steps().size()) return nullptr;
    return &script.steps()[step_];
}

// Power-on, and CMD_RESET: every handshake and offer is dropped, the registers
// clear, and the script of the current attempt starts from its first step.
// NOTE: the real board takes some time to restart; here its first reaction
// comes after the usual latency. A script can begin with a silence.
void board::power_on() {
    // Events carry the generation they were made in, and run_events drops those from an older one.
    // This must come before start_step, whose own events belong to the new generation.
    ++generation_;
    cancel_link();
    shown_.reset();
    // Cleared by hand, since update leaves the register alone when nothing is shown.
    status_reg_ = 0;
    update();
    phase_ = phase::idle;
    in_.reset();
    out_.clear();
    drain_reads_ = 0;
    running_ = false;
    step_ = 0;
    steps_finished_ = 0;
    wait_ = step_wait::none;
    step_frame_ = 0;
    step_frame_served_ = false;
    current_file_.reset();
    start_step();
}

// Sets up the current step and what must happen before finish_step is called for it. At the end of
// the script the board stays idle, with wait_ at none.
void board::start_step() {
    const boot_step* const st = current_step();
    wait_ = step_wait::none;
    if (st == nullptr) return;
    auto const offer_status = [this](std::uint8_t value, phase p) {
        outbound item;
        item.bare_status = value;
        item.bare_phase = p;
        queue_item(std::move(item));
        wait_ = step_wait::handshake;
    };
    auto const offer_frame = [this](const board_frame& frame) {
        outbound item;
        item.wire = frame.wire();
        item.frame = frame;
        step_frame_served_ = false;
        wait_ = step_wait::frame_read;
        queue_item(std::move(item));
        // queue_item has just given out this id. It only schedules the offer, so the frame cannot
        // be read before step_frame_ is set.
        step_frame_ = next_frame_id_ - 1;
    };
    switch (st->what) {
        case boot_step::kind::hello: offer_status(ST_BOOT_HELLO, phase::boot_hello); break;
        case boot_step::kind::drain: offer_status(ST_BOOT_DRAIN, phase::boot_drain); break;
        case boot_step::kind::status: offer_status(st->value, phase::boot_status); break;
        case boot_step::kind::file_request:
            // The size before the new entry is added is that entry's index.
            current_file_ = downloads_.size();
            downloads_.emplace_back();
            downloads_.back().name = st->name;
            offer_frame(st->frame);
            break;
        case boot_step::kind::message:
        case boot_step::kind::query: offer_frame(st->frame); break;
        case boot_step::kind::silence:
            wait_ = step_wait::timer;
            // Uses schedule so that link traffic during the silence cannot cancel the timer.
            schedule(st->duration_us, [this] { finish_step(); });
            break;
        case boot_step::kind::silence_forever: wait_ = step_wait::forever; break;
    }
}

void board::finish_step() {
    const boot_step* const st = current_step();
    if (st == nullptr) return;
    // st must be read before step_ moves on, and running_ set before the next step starts.
    if (st->enters_running) running_ = true;
    wait_ = step_wait::none;
    step_frame_ = 0;
    step_frame_served_ = false;
    ++steps_finished_;
    ++step_;
    start_step();
}

}  // namespace korvid::sim
