// Printing the table as text for the terminal and as Markdown for the docs.
#include "bench/table.h"

#include <algorithm>
#include <array>

namespace korvid::bench {
namespace {

// Both outputs are built from the same text: each row becomes five cells, which print pads into
// columns and markdown puts between bars, and the rows' notes follow in a pass of their own. The
// number helpers make the strings that callers store in a row beforehand, so nothing here
// recomputes a figure. The verdict on the whole table reads the stored outcomes, never the text.
constexpr std::size_t COLUMNS = 5;

// The order here must match HEADINGS and the header line in markdown. A goal is appended to the
// outcome, so a met row with goal ">= 0.980" reads "yes (>= 0.980)".
std::array<std::string, COLUMNS> cells(const row& r) {
    return {
        r.figure, r.measured, r.limit, r.ratio,
        r.goal.empty() ? verdict_text(r.outcome) : verdict_text(r.outcome) + " (" + r.goal + ")"};
}

const std::array<std::string, COLUMNS> HEADINGS = {"figure", "measured", "limit", "ratio",
                                                   "goal met?"};

}  // namespace

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string with_unit(double value, int decimals, const char* unit) {
    // An empty unit is handled apart so that no trailing space is left; unit must not be null.
    return unit[0] == '\0' ? fixed(value, decimals) : fixed(value, decimals) + " " + unit;
}

std::string integer(unsigned long long value) { return std::to_string(value); }

std::string size_text(unsigned long long bytes) {
    constexpr unsigned long long KIB = 1024;
    // MiB is tried first because a whole number of MiB is also a whole number of KiB. Zero divides
    // by both, so it is kept out and reads "0 B"; 2048 gives "2 KiB" and 1536 stays "1536 B".
    if (bytes != 0 && bytes % (KIB * KIB) == 0) return integer(bytes / (KIB * KIB)) + " MiB";
    if (bytes != 0 && bytes % KIB == 0) return integer(bytes / KIB) + " KiB";
    return integer(bytes) + " B";
}

std::string verdict_text(verdict v) {
    switch (v) {
        case verdict::met: return "yes";
        case verdict::missed: return "NO";
        case verdict::info: return "no goal";
        case verdict::not_measured: return "not measured";
    }
    return "";
}

void results_table::print(std::FILE* out) const {
    // The widths need a full pass over the rows before the first line can go out.
    std::array<std::size_t, COLUMNS> width{};
    for (std::size_t c = 0; c < COLUMNS; ++c) width[c] = HEADINGS[c].size();
    for (const row& r : rows_) {
        auto const cs = cells(r);
        for (std::size_t c = 0; c < COLUMNS; ++c) width[c] = std::max(width[c], cs[c].size());
    }
    auto const line = [&](const std::array<std::string, COLUMNS>& cs) {
        for (std::size_t c = 0; c < COLUMNS; ++c) {
            // The figure name is left-aligned, the numbers right-aligned.
            if (c == 0 || c == COLUMNS - 1)
                std::fprintf(out, "%-*s", static_cast<int>(width[c]), cs[c].c_str());
            else
                std::fprintf(out, "%*s", static_cast<int>(width[c]), cs[c].c_str());
            std::fputs(c + 1 < COLUMNS ? "  " : "\n", out);
        }
    };
    line(HEADINGS);
    // Two spaces after each column but the last, 8 in all, so the rule spans the full line.
    std::size_t total = 2 * (COLUMNS - 1);
    for (std::size_t w : width) total += w;
    std::fprintf(out, "%s\n", std::string(total, '-').c_str());
    for (const row& r : rows_) line(cells(r));
    bool first_note = true;
    for (const row& r : rows_) {
        if (r.note.empty()) continue;
        if (first_note) std::fputs("\nNotes:\n", out);
        first_note = false;
        std::fprintf(out, "- %s: %s\n", r.figure.c_str(), r.note.c_str());
    }
}

std::string results_table::markdown() const {
    std::string text = "| figure | measured | limit | ratio | goal met? |\n";
    text += "|---|---:|---:|---:|---|\n";
    for (const row& r : rows_) {
        auto const cs = cells(r);
        text += "|";
        for (const std::string& c : cs) text += " " + c + " |";
        text += "\n";
    }
    bool first_note = true;
    for (const row& r : rows_) {
        if (r.note.empty()) continue;
        // The leading blank line ends the Markdown table; without it the heading would be taken as
        // another row.
        if (first_note) text += "\nNotes:\n\n";
        first_note = false;
        text += "- " + r.figure + ": " + r.note + "\n";
    }
    return text;
}

bool results_table::all_goals_met() const {
    // Only a missed goal counts against the table: rows without a goal or not measured pass, and
    // so does an empty table.
    return std::none_of(rows_.begin(), rows_.end(),
                        [](const row& r) { return r.outcome == verdict::missed; });
}

}  // namespace korvid::bench
