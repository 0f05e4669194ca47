// Decodes the board's port traffic into what the driver and the board said to
// each other: statuses and commands, frames with their header fields, boot
// steps, the waits for attention, and one exchange per message with the port
// accesses it took. The decoder sees only the accesses (port, direction,
// value, time) and knows the link protocol; it works the same on a live run
// and on a log read back later.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/protocol.h"

namespace korvid::host {

// One access as the board recorded it. Identical consecutive reads of the
// flag port may come as one record with a repeat count.
struct port_access {
    std::uint64_t time_us = 0;  // board time of the (first) access
    std::uint16_t port = 0;
    bool write = false;
    std::uint8_t value = 0;
    std::uint32_t repeat = 1;
};

// ---- The protocol as the decoder knows it ----------------------------------------
namespace wire {
// The port map, codes and frame limits, as the board speaks them.
using namespace korvid::sim;

// Windows of the driver's waits, for telling a time-out from the next poll.
inline constexpr std::uint64_t SEND_STATUS_WINDOW_US = 2'000'000;
inline constexpr std::uint64_t SEND_ACK_WINDOW_US = 3'000'000;
inline constexpr std::uint64_t RECEIVE_IDLE_WINDOW_US = 3'000'000;
inline constexpr int SEND_ATTEMPTS = 3;
}  // namespace wire

const char* command_name(std::uint8_t value);  // "MSG_WRITTEN", or nullptr
const char* status_name(std::uint8_t value);   // "ACCEPTED", or nullptr

// ---- What the decoder produces ---------------------------------------------------------
enum class event_type : std::uint8_t {
    idle,       // flag reads without attention outside any exchange
    status,     // a status read
    command,    // a command written
    frame_out,  // a frame the driver wrote to the data port
    frame_in,   // a frame the driver read from the data port
    drain,      // the boot drain's data reads
    timeout,    // a wait inside an exchange that ended without attention
    stray,      // an access the protocol has no place for
};

struct trace_event {
    event_type type = event_type::idle;
    std::uint64_t time_us = 0;
    std::uint16_t port = 0;
    std::uint8_t value = 0;     // status or command; the value of a stray access
    bool write = false;         // stray accesses
    bool failure = false;       // an error status, a time-out, a cut-off frame
    std::uint32_t reads = 0;    // idle, drain and wait reads; for a status: the
                                // flag reads of the wait just before it
    std::uint64_t span_us = 0;  // how long those reads took
    // Frames.
    std::uint8_t mnum = 0;
    std::uint8_t cs = 0;
    std::uint16_t magic = 0;
    std::uint16_t len = 0;           // as the header announced it
    std::uint32_t moved = 0;         // data bytes that crossed the port
    std::vector<std::uint8_t> head;  // the first data bytes, up to HEAD_BYTES
    std::string note;                // what it means: a boot step, a request, a reply
};
inline constexpr std::size_t HEAD_BYTES = 16;

// Kinds of exchange, each with its own minimum of port accesses.
enum class exchange_kind : std::uint8_t {
    boot_hello,
    boot_drain,
    boot_message,  // a board message during the boot (file request, query, ...)
    query_answer,
    file_block,
    end_of_file,
    request_30,
    request_3d,
    request_3f,
    request_36,
    read_request,
    write_request,
    read_reply,
    write_reply,
    other_reply,  // a reply whose tag named no read or write
    other_out,    // a frame the driver wrote that fits no request
    reset,
};
inline constexpr std::size_t EXCHANGE_KINDS = 17;
const char* exchange_kind_name(exchange_kind kind);

// Which timeline track an exchange kind belongs to.
enum class track : std::uint8_t { boot, boot_messages, download, requests, replies };
track track_of(exchange_kind kind);

struct exchange {
    exchange_kind kind = exchange_kind::other_out;
    std::uint64_t start_us = 0;
    std::uint64_t end_us = 0;
    std::uint64_t accesses = 0;  // every access from its first to its last
    std::uint64_t minimum = 0;   // what the protocol needs for this message
    bool ok = true;              // the handshake went as the protocol expects
    std::string label;
};

struct wait_span {
    std::uint64_t start_us = 0;
    std::uint64_t end_us = 0;
    std::uint64_t reads = 0;
    bool attention = false;  // ended with ATTN; otherwise idle or a time-out
};

struct decoded_trace {
    std::vector<trace_event> events;
    std::vector<exchange> exchanges;
    std::vector<wait_span> waits;
    std::vector<std::uint64_t> attentions;  // board time of each rise of ATTN seen
    std::uint64_t idle_accesses = 0;        // flag and status reads outside exchanges
    std::uint64_t accesses = 0;
    std::uint64_t first_us = 0;
    std::uint64_t last_us = 0;
};

// Feeds accesses one at a time; finish() closes what is still open.
class trace_decoder {
public:
    explicit trace_decoder(std::uint16_t base) : base_(base) {}
    void feed(const port_access& access);
    decoded_trace finish();

private:
    enum class mode : std::uint8_t {
        idle,
        hello,        // ST_BOOT_HELLO read; CMD_BOOT_HELLO expected
        drain_cmd,    // ST_BOOT_DRAIN read; CMD_BOOT_DRAIN expected
        draining,     // data reads until CMD_DRAIN_DONE
        rx_frame,     // reading a frame of the board's
        rx_read_cmd,  // frame read; CMD_MSG_READ expected
        rx_status,    // waiting for the board's closing status
        rx_end_cmd,   // ST_END read; CMD_END expected
        tx_frame,     // writing a frame
        tx_written,   // frame written; CMD_MSG_WRITTEN expected
        tx_status,    // waiting for the send status
        tx_retry,     // a failed attempt ended; CMD_MSG_WRITTEN again expected
        tx_end_cmd,   // send status read; CMD_END expected
        tx_ack,       // waiting for the acknowledgement
    };

