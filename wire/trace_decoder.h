// Decodes the board's port traffic into what the driver and the board said to
// each other: statuses and commands, frames with their header fields, boot
// steps, the waits for attention, and one exchange per message with the port
// accesses it took. This is the handshake's state machine; message_kinds.h
// classifies the frames and message_names.h names them. The decoder sees only the accesses (port,
// direction, value, time) and knows the link protocol; it works the same on a live run and on a log
// read back later.
//
// It streams: each access is fed as it happens, and what it makes of them
// goes to a trace_sink at once, so a run of any length is decoded in
// constant memory. decode() collects everything of a short log instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "wire/message_kinds.h"
#include "wire/message_names.h"
#include "wire/port_access.h"
#include "wire/protocol.h"

namespace korvid::wire {

// ---- The protocol as the decoder knows it ----------------------------------------
// Windows of the driver's waits, for telling a time-out from the next poll.
inline constexpr std::uint64_t SEND_STATUS_WINDOW_US = 2'000'000;
inline constexpr std::uint64_t SEND_ACK_WINDOW_US = 3'000'000;
inline constexpr std::uint64_t RECEIVE_IDLE_WINDOW_US = 3'000'000;
// After a send's third attempt: the look for a status that came as its
// window closed (two ticks, so up to 2 ms).
inline constexpr std::uint64_t SEND_CLOSE_LOOK_US = 2'000;
inline constexpr int SEND_ATTEMPTS = 3;

// ---- What the decoder produces ---------------------------------------------------------
enum class event_type : std::uint8_t {
    idle,       // flag reads without attention outside any exchange
    status,     // a status read
    command,    // a command written
    frame_out,  // a frame the driver wrote to the data port
    frame_in,   // a frame the driver read from the data port
    drain,      // the boot drain's data reads
    timeout,    // a wait that ended without attention
    stray,      // an access the protocol has no place for
};

struct trace_event {
    event_type type = event_type::idle;
    std::uint64_t time_us = 0;
    std::uint16_t thread = 0;  // the host thread of its (first) access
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
    std::uint16_t len = 0;                // as the header announced it
    std::uint32_t moved = 0;              // data bytes that crossed the port
    std::array<std::uint8_t, 16> head{};  // the first data bytes
    std::uint8_t head_size = 0;           // how many of them there are
    std::string note;                     // what it means: a boot step, a request, a reply
    std::span<const std::uint8_t> head_bytes() const { return {head.data(), head_size}; }
};
inline constexpr std::size_t HEAD_BYTES = 16;

struct exchange {
    message_kind kind = message_kind::other_send;
    std::uint64_t start_us = 0;
    std::uint64_t end_us = 0;
    std::uint16_t thread = 0;      // the host thread of the access that began it
    std::uint64_t accesses = 0;    // every access from its first to its last
    std::uint64_t minimum = 0;     // what the protocol needs for this message
    bool ok = true;                // the handshake went as the protocol expects
    std::string label;             // empty unless the decoder keeps detail
    std::string file_name;         // a file request: the file asked for
    std::uint32_t file_bytes = 0;  // a file block: its payload bytes
};

// One step of a message's handshake: a command written or a status read.
struct handshake_step {
    bool command = false;  // written to the command register; else a status read
    std::uint8_t code = 0;
};
// Steps kept per message; a longer handshake (a board that shows ST_MSG_READY
// without end) keeps its first ones.
inline constexpr std::size_t MESSAGE_STEPS_MAX = 255;

// A message as it crossed the link, for a decoder that keeps messages: its
// frame whole and the handshake around it. The spans hold during the call
// to on_message only.
struct message_view {
    bool outgoing = false;                      // driver to board
    std::uint64_t time_us = 0;                  // its first frame byte
    std::span<const std::uint8_t> header;       // as many header bytes as crossed
    std::span<const std::uint8_t> data;         // every data byte that crossed
    std::span<const handshake_step> handshake;  // from its announcement to its last step
    std::uint16_t attempts = 0;                 // CMD_MSG_WRITTEN written for it
    std::uint8_t request_code = 0;              // a reply: the code sent under its tag
    bool complete = false;                      // header and every byte due crossed
};

struct wait_span {
    std::uint64_t start_us = 0;
    std::uint64_t end_us = 0;
    std::uint64_t reads = 0;
    bool attention = false;    // ended with ATTN; otherwise idle or a time-out
    std::uint16_t thread = 0;  // the host thread of its first read
};

// Where the decoder's results go, one at a time, in the order they are known.
class trace_sink {
public:
    virtual ~trace_sink() = default;
    virtual void on_event(const trace_event&) {}
    virtual void on_exchange(const exchange&) {}
    virtual void on_wait(const wait_span&) {}
    virtual void on_attention(std::uint64_t /*time_us*/) {}
    // A decoder that keeps messages: each exchange that carried a frame, just
    // before on_exchange tells the same exchange.
    virtual void on_message(const exchange& /*x*/, const message_view& /*m*/) {}
};

struct trace_totals {
    std::uint64_t idle_accesses = 0;  // flag and status reads outside exchanges
    std::uint64_t accesses = 0;
    std::uint64_t first_us = 0;
    std::uint64_t last_us = 0;
};

// Feeds accesses one at a time; finish() closes what is still open. Without
// detail only the exchanges' kinds, counts and files reach the sink: no
// events, labels, waits or attentions, which is all a summary needs.
class trace_decoder {
public:
    trace_decoder(std::uint16_t base, trace_sink& sink, bool detail = true);
    void feed(const port_access& a) {
        // The bulk of any run: a data byte in the middle of a frame.
        if (a.port == data_port_ && frame_.header_got == wire::HEADER_SIZE &&
            frame_.moved + 1 < frame_.complete_at &&
            ((mode_ == mode::tx_frame && a.write) || (mode_ == mode::rx_frame && !a.write))) {
            totals_.last_us = a.time_us;
            totals_.accesses += a.repeat;
            ex_.x.accesses += a.repeat;
            ex_.last_us = a.time_us;
            if (frame_.kept < frame_.data.size()) frame_.data[frame_.kept++] = a.value;
            ++frame_.moved;
            return;
        }
        feed_any(a);
    }
    void finish();
    const trace_totals& totals() const { return totals_; }
    // Also hands each exchange that carried a frame to the sink's on_message,
    // with every byte of the frame and its handshake (what a pcapng packet
    // holds). Call before the first access.
    void keep_messages();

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
        tx_look,      // the third attempt ended; the look for a late status or close
    };

