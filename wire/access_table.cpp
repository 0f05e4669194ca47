// Counting exchanges per kind, and the plumbing between board and decoder.
#include "wire/access_table.h"

#include <algorithm>

namespace korvid::wire {

// Totals exchanges by kind and passes decoder callbacks on to several sinks. The kind's number is
// the index of its row, so the order of the enum is the order of the result. sink_fan calls its
// sinks in the order they were added and holds plain pointers, so a sink must outlive its place in
// the list.
void access_counter::on_exchange(const exchange& x) {
    access_row& r = rows_[static_cast<std::size_t>(x.kind)];
    ++r.messages;
    r.accesses += x.accesses;
    r.minimum += x.minimum;
}

std::vector<access_row> access_counter::rows() const {
    std::vector<access_row> used;
    for (std::size_t k = 0; k < MESSAGE_KINDS; ++k) {
        if (rows_[k].messages == 0) continue;
        access_row r = rows_[k];
        // on_exchange leaves the row's kind at its default, so it is set from the index here.
        r.kind = static_cast<message_kind>(k);
        used.push_back(r);
    }
    return used;
}

std::vector<access_row> access_table(const decoded_trace& trace) {
    access_counter counter;
    for (const exchange& x : trace.exchanges) counter.on_exchange(x);
    return counter.rows();
}

void sink_fan::remove(trace_sink& sink) {
    // Drops every entry for this sink, even if it was added twice; an unknown sink changes
    // nothing.
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), &sink), sinks_.end());
}

void sink_fan::on_event(const trace_event& e) {
    // A sink must not add or remove sinks during a callback, as that can invalidate this loop's
    // iterators.
    for (trace_sink* s : sinks_) s->on_event(e);
}

void sink_fan::on_exchange(const exchange& x) {
    for (trace_sink* s : sinks_) s->on_exchange(x);
}

void sink_fan::on_wait(const wait_span& w) {
    for (trace_sink* s : sinks_) s->on_wait(w);
}

void sink_fan::on_attention(std::uint64_t time_us) {
    for (trace_sink* s : sinks_) s->on_attention(time_us);
}

void sink_fan::on_message(const exchange& x, const message_view& m) {
    for (trace_sink* s : sinks_) s->on_message(x, m);
}

}  // namespace korvid::wire
