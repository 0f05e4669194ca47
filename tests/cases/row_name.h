// What the parameterised suites of both builds name their rows by: the row's
// own name, which the tables write as an identifier.
//
//     INSTANTIATE_TEST_SUITE_P(frames, hostile_frames, ::testing::ValuesIn(cases::HOSTILE_ROWS),
//                              cases::row_name{});
#pragma once

#include <ostream>
#include <string>

namespace korvid::cases {

struct row_name {
    template <typename ParamInfo>
    std::string operator()(const ParamInfo& info) const {
        return info.param.name;
    }
};

// A row printed as its name, for GoogleTest's messages; each table's header
// declares a PrintTo for its row type that calls this.
template <typename Row>
void print_row_name(const Row& row, std::ostream* os) {
    *os << row.name;
}

}  // namespace korvid::cases