    // One access, with where it went.
    struct access {
        const port_access& a;
        bool flag_in;
        bool status_in;
        bool cmd_out;
        bool data_in;
        bool data_out;
        bool is_cmd(std::uint8_t c) const { return cmd_out && a.value == c; }
    };

    struct wait_run {
        std::uint64_t start_us = 0;
        std::uint64_t reads = 0;
        std::uint16_t thread = 0;
    };

    static constexpr std::size_t KEPT_DATA = 1024;         // what naming a frame needs
    static constexpr std::size_t FRAME_DATA_MAX = 0xFFFF;  // what a header can announce
    struct frame_state {
        std::uint64_t start_us = 0;
        std::uint16_t thread = 0;
        std::array<std::uint8_t, wire::HEADER_SIZE> header{};
        std::size_t header_got = 0;
        std::vector<std::uint8_t> data =
            std::vector<std::uint8_t>(KEPT_DATA);  // all of it
                                                   // when messages are kept
        std::size_t kept = 0;
        std::uint32_t moved = 0;
        std::uint32_t complete_at = 0;  // data bytes that complete it, once the header is in
        std::uint16_t len() const { return static_cast<std::uint16_t>(header[4] << 8 | header[5]); }
        std::span<const std::uint8_t> bytes() const { return {data.data(), kept}; }
    };

    struct open_exchange {
        bool active = false;
        exchange x;
        std::uint64_t last_us = 0;
    };

    void feed_any(const port_access& a);
    bool handle_in_mode(const access& v);
    void handle_idle(const access& v, std::uint16_t offset);
    void idle_flag_read(const port_access& a);
    void idle_status_read(const port_access& a, bool carried, const wait_run& led_here);
    void idle_command(const port_access& a);

    // One handler per place in a handshake; each returns false when the
    // access has no place there.
    bool on_hello(const access& v);
    bool on_drain_cmd(const access& v);
    bool on_draining(const access& v);
    bool on_rx_frame(const access& v);
    bool on_rx_read_cmd(const access& v);
    bool on_rx_status(const access& v);
    bool on_rx_end_cmd(const access& v);
    bool on_tx_frame(const access& v);
    bool on_tx_written(const access& v);
    bool on_tx_status(const access& v);
    bool on_tx_retry(const access& v);
    bool on_tx_end_cmd(const access& v);
    bool on_tx_ack(const access& v);
    bool on_tx_look(const access& v);
    bool expect_command(const access& v, std::uint8_t command, mode next);
    bool wait_flag_read(const access& v);

