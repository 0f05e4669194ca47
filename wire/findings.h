// What went wrong, or looks wrong, in a run's port traffic, said in plain
// words: a send that needed another attempt or was given up, a refused send,
// a late or missing acknowledgement, a receive that the board never ended, a
// failed boot attempt and why, a refused or missing file, the tags running
// out, a reply to a tag that no request holds, requests that never
// completed, a host that stopped polling, an attention that never dropped,
// accesses the protocol has no place for, and how the capture ended.
//
// The engine is a sink of the trace decoder, and sees each port access too
// (access(), before the decoder is fed it), so one pass over a run finds
// everything. It keeps a fixed number of findings in detail and counts the
// rest, so a run of any length takes the same memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/message_kinds.h"
#include "wire/port_access.h"
#include "wire/trace_decoder.h"

namespace korvid::wire {

enum class severity : std::uint8_t { note, warning, error };
const char* severity_name(severity s);  // "note", "warning", "error"

enum class finding_kind : std::uint8_t {
    send_retried,     // a send that needed more than one attempt
    send_given_up,    // no send status in any attempt: the board stopped answering
    send_refused,     // a send status other than ACCEPTED
    answer_late,      // a status, acknowledgement or end that took most of its window
    ack_missing,      // no acknowledgement within its window
    receive_timeout,  // the board never ended a receive
    reset,            // CMD_RESET
    boot_failed,      // a boot attempt that the driver gave up
    never_booted,     // no boot attempt reached the board's "done"
    file_refused,     // the board refused a block or the end of a file
    file_missing,     // the board asked for a file and none of it came
    tags_exhausted,   // every tag held at once
    reply_to_free_tag,
    never_completed,  // a request still out when the capture ends
    host_stopped_polling,
    attention_stuck,  // ATTN raised and never dropped
    protocol_error,   // an access or a frame the protocol has no place for
    capture_end,      // how the capture ended
};
inline constexpr std::size_t FINDING_KINDS = 18;
const char* finding_kind_name(finding_kind kind);  // "send given up", ...

struct finding {
    finding_kind kind = finding_kind::protocol_error;
    severity level = severity::note;
    std::uint64_t time_us = 0;  // where it starts
    std::uint16_t thread = 0;   // the host thread, from 0 (shown as T1)
    int channel = -1;           // -1 when it concerns no channel
    int tag = -1;               // -1 when it concerns no request
    std::uint64_t access = 0;   // the port access where it starts, from 1; 0 unknown
    std::uint64_t line = 0;     // its line in the text trace (the legend is line 1); 0 none
    std::string text;           // what it is, in plain words
};

// "error  at 2.017168 s  T1  ch 3  tag 4  access 18169  line 902  the text".
std::string finding_line(const finding& f);

// What the findings engine tells about requests as it follows them, for a
// report's plots and tables.
class request_observer {
public:
    virtual ~request_observer() = default;
    // bytes: the payload a write carries; 0 for a read and other requests.
    virtual void on_issued(std::uint64_t /*time_us*/, int /*channel*/, std::uint64_t /*bytes*/) {}
    // bytes: the payload a read reply brought; 0 for a write's.
    virtual void on_completed(std::uint64_t /*time_us*/, int /*channel*/,
                              std::uint64_t /*latency_us*/, std::uint64_t /*bytes*/) {}
    // A request refused or given up, or never completed (at the end).
    virtual void on_failed(std::uint64_t /*time_us*/, int /*channel*/) {}
    virtual void on_tags_held(std::uint64_t /*time_us*/, int /*held*/) {}
};

// ---- The engine's bounds and thresholds ------------------------------------------------
inline constexpr std::size_t FINDINGS_KEPT = 1000;  // in detail; the rest are counted
// A wait that took this share of its window or more was answered late.
inline constexpr std::uint64_t LATE_PERCENT = 50;
// No port access for this long, while requests are out and no exchange is
// open: the host stopped polling.
inline constexpr std::uint64_t POLL_GAP_US = 1'000'000;
// ATTN seen raised at every flag read for this long: it never dropped.
inline constexpr std::uint64_t ATTENTION_STUCK_US = 3'000'000;
inline constexpr int TAGS = 127;  // tags 1 to 127

// How the capture ended, as its reader says it; given before finish().
struct capture_ending_note {
    severity level = severity::note;
    std::uint64_t time_us = 0;
    std::uint16_t thread = 0;
    std::string text;
};

class findings_engine final : public trace_sink {
public:
    explicit findings_engine(std::uint16_t base, std::size_t kept = FINDINGS_KEPT);

    void set_observer(request_observer* observer) { observer_ = observer; }
    // Each port access, before the decoder is fed it.
    void access(const port_access& a);
    void on_event(const trace_event& e) override;
    void on_exchange(const exchange& x) override;

