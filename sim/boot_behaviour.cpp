// The boot script's runner: each step offers its status or frame through the
// link and finishes on the event it waits for.
#include "sim/boot_behaviour.h"

#include <algorithm>
#include <cstdint>

namespace korvid::sim {

const boot_step* boot_behaviour::current_step() const {
    if (scripts_.empty()) return nullptr;
    const boot_script& script =
        scripts_[std::min<std::size_t>(static_cast<std::size_t>(attempt_), scripts_.size() - 1)];
    if (step_ >= script.steps().size()) return nullptr;
    return &script.steps()[step_];
}

void boot_behaviour::power_on() {
    attempt_ = 0;
    restart();
}

void boot_behaviour::reset() {
    ++attempt_;
    restart();
}

// The script of the current attempt from its first step.
// NOTE: the real board takes some time to restart; here its first reaction
// comes after the usual latency. A script can begin with a silence.
void boot_behaviour::restart() {
    running_ = false;
    step_ = 0;
    steps_finished_ = 0;
    wait_ = step_wait::none;
    step_frame_ = 0;
    step_frame_served_ = false;
    current_file_.reset();
    start_step();
}

void boot_behaviour::start_running() {
    running_ = true;
    wait_ = step_wait::forever;
    step_ = SIZE_MAX;
}

void boot_behaviour::start_step() {
    const boot_step* const st = current_step();
    wait_ = step_wait::none;
    if (st == nullptr) return;
    switch (st->what) {
        case boot_step::kind::hello: offer_handshake(link_port::handshake::hello, 0); break;
        case boot_step::kind::drain: offer_handshake(link_port::handshake::drain, 0); break;
        case boot_step::kind::status:
            offer_handshake(link_port::handshake::status, st->value);
            break;
        case boot_step::kind::file_request:
            current_file_ = downloads_.size();
            downloads_.emplace_back();
            downloads_.back().name = st->name;
            offer_frame(st->frame);
            break;
        case boot_step::kind::message:
        case boot_step::kind::query: offer_frame(st->frame); break;
        case boot_step::kind::silence:
            wait_ = step_wait::timer;
            link_.schedule(st->duration_us, [this] { finish_step(); });
            break;
        case boot_step::kind::silence_forever: wait_ = step_wait::forever; break;
    }
}

void boot_behaviour::offer_frame(const board_frame& frame) {
    step_frame_served_ = false;
    wait_ = step_wait::frame_read;
    step_frame_ = link_.offer(frame);
}

void boot_behaviour::offer_handshake(link_port::handshake what, std::uint8_t value) {
    link_.offer_handshake(what, value);
    wait_ = step_wait::handshake;
}

void boot_behaviour::finish_step() {
    const boot_step* const st = current_step();
    if (st == nullptr) return;
    if (st->enters_running) running_ = true;
    wait_ = step_wait::none;
    step_frame_ = 0;
    step_frame_served_ = false;
    ++steps_finished_;
    ++step_;
    start_step();
}

// ---- The link's events ---------------------------------------------------------------------

void boot_behaviour::frame_read(std::uint64_t id) {
    if (id == step_frame_ && step_frame_ != 0) step_frame_served_ = true;
}

// A step's frame counts as read once its exchange is over; a file request
// then waits for the file, a query for its answer.
void boot_behaviour::link_idle() {
    if (wait_ != step_wait::frame_read || !step_frame_served_) return;
    const boot_step* const st = current_step();
    if (st != nullptr && st->what == boot_step::kind::file_request && st->wait_for_file)
        wait_ = step_wait::file_end;
    else if (st != nullptr && st->what == boot_step::kind::query)
        wait_ = step_wait::answer;
    else
        finish_step();
}

void boot_behaviour::handshake_done() { finish_step(); }

void boot_behaviour::deliver(const received_frame& frame) {
    const std::vector<std::uint8_t>& d = frame.data;
    if (frame.mnum() == 0 && d.size() >= 2 && d[0] == MSG_FILE_DATA) {
        take_file_data(frame);
        return;
    }
    if (wait_ == step_wait::answer) {
        answers_.push_back(frame);
        finish_step();
    }
}

// A file block or the end of file, for the file requested last.
void boot_behaviour::take_file_data(const received_frame& frame) {
    const std::vector<std::uint8_t>& d = frame.data;
    if (!current_file_) {
        link_.protocol_error("file data without a file request");
        return;
    }
    downloaded_file& f = downloads_[*current_file_];
    if (d[1] == FILE_BLOCK_MARK && d.size() >= 4) {
        if (f.blocks.size() < downloaded_file::BLOCKS_KEPT) f.blocks.push_back({d[2], frame.len()});
        ++f.block_count;
        f.bytes.add(std::span<const std::uint8_t>(d).subspan(4));
    } else if (d[1] == FILE_END_MARK) {
        f.complete = true;
        current_file_.reset();
        if (wait_ == step_wait::file_end) finish_step();
    } else {
        link_.protocol_error("malformed file message");
    }
}

}  // namespace korvid::sim