    struct wait_run {
        std::uint64_t start_us = 0;
        std::uint64_t reads = 0;
    };

    struct frame_state {
        std::uint64_t start_us = 0;
        std::array<std::uint8_t, wire::HEADER_SIZE> header{};
        std::size_t header_got = 0;
        std::vector<std::uint8_t> data;  // what a decoder needs: at most 1024 kept
        std::uint32_t moved = 0;
        std::uint16_t len() const { return static_cast<std::uint16_t>(header[4] << 8 | header[5]); }
    };

    struct open_exchange {
        bool active = false;
        exchange_kind kind = exchange_kind::other_out;
        std::uint64_t start_us = 0;
        std::uint64_t accesses = 0;
        std::uint64_t minimum = 0;
        bool ok = true;
        std::string label;
        std::uint64_t last_us = 0;
    };

    void dispatch(const port_access& a, std::uint16_t offset);
    bool handle_in_mode(const port_access& a, std::uint16_t offset);
    void handle_idle(const port_access& a, std::uint16_t offset);

    void flag_read(const port_access& a);
    void close_idle_run(std::uint64_t until_us);
    void close_wait(std::uint64_t until_us, bool attention);
    bool window_passed(const port_access& a, std::uint64_t window_us) const;

    void begin(exchange_kind kind, std::uint64_t start_us, std::uint64_t accesses,
               std::uint64_t minimum);
    void count(const port_access& a);
    void end_exchange(std::uint64_t end_us, bool ok);
    void abandon(const char* why, std::uint64_t until_us);

    void status_event(const port_access& a, const char* note, bool failure);
    void command_event(const port_access& a);
    void stray_event(const port_access& a, std::uint16_t offset);

    void rx_byte(const port_access& a);
    void rx_frame_done(std::uint64_t time_us);
    void tx_byte(const port_access& a);
    void tx_frame_done(std::uint64_t time_us);
    trace_event frame_event(bool outgoing, std::uint64_t time_us) const;

    std::uint16_t base_;
    decoded_trace out_;
    mode mode_ = mode::idle;
    bool seen_any_ = false;

    // Flag reads: the idle run outside exchanges, and the wait inside one.
    wait_run idle_run_;
    wait_run wait_;
    bool attn_carried_ = false;  // an ATTN read in idle, not yet given to an exchange
    std::uint64_t attn_time_us_ = 0;
    std::uint64_t wait_window_us_ = 0;

    open_exchange ex_;
    frame_state frame_;
    bool rx_from_status_ = false;  // the frame was announced by ST_MSG_READY
    int tx_attempts_ = 0;
    std::uint8_t send_status_ = 0;
    std::uint32_t drain_reads_ = 0;
    std::uint64_t drain_start_us_ = 0;
    // Request code per tag, from the frames the driver sent, so that a reply
    // can be named.
    std::array<std::uint8_t, 128> tag_code_{};
};

decoded_trace decode(std::uint16_t base, std::span<const port_access> log);

// Minimum port accesses of a message the driver sends with len data bytes:
// the header and data, CMD_MSG_WRITTEN, one flag read and the send status,
// CMD_END, one flag read and the acknowledgement.
constexpr std::uint64_t send_minimum(std::uint64_t len) { return wire::HEADER_SIZE + len + 6; }

}  // namespace korvid::host
