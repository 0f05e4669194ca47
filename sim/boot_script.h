// Boot scripts: what the board does after power-on or CMD_RESET, one step
// after the other. Each step begins when the one before has finished; every
// status or frame it shows appears board_config::reaction_us later.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/frame.h"

namespace korvid::sim {

struct boot_step {
    enum class kind : std::uint8_t {
        hello,           // ST_BOOT_HELLO; finished by CMD_BOOT_HELLO
        drain,           // ST_BOOT_DRAIN; CMD_BOOT_DRAIN, the data reads, CMD_DRAIN_DONE
        file_request,    // frame 0x10/0x11 + name + 0; finished by the end of file
        message,         // any frame (note, done, unknown codes); finished once read
        query,           // frame 0x13 under mnum; finished by the driver's next message
        status,          // any status with ATTN; finished once read
        silence,         // nothing for duration_us
        silence_forever  // nothing again until CMD_RESET
    };
    kind what = kind::silence;
    board_frame frame;              // file_request, message, query
    std::string name;               // file_request
    bool wait_for_file = true;      // file_request: false goes on once the request was read
    bool enters_running = false;    // message: MSG_BOOT_DONE puts the board in running mode
    std::uint8_t value = 0;         // status
    std::uint64_t duration_us = 0;  // silence
};

class boot_script {
public:
    boot_script& hello();
    boot_script& drain();
    // A file request (0x10 or 0x11) naming the file. Unless wait is false, the
    // board waits for the file's end-of-file message before its next step,
    // for good if the driver never sends one.
    boot_script& file_a(std::string name, bool wait = true);
    boot_script& file_b(std::string name, bool wait = true);
    boot_script& note();                      // MSG_BOOT_NOTE
    boot_script& query(std::uint8_t mnum);    // MSG_QUERY; expects mnum | 0x80, len 1, 0x01
    boot_script& done();                      // MSG_BOOT_DONE; then running mode
    boot_script& message(board_frame frame);  // any frame, e.g. an unknown code
    boot_script& code(std::uint8_t code);     // a one-byte message with that code
    boot_script& status(std::uint8_t value);  // an unknown (or any) status with ATTN
    boot_script& silence_ms(std::uint32_t ms);
    boot_script& silence_us(std::uint64_t us);
    boot_script& silence_forever();

    // hello, drain, the files as file_a requests, a query under mnum 0x05, done.
    static boot_script standard(const std::vector<std::string>& files = {});
    // done alone: the shortest successful boot.
    static boot_script quick();

    const std::vector<boot_step>& steps() const { return steps_; }

private:
    std::vector<boot_step> steps_;
};

}  // namespace korvid::sim
