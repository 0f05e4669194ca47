// The board in running mode: every message the driver delivers is a channel
// request; reads and writes are answered from a loopback per channel, with
// the faults a test asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "sim/board_types.h"
#include "sim/message_layer.h"

namespace korvid::sim {

class channel_behaviour {
public:
    // What a channel's loopback holds at most, like a device's buffer: the
    // bytes of a write that find it full are dropped.
    static constexpr std::size_t LOOPBACK_MAX = std::size_t{64} * 1024;

    // Replies are offered reply_us after the request's CMD_END.
    channel_behaviour(link_port& link, std::uint32_t reply_us) : link_(link), reply_us_(reply_us) {}

    void deliver(const received_frame& frame);

    void fault_next_reply(reply_fault fault) { faults_.push_back(fault); }
    void set_reply_policy(reply_policy policy) { policy_ = std::move(policy); }
    void set_loopback(std::uint8_t channel, std::vector<std::uint8_t> bytes);
    std::vector<std::uint8_t> loopback(std::uint8_t channel) const;

    const std::vector<channel_request>& requests() const { return requests_; }
    void clear_requests() { requests_.clear(); }

private:
    reply_fault fault_for(const channel_request& request);
    void reply(const channel_request& request, const reply_fault& fault);

    link_port& link_;
    std::uint32_t reply_us_;
    std::deque<reply_fault> faults_;
    reply_policy policy_;
    std::map<std::uint8_t, std::deque<std::uint8_t>> loopback_;
    std::vector<channel_request> requests_;
};

}  // namespace korvid::sim
