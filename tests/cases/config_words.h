// The configuration-word table, run by the native start-up tests
// (tests/startup_test.cpp) and by the Wine tests of the shipped KORVID.dll
// (tests/windows/boot_test.cpp): device_init's three words as msvcrt's
// sscanf reads them ("%d", "%hX", "%d": leading white space skipped,
// trailing text ignored, the port base kept once it parsed), and a port base
// below 0x100 (the system board's own ports) or above 0xFFFC refused like a
// word that does not parse.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cases/row_name.h"

namespace korvid::cases {

struct config_words_row {
    const char* name;
    std::vector<std::string> words;  // after the module's name: argc is their count + 1
    int result;                      // device_init's
    // Afterwards: the block the driver configured, 0 when the port word did
    // not parse or was refused. The board sits there when it is set (else at
    // 0x2A0), and the unload resets that block's command port.
    std::uint16_t port_base;
    std::int32_t first_unit;  // the unit of channel 0, when the boot ran
};

inline void PrintTo(const config_words_row& r, std::ostream* os) { print_row_name(r, os); }

inline const config_words_row CONFIG_WORDS[] = {
    {"plain", {"0", "2A0", "0"}, 1, 0x2A0, 0},
    {"argc_of_3", {"0", "2A0"}, 0, 0, 0},
    {"leading_white_space", {" \t7", "  2A0", "\n 3"}, 1, 0x2A0, 7},
    {"trailing_text_ignored", {"7units", "2A0h", "3x"}, 1, 0x2A0, 7},
    {"lower_case_and_0x_hex", {"-3", "0x2a0", "+0"}, 1, 0x2A0, -3},
    {"white_space_lower_case_trailing_text", {" -7", "\t2a0junk", "3 "}, 1, 0x2A0, -7},
    {"another_block", {"100", "3f8", "1"}, 1, 0x3F8, 100},
    {"word_1_no_number", {"unit", "2A0", "0"}, 0, 0, 0},
    {"word_1_empty", {"", "2A0", "0"}, 0, 0, 0},
    {"word_2_no_number", {"0", "zz", "0"}, 0, 0, 0},
    {"word_2_white_space_only", {"0", "   ", "0"}, 0, 0, 0},
    {"word_3_no_number_keeps_port", {"0", "2A0", "none"}, 0, 0x2A0, 0},
    {"word_3_empty_keeps_port", {"0", "2A0", ""}, 0, 0x2A0, 0},
    // The system board's own ports are no board's block: refused like a
    // word that does not parse, and the port base is not set.
    {"port_0_refused", {"0", "0", "0"}, 0, 0, 0},
    {"port_ff_refused", {"0", "FF", "0"}, 0, 0, 0},
    {"port_f0_refused", {"0", "00f0", "0"}, 0, 0, 0},
    {"port_100_is_the_lowest_accepted", {"0", "100", "0"}, 1, 0x100, 0},
    // The block's four ports must lie below 0x10000: a base past 0xFFFC
    // would wrap its flag and command ports onto the DMA controller's.
    {"port_fffd_refused", {"0", "FFFD", "0"}, 0, 0, 0},
    {"port_ffff_refused", {"0", "ffff", "0"}, 0, 0, 0},
    {"port_fffc_is_the_highest_accepted", {"0", "FFFC", "0"}, 1, 0xFFFC, 0},
};

}  // namespace korvid::cases
