// The seam inside the board, between its link and what runs behind it, as
// between a KCS interface and the controller it hands messages to:
//  * the link (the board's register core and handshakes) calls a
//    message_layer with each frame the driver delivered and with the link's
//    events that the layer waits on;
//  * the layer answers through link_port: frames and boot handshakes to
//    offer the driver, timers on the board's clock, protocol errors.
// Both run under the board's lock, on the board's clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/frame.h"

namespace korvid::sim {

// The board's link as the layer behind it sees it.
class link_port {
public:
    // The handshakes of the boot that the link runs on the layer's behalf.
    enum class handshake : std::uint8_t {
        hello,   // ST_BOOT_HELLO, answered by CMD_BOOT_HELLO
        drain,   // ST_BOOT_DRAIN, CMD_BOOT_DRAIN, the data reads, CMD_DRAIN_DONE
        status,  // a bare status with ATTN, finished once read
    };

    virtual std::uint64_t clock_us() const = 0;
    // Queues a frame for the driver, announced once the link is idle. The id
    // comes back in message_layer::frame_read.
    virtual std::uint64_t offer(board_frame frame) = 0;
    // Queues a handshake behind the frames already offered; value is the
    // status of handshake::status. message_layer::handshake_done reports its end.
    virtual void offer_handshake(handshake what, std::uint8_t value) = 0;
    // Runs action delay_us from now, unless the board powers on afresh first.
    virtual void schedule(std::uint64_t delay_us, std::function<void()> action) = 0;
    virtual void protocol_error(std::string text) = 0;

protected:
    ~link_port() = default;
};

// What the link tells the layer behind it.
class message_layer {
public:
    // Power-on (the first attempt) and CMD_RESET (the next one). The link has
    // already dropped every offer and handshake.
    virtual void power_on() = 0;
    virtual void reset() = 0;
    // A frame the driver sent and the board accepted, at its CMD_END.
    virtual void delivered(const received_frame& frame) = 0;
    // The driver took (CMD_MSG_READ) the frame offered under id.
    virtual void frame_read(std::uint64_t id) = 0;
    // The link went idle: no exchange is under way.
    virtual void link_idle() = 0;
    // The driver finished the handshake offered last.
    virtual void handshake_done() = 0;

protected:
    ~message_layer() = default;
};

}  // namespace korvid::sim
