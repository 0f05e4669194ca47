// Trace-event JSON, streamed: fmt lays out each event, nlohmann-json quotes
// the strings.
#include "wire/timeline_json.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace korvid::wire {
namespace {

constexpr int PROCESS_ID = 1;
constexpr int THREADS_PROCESS_ID = 2;  // one track per host thread, tid its number from 1
constexpr int WAIT_TRACK = 6;
constexpr int ATTENTION_TRACK = 7;
// Bounds the cache of quoted labels: quoted_label() empties it at this size, so a long stream of
// differing labels cannot grow it without end.
constexpr std::size_t QUOTED_LABELS_MAX = 4096;

// Track ids start at 1 and share one number space with WAIT_TRACK and ATTENTION_TRACK, so a
// further kind track must not reach 6: requests is 4 and replies is 5.
constexpr int track_id(track t) { return static_cast<int>(t) + 1; }

struct track_title {
    int id;
    const char* name;
};
// The id is also written as the sort index, so it, not the order of this table, sets the order of
// the tracks.
constexpr track_title TRACKS[] = {
    {track_id(track::boot), "boot handshake"},
    {track_id(track::boot_messages), "boot messages"},
    {track_id(track::download), "file download"},
    {track_id(track::requests), "requests"},
    {track_id(track::replies), "replies"},
    {WAIT_TRACK, "waits for attention"},
    {ATTENTION_TRACK, "attention"},
};

// Gives at least 1 us, so that an event that starts and ends on the same tick still has a width:
// 26 to 26 gives 1, 26 to 41 gives 15. The comparison also keeps the unsigned subtraction from
// wrapping when end is before start.
std::uint64_t duration(std::uint64_t start, std::uint64_t end) {
    return end > start ? end - start : 1;
}

// The kinds' names, quoted once.
const std::string& quoted_kind(message_kind kind) {
    static std::array<std::string, MESSAGE_KINDS> const names = [] {
        std::array<std::string, MESSAGE_KINDS> n;
        for (std::size_t k = 0; k < MESSAGE_KINDS; ++k)
            n[k] = json_string(message_kind_name(static_cast<message_kind>(k)));
        return n;
    }();
    return names[static_cast<std::size_t>(kind)];
}

}  // namespace

std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Opens the document and its event array. Only the first event written here has no leading comma;
// each later one starts with a comma and newline, so the array can be closed after any event.
timeline_writer::timeline_writer(std::ostream& out, time_clock clock) : out_(out) {
    out_ << fmt::format(
        R"({{"displayTimeUnit":"ms","otherData":{{"clock":{},"time_unit":"us"}},"traceEvents":[)"
        "\n",
        json_string(clock_name(clock)));
    out_ << fmt::format(
        R"({{"ph":"M","pid":{},"name":"process_name","args":{{"name":"KORVID board link"}}}})",
        PROCESS_ID);
    for (const track_title& t : TRACKS) {
        out_ << fmt::format(
            ",\n"
            R"({{"ph":"M","pid":{},"tid":{},"name":"thread_name","args":{{"name":{}}}}})"
            ",\n"
            R"({{"ph":"M","pid":{},"tid":{},"name":"thread_sort_index","args":{{"sort_index":{}}}}})",
            PROCESS_ID, t.id, json_string(t.name), PROCESS_ID, t.id, t.id);
    }
    out_ << fmt::format(
        ",\n"
        R"({{"ph":"M","pid":{},"name":"process_name","args":{{"name":"KORVID host threads"}}}})",
        THREADS_PROCESS_ID);
}

// A host thread's track is named when its first exchange comes.
void timeline_writer::name_thread_track(std::uint16_t thread) {
    if (thread < thread_named_.size() && thread_named_[thread]) return;
    // Slots added for lower threads stay false: if thread 2 comes first, the size becomes 3 and
    // thread 0 is still named when it appears.
    if (thread >= thread_named_.size()) thread_named_.resize(thread + std::size_t{1});
    thread_named_[thread] = true;
    int const tid = thread + 1;
    fmt::format_to(
        fmt::appender(line_),
        ",\n"
        R"({{"ph":"M","pid":{},"tid":{},"name":"thread_name","args":{{"name":"host thread {}"}}}})"
        ",\n"
        R"({{"ph":"M","pid":{},"tid":{},"name":"thread_sort_index","args":{{"sort_index":{}}}}})",
        THREADS_PROCESS_ID, tid, tid, THREADS_PROCESS_ID, tid, tid);
    write_line();
}

const std::string& timeline_writer::quoted_label(const std::string& label) {
    if (auto const found = quoted_.find(label); found != quoted_.end()) return found->second;
    // The whole cache is dropped, which ends references returned earlier; a caller must use the
    // result before asking for another label.
    if (quoted_.size() >= QUOTED_LABELS_MAX) quoted_.clear();
    return quoted_.emplace(label, json_string(label)).first->second;
}

// Empties line_ after writing, since the event methods append to it and would otherwise repeat
// earlier events.
void timeline_writer::write_line() {
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    line_.clear();
}

void timeline_writer::on_exchange(const exchange& x) {
    // Must come before the formatting below, because it builds and flushes its own text through
    // the same line_.
    name_thread_track(x.thread);
    // The exchange on its kind's track, then the same on its thread's.
    for (auto const& [pid, tid] : {std::pair{PROCESS_ID, track_id(track_of(x.kind))},
                                   std::pair{THREADS_PROCESS_ID, x.thread + 1}})
        fmt::format_to(
            fmt::appender(line_),
            FMT_COMPILE(",\n"
                        R"({{"ph":"X","pid":{},"tid":{},"ts":{},"dur":{},"cat":{},"name":{},)"
                        R"("args":{{"accesses":{},"minimum":{},"ok":{}}}}})"),
            pid, tid, x.start_us, duration(x.start_us, x.end_us), quoted_kind(x.kind),
            quoted_label(x.label), x.accesses, x.minimum, x.ok);
    write_line();
}

void timeline_writer::on_wait(const wait_span& w) {
    fmt::format_to(
        fmt::appender(line_),
        FMT_COMPILE(",\n"
                    R"({{"ph":"X","pid":{},"tid":{},"ts":{},"dur":{},"cat":"wait","name":"{}",)"
                    R"("args":{{"flag_reads":{}}}}})"),
        PROCESS_ID, WAIT_TRACK, w.start_us, duration(w.start_us, w.end_us),
        w.attention ? "wait" : "no attention", w.reads);
    write_line();
}

void timeline_writer::on_attention(std::uint64_t time_us) {
    fmt::format_to(
        fmt::appender(line_),
        FMT_COMPILE(
            ",\n"
            R"({{"ph":"i","pid":{},"tid":{},"ts":{},"s":"t","cat":"attention","name":"ATTN"}})"),
        PROCESS_ID, ATTENTION_TRACK, time_us);
    write_line();
}

// Closes the array and the object once; a second closing would make the JSON invalid. Events must
// be passed in before this call.
void timeline_writer::finish() {
    if (finished_) return;
    finished_ = true;
    out_ << "\n]}\n";
}

// Events come out grouped as exchanges, waits and attentions, not in time order; their ts values
// place them on the timeline.
void write_timeline_json(std::ostream& out, const decoded_trace& trace, time_clock clock) {
    timeline_writer writer(out, clock);
    for (const exchange& x : trace.exchanges) writer.on_exchange(x);
    for (const wait_span& w : trace.waits) writer.on_wait(w);
    for (std::uint64_t t : trace.attentions) writer.on_attention(t);
    writer.finish();
}

}  // namespace korvid::wire
