// The byte board's referee: what the driver does at the ports, checked as it
// happens against the windows, pauses and bounds of the link, the boot and
// the poll, as the board sees them.
//
// The board knows where the driver is in the protocol from what it wrote and
// read: a frame written and CMD_MSG_WRITTEN begin a send's status windows, a
// send status and CMD_END its acknowledgement window, a frame read and
// CMD_MSG_READ the receive's idle window; between exchanges device_init waits
// for the board. A wait is the tick read that begins it and the tick and flag
// reads that alternate after it. The referee fails the run (fail()) when
//  * a wait goes on reading the flag once its window has passed, or ends
//    without attention before its window is over;
//  * a send opens more status windows in one attempt, or makes more attempts,
//    than its bounds allow; a failed attempt is not followed by the retry
//    pause; a frame's length is not what its header says;
//  * a receive reads more or fewer data bytes than the header's length
//    allows, or a drain other than its count of reads;
//  * device_init makes more boot attempts than its bound, or begins a wait
//    for the board once an attempt's time is up; a pause is not the one its
//    place calls for;
//  * a close that came after its window (a receive's ST_END) is not answered
//    with CMD_END when the driver next reads it;
//  * a poll makes more passes than its bound, begins one after its window,
//    or goes on after a flag read without attention.
// Every bound is the driver's own named constant, so a change to one moves
// the referee with it.
//
// It also keeps how each send ended, for the targets' checks of the
// results: the send status the board gave and whether the acknowledgement
// came within its window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/protocol.h"

namespace korvid::fuzz {

class board_referee {
public:
    // What the host is calling: the referee knows which waits each may make.
    // device_init; the poll; a request (one send); a call that touches no
    // port; the module's unload (its reset).
    enum class call : std::uint8_t { boot, poll, request, quiet, unload };

    struct send_outcome {
        bool has_status = false;  // a send status other than ST_MSG_READY came
        std::uint8_t status = 0;
        bool acknowledged = false;  // and the acknowledgement within its window
        // The status came just as a window closed, and the board acknowledged
        // the failed attempt's CMD_END: ST_END as a retry's status, or in the
        // look after the third attempt.
        bool closed_late = false;
        // The board took the message, whether or not it acknowledged in time.
        bool accepted() const { return closed_late || (has_status && status == wire::ST_ACCEPTED); }
        bool fully_accepted() const { return accepted() && acknowledged; }
    };

    void begin_call(call c);
    // Ends the host call under way: the checks that need its end.
    void end_call();
    // A call into the driver returned (a request inside a callback, say): a
    // wait that ran out at its last tick read has ended.
    void settle() { leave_wait(); }

    void port_in(std::uint8_t offset, std::uint8_t value);
    void port_out(std::uint8_t offset, std::uint8_t value);
    void tick(std::uint64_t now_ms);
    void sleep(std::uint32_t ms);

    // Every send so far, in the order of their frames.
    const std::vector<send_outcome>& sends() const { return sends_; }
    // Whether the last device_init took its closing pause.
    bool closed_boot() const { return closing_paused_; }

private:
    enum class phase : std::uint8_t {
        idle,            // between exchanges
        frame_out,       // a frame being written
        status_wait,     // a send attempt's status windows
        status_got,      // the send status read; CMD_END due
        attempt_failed,  // CMD_END after a failed attempt: the pause and the next attempt due
        ack_wait,        // the acknowledgement window
        frame_in,        // a frame being read
        idle_wait,       // the receive's idle window
        end_due,         // ST_END read after the idle window; CMD_END due
        close_look,      // after the third failed attempt: the look for a late close
        drain,           // the boot drain's reads
        reset,           // CMD_RESET written; the failed attempt's pause due
    };
    enum class last_event : std::uint8_t { other, tick, quiet_flag };

    void leave_wait();
    void start_wait(std::uint64_t now_ms);
    std::uint32_t window() const;
    void poll_tick(std::uint64_t now_ms);
    void expect_poll_going_on(bool frame_write = false);
    void end_send(bool acknowledged);
    void frame_byte(std::vector<std::uint8_t>& header, std::size_t& count, std::uint8_t value);

    call call_ = call::quiet;
    phase phase_ = phase::idle;
    last_event last_ = last_event::other;

    // The wait under way.
    bool in_wait_ = false;
    std::uint64_t wait_start_ms_ = 0;
    std::uint64_t elapsed_ms_ = 0;  // at its last tick read
    std::uint32_t window_ms_ = 0;
    int flag_reads_ = 0;

    // The send under way.
    std::vector<std::uint8_t> out_header_;
    std::size_t out_bytes_ = 0;
    int attempts_ = 0;
    int ready_in_attempt_ = 0;
    bool paused_ = false;
    send_outcome send_;
    std::vector<send_outcome> sends_;

    // The receive under way.
    std::vector<std::uint8_t> in_header_;
    std::size_t in_bytes_ = 0;
    int drain_reads_ = 0;

    // The boot.
    int boot_attempts_ = 0;
    bool closing_paused_ = false;
    bool attempt_start_due_ = false;  // the next tick read begins a boot attempt
    std::uint64_t attempt_start_ms_ = 0;
    bool boot_wait_late_ = false;  // the wait under way began after the attempt's time

    // A close owed by an exchange whose last window closed first: a
    // receive's ST_END, to be answered with CMD_END when it is read.
    bool end_owed_ = false;
    // Any close owed (a receive's or an acknowledgement): the next send
    // first looks at the board.
    bool close_owed_ = false;
    bool quiet_look_ = false;  // a poll's quiet flag read while a close is owed

    // The poll.
    int poll_ticks_ = 0;
    std::uint64_t poll_start_ms_ = 0;
    bool poll_over_ = false;  // its window has passed or the board showed no attention
};

}  // namespace korvid::fuzz
