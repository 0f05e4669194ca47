// How GoogleTest prints the driver's result enums: by name.
#pragma once

#include <ostream>

#include "link/board_link.h"

namespace korvid {

// GoogleTest finds this by argument-dependent lookup, so it sits in korvid beside the enum rather
// than in korvid::test. A value that matches no case leaves the switch and prints as its number,
// so 9 would give "send_result(9)".
inline void PrintTo(send_result r, std::ostream* os) {
    switch (r) {
        case send_result::accepted: *os << "accepted"; return;
        case send_result::not_accepted: *os << "not_accepted"; return;
        case send_result::unacknowledged: *os << "unacknowledged"; return;
        case send_result::unanswered: *os << "unanswered"; return;
    }
    *os << "send_result(" << static_cast<int>(r) << ")";
}

// Each case returns at once, so the numeric fallback after the switch is reached only by a value
// without a name here.
inline void PrintTo(wait_result r, std::ostream* os) {
    switch (r) {
        case wait_result::timed_out: *os << "timed_out"; return;
        case wait_result::attention: *os << "attention"; return;
        case wait_result::pending_flag: *os << "pending_flag"; return;
    }
    *os << "wait_result(" << static_cast<int>(r) << ")";
}

}  // namespace korvid
