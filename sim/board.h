// The simulated 68k board: a model of its four-port block on a virtual clock,
// with the board's side of the link, the boot and the channels behind it.
// Its bus side is platform::machine; its test side scripts how it behaves
// and records what the driver did. How it behaves, its clock and its parts:
// docs/simulated-board.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/native/machine.h"
#include "sim/boot_behaviour.h"
#include "sim/boot_script.h"
#include "sim/channel_behaviour.h"
#include "sim/firmware.h"
#include "sim/frame.h"
#include "sim/message_layer.h"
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

// ---- The board -------------------------------------------------------------------------------
class board final : public platform::machine, private link_port {
public:
    explicit board(board_config config = {});
    ~board() override;
    board(const board&) = delete;
    board& operator=(const board&) = delete;

    // ---- Bus side (platform::machine) -----------------------------------
    std::uint8_t port_in(std::uint16_t port) override;
    void port_out(std::uint16_t port, std::uint8_t value) override;
    std::uint32_t tick_ms() override;
    void sleep_ms(std::uint32_t ms) override;

    // ---- Test side: the clock ----------------------------------------------
    std::uint64_t now_us() const;
    void advance_us(std::uint64_t us);  // lets the board's scheduled reactions happen
    void set_skip_idle_time(bool on);
    // The configuration as constructed (only set_skip_idle_time changes it).
    const board_config& config() const { return config_; }

    // ---- Test side: the boot ------------------------------------------------
    // Scripts per attempt: attempt i (0 at power-on, +1 per CMD_RESET) runs
    // scripts[min(i, size - 1)]. Setting them powers the board on afresh at
    // attempt 0. No script: the board never raises attention.
    void set_boot_scripts(std::vector<boot_script> scripts);
    void set_boot_script(boot_script script) { set_boot_scripts({std::move(script)}); }
    // Skips the boot: the board takes channel requests from now on.
    void start_running();
    bool running() const;
    int attempt() const;                      // current boot attempt, from 0
    int resets() const;                       // CMD_RESET received
    std::size_t boot_steps_finished() const;  // of the current attempt
    std::vector<int> drains() const;  // data reads between CMD_BOOT_DRAIN and CMD_DRAIN_DONE
    std::vector<received_frame> query_answers() const;
    std::vector<downloaded_file> downloads() const;  // in order, every attempt
    // The latest download of that name, or nullopt.
    std::optional<downloaded_file> download(const std::string& name) const;

    // ---- Test side: messages from the driver -----------------------------------
    void plan_send(send_plan plan);  // for the next message not yet planned
    void set_default_send_plan(send_plan plan);
    std::vector<received_frame> frames_received() const;

    // ---- Test side: messages to the driver ---------------------------------------
    // Queues a frame; it is announced once the link is idle.
    void queue_frame(board_frame frame);
    std::size_t frames_queued() const;
    std::vector<served_frame> frames_served() const;

    // ---- Test side: channels ------------------------------------------------------
    std::vector<channel_request> requests() const;
    void fault_next_reply(reply_fault fault);    // for the next read or write request
    void set_reply_policy(reply_policy policy);  // runs under the board's lock
    void set_loopback(std::uint8_t channel, std::vector<std::uint8_t> bytes);
    std::vector<std::uint8_t> loopback(std::uint8_t channel) const;

    // ---- Test side: the wire ----------------------------------------------------------
    // Called with each port access as it happens (repeat 1), under the board's
    // lock: it must not call the board. Works with record_accesses off, so a
    // long run can be followed in constant memory.
    class access_observer {
    public:
        virtual void on_access(const port_access& a) = 0;

    protected:
        ~access_observer() = default;
    };
    // nullptr stops it; the observer must outlive its use.
    void set_access_observer(access_observer* observer);
    std::vector<port_access> access_log() const;
    std::uint64_t access_count() const;  // every access, exact
    std::uint64_t reads_of(port_offset offset) const;
    std::vector<std::uint8_t> commands() const;  // values written to PORT_CMD_STATUS
    std::vector<timed_byte> command_log() const;
    std::vector<std::uint8_t> statuses_read() const;  // values read from PORT_CMD_STATUS
    std::vector<std::uint8_t> data_written() const;   // every byte written to PORT_DATA
    bool attention() const;                           // ATTN as the flag port shows it now
    // Things the driver did that the protocol does not expect (a command out
    // of turn, an access to the unused port, ...), one line each.
    std::vector<std::string> protocol_errors() const;
    // Clears the wire records (accesses, counts, commands, statuses, data,
    // frames received and served, requests, protocol errors). The boot's
    // results (downloads, answers, drains), the scripts and the state stay.
    void clear_records();

private:
    // Link phases of the board's side of an exchange.
    enum class phase : std::uint8_t {
        idle,
        announced,     // a frame of the board's offered; its bytes are served
        closing_read,  // after CMD_MSG_READ: read_reply shown, CMD_END expected
        receiving,     // the driver writes a frame, or retries CMD_MSG_WRITTEN
        send_status,   // ST_MSG_READY chain and the send status; CMD_END expected
        acking,        // acknowledgement shown, not read yet
        boot_hello,    // ST_BOOT_HELLO shown; CMD_BOOT_HELLO expected
        boot_drain,    // ST_BOOT_DRAIN shown; CMD_BOOT_DRAIN expected
        draining,      // data reads counted until CMD_DRAIN_DONE
        boot_status,   // a scripted status shown, not read yet
    };

