// The report's series and page: extremes survive the merging of buckets,
// latency quantiles land in the right bin, and a long run full of findings
// still gives a page within its bounds, every plot at most 2048 points.
#include "tools/host/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string_view>

namespace korvid::host {
namespace {

// One spike among a million quiet values over an hour: after every merge
// the bucket that holds it still shows it, and the quiet floor too.
TEST(report_test, merged_buckets_keep_each_extreme) {
    bucket_series s;
    constexpr std::uint64_t HOUR_US = 3'600'000'000;
    for (std::uint64_t t = 0; t < HOUR_US; t += 3600) s.add(t, t == 1'800'000'000 ? 500.0 : 1.0);
    EXPECT_GE(s.width_us() * REPORT_BUCKETS, HOUR_US);
    EXPECT_LT(s.width_us() * REPORT_BUCKETS / 2, HOUR_US);
    double most = 0;
    double least = 1e9;
    std::uint64_t count = 0;
    for (const auto& b : s.buckets()) {
        if (b.count == 0) continue;
        most = std::max(most, b.max);
        least = std::min(least, b.min);
        count += b.count;
    }
    EXPECT_EQ(most, 500.0);
    EXPECT_EQ(least, 1.0);
    EXPECT_EQ(count, HOUR_US / 3600);
    const auto& spike = s.buckets()[1'800'000'000 / s.width_us()];
    EXPECT_EQ(spike.max, 500.0);
}

struct quantile_row {
    std::vector<std::uint64_t> values;
    double q;
    std::uint64_t low, high;  // the answer lies in [low, high]
};

TEST(report_test, latency_quantiles_land_within_an_eighth_of_a_doubling) {
    std::vector<std::uint64_t> many(99, 1000);
    many.push_back(50'000);
    const quantile_row rows[] = {
        {{7}, 0.5, 7, 7},
        {{1000, 1000, 1000}, 0.5, 1000, 1000 + 1000 / 8},
        {many, 0.5, 1000, 1125},
        {many, 0.99, 1000, 1125},
        {many, 1.0, 50'000, 50'000},
        {{1, 2, 3, 4, 1'000'000}, 0.99, 1'000'000, 1'000'000},
    };
    for (const quantile_row& r : rows) {
        latency_histogram h;
        for (std::uint64_t v : r.values) h.add(v);
        std::uint64_t const got = h.quantile(r.q);
        EXPECT_GE(got, r.low) << "q " << r.q << " of " << r.values.size();
        EXPECT_LE(got, r.high) << "q " << r.q << " of " << r.values.size();
    }
}

// A second of flag reads folded into one record is spread over the second,
// as the reads were: no millisecond sees all of them.
TEST(report_test, folded_reads_count_where_they_happened) {
    report_counts counts;
    counts.access({0, 0x2A2, false, 0, 1000, 0});  // a read each millisecond for a second
    counts.access({1'000'000, 0x2A3, false, wire::ST_END, 1, 0});
    counts.finish();
    double busiest = 0;
    double sum = 0;
    for (const auto& b : counts.accesses_per_ms.buckets()) {
        busiest = std::max(busiest, b.max);
        sum += b.sum;
    }
    EXPECT_EQ(busiest, 1.0);
    EXPECT_EQ(sum, 1001.0);
    EXPECT_EQ(counts.accesses, 1001u);
}

// A capture whose clock jumps by centuries between two records: the counts
// stay bounded in work and the axis reaches the last access.
TEST(report_test, a_clock_that_jumps_keeps_the_counts_bounded) {
    report_counts counts;
    counts.access({0, 0x2A2, false, 0, 4'000'000'000u, 0});
    counts.access({std::uint64_t{1} << 62, 0x2A3, false, wire::ST_END, 1, 0});
    counts.finish();
    EXPECT_EQ(counts.accesses, 4'000'000'001u);
    EXPECT_GE(counts.accesses_per_ms.width_us() * REPORT_BUCKETS / 1024,
              (std::uint64_t{1} << 62) / 1024);
    double sum = 0;
    for (const auto& b : counts.accesses_per_ms.buckets()) sum += b.sum;
    EXPECT_EQ(sum, 4'000'000'001.0);
}

TEST(report_test, text_in_the_page_is_escaped_and_made_utf8) {
    EXPECT_EQ(html_text("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
    EXPECT_EQ(html_text("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(html_text("\xFF\xC3"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(html_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
    // Control characters: C0 (the line feed and the tab kept), DEL, and C1
    // (CSI, U+009B) as UTF-8; U+00A0 is the first that is not one.
    EXPECT_EQ(html_text("a\x1B[2J\tb\n\x7F\xC2\x9B\xC2\x9F\xC2\xA0"), "a?[2J\tb\n???\xC2\xA0");
}

// An hour of traffic with a stray access each 100 ms (36 000 findings) and
// requests on every channel: the page keeps 1000 findings, draws at most
// 2048 points a plot, and stays under 2 MB.
TEST(report_test, a_long_run_full_of_findings_gives_a_bounded_page) {
    constexpr std::uint16_t BASE = 0x2A0;
    run_analysis run(BASE);
    std::uint64_t t = 0;
    auto const access = [&](std::uint16_t offset, bool write, std::uint8_t value) {
        run.feed({t++, static_cast<std::uint16_t>(BASE + offset), write, value, 1, 0});
    };
    constexpr std::uint64_t HOUR_US = 3'600'000'000;
    std::uint8_t tag = 1;
    while (t < HOUR_US) {
        access(wire::PORT_UNUSED, false, 0xFF);
        // A write request on channel tag % 6, accepted, then its reply.
        std::vector<std::uint8_t> f = {
            tag, 0, 0xF0, 0xAD, 0, 14,  0x34, static_cast<std::uint8_t>(tag % 6), 0, 0, 0, 2, 0,
            0,   0, 0,    0,    0, 'O', 'K'};
        for (std::uint8_t b : f) access(wire::PORT_DATA, true, b);
        for (auto [offset, write, value] :
             std::initializer_list<std::tuple<std::uint8_t, bool, std::uint8_t>>{
                 {wire::PORT_CMD_STATUS, true, wire::CMD_MSG_WRITTEN},
                 {wire::PORT_FLAGS, false, wire::ATTN},
                 {wire::PORT_CMD_STATUS, false, wire::ST_ACCEPTED},
                 {wire::PORT_CMD_STATUS, true, wire::CMD_END},
                 {wire::PORT_FLAGS, false, wire::ATTN},
                 {wire::PORT_CMD_STATUS, false, wire::ST_END},
                 {wire::PORT_FLAGS, false, wire::ATTN},
                 {wire::PORT_CMD_STATUS, false, wire::ST_MSG_READY}})
            access(offset, write, value);
        std::vector<std::uint8_t> reply = {
            static_cast<std::uint8_t>(tag | 0x80), 0, 0xF0, 0xAD, 0, 4, 0x34,
            static_cast<std::uint8_t>(tag % 6),    0, 0};
        for (std::uint8_t b : reply) access(wire::PORT_DATA, false, b);
        for (auto [offset, write, value] :
             std::initializer_list<std::tuple<std::uint8_t, bool, std::uint8_t>>{
                 {wire::PORT_CMD_STATUS, true, wire::CMD_MSG_READ},
                 {wire::PORT_FLAGS, false, wire::ATTN},
                 {wire::PORT_CMD_STATUS, false, wire::ST_END},
                 {wire::PORT_CMD_STATUS, true, wire::CMD_END}})
            access(offset, write, value);
        access(wire::PORT_FLAGS, false, 0);
        t += 100'000;
        tag = static_cast<std::uint8_t>(tag % 127 + 1);
    }
    run.finish();
    EXPECT_EQ(run.findings.findings().size(), wire::FINDINGS_KEPT);
    EXPECT_GT(run.findings.count(wire::finding_kind::protocol_error), 30'000u);
    EXPECT_EQ(run.findings.count(wire::finding_kind::never_completed), 0u);
    EXPECT_GT(run.counts.channels[0].completed, 5000u);

    std::ostringstream page;
    write_report_html(page, {"an hour", {}, {}}, run);
    std::string const html = page.str();
    EXPECT_LT(html.size(), 2'000'000u);  // 1.2 MB when last measured
    // Each polyline's points: "x,y x,y ...".
    std::size_t plots = 0;
    constexpr std::string_view POINTS = "points=\"";
    for (std::size_t at = html.find(POINTS); at != std::string::npos;
         at = html.find(POINTS, at + 1)) {
        std::size_t const from = at + POINTS.size();
        std::size_t const to = html.find('"', from);
        ASSERT_NE(to, std::string::npos);
        EXPECT_LE(static_cast<std::size_t>(std::count(html.begin() + static_cast<long>(from),
                                                      html.begin() + static_cast<long>(to), ',')),
                  2 * REPORT_BUCKETS);
        ++plots;
    }
    EXPECT_GE(plots, 6u * 3 + 2);  // latency, requests and bytes per channel; tags; accesses
    for (const char* id : {"plot-latency", "plot-requests", "plot-bytes", "plot-tags",
                           "plot-accesses", "plot-boot", "f-1\"", "f-1000\""})
        EXPECT_NE(html.find(id), std::string::npos) << id;
    EXPECT_EQ(html.find("f-1001\""), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("://"), std::string::npos);  // no address of anything outside it
}

}  // namespace
}  // namespace korvid::host
