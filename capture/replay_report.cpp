// The divergence report, the stall's and the driver's alike, and the verdict.
#include "capture/replay_report.h"

#include <algorithm>
#include <cstdio>

#include "capture/decode.h"
#include "capture/replay_state.h"
#include "wire/access_table.h"
#include "wire/trace_decoder.h"
#include "wire/trace_text.h"

namespace korvid::capture::replay_detail {
namespace {

constexpr std::size_t CONTEXT_AHEAD = 512;
constexpr std::size_t CONTEXT_LINES_BEFORE = 8;
constexpr std::size_t CONTEXT_LINES_AFTER = 4;

}  // namespace

std::string ms_text(std::uint64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%03llu ms", static_cast<unsigned long long>(us / 1000),
                  static_cast<unsigned long long>(us % 1000));
    return text;
}

std::string hex_port(std::uint16_t port) {
    char text[8];
    std::snprintf(text, sizeof text, "%X", port);
    return text;
}

std::string thread_name(std::uint16_t index) { return "thread " + std::to_string(index + 1); }

std::vector<std::string> divergence_lines(const divergence& d) {
    std::vector<std::string> lines;
    lines.push_back("replay: the first divergence is at access " + std::to_string(d.access) +
                    ", at " + ms_text(d.at_us) + " of the capture, on " + thread_name(d.thread) +
                    d.where);
    lines.push_back("  the capture holds: " + d.holds);
    lines.push_back("  the driver did:    " + d.did);
    if (!d.note.empty()) lines.push_back("  " + d.note);
    if (!d.others.empty()) lines.push_back("  the other threads:");
    for (const std::string& o : d.others) lines.push_back("    " + o);
    if (!d.context.empty()) {
        lines.push_back("  the exchange around it, as the capture has it:");
        for (const std::string& l : d.context) lines.push_back("    " + l);
    }
    return lines;
}

std::vector<std::string> context_lines(std::uint16_t base, const std::deque<element>& behind,
                                       const element* head,
                                       const std::function<bool(element&)>& ahead,
                                       std::uint64_t at_us) {
    struct to_log {
        std::vector<wire::port_access>& log;
        void feed(const wire::port_access& a) const { log.push_back(a); }
    };
    std::vector<wire::port_access> log;
    to_log const out{log};
    wire::basic_access_joiner joiner(out, base);
    auto const add = [&](const element& e) {
        if (auto const a = port_access_of(e)) joiner.feed(*a);
    };
    for (const element& e : behind) add(e);
    if (head != nullptr) add(*head);
    element e;
    for (std::size_t n = 0; n < CONTEXT_AHEAD && ahead(e); ++n) add(e);
    joiner.flush();
    wire::decoded_trace const trace = wire::decode(base, log);
    std::vector<std::string> lines;
    std::size_t first_after = trace.events.size();
    for (std::size_t i = 0; i < trace.events.size(); ++i)
        if (trace.events[i].time_us >= at_us) {
            first_after = i;
            break;
        }
    std::size_t const from =
        first_after > CONTEXT_LINES_BEFORE ? first_after - CONTEXT_LINES_BEFORE : 0;
    std::size_t const to = std::min(trace.events.size(), first_after + CONTEXT_LINES_AFTER);
    for (std::size_t i = from; i < to; ++i) {
        if (i == first_after) lines.push_back(">> the driver departs here");
        lines.push_back(wire::trace_line(trace.events[i]));
    }
    if (first_after == trace.events.size()) lines.push_back(">> the driver departs here");
    return lines;
}

// ---- The replayer's report -------------------------------------------------------------------

// The report of the first divergence, whichever way it was found: where
// it is (the access's number and time, the thread and what follows), what
// the capture holds and what the driver did, the other threads (but
// except) and the decoded exchange around it. The replay then runs free.
void replayer::report_divergence(std::uint16_t thread, std::uint64_t at_us,
                                 const std::string& where, const std::string& holds,
                                 const std::string& did, const std::string& note,
                                 const lane* except) {
    diverged_ = true;
    divergence d;
    d.access = accesses_ + 1;
    d.at_us = at_us;
    d.thread = thread;
    d.where = where;
    d.holds = holds;
    d.did = did;
    d.note = note;
    for (const auto& l : lanes_)
        if (l && l.get() != except)
            d.others.push_back(thread_name(l->index) + ": " + situation(*l));
    d.context = context_lines(
        base_, behind_, ended_ ? nullptr : &head_,
        [&](element& e) { return !ended_ && reader_.next(e); }, at_us);
    report_ = divergence_lines(d);
    start_free_run();
    wake_all();
}

