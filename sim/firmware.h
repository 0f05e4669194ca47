// What runs behind the board's link: the boot until MSG_BOOT_DONE (or
// board::start_running), the channels after it.
#pragma once

#include <cstdint>

#include "sim/boot_behaviour.h"
#include "sim/channel_behaviour.h"
#include "sim/message_layer.h"

namespace korvid::sim {

// Joins the two behaviours to one link. Power-on, reset and the link's read, idle and handshake
// events go to the boot in either mode; delivered frames alone are routed by boot_.running(). A
// reset clears that flag, so frames go back to the boot until the new attempt's script, or
// start_running, sets it again.
class firmware final : public message_layer {
public:
    firmware(link_port& link, std::uint32_t reply_us) : boot_(link), channels_(link, reply_us) {}

    void power_on() override { boot_.power_on(); }
    void reset() override { boot_.reset(); }
    void delivered(const received_frame& frame) override;
    void frame_read(std::uint64_t id) override { boot_.frame_read(id); }
    void link_idle() override { boot_.link_idle(); }
    void handshake_done() override { boot_.handshake_done(); }

    boot_behaviour& boot() { return boot_; }
    const boot_behaviour& boot() const { return boot_; }
    channel_behaviour& channels() { return channels_; }
    const channel_behaviour& channels() const { return channels_; }

private:
    boot_behaviour boot_;
    channel_behaviour channels_;
};

}  // namespace korvid::sim
