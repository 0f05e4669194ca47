// The field engineer's report of a run or a capture: the findings of
// wire/findings.h with a verdict, and the run at a glance. One pass feeds
// every port access to an analysis (a decoder, the findings engine and the
// report's own counts); at the end it writes the findings as text lines
// (--diagnose) and one self-contained HTML file (--report): inline SVG
// plots against time with the findings marked on their axes, tables per
// channel and per kind of message, the module and the threads. Nothing in
// it reaches the network: no script, no external style, font or image.
//
// Every series is kept in a fixed number of time buckets, merged pairwise as
// the run grows, with each bucket's least and greatest value, so a run of
// any length takes the same memory and gives a report of the same size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "korvid.h"
#include "tools/host/console.h"
#include "tools/host/host_options.h"
#include "tools/host/output_file.h"
#include "wire/access_table.h"
#include "wire/findings.h"
#include "wire/trace_decoder.h"
#include "wire/trace_text.h"

namespace korvid::host {

// ---- Bounds --------------------------------------------------------------------------------
// Buckets per series: a plot draws at most twice as many points (each
// bucket's least and greatest value).
inline constexpr std::size_t REPORT_BUCKETS = 1024;
inline constexpr std::uint64_t FIRST_BUCKET_US = 1000;  // doubled as often as the run needs
inline constexpr std::size_t BOOT_STEPS_KEPT = 512;     // the boot's steps drawn
inline constexpr std::size_t REPORT_CHANNELS =
    KORVID_CHANNELS;                              // channels 0 to 5; others in one row
inline constexpr std::size_t LATENCY_BINS = 512;  // log-scale, 8 a doubling

// A series against time in REPORT_BUCKETS buckets, the bucket width doubled
// (and neighbours merged) whenever a value comes past the last bucket.
class bucket_series {
public:
    struct bucket {
        double min = 0;
        double max = 0;
        double sum = 0;
        std::uint64_t count = 0;
    };
    void add(std::uint64_t time_us, double value);
    // Widens to at least this width, so that series of one run line up.
    void widen_to(std::uint64_t width_us);
    std::uint64_t width_us() const { return width_us_; }
    const std::array<bucket, REPORT_BUCKETS>& buckets() const { return buckets_; }
    bool empty() const { return !any_; }

private:
    void double_width();
    std::array<bucket, REPORT_BUCKETS> buckets_{};
    std::uint64_t width_us_ = FIRST_BUCKET_US;
    bool any_ = false;
};

// Request latencies, in log-scale bins: quantiles to within an eighth of a
// doubling.
class latency_histogram {
public:
    void add(std::uint64_t us);
    std::uint64_t count() const { return count_; }
    std::uint64_t max() const { return max_; }
    // The upper edge of the bin that holds the quantile q (0 to 1).
    std::uint64_t quantile(double q) const;

private:
    std::array<std::uint64_t, LATENCY_BINS> bins_{};
    std::uint64_t count_ = 0;
    std::uint64_t max_ = 0;
};

struct channel_stats {
    std::uint64_t requests = 0;
    std::uint64_t completed = 0;
    std::uint64_t failures = 0;
    std::uint64_t bytes = 0;
    latency_histogram latency;
    bucket_series latency_ms;  // per completion
    bucket_series requests_n;  // requests issued, counted per bucket
    bucket_series bytes_n;     // payload bytes, counted per bucket
};

struct boot_step {
    std::uint64_t time_us = 0;
    int level = 0;  // 0 reset or failure, 1 hello ... 6 done
    std::string what;
};

// What a report shows besides the findings, counted in one pass.
class report_counts final : public wire::trace_sink, public wire::request_observer {
public:
    void access(const wire::port_access& a);
    void on_event(const wire::trace_event& e) override;
    void on_exchange(const wire::exchange& x) override;
    void on_issued(std::uint64_t time_us, int channel, std::uint64_t bytes) override;
    void on_completed(std::uint64_t time_us, int channel, std::uint64_t latency_us,
                      std::uint64_t bytes) override;
    void on_failed(std::uint64_t time_us, int channel) override;
    void on_tags_held(std::uint64_t time_us, int held) override;
    // Lines every series up on the widest bucket.
    void finish();

    // Channels 0-5 and, last, every other channel byte.
    std::array<channel_stats, REPORT_CHANNELS + 1> channels;
    bucket_series tags_held;
    bucket_series accesses_per_ms;  // each bucket: the busiest millisecond and the mean
    std::vector<boot_step> boot;
    std::uint64_t boot_steps_not_kept = 0;
    wire::access_counter kinds;
    std::uint64_t first_us = 0;
    std::uint64_t last_us = 0;
    std::uint64_t accesses = 0;

private:
    channel_stats& channel(int c);
    void boot_at(std::uint64_t time_us, int level, std::string what);
    void spread(std::uint64_t time_us, std::uint64_t repeat, std::uint64_t until_us);
    void count_ms(std::uint64_t ms, std::uint64_t n);
    std::uint64_t ms_ = 0;     // the millisecond being counted
    std::uint64_t in_ms_ = 0;  // accesses in it
    bool any_access_ = false;
    // The last access, counted once the next shows how long its reads took.
    std::uint64_t held_time_us_ = 0;
    std::uint64_t held_repeat_ = 0;
    bool block_told_ = false;  // the current download's first block is drawn
};

// One pass over a run's accesses: the decoder with the findings engine and
// the counts behind it.
class run_analysis {
public:
    explicit run_analysis(std::uint16_t base);
    void feed(const wire::port_access& a) {
        findings.access(a);
        counts.access(a);
        decoder_.feed(a);
    }
    // The decoder's finish, the capture's ending (a live run has none),
    // then the engine's and the counts' finish.
    void finish(std::optional<wire::capture_ending_note> ending = std::nullopt);

    wire::findings_engine findings;
    report_counts counts;

private:
    wire::sink_fan fan_;
    wire::trace_decoder decoder_;
};

// What the report says of where the run comes from.
struct report_source {
    std::string title;                  // the capture's file name, or "live run"
    std::vector<std::string> identity;  // "key: value" lines: port base, driver, host, module
    std::vector<std::string> threads;   // "1 (id 4242)"
    wire::time_clock clock = wire::time_clock::board;  // what the times count
};

// The verdict: "no error: ..." or "the first error, at 41.200000 s: ...".
std::string verdict_line(const wire::findings_engine& f);

// --diagnose: the verdict, then each kept finding, a line each, then how
// many were not kept.
std::vector<std::string> diagnosis_lines(const wire::findings_engine& f);
void write_diagnosis(std::FILE* out, const wire::findings_engine& f);

void write_report_html(std::ostream& out, const report_source& source, const run_analysis& run);

// The HTML text of bytes: &, <, >, " and ' escaped, control characters (C0
// but the line feed and the tab, DEL, C1) as ?, and bytes that are not UTF-8
// as U+FFFD.
std::string html_text(const std::string& text);

// --diagnose and --report on a live run: the analysis fed each access as
// the run goes, told at the end.
class live_report {
public:
    // nullptr and the error text when the report can't be opened.
    static std::unique_ptr<live_report> open(const host_options& o, std::string& error);
    void feed(const wire::port_access& a) { analysis_.feed(a); }
    // The diagnosis on out's lines and the report's file; a report that
    // could not be written is told on out's errors and sets failed. Returns
    // whether any finding is an error.
    bool finish(console& out, bool& failed);

private:
    explicit live_report(const host_options& o) : options_(o), analysis_(o.port) {}
    host_options options_;
    run_analysis analysis_;
    std::unique_ptr<output_file> file_;
};

}  // namespace korvid::host
