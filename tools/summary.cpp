// The summary table.
#include "tools/summary.h"

#include <array>
#include <cstdio>

namespace korvid::host {
namespace {

// snprintf cuts the text off after 159 characters. The arguments pass through C varargs, so each
// must match its specifier: strings go in as c_str() and 64-bit counts through ull().
std::string format(const char* fmt, auto... args) {
    char text[160];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// uint64_t is unsigned long on some platforms, while %llu wants unsigned long long.
unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

std::string requests_line(const session_stats& s) {
    std::uint64_t total = 0;
    // Sums every slot of issued, so the total also covers the kinds that are named further on only
    // when they occurred.
    for (std::uint64_t n : s.issued) total += n;
    std::string line = format("  requests      %llu issued: %llu write, %llu read", ull(total),
                              ull(s.issued[STAT_WRITE]), ull(s.issued[STAT_READ]));
    struct kind {
        const char* name;
        std::uint64_t n;
    };
    kind const kinds[] = {{"30", s.issued[STAT_30]},
                          {"3D", s.issued[STAT_3D]},
                          {"3F", s.issued[STAT_3F]},
                          {"36", s.issued[STAT_36]}};
    std::string each;
    std::uint64_t others = 0;
    // Kinds without requests are left out, and the comma goes in only after a first entry: two of
    // 30 and one of 36 give ", 3 fire-and-forget (30 2, 36 1)".
    for (const kind& k : kinds) {
        if (k.n == 0) continue;
        others += k.n;
        each += format("%s%s %llu", each.empty() ? "" : ", ", k.name, ull(k.n));
    }
    if (others > 0) line += format(", %llu fire-and-forget (", ull(others)) + each + ")";
    return line + format("; %llu refused", ull(s.refused));
}

std::string completions_line(const session_stats& s, std::size_t outstanding) {
    std::string line = format("  completions   %llu: %llu write, %llu read; %llu outstanding",
                              ull(s.writes_done + s.reads_done), ull(s.writes_done),
                              ull(s.reads_done), ull(outstanding));
    if (s.replaced + s.cancelled > 0)
        line += format("; %llu replaced, %llu cancelled", ull(s.replaced), ull(s.cancelled));
    // checks_failed is part of the total as well: seven good checks and one bad print as 8 reads
    // checked, 1 wrong.
    if (s.checks_ok + s.checks_failed > 0)
        line += format("; %llu reads checked, %llu wrong", ull(s.checks_ok + s.checks_failed),
                       ull(s.checks_failed));
    return line;
}

std::string ratio(std::uint64_t num, std::uint64_t den) {
    // A zero divisor gives a dash instead of a division; otherwise 10 over 4 gives 2.5.
    if (den == 0) return "-";
    return format("%.1f", static_cast<double>(num) / static_cast<double>(den));
}

}  // namespace

std::vector<access_row> access_table(const decoded_trace& trace) {
    std::array<access_row, EXCHANGE_KINDS> rows{};
    // The kind doubles as the array index, so the enumerators must run from 0 to EXCHANGE_KINDS -
    // 1 without gaps. The table comes out in their order, not in the order of the trace.
    for (std::size_t k = 0; k < EXCHANGE_KINDS; ++k) rows[k].kind = static_cast<exchange_kind>(k);
    // Failed exchanges are added in too, since ok is not looked at here.
    for (const exchange& x : trace.exchanges) {
        access_row& r = rows[static_cast<std::size_t>(x.kind)];
        ++r.messages;
        r.accesses += x.accesses;
        r.minimum += x.minimum;
    }
    std::vector<access_row> used;
    for (const access_row& r : rows)
        if (r.messages > 0) used.push_back(r);
    return used;
}

std::vector<std::string> summary_lines(const summary_input& in, const decoded_trace& trace) {
    const session_stats& s = in.stats;
    std::vector<std::string> lines;
    lines.push_back("summary");
    lines.push_back(requests_line(s));
    lines.push_back(completions_line(s, in.outstanding));
    lines.push_back(format("  bytes         %llu written to the board, %llu read back",
                           ull(s.bytes_written), ull(s.bytes_read)));
    lines.push_back(format("  polls         %llu; entry hook called %llu times", ull(s.polls),
                           ull(in.hook_calls)));
    // Whole milliseconds, then a three-digit remainder: 5042 us prints as 5.042, where %03 keeps
    // the leading zero.
    lines.push_back(
        format("  board time    %llu.%03llu ms", ull(in.board_us / 1000), ull(in.board_us % 1000)));
    lines.push_back(format("  wall time     %llu ms", ull(in.wall_ms)));
    lines.push_back("");
    // The widths must match those of the rows below. The first minimum column is the kind's total,
    // the second the average per message.
    lines.push_back(format("  %-22s %8s %10s %10s %12s %10s", "port accesses", "messages",
                           "accesses", "minimum", "per message", "minimum"));
    for (const access_row& r : access_table(trace)) {
        lines.push_back(format("  %-22s %8llu %10llu %10llu %12s %10s", exchange_kind_name(r.kind),
                               ull(r.messages), ull(r.accesses), ull(r.minimum),
                               ratio(r.accesses, r.messages).c_str(),
                               ratio(r.minimum, r.messages).c_str()));
    }
    lines.push_back(
        format("  %-22s %8s %10llu", "between messages", "-", ull(trace.idle_accesses)));
    lines.push_back(format("  %-22s %8s %10llu", "all", "-", ull(trace.accesses)));
    return lines;
}

}  // namespace korvid::host
