// The summary table.
#include "tools/host/summary.h"

#include <fmt/format.h>

namespace korvid::host {
namespace {

// Turns the counters of one run into the lines of the closing table, reading its input and
// changing nothing. summary_lines() sets the order of the lines; two helpers build the request and
// completion lines, whose later clauses appear only when their counts are not zero, and ratio()
// fills the per-message cells. The request total sums the whole issued array, while refused
// requests are shown apart from it.
std::string requests_line(const session_stats& s) {
    std::uint64_t total = 0;
    for (std::uint64_t n : s.issued) total += n;
    std::string line = fmt::format("  requests      {} issued: {} write, {} read", total,
                                   s.issued[STAT_WRITE], s.issued[STAT_READ]);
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
    for (const kind& k : kinds) {
        if (k.n == 0) continue;
        others += k.n;
        // With two of 30 and one of 36 this builds "30 2, 36 1", and others is 3.
        each += fmt::format("{}{} {}", each.empty() ? "" : ", ", k.name, k.n);
    }
    if (others > 0) line += fmt::format(", {} fire-and-forget ({})", others, each);
    return line + fmt::format("; {} refused", s.refused);
}

// The leading count is writes plus reads done; replaced and cancelled requests are not added to
// it.
std::string completions_line(const session_stats& s, std::size_t outstanding) {
    std::string line =
        fmt::format("  completions   {}: {} write, {} read; {} outstanding",
                    s.writes_done + s.reads_done, s.writes_done, s.reads_done, outstanding);
    if (s.replaced + s.cancelled > 0)
        line += fmt::format("; {} replaced, {} cancelled", s.replaced, s.cancelled);
    // The first number includes the failures: 5 right and 2 wrong read "7 reads checked, 2 wrong".
    if (s.checks_ok + s.checks_failed > 0)
        line += fmt::format("; {} reads checked, {} wrong", s.checks_ok + s.checks_failed,
                            s.checks_failed);
    return line;
}

// One decimal, so 7 over 2 gives 3.5; a kind with no messages gets a dash instead of a division by
// zero.
std::string ratio(std::uint64_t num, std::uint64_t den) {
    if (den == 0) return "-";
    return fmt::format("{:.1f}", static_cast<double>(num) / static_cast<double>(den));
}

}  // namespace

std::vector<std::string> summary_lines(const summary_input& in) {
    const session_stats& s = in.stats;
    std::vector<std::string> lines;
    lines.push_back("summary");
    if (in.cut_short)
        lines.push_back(fmt::format(
            "  run           cut short by --deadline: no completion for {} ms of board time",
            in.deadline_ms));
    lines.push_back(requests_line(s));
    lines.push_back(completions_line(s, in.outstanding));
    lines.push_back(fmt::format("  bytes         {} written to the board, {} read back",
                                s.bytes_written, s.bytes_read));
    lines.push_back(
        fmt::format("  polls         {}; entry hook called {} times", s.polls, in.hook_calls));
    // The remainder is padded to three digits: 12005 us must read 12.005 ms, not 12.5.
    lines.push_back(
        fmt::format("  board time    {}.{:03} ms", in.board_us / 1000, in.board_us % 1000));
    lines.push_back(fmt::format("  wall time     {} ms", in.wall_ms));
    lines.push_back("");
    // The column widths here are repeated in the row formats below and have to change together
    // with them.
    lines.push_back(fmt::format("  {:<22} {:>8} {:>10} {:>10} {:>12} {:>10}", "port accesses",
                                "messages", "accesses", "minimum", "per message", "minimum"));
    for (const wire::access_row& r : in.rows) {
        lines.push_back(fmt::format("  {:<22} {:>8} {:>10} {:>10} {:>12} {:>10}",
                                    wire::message_kind_name(r.kind), r.messages, r.accesses,
                                    r.minimum, ratio(r.accesses, r.messages),
                                    ratio(r.minimum, r.messages)));
    }
    // Idle accesses belong to no message, so the message column holds a dash.
    lines.push_back(
        fmt::format("  {:<22} {:>8} {:>10}", "between messages", "-", in.totals.idle_accesses));
    lines.push_back(fmt::format("  {:<22} {:>8} {:>10}", "all", "-", in.totals.accesses));
    return lines;
}

}  // namespace korvid::host
