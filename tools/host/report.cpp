// The report's counts, its text form and its HTML page.
#include "tools/host/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "wire/message_names.h"

namespace korvid::host {
namespace {
// The most milliseconds one record of repeated reads is spread over, one by one.
constexpr std::uint64_t SPREAD_MS_MAX = std::uint64_t{1} << 22;
}  // namespace

using wire::finding;
using wire::findings_engine;
using wire::severity;

// ---- Series --------------------------------------------------------------------------------

void bucket_series::add(std::uint64_t time_us, double value) {
    while (time_us / width_us_ >= REPORT_BUCKETS) double_width();
    // The loop above has widened the buckets until this time fits, so the index is within the
    // array. Widening changes every index, so it has to come before the lookup.
    bucket& b = buckets_[time_us / width_us_];
    // The first value sets both extremes; compared with an empty bucket's zeros instead, a latency
    // of 5 would leave the minimum at 0.
    if (b.count == 0) {
        b.min = value;
        b.max = value;
    } else {
        b.min = std::min(b.min, value);
        b.max = std::max(b.max, value);
    }
    b.sum += value;
    ++b.count;
    any_ = true;
}

// Doubles until the width is at least width_us. A series that is already wider is left as it is,
// and the result equals width_us exactly when that is the old width times a power of two.
void bucket_series::widen_to(std::uint64_t width_us) {
    while (width_us_ < width_us) double_width();
}

// Neighbours merged into one bucket of twice the width: extremes kept.
void bucket_series::double_width() {
    // The merge works in place: slot i is written after slots 2i and 2i+1 are read, and later
    // rounds read from higher slots than any written so far. A time t keeps its place, since t /
    // (2 * width) is half of t / width, rounded down.
    for (std::size_t i = 0; i < REPORT_BUCKETS / 2; ++i) {
        const bucket& a = buckets_[2 * i];
        const bucket& b = buckets_[2 * i + 1];
        bucket m;
        // An empty bucket has no extremes, and its zeros must not enter the minimum or maximum.
        // With one side empty the other is taken whole; with both empty the result is empty.
        if (a.count > 0 && b.count > 0) {
            m = {std::min(a.min, b.min), std::max(a.max, b.max), a.sum + b.sum, a.count + b.count};
        } else {
            m = a.count > 0 ? a : b;
        }
        buckets_[i] = m;
    }
    // The upper half still holds values that are now merged into the lower half. Left there, they
    // would be counted a second time under later times.
    std::fill(buckets_.begin() + REPORT_BUCKETS / 2, buckets_.end(), bucket{});
    width_us_ *= 2;
}

namespace {

// Bins: 0-15 us one each, then 8 a doubling.
std::size_t latency_bin(std::uint64_t us) {
    // Below 16 us a bin holds one exact value. This also keeps zero away from __builtin_clzll,
    // whose result is undefined for it.
    if (us < 16) return static_cast<std::size_t>(us);
    // The position of the highest set bit, at least 4 here, so that the shift by e - 3 and the
    // factor e - 4 can't go negative.
    int const e = 63 - __builtin_clzll(us);
    // The three bits below the highest choose one of the 8 bins in a doubling. For 100 us, e is 6,
    // the doublings before it take 16 bins, and (100 >> 3) & 7 is 4, which gives bin 16 + 16 + 4 =
    // 36.
    std::size_t const bin = 16 + static_cast<std::size_t>(e - 4) * 8 + ((us >> (e - 3)) & 7);
    // Latencies past the last bin's range are gathered in it, so the index stays valid for any
    // input.
    return std::min(bin, LATENCY_BINS - 1);
}

// The inverse of latency_bin(): the greatest latency that falls in the bin. For bin 36, e is 6 and
// the step is 8, so the answer is 64 + 5 * 8 - 1 = 103; the bin holds 96 to 103 us.
std::uint64_t bin_upper(std::size_t bin) {
    if (bin < 16) return bin;
    std::size_t const e = (bin - 16) / 8 + 4;
    std::uint64_t const step = std::uint64_t{1} << (e - 3);
    return (std::uint64_t{1} << e) + ((bin - 16) % 8 + 1) * step - 1;
}

}  // namespace

// Individual latencies are not kept, just their bins. The exact maximum is held beside them
// because quantile() uses it to cap a bin's upper edge.
void latency_histogram::add(std::uint64_t us) {
    ++bins_[latency_bin(us)];
    ++count_;
    max_ = std::max(max_, us);
}

// Walks the bins from the shortest latency up until they hold the wanted rank, and answers with
// that bin's upper edge. Of 10 latencies, q = 0.5 asks for the 5th and q = 0.99 for the 10th. An
// empty histogram gives 0.
std::uint64_t latency_histogram::quantile(double q) const {
    if (count_ == 0) return 0;
    auto const rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < LATENCY_BINS; ++i) {
        seen += bins_[i];
        // A rank of 0 is raised to 1, or the first bin would answer even when it is empty. The cap
        // at max_ keeps the result from passing the longest latency seen: a single one of 100 us
        // gives 100, not its bin's 103.
        if (seen >= std::max<std::uint64_t>(rank, 1)) return std::min(bin_upper(i), max_);
    }
    return max_;
}

// ---- Counts ----------------------------------------------------------------------------------

channel_stats& report_counts::channel(int c) {
    // A negative channel, or one past the known range, shares the extra slot at the end. The
    // counting methods can therefore pass on whatever channel number they are given.
    return channels[c >= 0 && c < static_cast<int>(REPORT_CHANNELS) ? static_cast<std::size_t>(c)
                                                                    : REPORT_CHANNELS];
}

// Holds back one record at a time: how far its repeated reads spread is known when the next access
// arrives. Each call counts the previous record by milliseconds and keeps the new one; finish()
// counts the last.
void report_counts::access(const wire::port_access& a) {
    if (!any_access_) {
        first_us = a.time_us;
        // Starts the running millisecond at the first access, so that count_ms() doesn't begin by
        // leaving millisecond 0.
        ms_ = a.time_us / 1000;
        any_access_ = true;
    } else {
        spread(held_time_us_, held_repeat_, a.time_us);
    }
    last_us = a.time_us;
    // The total takes the repeats at once, while the counts per millisecond lag one record behind
    // until finish().
    accesses += a.repeat;
    held_time_us_ = a.time_us;
    held_repeat_ = a.repeat;
}

