// Port accesses per kind of message against the protocol's minimum, counted
// as the decoder gives each exchange.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "wire/trace_decoder.h"

namespace korvid::wire {

struct access_row {
    message_kind kind = message_kind::other_send;
    std::uint64_t messages = 0;
    std::uint64_t accesses = 0;
    std::uint64_t minimum = 0;
};

class access_counter final : public trace_sink {
public:
    void on_exchange(const exchange& x) override;
    // The kinds that occurred, in the classifier's order.
    std::vector<access_row> rows() const;

private:
    std::array<access_row, MESSAGE_KINDS> rows_{};
};

std::vector<access_row> access_table(const decoded_trace& trace);

// Passes what the decoder says on to several sinks.
class sink_fan final : public trace_sink {
public:
    void add(trace_sink& sink) { sinks_.push_back(&sink); }
    void remove(trace_sink& sink);
    void on_event(const trace_event& e) override;
    void on_exchange(const exchange& x) override;
    void on_wait(const wait_span& w) override;
    void on_attention(std::uint64_t time_us) override;
    void on_message(const exchange& x, const message_view& m) override;

private:
    std::vector<trace_sink*> sinks_;
};

// Joins identical consecutive flag reads of one host thread into one record
// with a repeat count, as the board's own log keeps them, before they reach what comes
// next: anything with feed(const port_access&), a decoder as a rule.
template <typename Next>
class basic_access_joiner {
public:
    basic_access_joiner(Next& next, std::uint16_t base)
        : next_(next), flag_port_(static_cast<std::uint16_t>(base + wire::PORT_FLAGS)) {}
    void feed(const port_access& a) {
        bool const flag_read = !a.write && a.port == flag_port_;
        if (holding_) {
            // A count that would pass 2^32 - 1 starts a record of its own.
            if (flag_read && a.value == held_.value && a.thread == held_.thread &&
                a.repeat <= UINT32_MAX - held_.repeat) {
                held_.repeat += a.repeat;
                return;
            }
            flush();
        }
        if (!flag_read) {
            next_.feed(a);
            return;
        }
        held_ = a;
        holding_ = true;
    }
    // Hands on the record still held.
    void flush() {
        if (!holding_) return;
        holding_ = false;
        next_.feed(held_);
    }

private:
    Next& next_;
    port_access held_{};
    bool holding_ = false;
    std::uint16_t flag_port_;
};

using access_joiner = basic_access_joiner<trace_decoder>;

}  // namespace korvid::wire