    void flag_read(const port_access& a);
    void close_idle_run(std::uint64_t until_us, bool timed_out);
    void close_wait(std::uint64_t until_us, bool attention);
    bool window_passed(const port_access& a, std::uint64_t window_us) const;
    void timeout_event(std::uint64_t time_us, std::uint64_t until_us, std::string note);

    void begin(message_kind kind, std::uint64_t start_us, std::uint64_t accesses,
               std::uint64_t minimum);
    void count(const port_access& a) {
        ex_.x.accesses += a.repeat;
        ex_.last_us = a.time_us;
        if (messages_ && a.port == cmd_port_) step(a.write, a.value);
    }
    void step(bool command, std::uint8_t code);
    void hand_message();
    void end_exchange(std::uint64_t end_us, bool ok);
    void abandon(const char* why, std::uint64_t until_us);

    void emit(trace_event&& e);
    bool line_open() const;
    void release_strays(std::uint64_t before_us);
    void status_event(const port_access& a, const char* note, bool failure,
                      const wait_run* wait = nullptr, std::uint64_t attn_us = 0);
    void command_event(const port_access& a, std::string note = {}, bool failure = false);
    void stray_event(const port_access& a, std::uint16_t offset);

    void start_frame(mode frame_mode);
    bool frame_byte(const port_access& a, bool outgoing);
    bool cut_short(const access& v, bool outgoing);
    void frame_done(bool outgoing, std::uint64_t time_us, bool failure = false);
    void name_received();
    void name_sent();
    trace_event frame_event(bool outgoing, std::uint64_t time_us) const;

    std::uint16_t base_;
    std::uint16_t data_port_;
    std::uint16_t cmd_port_;
    trace_sink& sink_;
    bool detail_;
    bool messages_ = false;
    trace_totals totals_;
    mode mode_ = mode::idle;
    bool seen_any_ = false;
    // Until the boot's "done" (again after each reset), flag reads between
    // messages are the driver's boot waits; one that ends in a reset timed out.
    bool booting_ = true;

    // Flag reads: the idle run outside exchanges, and the wait inside one.
    wait_run idle_run_;
    wait_run wait_;
    bool attn_carried_ = false;  // an ATTN read in idle, not yet given to an exchange
    std::uint64_t attn_time_us_ = 0;
    std::uint64_t wait_window_us_ = 0;

    open_exchange ex_;
    frame_state frame_;
    // The open exchange's message, when messages are kept: whether a frame
    // began in it and which way, its handshake and its attempts.
    bool ex_frame_ = false;
    bool frame_out_ = false;
    std::vector<handshake_step> steps_;
    std::uint16_t ex_attempts_ = 0;
    bool rx_from_status_ = false;  // the frame was announced by ST_MSG_READY
    int tx_attempts_ = 0;
    std::uint8_t send_status_ = 0;
    // An exchange whose last window ran out owes its close: the board's late
    // ST_END, read between exchanges, is a send's acknowledgement, or a
    // receive's close, which is answered with CMD_END.
    enum class owed : std::uint8_t { none, ack, end };
    owed close_owed_ = owed::none;
    bool end_due_ = false;  // that ST_END read; its CMD_END comes next
    std::uint32_t drain_reads_ = 0;
    std::uint64_t drain_start_us_ = 0;
    std::uint16_t drain_thread_ = 0;
    std::uint16_t thread_ = 0;  // of the access being fed
    // Request code per tag, from the frames the driver sent, so that a reply
    // can be named.
    std::array<std::uint8_t, 128> tag_code_{};
    // Stray accesses that came while a line stamped with an earlier time (an
    // idle run, a wait, a frame, a drain) was still open: they follow that
    // line, so that the text stays in time order. Past HELD_STRAYS_MAX
    // behind a wait, a frame or a drain, the first of the rest is kept and
    // the others only counted: it follows the held ones, naming how many.
    std::deque<trace_event> held_strays_;
    trace_event unlisted_first_;
    bool unlisted_held_ = false;
    std::uint64_t unlisted_ = 0;  // strays after it, only counted
};

// A whole decoded log, for tests and for reading a short log back.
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

decoded_trace decode(std::uint16_t base, std::span<const port_access> log);

}  // namespace korvid::wire