// A record of repeated flag reads is spread evenly over the time up to the
// next access, as the reads were, so a long wait folded into one record is
// no burst in the millisecond it began.
void report_counts::spread(std::uint64_t time_us, std::uint64_t repeat, std::uint64_t until_us) {
    // The time between two reads of the record, rounded down. It is 0 for a lone read, or when the
    // next access has the same or an earlier time; then everything is counted in the record's own
    // millisecond.
    std::uint64_t const step = repeat > 1 && until_us > time_us ? (until_us - time_us) / repeat : 0;
    std::uint64_t const first = time_us / 1000;
    // The last read lies repeat - 1 steps after the first, thus before until_us whenever step is
    // not 0. The milliseconds passed to count_ms() then don't run ahead of the next record's.
    std::uint64_t const last = (time_us + step * (repeat - 1)) / 1000;
    std::uint64_t const n = last - first + 1;
    if (n > SPREAD_MS_MAX) {
        // Reads spread over more than SPREAD_MS_MAX milliseconds (a capture
        // that jumps its clock) are counted a stride of milliseconds at a
        // time, in the stride's first: the work stays bounded.
        std::uint64_t const stride = (n + SPREAD_MS_MAX - 1) / SPREAD_MS_MAX;
        // Both divisions round up, so the number of strides stays within SPREAD_MS_MAX. For n =
        // 10,000,000 the stride is 3 and there are 3,333,334 strides.
        std::uint64_t const strides = (n + stride - 1) / stride;
        // The remainder goes one by one to the first strides, so that the parts add up to repeat
        // exactly.
        for (std::uint64_t k = 0; k < strides; ++k)
            count_ms(first + k * stride, repeat / strides + (k < repeat % strides ? 1 : 0));
        return;
    }
    // Ten reads from 0 us up to an access at 4000 us have a step of 400, so the last is at 3600 us
    // and n is 4. The milliseconds get 3, 3, 2 and 2 reads, which again add up to repeat.
    for (std::uint64_t m = first; m <= last; ++m)
        count_ms(m, repeat / n + (m - first < repeat % n ? 1 : 0));
}

// Sums up one millisecond at a time and hands the sum to the series when another millisecond
// begins. It relies on calls in order of time: a millisecond returned to later would become a
// second, smaller sample.
void report_counts::count_ms(std::uint64_t ms, std::uint64_t n) {
    if (ms != ms_) {
        // Milliseconds without accesses add no sample. As each sample is a whole millisecond's
        // count, a bucket's maximum is its busiest millisecond and its sum the number of accesses,
        // which are the two lines of the accesses plot.
        if (in_ms_ > 0) accesses_per_ms.add(ms_ * 1000, static_cast<double>(in_ms_));
        in_ms_ = 0;
        ms_ = ms;
    }
    in_ms_ += n;
}

// Keeps the first BOOT_STEPS_KEPT steps and merely counts the rest, so a run that boots over and
// over can't grow the list without end.
void report_counts::boot_at(std::uint64_t time_us, int level, std::string what) {
    if (boot.size() >= BOOT_STEPS_KEPT) {
        ++boot_steps_not_kept;
        return;
    }
    boot.push_back({time_us, level, std::move(what)});
}

// Picks the boot's steps out of the trace by event type and note text, and gives each a level from
// 0 (reset) to 6 (done). The levels are the heights in boot_plot() and index its LEVELS, so the
// two must change together. The notes are compared as text: rewording one where it is made drops
// its step here.
void report_counts::on_event(const wire::trace_event& e) {
    switch (e.type) {
        case wire::event_type::status:
            if (e.note == "boot: hello") boot_at(e.time_us, 1, "hello");
            if (e.note == "boot: drain") boot_at(e.time_us, 2, "drain");
            return;
        case wire::event_type::frame_in:
            if (!e.note.starts_with("boot: ")) return;
            if (e.note.starts_with("boot: file request")) {
                // Cuts off the six characters of "boot: ", which the test above has shown to be
                // there.
                boot_at(e.time_us, 4, e.note.substr(6));
                // A new file request lets the next file block be told again, so a download is one
                // step per request and not one per block.
                block_told_ = false;
            } else if (e.note == "boot: done") {
                boot_at(e.time_us, 6, "done");
            } else {
                // Any other boot frame counts as a query, so this branch has to stay after the
                // tests for a file request and for "done".
                boot_at(e.time_us, 3, e.note.substr(6));
            }
            return;
        case wire::event_type::frame_out: {
            // Frames sent carry no note to go by here; their kind is worked out from the message
            // number and the first bytes.
            wire::message_kind const kind = wire::sent_kind(e.mnum, e.head_bytes());
            if (kind == wire::message_kind::file_block && !block_told_) {
                boot_at(e.time_us, 5, "download");
                block_told_ = true;
            } else if (kind == wire::message_kind::end_of_file) {
                // Same level as the download: the end of a file shows as a further dot at that
                // height.
                boot_at(e.time_us, 5, "end of file");
            }
            return;
        }
        case wire::event_type::command:
            if (e.value == wire::CMD_RESET) boot_at(e.time_us, 0, "reset");
            return;
        case wire::event_type::timeout:
            // Giving up drops back to level 0, as a reset does, so the plot shows the attempt
            // falling to the bottom.
            if (e.note == "boot wait given up") boot_at(e.time_us, 0, "boot wait given up");
            return;
        default: return;
    }
}

void report_counts::on_exchange(const wire::exchange& x) { kinds.on_exchange(x); }

// Counts the request and the bytes it carries. The bytes a reply brings are added by
// on_completed() to the same total and series, so a channel's byte count covers both directions.
void report_counts::on_issued(std::uint64_t time_us, int c, std::uint64_t bytes) {
    channel_stats& s = channel(c);
    ++s.requests;
    s.bytes += bytes;
    // Each request is a value of 1, so a bucket's sum is its number of requests, which value_of()
    // turns into a rate.
    s.requests_n.add(time_us, 1);
    // Without the test, a request that carries no bytes would put a zero sample in the series of a
    // channel that moved none.
    if (bytes > 0) s.bytes_n.add(time_us, static_cast<double>(bytes));
}

