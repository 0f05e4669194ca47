// The types of the board's test side, apart from the board itself
// (sim/board.h): its configuration, how it answers a message the driver
// sends, how a channel reply is spoiled, and the records of what the driver
// did (port accesses, commands, frames served, downloaded files, channel
// requests). A table of cases that only names these includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "sim/frame.h"
#include "sim/protocol_names.h"
#include "wire/port_access.h"

namespace korvid::sim {

// ---- Configuration ----------------------------------------------------------------
struct board_config {
    std::uint16_t base = DEFAULT_BASE;  // I/O address of PORT_DATA
    std::uint32_t access_cost_us = 1;   // virtual time of one port access
    std::uint32_t reaction_us = 20;     // latency of every handshake reaction
    std::uint32_t reply_us = 1000;      // latency of a channel reply
    std::uint32_t start_tick_ms = 0;    // tick at virtual time 0; try 0xFFFFF000
    // A read of PORT_FLAGS that finds ATTN clear while nothing is scheduled
    // before the next millisecond boundary jumps the clock to that boundary,
    // so that long time-outs cost little real time. The driver sees the same
    // tick values in the same order and the same outcomes either way; turn it
    // off to count port accesses exactly.
    bool skip_idle_time = true;
    // Keep every port access in access_log(). Counts are kept regardless.
    bool record_accesses = true;
    // Bits other than ATTN that PORT_FLAGS shows, to check that they are ignored.
    std::uint8_t flag_noise = 0x00;
    // The owner promises that one thread makes every call, bus side and test
    // side alike: the board then takes no lock. Off by default, so that
    // threaded drivers and tests are safe.
    bool single_thread = false;
};

// ---- How the board answers a message the driver sends -----------------------------------
// Taken per message, in the order the messages arrive (board::plan_send);
// when none is queued, board::set_default_send_plan's plan (accept) applies.
struct send_plan {
    // CMD_MSG_WRITTEN is ignored this many times (the driver's attempt times
    // out, it writes CMD_END, pauses 1000 ms and writes CMD_MSG_WRITTEN
    // again). SEND_NEVER: never answered.
    int silent_attempts = 0;
    // ST_MSG_READY is shown this many times before the send status, each
    // after the previous one was read. Counted over the whole message, so a
    // chain that outlasts one attempt goes on in the next.
    int ready_first = 0;
    std::uint8_t status = ST_ACCEPTED;             // the send status; anything else is an error
    std::optional<std::uint32_t> status_delay_us;  // default: board_config::reaction_us
    // Acknowledgement after CMD_END; nullopt: none at all.
    std::optional<std::uint8_t> ack = ST_END;
    std::optional<std::uint32_t> ack_delay_us;  // default: board_config::reaction_us
};
inline constexpr int SEND_NEVER = 1 << 30;

// ---- Records of what the driver did ---------------------------------------------------------
// Each port access, as the wire's readers take it; identical consecutive
// reads of PORT_FLAGS are kept as one entry.
using wire::port_access;

struct timed_byte {
    std::uint64_t time_us = 0;
    std::uint8_t value = 0;
};

// A frame of the board's that the driver read.
struct served_frame {
    std::uint64_t time_us = 0;  // CMD_MSG_READ
    board_frame frame;
    std::size_t bytes_read = 0;  // header included
};

// ---- Files the driver downloaded ------------------------------------------------------------
struct file_block {
    std::uint8_t number = 0;  // data byte 2
    std::uint16_t len = 0;    // the message's data length, 4 + payload
};

// What a download brought, kept as its length and a running CRC-32 (the zip
// polynomial) rather than the bytes themselves, so that a file of any size
// takes no memory: a test compares it with the content it expects.
class received_bytes {
public:
    void add(std::span<const std::uint8_t> bytes);
    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint32_t crc() const { return crc_ ^ 0xFFFFFFFFu; }
    // The same length and CRC-32 as the content.
    bool operator==(std::span<const std::uint8_t> content) const;
    bool operator==(const std::vector<std::uint8_t>& content) const {
        return *this == std::span<const std::uint8_t>(content);
    }

    friend std::ostream& operator<<(std::ostream& out, const received_bytes& b);

private:
    std::uint64_t size_ = 0;
    std::uint32_t crc_ = 0xFFFFFFFFu;
};

// A file the driver downloaded on a file request, as its blocks arrived.
struct downloaded_file {
    // The first blocks' numbers and lengths are kept; all of them are counted.
    static constexpr std::size_t BLOCKS_KEPT = 4096;

    std::string name;
    received_bytes bytes;
    std::vector<file_block> blocks;  // the first BLOCKS_KEPT
    std::uint64_t block_count = 0;
    bool complete = false;  // its end-of-file message arrived
};

// ---- Channel requests and how their replies are spoiled -------------------------------------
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

}  // namespace korvid::sim