    // A scheduled reaction. It does nothing once the board has powered on
    // afresh (an older generation), nor, for a link reaction (link_token not
    // 0), once a newer link reaction or a cancel has replaced it.
    struct event {
        std::uint64_t time_us;
        std::uint64_t seq;
        std::uint64_t generation;
        std::uint64_t link_token;
        std::function<void()> action;
        // Heap order: the earliest time first, then the order of scheduling.
        bool operator>(const event& o) const {
            return time_us != o.time_us ? time_us > o.time_us : seq > o.seq;
        }
    };

    // The board's lock, or nothing when one thread owns the board.
    class guard {
    public:
        explicit guard(const board& b) : mutex_(b.config_.single_thread ? nullptr : &b.mutex_) {
            if (mutex_ != nullptr) mutex_->lock();
        }
        ~guard() {
            if (mutex_ != nullptr) mutex_->unlock();
        }
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;

    private:
        std::recursive_mutex* mutex_;
    };

    static constexpr std::size_t NO_RECORD = static_cast<std::size_t>(-1);

    struct inbound {
        std::vector<std::uint8_t> bytes;  // header and data as written
        received_frame frame;             // once complete
        bool complete = false;
        std::size_t record = NO_RECORD;  // index in frames_ once complete
        send_plan plan;
        int attempts = 0;    // CMD_MSG_WRITTEN seen
        int ready_left = 0;  // ST_MSG_READY still to show
        bool status_shown = false;
    };

    // An item the board offers the driver: a frame, or (boot only) a bare
    // status such as ST_BOOT_HELLO, which takes its turn behind earlier frames.
    struct outbound {
        board_frame frame;
        std::vector<std::uint8_t> wire;
        std::size_t next = 0;  // next byte to serve
        std::uint64_t id = 0;
        std::optional<std::uint8_t> bare_status;
        phase bare_phase = phase::idle;  // the phase that showing it enters
    };

    // Register core (board_core.cpp).
    std::uint8_t reg_read(std::uint8_t offset);
    void reg_write(std::uint8_t offset, std::uint8_t value);
    void update();
    void show(std::uint8_t value);  // the status to show, with ATTN
    void withdraw();                // nothing to show any more
    // Each access goes to the observer and, when asked for, the log.
    void record_access(std::uint16_t port, bool write, std::uint8_t value) {
        if (observer_ != nullptr) observer_->on_access(port_access{now_us_, port, write, value, 1});
        if (config_.record_accesses) keep_access(port, write, value);
    }
    void keep_access(std::uint16_t port, bool write, std::uint8_t value);
    void step_clock();  // one access: its cost on the clock, and its count
    void skip_idle();   // after a flag read without ATTN

    // Scheduler (board_core.cpp).
    void schedule(std::uint64_t delay_us, std::function<void()> action) override;
    void schedule_link(std::uint64_t delay_us, std::function<void()> action);
    void push_event(std::uint64_t delay_us, std::uint64_t link_token, std::function<void()> action);
    void cancel_link();
    void run_due(std::uint64_t limit) {
        // Every access asks; almost always nothing is due.
        if (!events_.empty() && events_.front().time_us <= limit) run_events(limit);
    }
    void run_events(std::uint64_t limit);
    std::uint64_t clock_us() const override { return now_us_; }
    void protocol_error(std::string text) override;

    // Link handshakes (board_link.cpp).
    void on_data_written(std::uint8_t value);
    std::uint8_t on_data_read();
    void on_command(std::uint8_t value);
    void on_boot_command(std::uint8_t value);
    void on_status_taken(std::uint8_t value);
    void on_send_written();
    void next_send_indication();
    void on_send_end();
    void on_read_done();
    void go_idle();
    void try_announce();
    std::uint64_t queue_item(outbound item);
    void restart_link();

    // What the link offers the firmware (board_link.cpp).
    std::uint64_t offer(board_frame frame) override;
    void offer_handshake(handshake what, std::uint8_t value) override;

    board_config config_;
    mutable std::recursive_mutex mutex_;
    // The boot and the channels, behind the link.
    firmware firmware_;

    // Clock and scheduler.
    std::uint64_t now_us_ = 0;
    std::uint64_t next_seq_ = 0;
    std::vector<event> events_;     // a heap, the next event at the front
    std::uint64_t generation_ = 0;  // bumped by reset: older events do nothing
    std::uint64_t link_token_ = 0;  // the one pending link reaction, 0 for none
    std::uint64_t tokens_issued_ = 0;

    // Register core.
    std::uint8_t status_reg_ = 0;
    std::uint8_t flags_reg_ = 0;
    std::optional<std::uint8_t> shown_;  // status shown with ATTN, not read yet

    // Link state.
    phase phase_ = phase::idle;
    std::optional<inbound> in_;
    std::deque<outbound> out_;
    std::uint64_t next_frame_id_ = 1;
    std::deque<send_plan> send_plans_;
    send_plan default_plan_;
    int drain_reads_ = 0;
    int resets_ = 0;

    // Records.
    access_observer* observer_ = nullptr;
    std::vector<port_access> accesses_;
    std::uint64_t access_count_ = 0;
    std::array<std::uint64_t, PORT_COUNT> reads_{};
    std::vector<timed_byte> commands_;
    std::vector<std::uint8_t> statuses_;
    std::vector<std::uint8_t> data_written_;
    std::vector<received_frame> frames_;
    std::vector<served_frame> served_;
    std::vector<int> drains_;
    std::vector<std::string> errors_;
};

}  // namespace korvid::sim