void replayer::diverge(guard& g, lane& me, const std::string& driver_did,
                       const std::string& where) {
    g.hold();
    if (diverged_ || finished_) return;
    const element* e = ended_ ? nullptr : &head_;
    std::string held;
    if (e != nullptr) {
        held = describe(*e, base_);
        if (e->thread != me.index) held += " on " + thread_name(e->thread);
    } else if (!reader_.error().empty()) {
        held = "nothing more that can be read: " + reader_.error();
    } else {
        held = describe(reader_.ending(), base_);
    }
    report_divergence(
        me.index, e != nullptr ? e->time_us : last_time_us_,
        me.calls.empty() ? std::string(", between calls") : std::string(", in ") + me.calls.back(),
        held, driver_did, where, &me);
}

// No thread takes the head for the stall limit: each one waits for a turn
// that another holds, or the head's thread is held up in the driver. Called
// with the scheduler's lock held.
void replayer::stalled() {
    if (diverged_) return;
    std::uint16_t const owner = head_.thread;
    const lane* held = owner < lanes_.size() ? lanes_[owner].get() : nullptr;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s",
                  static_cast<double>(options_.stall_limit.count()) / 1000.0);
    report_divergence(
        owner, head_.time_us,
        std::string(": no thread took the next turn for ") + seconds + ", so the replay is stuck",
        describe(head_, base_) + " on " + thread_name(owner),
        "nothing more on " + thread_name(owner) + ", " +
            (held != nullptr ? situation(*held) : std::string("which never ran")),
        {}, held);
}

// "in slot 0 (device_poll), waiting for its turn to make: in 2A2"
std::string replayer::situation(const lane& l) const {
    std::string calls;
    for (auto it = l.calls.rbegin(); it != l.calls.rend(); ++it)
        calls += (calls.empty() ? "in " : " inside ") + std::string(*it);
    switch (l.now) {
        case lane::state::done: return "done: the capture holds no more of its calls";
        case lane::state::waiting:
            if (l.wants_call) return "between calls, waiting for its turn to make its next call";
            return (calls.empty() ? std::string("between calls") : calls) +
                   ", waiting for its turn to make: " +
                   (l.action.kind == element_kind::ret ? "its return" : describe(l.action, base_));
        case lane::state::between_calls:
            if (l.calls.empty()) return "between calls";
            [[fallthrough]];
        case lane::state::running:
            return calls + ", running in the driver (its last access: " +
                   (l.last_access > 0 ? std::to_string(l.last_access) : std::string("none")) + ")";
    }
    return calls;
}

replay_outcome replayer::outcome() const {
    replay_outcome o;
    o.opened = true;
    // Those under a call begun before the capture were handed out, not replayed.
    std::uint64_t const replayed = accesses_ - begun_accesses_;
    o.accesses = replayed;
    o.calls = calls_.load();
    o.threads = static_cast<std::uint32_t>(reader_.threads().size());
    bool const clean_end = reader_.error().empty();
    o.identical = !diverged_ && clean_end;
    if (diverged_) {
        o.lines = report_;
        return o;
    }
    // A damaged or cut capture is never called identical, on any line: its
    // verdict is the damage.
    if (!clean_end)
        o.lines.push_back("replay: the capture is damaged, so the replay is incomplete: " +
                          reader_.error());
    std::string verdict =
        clean_end ? "replayed " + std::to_string(replayed) + " accesses, identical"
                  : "  replayed " + std::to_string(replayed) +
                        " accesses before the damage, and the driver departed from none of them";
    if (boot_only_)
        verdict += " (the boot only: the capture holds no host calls; its " +
                   std::to_string(not_replayed_) + " accesses after the boot were not replayed)";
    o.lines.push_back(verdict);
    std::string calls = "  " + std::to_string(o.calls) + " host calls made from the capture";
    if (o.threads > 1) calls += ", on " + std::to_string(o.threads) + " threads";
    o.lines.push_back(calls);
    if (!begun_.empty()) {
        std::string line = "  begun before the capture, and not made again: ";
        for (std::size_t i = 0; i < begun_.size(); ++i) line += (i == 0 ? "" : ", ") + begun_[i];
        o.lines.push_back(line + "; each thread started after the call's return, and the " +
                          std::to_string(begun_accesses_) +
                          " accesses before it were not replayed");
    }
    if (clean_end && static_cast<end_kind>(reader_.ending().value) != end_kind::closed) {
        std::string line = "  the capture ends where " + ending_text(reader_.ending()) + ", on " +
                           thread_name(reader_.ending().thread);
        if (!end_situation_.empty()) line += " (" + end_situation_ + ")";
        o.lines.push_back(line);
    }
    return o;
}

}  // namespace korvid::capture::replay_detail
