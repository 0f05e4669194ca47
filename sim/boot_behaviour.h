// The board's boot: it runs the boot script of the current attempt step by
// step through the link, records the files the driver downloads and the
// answers to its queries, and leaves boot mode at MSG_BOOT_DONE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/board_types.h"
#include "sim/boot_script.h"
#include "sim/message_layer.h"

namespace korvid::sim {

class boot_behaviour {
public:
    explicit boot_behaviour(link_port& link) : link_(link) {}

    // Scripts per attempt: attempt i runs scripts[min(i, size - 1)].
    void set_scripts(std::vector<boot_script> scripts) { scripts_ = std::move(scripts); }
    // From the first step of attempt 0 (power-on) or of the next attempt (reset).
    void power_on();
    void reset();
    // Leaves the script: running mode from now on.
    void start_running();

    // The link's events.
    void deliver(const received_frame& frame);
    void frame_read(std::uint64_t id);
    void link_idle();
    void handshake_done();

    bool running() const { return running_; }
    int attempt() const { return attempt_; }
    std::size_t steps_finished() const { return steps_finished_; }
    const std::vector<received_frame>& answers() const { return answers_; }
    const std::vector<downloaded_file>& downloads() const { return downloads_; }

private:
    // What the current step waits for.
    enum class step_wait : std::uint8_t {
        none,
        frame_read,  // its frame to be read and the link idle again
        file_end,    // the end-of-file message
        answer,      // the driver's next message (the query's answer)
        handshake,   // a command (hello, drain) or a status read
        timer,       // a silence
        forever,
    };

    const boot_step* current_step() const;
    void restart();
    void start_step();
    void offer_frame(const board_frame& frame);
    void offer_handshake(link_port::handshake what, std::uint8_t value);
    void finish_step();
    void take_file_data(const received_frame& frame);

    link_port& link_;
    std::vector<boot_script> scripts_;
    int attempt_ = 0;
    bool running_ = false;
    std::size_t step_ = 0;  // index of the current step
    step_wait wait_ = step_wait::none;
    std::uint64_t step_frame_ = 0;  // id of the current step's frame
    bool step_frame_served_ = false;
    std::size_t steps_finished_ = 0;
    std::optional<std::size_t> current_file_;  // index in downloads_

    // Records: every attempt's, kept across resets.
    std::vector<downloaded_file> downloads_;
    std::vector<received_frame> answers_;
};

}  // namespace korvid::sim
