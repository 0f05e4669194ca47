// The three services of the host's services library, as the driver calls them.
// On Windows they are imported by ordinal (12, 20, 44) from the library; on
// this machine the program that links the driver defines them.
#pragma once

#include "korvid.h"

extern "C" {
// Called first by every procedure of the driver. Must not call the driver.
void KORVID_CALL host_entry_hook(void);
// Path prefix of the files the board asks for; the name follows it directly.
const char* KORVID_CALL host_file_prefix(void);
// One line of text from the named source, without a line end.
void KORVID_CALL host_message(const char* source, const char* text);
}

namespace korvid {
// Source name of every text the driver reports.
inline constexpr const char* SOURCE_NAME = "KORVID";

// Reports one line through the host's message service.
inline void report(const char* text) { host_message(SOURCE_NAME, text); }
}  // namespace korvid
