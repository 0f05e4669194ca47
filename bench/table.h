// The closing table: one row per figure with its measured value, its limit,
// the ratio between them and whether the goal is met.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace korvid::bench {

enum class verdict { met, missed, info, not_measured };

struct row {
    std::string figure;
    std::string measured;
    std::string limit;
    std::string ratio;
    std::string goal;  // the goal the ratio is held to, e.g. "= 1.000"
    verdict outcome = verdict::info;
    std::string note;  // printed under the table when not empty
};

class results_table {
public:
    void add(row r) { rows_.push_back(std::move(r)); }
    const std::vector<row>& rows() const { return rows_; }

    void print(std::FILE* out) const;
    std::string markdown() const;
    bool all_goals_met() const;

private:
    std::vector<row> rows_;
};

// Number formatting for the rows.
std::string fixed(double value, int decimals);
std::string with_unit(double value, int decimals, const char* unit);
std::string integer(unsigned long long value);
// A byte count as MiB or KiB when it is a whole number of them.
std::string size_text(unsigned long long bytes);
std::string verdict_text(verdict v);

}  // namespace korvid::bench
