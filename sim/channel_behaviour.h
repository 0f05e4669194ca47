// The board in running mode: every message the driver delivers is a channel
// request; reads and writes are answered from a loopback per channel, with
// the faults a test asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "sim/message_layer.h"

namespace korvid::sim {

// A request the board received in running mode (any mnum, any code).
struct channel_request {
    std::uint64_t time_us = 0;  // when it was accepted (CMD_END)
    std::uint8_t mnum = 0;
    std::uint8_t code = 0;     // data byte 0
    std::uint8_t channel = 0;  // data byte 1
    std::vector<std::uint8_t> data;
};

// How to spoil the reply to one request. The default spoils nothing: a
// write (0x34) is answered with mnum | 0x80 and data {0x34, channel, 0, 0};
// a read (0x35) with mnum | 0x80 and data {0x35, channel, 2k high, 2k low,
// k payload bytes}, k being what the channel's loopback holds, at most the
// read's count. Other codes get no reply.
struct reply_fault {
    std::optional<std::uint32_t> delay_us;   // late; give an earlier request a longer
                                             // delay than a later one for out of order
    bool never = false;                      // no reply at all
    int copies = 1;                          // 2: the same reply twice
    std::optional<std::uint8_t> mnum;        // a foreign or stale tag, or 0x00..0x80
    std::optional<std::uint16_t> announced;  // data bytes 2-3 instead of 2k
    std::optional<std::size_t> data_len;     // cut the data to this many bytes
    // Also loop back (write) or consume (read) the bytes as usual.
    bool apply_loopback = true;
};

// Called for each read and write request that no queued fault covers.
using reply_policy = std::function<reply_fault(const channel_request&)>;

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