void report_counts::on_completed(std::uint64_t time_us, int c, std::uint64_t latency_us,
                                 std::uint64_t bytes) {
    channel_stats& s = channel(c);
    ++s.completed;
    s.bytes += bytes;
    s.latency.add(latency_us);
    // The histogram takes whole microseconds for the quantiles; the plotted series takes
    // milliseconds as a fraction, so 1500 us is 1.5.
    s.latency_ms.add(time_us, static_cast<double>(latency_us) / 1000.0);
    if (bytes > 0) s.bytes_n.add(time_us, static_cast<double>(bytes));
}

// Failures are counted per channel and not against time, so the time goes unused.
void report_counts::on_failed(std::uint64_t, int c) { ++channel(c).failures; }

void report_counts::on_tags_held(std::uint64_t time_us, int held) { tags_held.add(time_us, held); }

// Counts what is still held back, then brings the series to a common width. It must run after the
// last access and before the page is drawn; a second call counts nothing again, as any_access_ is
// cleared.
void report_counts::finish() {
    if (any_access_) {
        // No access follows the last record, so its end is taken as 1 us later. For repeated reads
        // the step then rounds down to 0, and they are counted in the millisecond of the record.
        spread(held_time_us_, held_repeat_, last_us + 1);
        // count_ms() hands on a millisecond when the next one begins, so the last has to be handed
        // on here.
        if (in_ms_ > 0) accesses_per_ms.add(ms_ * 1000, static_cast<double>(in_ms_));
    }
    in_ms_ = 0;
    any_access_ = false;
    std::uint64_t width = tags_held.width_us();
    width = std::max(width, accesses_per_ms.width_us());
    // The axis runs to the last access: every series at least that wide.
    while (last_us / width >= REPORT_BUCKETS) width *= 2;
    // A channel's series can have been widened further than the two above, for instance by an
    // event timed after the last access. The widest decides.
    for (channel_stats& c : channels)
        for (bucket_series* s : {&c.latency_ms, &c.requests_n, &c.bytes_n})
            width = std::max(width, s->width_us());
    // Widening merges buckets and can't be undone, so the target width is settled over every
    // series before the first one is changed.
    tags_held.widen_to(width);
    accesses_per_ms.widen_to(width);
    for (channel_stats& c : channels)
        for (bucket_series* s : {&c.latency_ms, &c.requests_n, &c.bytes_n}) s->widen_to(width);
}

// The decoder is given fan_, to which findings and then counts are added, so both are fed from one
// decoding. counts is also the observer of findings, a second way in for it; its on_... methods
// must cope with either caller.
run_analysis::run_analysis(std::uint16_t base) : findings(base), decoder_(base, fan_) {
    findings.set_observer(&counts);
    fan_.add(findings);
    fan_.add(counts);
}

// The order follows the data: the decoder ends first, while findings and counts can still take
// what it hands on. The capture's ending is told to findings before they are closed, and counts
// ends last because it is their observer.
void run_analysis::finish(std::optional<wire::capture_ending_note> ending) {
    decoder_.finish();
    if (ending) findings.capture_ended(std::move(*ending));
    findings.finish();
    counts.finish();
}

// ---- Text ---------------------------------------------------------------------------------

namespace {

// Integer arithmetic keeps each microsecond, where a double could round a long time: 1234567 us is
// "1.234567 s" and 5 us is "0.000005 s".
std::string seconds(std::uint64_t us) {
    return fmt::format("{}.{:06} s", us / 1'000'000, us % 1'000'000);
}

// A negative channel means that the finding belongs to none, so it is left out.
std::string where(const finding& f) {
    std::string w = "at " + seconds(f.time_us);
    if (f.channel >= 0) w += fmt::format(" on channel {}", f.channel);
    return w;
}

}  // namespace

std::string verdict_line(const findings_engine& f) {
    // An error outranks any number of warnings. write_report_html() picks the colour of the
    // verdict by the same order, so a change here needs one there.
    if (const finding* first = f.first_error())
        return fmt::format("the first error, {}: {}", where(*first), first->text);
    if (f.count(severity::warning) > 0)
        return fmt::format("no error; {} warning{}, the first as below", f.count(severity::warning),
                           f.count(severity::warning) == 1 ? "" : "s");
    return "no error, no warning";
}

// The lines shared by write_diagnosis() and live_report::finish(), so that a diagnosis reads the
// same wherever it is printed: verdict, counts, then the findings kept.
std::vector<std::string> diagnosis_lines(const findings_engine& f) {
    std::vector<std::string> lines;
    lines.push_back("verdict: " + verdict_line(f));
    lines.push_back(fmt::format("findings: {} errors, {} warnings, {} notes",
                                f.count(severity::error), f.count(severity::warning),
                                f.count(severity::note)));
    for (const finding& x : f.findings()) lines.push_back(finding_line(x));
    if (f.not_kept() > 0)
        lines.push_back(fmt::format("... and {} more, counted but not listed (the first {} are)",
                                    f.not_kept(), f.findings().size()));
    return lines;
}

void write_diagnosis(std::FILE* out, const findings_engine& f) {
    // The line goes in as an argument and not as the format, since a finding's text may hold
    // percent signs.
    for (const std::string& l : diagnosis_lines(f)) std::fprintf(out, "%s\n", l.c_str());
}

// ---- HTML ---------------------------------------------------------------------------------

