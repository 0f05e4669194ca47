// The board's private state behind its two sides: the register core, the
// link's phases and queues, the scheduler on the virtual clock, the firmware
// behind the link (boot and channel behaviour, through message_layer.h) and
// the records the test side reads. Only the board's own sources in sim/
// include it; everything else sees sim/board.h, so a test compiles only the
// calls it uses.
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

#include "sim/board.h"
#include "sim/firmware.h"
#include "sim/message_layer.h"

namespace korvid::sim {

// Every member is open to the board, whose calls it serves; the link_port it
// offers the firmware is private to it.
struct board::state final : private link_port {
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
        explicit guard(const state& s) : mutex_(s.config_.single_thread ? nullptr : &s.mutex_) {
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

    explicit state(board_config config);

    // Bus side (board_core.cpp).
    std::uint8_t port_in(std::uint16_t port);
    void port_out(std::uint16_t port, std::uint8_t value);
    std::uint32_t tick_ms();
    void advance_us(std::uint64_t us);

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