    void capture_ended(capture_ending_note how);
    // After the decoder's finish(): what was still open at the end.
    void finish();

    // Kept findings in the order they happened (once finished).
    const std::vector<finding>& findings() const { return kept_; }
    // The first error, kept or not; nullptr when there was none.
    const finding* first_error() const { return has_error_ ? &first_error_ : nullptr; }
    std::uint64_t count(severity s) const { return by_severity_[static_cast<std::size_t>(s)]; }
    std::uint64_t count(finding_kind k) const { return by_kind_[static_cast<std::size_t>(k)]; }
    std::uint64_t total() const;
    std::uint64_t not_kept() const { return total() - kept_.size(); }
    std::uint64_t accesses() const { return accesses_; }
    std::uint64_t last_us() const { return last_us_; }
    int boot_attempts() const { return boot_attempt_; }
    bool booted() const { return booted_; }

private:
    // The send or receive of the exchange now open, as its events tell it.
    struct open_message {
        bool active = false;
        bool outgoing = false;
        message_kind kind = message_kind::other_send;
        std::uint64_t start_us = 0;
        std::uint16_t thread = 0;
        std::uint64_t access = 0;
        std::uint64_t line = 0;
        std::uint8_t tag = 0;
        std::uint8_t code = 0;
        int channel = -1;
        std::uint64_t payload = 0;
        int timeouts = 0;  // attempts that got no status
        int attempts = 0;  // CMD_MSG_WRITTEN written
        bool status_seen = false;
        std::uint8_t status = 0;
        bool ended = false;       // CMD_END written after the status: the acknowledgement is due
        std::uint32_t block = 0;  // a file block's number
    };
    struct held_tag {
        bool held = false;
        std::uint64_t issued_us = 0;
        std::uint16_t thread = 0;
        std::uint64_t access = 0;
        std::uint64_t line = 0;
        int channel = -1;
        std::uint8_t code = 0;
    };

    void add(finding f);
    finding at(finding_kind kind, severity level, const trace_event& e, std::string text) const;
    std::uint64_t access_at(std::uint64_t time_us) const;
    void on_frame_out(const trace_event& e);
    void on_frame_in(const trace_event& e);
    void on_status(const trace_event& e);
    void on_timeout(const trace_event& e);
    void on_command(const trace_event& e);
    void late_check(const trace_event& e, std::uint64_t window_us, const char* what);
    bool at_the_edge(const trace_event& e);
    std::string send_name(message_kind kind) const;
    void close_send(const exchange& x);
    void boot_wait_given_up(const trace_event& e);
    void set_held(int delta, std::uint64_t time_us, std::uint64_t access, std::uint64_t line);
    std::string request_name(std::uint8_t code, int channel, int tag) const;

    std::uint16_t base_;
    std::size_t kept_max_;
    request_observer* observer_ = nullptr;
    std::vector<finding> kept_;
    finding first_error_;
    bool has_error_ = false;
    std::array<std::uint64_t, 3> by_severity_{};
    std::array<std::uint64_t, FINDING_KINDS> by_kind_{};

    // Accesses: their count, the last one's time, and a ring of the times
    // at which the last few thousand started, to number an event's first
    // access.
    static constexpr std::size_t ACCESS_RING = 4096;
    struct access_mark {
        std::uint64_t time_us = 0;
        std::uint64_t number = 0;
    };
    std::array<access_mark, ACCESS_RING> ring_{};
    std::size_t ring_next_ = 0;
    std::size_t ring_size_ = 0;
    std::uint64_t accesses_ = 0;
    std::uint64_t last_us_ = 0;
    std::uint16_t last_thread_ = 0;
    std::uint32_t last_repeat_ = 1;
    std::uint64_t attention_since_us_ = 0;
    bool attention_run_ = false;
    bool attention_told_ = false;

    std::uint64_t events_ = 0;  // trace lines after the legend
    open_message msg_;
    std::array<held_tag, 128> tags_{};
    std::array<std::uint8_t, 128> tag_code_{};
    int held_ = 0;
    bool tags_told_ = false;

    // The boot: its attempts, the last step each reached, the file asked for.
    int boot_attempt_ = 1;
    bool booted_ = false;
    bool boot_seen_ = false;
    std::string boot_step_;
    std::string file_asked_;
    std::uint64_t file_blocks_sent_ = 0;  // blocks of file_asked_ sent so far
    int hellos_ = 0;                      // the board's hellos: one an attempt
    finding first_boot_failure_;          // the first error of a boot not yet through
    bool boot_failed_ = false;
    bool ended_badly_ = false;  // the capture ends damaged or with the host's death
    bool finished_ = false;
};

}  // namespace korvid::wire