std::string html_text(const std::string& text) {
    // Works through the text byte by byte or character by character: markup characters become
    // entities, control characters a question mark, broken UTF-8 a replacement character. The
    // result fits both element text and quoted attributes, as both kinds of quote are replaced.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Plain char may be signed, and then bytes from 0x80 up would be negative and fail the
        // range tests below.
        auto const c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '&':
                out += "&amp;";
                ++i;
                // Inside the switch, continue goes to the next round of the while loop, past the
                // UTF-8 handling below.
                continue;
            case '<':
                out += "&lt;";
                ++i;
                continue;
            case '>':
                out += "&gt;";
                ++i;
                continue;
            case '"':
                out += "&quot;";
                ++i;
                continue;
            case '\'':
                out += "&#39;";
                ++i;
                continue;
            default: break;
        }
        if (c < 0x80) {
            // Newline and tab stay; the other control bytes, carriage return and DEL among them,
            // become a question mark.
            out += static_cast<char>((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F ? '?' : c);
            ++i;
            continue;
        }
        // A whole, shortest UTF-8 sequence, or U+FFFD for the lead byte.
        std::size_t const n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // Continuation bytes and the leads 0xC0 and 0xC1 got length 0 above. Leads from 0xF5 up
        // got length 3 and are refused here, as is a sequence that the end of the text cuts short;
        // the loop below thus stays within the text.
        bool ok = n > 0 && c < 0xF5 && i + n <= text.size();
        for (std::size_t k = 1; ok && k < n; ++k)
            ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // After 0xE0 a second byte below 0xA0 would be a longer form of a shorter sequence; after
        // 0xED one from 0xA0 up would be a surrogate, which UTF-8 doesn't allow.
        if (ok && n == 3) {
            auto const c1 = static_cast<unsigned char>(text[i + 1]);
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        // After 0xF0 a second byte below 0x90 is again a longer form than needed; after 0xF4 one
        // from 0x90 up would lie beyond U+10FFFF.
        if (ok && n == 4) {
            auto const c1 = static_cast<unsigned char>(text[i + 1]);
            ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        // U+0080 to U+009F are control characters (CSI among them), shown as
        // the C0 ones are.
        if (ok && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            out += '?';
            i += 2;
            continue;
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            // Steps over the lead byte alone, so that good text right after it is kept: the bytes
            // E2 41 come out as a replacement character and then "A".
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

namespace {

// The page's whole style, placed in its head so that the report needs no second file. The classes
// error, warning and note are chosen through severity_name(), and clean by write_report_html(); a
// name changed there loses its colours here.
constexpr const char* STYLE = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:0 auto;max-width:1000px;padding:0 12px 40px;color:#222}
h1{font-size:22px;margin:16px 0 4px}h2{font-size:17px;margin:24px 0 6px;border-bottom:1px solid #ccc}
.verdict{font-size:16px;padding:8px 10px;border-radius:4px}
.verdict.error{background:#fde2e2;border:1px solid #c33}.verdict.warning{background:#fff4d6;border:1px solid #c90}
.verdict.clean{background:#e2f5e2;border:1px solid #393}
table{border-collapse:collapse;width:100%;font-size:13px}td,th{border:1px solid #ddd;padding:2px 6px;text-align:left;vertical-align:top}
th{background:#f3f3f3}td.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
tr.error td.sev{color:#b00;font-weight:bold}tr.warning td.sev{color:#a60}tr.note td.sev{color:#666}
tr:target{background:#ffef9e}
figure{margin:10px 0}figcaption{font-weight:bold;margin-bottom:2px}
svg.plot{display:block;width:100%;height:auto;background:#fcfcfc;border:1px solid #ddd}
svg text{font:11px sans-serif;fill:#444}.axis{stroke:#888;stroke-width:1}.grid{stroke:#eee}
.mark.error{stroke:#c00}.mark.warning{stroke:#d90}.mark.note{stroke:#999}.mark{stroke-width:2}
.legend span{display:inline-block;margin-right:12px}.legend i{display:inline-block;width:12px;height:3px;margin-right:4px;vertical-align:middle}
ul.top{padding-left:18px}code{font-size:12px}
)";

// Indexed by channel in write_report_html(), the slot for other channels included, so there must
// be at least as many colours as entries in report_counts::channels.
constexpr const char* COLORS[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                  "#9467bd", "#8c564b", "#7f7f7f"};

constexpr int WIDTH = 960;
constexpr std::size_t SPARSE_BUCKETS = 64;
// REPORT_BUCKETS has to be a multiple of this: plot() reads whole groups, and a last partial group
// would run past the array.
constexpr std::size_t RATE_GROUP =
    8;  // buckets per point of a rate  // fewer filled buckets than this get dots
constexpr int HEIGHT = 190;
// The margins hold the labels, so the drawing area is 960 - 64 - 12 = 884 wide and 190 - 10 - 34 =
// 146 high, in the units of the viewBox.
constexpr int LEFT = 64;
constexpr int RIGHT = 12;
constexpr int TOP = 10;
constexpr int BOTTOM = 34;

// 1, 2 or 5 times a power of ten, at least v.
double nice_ceiling(double v) {
    // The logarithm needs a positive value. The answer 1 also gives a plot without values a height
    // that can be divided by.
    if (v <= 0) return 1;
    // The power of ten at or below v: for 37 it is 10, and the loop passes 10 and 20 and returns
    // 50.
    double const p = std::pow(10.0, std::floor(std::log10(v)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= v) return m * p;
    // A last resort for when rounding in the logarithm or the power leaves even ten times p below
    // v.
    return 10 * p;
}

std::string number(double v) {
    if (v >= 100 || v == std::floor(v)) return fmt::format("{:.0f}", v);
    return fmt::format("{:.3g}", v);
}

// Turns times and values into SVG coordinates inside the margins. to_us must not be before
// from_us, since their difference is unsigned; ymax must be above 0.
struct axis {
    std::uint64_t from_us = 0;
    std::uint64_t to_us = 1;
    double ymax = 1;
    double x(std::uint64_t t) const {
        double const span = static_cast<double>(std::max<std::uint64_t>(to_us - from_us, 1));
        // An earlier time is put on the left edge; the unsigned subtraction would otherwise wrap
        // to a huge value. Times past the end are held at the right edge on the next line.
        double const at = t < from_us ? 0 : static_cast<double>(t - from_us);
        return LEFT + std::min(at / span, 1.0) * (WIDTH - LEFT - RIGHT);
    }
    double y(double v) const {
        // SVG counts y downwards, so the fraction is turned over: 0 lies at 156, where frame()
        // draws the time axis, and ymax at 10.
        return TOP + (1 - std::min(v / ymax, 1.0)) * (HEIGHT - TOP - BOTTOM);
    }
};

// The drawings by what they take from a bucket: band the least and greatest value, busiest the
// greatest, the two rates the sum over the width. plot() groups buckets for the rates and not for
// the others.
enum class draw { band, per_second, busiest, mean_per_ms };

// One curve of a plot. The series is borrowed and must outlive the line; the name is plain text,
// which plot() escapes.
struct line {
    std::string name;
    const bucket_series* series;
    draw how;
    const char* color;
};

// The value a bucket shows in a drawing: per second of its width, or the
// bucket's own.
double value_of(const bucket_series::bucket& b, draw how, std::uint64_t width_us) {
    switch (how) {
        // The width is in microseconds, so a sum of 50 in a bucket of 2000 us is 25,000 per
        // second, or 25 per millisecond in the case below.
        case draw::per_second: return b.sum * 1e6 / static_cast<double>(width_us);
        case draw::mean_per_ms: return b.sum * 1e3 / static_cast<double>(width_us);
        case draw::busiest:
        case draw::band: return b.max;
    }
    return 0;
}

// Writes the plots straight to the stream as they are worked out, so the calls must come in the
// page's order. It keeps references, and both the stream and the run must outlive it.
class page {
public:
    page(std::ostream& out, const run_analysis& run) : out_(out), run_(run) {}

    // Writes the string as it is: text from the run has to go through html_text() before it gets
    // here.
    void put(const std::string& s) { out_ << s; }

    // The findings' marks along the bottom of a plot, each a link to its row.
    void marks(const axis& a) {
        const std::vector<finding>& all = run_.findings.findings();
        for (std::size_t i = 0; i < all.size(); ++i) {
            const finding& f = all[i];
            // Needed for the boot's plot, whose axis covers a part of the run; x() would otherwise
            // pile the other findings up at its edges.
            if (f.time_us < a.from_us || f.time_us > a.to_us) continue;
            double const x = a.x(f.time_us);
            // The link's number is the finding's place from 1, the same as the row ids in
            // write_report_html(), so both must go through the same list in the same order.
            put(fmt::format(
                "<a href=\"#f-{}\"><line class=\"mark {}\" x1=\"{:.1f}\" x2=\"{:.1f}\" y1=\"{}\" "
                "y2=\"{}\"><title>{}</title></line></a>",
                i + 1, severity_name(f.level), x, x, HEIGHT - BOTTOM, HEIGHT - BOTTOM + 9,
                fmt::format("{} {} at {}", i + 1, wire::finding_kind_name(f.kind),
                            seconds(f.time_us))));
        }
    }

    void frame(const axis& a, const std::string& unit) {
        int const x0 = LEFT;
        int const y0 = HEIGHT - BOTTOM;
        for (int k = 0; k <= 2; ++k) {
            double const v = a.ymax * k / 2;
            double const y = a.y(v);
            put(fmt::format(
                "<line class=\"grid\" x1=\"{}\" x2=\"{}\" y1=\"{:.1f}\" y2=\"{:.1f}\"/>", x0,
                WIDTH - RIGHT, y, y));
            put(fmt::format("<text x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>", x0 - 4,
                            y + 4, number(v)));
        }
        put(fmt::format("<text x=\"4\" y=\"{}\">{}</text>", TOP + 10, html_text(unit)));
        std::uint64_t const span = std::max<std::uint64_t>(a.to_us - a.from_us, 1);
        // Aims at about six steps, rounded up to a round number: a run of 10 s gives 1.67, hence a
        // tick every 2 s.
        double const step_s = nice_ceiling(static_cast<double>(span) / 1e6 / 6);
        for (int k = 0;; ++k) {
            // Computed afresh from k, so that rounding errors don't add up from tick to tick.
            double const t_s = static_cast<double>(a.from_us) / 1e6 + k * step_s;
            auto const t_us = static_cast<std::uint64_t>(t_s * 1e6);
            // The loop has no other end: it stops past the axis, and after 13 ticks at the latest.
            if (t_us > a.to_us || k > 12) break;
            double const x = a.x(t_us);
            put(fmt::format(
                "<line class=\"axis\" x1=\"{:.1f}\" x2=\"{:.1f}\" y1=\"{}\" y2=\"{}\"/>", x, x, y0,
                y0 + 4));
            // As many decimals as the step needs: a step of 0.05 s gives 2, a step of 2 s gives 0,
            // and larger steps, which come out negative, are raised to 0.
            int const decimals =
                std::clamp(static_cast<int>(-std::floor(std::log10(step_s))), 0, 6);
            put(fmt::format("<text x=\"{:.1f}\" y=\"{}\" text-anchor=\"middle\">{:.{}f} s</text>",
                            x, y0 + 24, t_s, decimals));
        }
        put(fmt::format("<line class=\"axis\" x1=\"{}\" x2=\"{}\" y1=\"{}\" y2=\"{}\"/>", x0,
                        WIDTH - RIGHT, y0, y0));
        put(fmt::format("<line class=\"axis\" x1=\"{}\" x2=\"{}\" y1=\"{}\" y2=\"{}\"/>", x0, x0,
                        TOP, y0));
    }

    // Goes over the lines twice: first for the greatest value, which sets the height of the axis,
    // then to draw them. Both passes must take values the same way, or a curve would be cut off at
    // the top.
    void plot(const std::string& id, const std::string& title, const std::string& unit,
              const std::vector<line>& lines) {
        axis a;
        a.from_us = 0;
        // At least 1, so that a run without accesses still has an axis with some length.
        a.to_us = std::max<std::uint64_t>(run_.counts.last_us, 1);
        double top = 0;
        for (const line& l : lines) {
            bool const rate = l.how == draw::per_second || l.how == draw::mean_per_ms;
            std::uint64_t const w = l.series->width_us();
            const auto& all = l.series->buckets();
            for (std::size_t i = 0; i < REPORT_BUCKETS; i += rate ? RATE_GROUP : 1) {
                bucket_series::bucket b = all[i];
                // For a rate, the copy b takes in the rest of its group; for the other drawings
                // the condition is false at once and b stays a single bucket.
                for (std::size_t k = 1; rate && k < RATE_GROUP; ++k) {
                    b.sum += all[i + k].sum;
                    b.count += all[i + k].count;
                }
                if (b.count > 0) top = std::max(top, value_of(b, l.how, rate ? w * RATE_GROUP : w));
            }
        }
        a.ymax = nice_ceiling(top);
        put(fmt::format("<figure id=\"{}\"><figcaption>{}</figcaption>", id, html_text(title)));
        put(
            fmt::format("<svg class=\"plot\" viewBox=\"0 0 {} {}\" width=\"{}\" height=\"{}\" "
                        "role=\"img\" aria-label=\"{}\">",
                        WIDTH, HEIGHT, WIDTH, HEIGHT, html_text(title)));
        frame(a, unit);
        bool any = false;
        for (const line& l : lines) {
            if (l.series->empty()) continue;
            any = true;
            std::uint64_t const w = l.series->width_us();
            std::string points;
            bool const rate = l.how == draw::per_second || l.how == draw::mean_per_ms;
            // Rates are drawn over RATE_GROUP buckets at a time: a count per
            // bucket is too grainy to read as a rate.
            std::array<bucket_series::bucket, REPORT_BUCKETS> grouped{};
            // The width of one drawn point. It grows with the grouping below, because value_of()
            // divides the sum by it.
            std::uint64_t gw = w;
            if (rate) {
                for (std::size_t i = 0; i < REPORT_BUCKETS; ++i) {
                    const auto& b = l.series->buckets()[i];
                    auto& g = grouped[i / RATE_GROUP];
                    // The minimum is not carried over, as the drawings of a rate don't read it.
                    g.sum += b.sum;
                    g.count += b.count;
                    g.max = std::max(g.max, b.max);
                }
                gw = w * RATE_GROUP;
            }
            const auto& buckets = rate ? grouped : l.series->buckets();
            // For a rate, the groups fill just the front of the array; the entries after them are
            // empty and would draw a false line of zeros.
            std::size_t const n = rate ? REPORT_BUCKETS / RATE_GROUP : REPORT_BUCKETS;
            for (std::size_t i = 0; i < n; ++i) {
                // A bucket is drawn at the middle of the time it covers.
                std::uint64_t const t = i * gw + gw / 2;
                // The bucket holding the last access can have its middle beyond the axis, hence
                // the slack of one width; x() then puts it on the right edge.
                if (t > a.to_us + gw) break;
                const auto& b = buckets[i];
                // An empty stretch is a true 0 for a rate and is drawn as such. For the greatest
                // or least value it means nothing was measured, so the curve passes over it.
                if (b.count == 0 && !rate) continue;
                double const x = a.x(t);
                // Two points at the same x give an upright stroke from the least to the greatest
                // value, and the polyline joins it to the next bucket's.
                if (l.how == draw::band && b.count > 0) {
                    points +=
                        fmt::format("{:.1f},{:.1f} {:.1f},{:.1f} ", x, a.y(b.min), x, a.y(b.max));
                } else {
                    double const v = b.count > 0 ? value_of(b, l.how, gw) : 0;
                    points += fmt::format("{:.1f},{:.1f} ", x, a.y(v));
                }
            }
            put(
                fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1.3\" "
                            "points=\"{}\"><title>{}</title></polyline>",
                            l.color, points, html_text(l.name)));
            // A sparse series gets a dot per bucket, so that a lone value shows.
            std::size_t filled = 0;
            for (const auto& b : buckets) filled += b.count > 0 ? 1 : 0;
            // Dots are for band drawings, which are not grouped; that is why the loop below can
            // place them by w and not by gw.
            if (l.how != draw::band || filled > SPARSE_BUCKETS) continue;
            for (std::size_t i = 0; i < buckets.size(); ++i) {
                if (buckets[i].count == 0) continue;
                put(fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"2.5\" fill=\"{}\"/>",
                                a.x(i * w + w / 2), a.y(buckets[i].max), l.color));
            }
        }
        if (!any)
            put(fmt::format(
                "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">nothing in this run</text>",
                WIDTH / 2, HEIGHT / 2));
        // Drawn after the curves, so that the marks lie on top and can be clicked.
        marks(a);
        put("</svg><div class=\"legend\">");
        for (const line& l : lines)
            if (!l.series->empty())
                put(fmt::format("<span><i style=\"background:{}\"></i>{}</span>", l.color,
                                html_text(l.name)));
        put("</div></figure>\n");
    }

    void boot_plot() {
        // The boot up to its last "done" (the unload's reset after it is no
        // step of the boot), or every step when it never got there.
        std::vector<boot_step> steps = run_.counts.boot;
        // Searches from the back, so that with several boots in one run the last "done" counts and
        // the earlier ones stay in the drawing.
        auto const done = std::find_if(steps.rbegin(), steps.rend(),
                                       [](const boot_step& s) { return s.level == 6; });
        // The base of a reverse iterator is the element after the one it points at, so "done"
        // itself stays and what follows it goes.
        if (done != steps.rend()) steps.erase(done.base(), steps.end());
        axis a;
        a.from_us = steps.empty() ? 0 : steps.front().time_us;
        a.to_us = steps.empty() ? 1 : std::max(steps.back().time_us, a.from_us + 1);
        // Adds a fiftieth on the right, so that the last step is not on the edge: a boot of 5 s
        // gets an axis of 5.1 s.
        a.to_us += (a.to_us - a.from_us) / 50;
        a.ymax = 6;
        put("<figure id=\"plot-boot\"><figcaption>The boot's steps</figcaption>");
        put(
            fmt::format("<svg class=\"plot\" viewBox=\"0 0 {} {}\" width=\"{}\" height=\"{}\" "
                        "role=\"img\" aria-label=\"the boot's steps\">",
                        WIDTH, HEIGHT, WIDTH, HEIGHT));
        frame(a, "step");
        // In the order of the levels that on_event() gives. The names stand left of the numbers
        // that frame() writes for the same axis.
        constexpr const char* LEVELS[] = {"reset", "hello",  "drain", "query",
                                          "file",  "blocks", "done"};
        for (int k = 0; k <= 6; ++k)
            put(fmt::format("<text x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>", LEFT - 30,
                            a.y(k) + 4, LEVELS[k]));
        std::string points;
        double last_y = a.y(0);
        for (const boot_step& s : steps) {
            double const x = a.x(s.time_us);
            double const y = a.y(s.level);
            // Two points a step make a staircase: along at the old level up to the step's time,
            // then up or down to the new one.
            points += fmt::format("{:.1f},{:.1f} {:.1f},{:.1f} ", x, last_y, x, y);
            last_y = y;
        }
        if (!steps.empty())
            put(
                fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\" "
                            "points=\"{}\"/>",
                            COLORS[0], points));
        for (const boot_step& s : steps)
            put(
                fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"2.5\" fill=\"{}\"><title>{} "
                            "at {}</title></circle>",
                            a.x(s.time_us), a.y(s.level), s.level == 0 ? "#c00" : COLORS[0],
                            html_text(s.what), seconds(s.time_us)));
        if (steps.empty())
            put(
                fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">no boot in this "
                            "run</text>",
                            WIDTH / 2, HEIGHT / 2));
        marks(a);
        put("</svg>");
        if (run_.counts.boot_steps_not_kept > 0)
            put(fmt::format("<p>The first {} steps are drawn; {} more are not.</p>", steps.size(),
                            run_.counts.boot_steps_not_kept));
        put("</figure>\n");
    }

private:
    std::ostream& out_;
    const run_analysis& run_;
};

// Whole milliseconds and three padded decimals without floating point: 12045 us is "12.045".
std::string ms3(std::uint64_t us) { return fmt::format("{}.{:03}", us / 1000, us % 1000); }

}  // namespace

// Writes the page from top to bottom in one go, with nothing held for later. The run must be
// finished first: until then the last accesses are missing from the series. A failed write shows
// in the stream, which the caller has to check.
void write_report_html(std::ostream& out, const report_source& source, const run_analysis& run) {
    const findings_engine& f = run.findings;
    page p(out, run);
    const char* verdict_class = f.first_error() != nullptr       ? "error"
                                : f.count(severity::warning) > 0 ? "warning"
                                                                 : "clean";
    // The policy lets the page use its own inline styles and data images and nothing else, so a
    // script or an outside font added to it would not load.
    p.put(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
        "'unsafe-inline'; img-src data:\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
    p.put("<title>KORVID report: " + html_text(source.title) + "</title>\n<style>" + STYLE +
          "</style></head><body>\n");
    p.put("<h1>KORVID report: " + html_text(source.title) + "</h1>\n");
    // The verdict links to the first error's row; without one, to the first
    // warning's, or the first finding's.
    const std::vector<finding>& all = f.findings();
    // A place in the list counted from 1, with 0 for an empty list and thus no link. It starts at
    // the first finding, which stays the target when the loop finds no match.
    std::size_t target = all.empty() ? 0 : 1;
    const finding* first = f.first_error();
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The first error is looked up by its severity, time and text, because the link needs its
        // place in the list and first_error() gives just the finding.
        bool const it = first != nullptr
                            ? all[i].level == severity::error && all[i].time_us == first->time_us &&
                                  all[i].text == first->text
                            : all[i].level == severity::warning;
        if (it) {
            target = i + 1;
            break;
        }
    }
    p.put(fmt::format("<p class=\"verdict {}\" id=\"verdict\">{}{}</p>\n", verdict_class,
                      html_text(verdict_line(f)),
                      target > 0
                          ? fmt::format(" <a href=\"#f-{}\">(finding {})</a>", target, target)
                          : std::string()));
    p.put(fmt::format(
        "<p>{} errors, {} warnings, {} notes over {} ({}) and {} port accesses.</p>\n",
        f.count(severity::error), f.count(severity::warning), f.count(severity::note),
        seconds(run.counts.last_us), wire::clock_name(source.clock), run.counts.accesses));

    // The errors and warnings first, each a link to its row.
    p.put("<ul class=\"top\" id=\"top-findings\">\n");
    // Counts the entries written, not those looked at, so notes in between don't use up the 12
    // places.
    std::size_t listed = 0;
    for (std::size_t i = 0; i < all.size() && listed < 12; ++i) {
        if (all[i].level == severity::note) continue;
        ++listed;
        p.put(fmt::format("<li><a href=\"#f-{}\">{} {}{}</a>: {}</li>\n", i + 1,
                          severity_name(all[i].level), where(all[i]),
                          all[i].tag >= 0 ? fmt::format(", tag {}", all[i].tag) : "",
                          html_text(all[i].text)));
    }
    if (listed == 0) p.put("<li>nothing went wrong</li>\n");
    p.put("</ul>\n");

    p.put(
        "<h2 id=\"findings\">Findings, in the order they happened</h2>\n<table>\n"
        "<tr><th>#</th><th>severity</th><th>time</th><th>thread</th><th>channel</th>"
        "<th>tag</th><th>access</th><th>trace line</th><th>what</th><th>finding</th></tr>\n");
    // Negative numbers stand for a finding without a channel or tag.
    auto const cell = [](long long v) { return v >= 0 ? std::to_string(v) : std::string("-"); };
    for (std::size_t i = 0; i < all.size(); ++i) {
        const finding& x = all[i];
        // Threads count from 0 and are shown from T1. Access and trace line count from 1, so 0
        // there means unknown and shows as a dash. The row's id is what the verdict, the list
        // above and the marks link to.
        p.put(fmt::format(
            "<tr id=\"f-{}\" class=\"{}\"><td class=\"n\">{}</td><td class=\"sev\">{}</td>"
            "<td class=\"n\">{}</td><td>T{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td>"
            "<td class=\"n\">{}</td><td class=\"n\">{}</td><td>{}</td><td>{}</td></tr>\n",
            i + 1, severity_name(x.level), i + 1, severity_name(x.level), seconds(x.time_us),
            x.thread + 1, cell(x.channel), cell(x.tag),
            x.access > 0 ? std::to_string(x.access) : "-",
            x.line > 0 ? std::to_string(x.line) : "-", wire::finding_kind_name(x.kind),
            html_text(x.text)));
    }
    if (all.empty()) p.put("<tr><td colspan=\"10\">none</td></tr>\n");
    p.put("</table>\n");
    if (f.not_kept() > 0)
        p.put(fmt::format("<p>The first {} findings are listed; {} more were counted.</p>\n",
                          all.size(), f.not_kept()));
    p.put(
        "<p>The access is the port access's number from 1; the trace line is the line of "
        "<code>korvid-host --decode CAPTURE --trace FILE</code> (the legend is line 1).</p>\n");

    p.put(
        "<h2 id=\"plots\">The run against time</h2>\n<p>Marks under each plot are the findings "
        "(red errors, amber warnings, grey notes); each links to its row.</p>\n");
    const auto& ch = run.counts.channels;
    auto const channel_name = [](std::size_t c) {
        return c < REPORT_CHANNELS ? fmt::format("channel {}", c) : std::string("other channels");
    };
    std::vector<line> latency, requests, bytes;
    // Runs over the extra slot for other channels too. Channels without samples are passed as
    // well; plot() leaves them out of the drawing and the legend.
    for (std::size_t c = 0; c < ch.size(); ++c) {
        latency.push_back({channel_name(c), &ch[c].latency_ms, draw::band, COLORS[c]});
        requests.push_back({channel_name(c), &ch[c].requests_n, draw::per_second, COLORS[c]});
        bytes.push_back({channel_name(c), &ch[c].bytes_n, draw::per_second, COLORS[c]});
    }
    p.plot("plot-latency", "Request latency per channel (each bucket's least and greatest)", "ms",
           latency);
    p.plot("plot-requests", "Requests per second per channel", "per s", requests);
    p.plot("plot-bytes", "Bytes per second per channel (writes sent, reads brought)", "bytes/s",
           bytes);
    p.plot("plot-tags", "Tags held", "tags",
           {{"tags held", &run.counts.tags_held, draw::band, COLORS[0]}});
    // One series drawn twice: the greatest count in any one millisecond, and the mean over a group
    // of buckets. A short burst lifts the first and hardly moves the second.
    p.plot("plot-accesses", "Bus accesses per millisecond", "per ms",
           {{"busiest millisecond", &run.counts.accesses_per_ms, draw::busiest, COLORS[3]},
            {"mean", &run.counts.accesses_per_ms, draw::mean_per_ms, COLORS[0]}});
    p.boot_plot();

    p.put(
        "<h2 id=\"channels\">Per channel</h2>\n<table><tr><th>channel</th><th>requests</th>"
        "<th>completed</th><th>failed</th><th>bytes</th><th>latency p50 (ms)</th>"
        "<th>p99 (ms)</th><th>max (ms)</th></tr>\n");
    bool any_channel = false;
    for (std::size_t c = 0; c < ch.size(); ++c) {
        const channel_stats& s = ch[c];
        // Tests all three counts, since a failure can be counted on a channel that has no request
        // counted.
        if (s.requests == 0 && s.failures == 0 && s.completed == 0) continue;
        any_channel = true;
        p.put(fmt::format(
            "<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td>"
            "<td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td>"
            "<td class=\"n\">{}</td></tr>\n",
            channel_name(c), s.requests, s.completed, s.failures, s.bytes,
            ms3(s.latency.quantile(0.5)), ms3(s.latency.quantile(0.99)), ms3(s.latency.max())));
    }
    if (!any_channel) p.put("<tr><td colspan=\"8\">no requests</td></tr>\n");
    p.put(
        "</table>\n<p>Latency: from the request's first frame byte to its reply's; quantiles to "
        "within an eighth of a doubling.</p>\n");

    p.put(
        "<h2 id=\"kinds\">Per kind of message</h2>\n<table><tr><th>kind</th><th>messages</th>"
        "<th>accesses</th><th>minimum</th><th>per message</th><th>minimum per message</th>"
        "</tr>\n");
    for (const wire::access_row& r : run.counts.kinds.rows()) {
        // Keeps the divisions below from dividing by 0 for a kind with no messages.
        double const n = static_cast<double>(std::max<std::uint64_t>(r.messages, 1));
        p.put(
            fmt::format("<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td>"
                        "<td class=\"n\">{}</td><td class=\"n\">{:.1f}</td>"
                        "<td class=\"n\">{:.1f}</td></tr>\n",
                        wire::message_kind_name(r.kind), r.messages, r.accesses, r.minimum,
                        static_cast<double>(r.accesses) / n, static_cast<double>(r.minimum) / n));
    }
    p.put(
        "</table>\n<p>The minimum counts the port accesses a message would take if every wait "
        "found the board's attention at its first flag read.</p>\n");

    p.put("<h2 id=\"identity\">Where it comes from</h2>\n<table>\n");
    for (const std::string& l : source.identity) {
        // Splits at the first ": ", so a value may hold more of them: "port base: 300" gives "port
        // base" and "300". A line without one becomes the heading as a whole, with an empty cell
        // beside it.
        std::size_t const colon = l.find(": ");
        p.put(fmt::format("<tr><th>{}</th><td>{}</td></tr>\n", html_text(l.substr(0, colon)),
                          html_text(colon == std::string::npos ? "" : l.substr(colon + 2))));
    }
    std::string threads;
    for (const std::string& t : source.threads) threads += (threads.empty() ? "" : ", ") + t;
    p.put(fmt::format("<tr><th>host threads</th><td>{}</td></tr>\n",
                      threads.empty() ? std::string("1") : html_text(threads)));
    p.put("</table>\n</body></html>\n");
}

// ---- A live run ---------------------------------------------------------------------------

std::unique_ptr<live_report> live_report::open(const host_options& o, std::string& error) {
    auto r = std::unique_ptr<live_report>(new live_report(o));
    // The file is opened at the start and not in finish(), so a name that can't be written is told
    // before the report is due. Without a name there is no file, and the object serves the
    // diagnosis alone.
    if (!o.report.empty()) {
        // Leaves the compression at its default of no, so a name that ends in ".gz" still gets
        // plain HTML.
        auto opened = output_file::open(o.report, "report");
        if (auto* e = std::get_if<std::string>(&opened)) {
            error = *e;
            // A null pointer is the sign of failure, with the reason in error; on success error is
            // left untouched.
            return nullptr;
        }
        r->file_ = std::get<std::unique_ptr<output_file>>(std::move(opened));
    }
    return r;
}

// Prints the diagnosis and writes the page, as asked for. The two results are separate: the return
// value tells whether the run had an error among its findings, while failed is set when the report
// can't be written and is otherwise left as it was.
bool live_report::finish(console& out, bool& failed) {
    // Has to come before both outputs, as they read the findings and series that it completes.
    analysis_.finish();
    if (options_.diagnose) {
        out.line("");
        for (const std::string& l : diagnosis_lines(analysis_.findings)) out.line(l);
    }
    if (file_) {
        report_source source;
        source.title = "live run";
        source.identity.push_back(fmt::format("port base: {:X}", options_.port));
        source.identity.push_back("driver: the driver linked into korvid-host");
        source.identity.push_back("board: korvid-host's simulated board");
        write_report_html(file_->stream(), source, analysis_);
        // Writes to the stream above are not checked one by one: a stream that failed stays
        // failed, and close() flushes the rest and returns the reason.
        if (auto e = file_->close()) {
            out.error_line("korvid-host: " + *e);
            failed = true;
        }
    }
    return analysis_.findings.first_error() != nullptr;
}

}  // namespace korvid::host
