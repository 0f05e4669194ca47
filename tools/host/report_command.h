// What --diagnose and --report do with a capture (--decode) and with a live
// run: the analysis of tools/host/report.h over every port access, then the
// findings as text lines on standard output and the HTML report.
#pragma once

#include <cstdio>
#include <string>

#include "tools/host/host_options.h"
#include "tools/host/report.h"

namespace korvid::host {

// The exit statuses of --diagnose: 0 when no finding is an error, 1 when
// one is (a damaged capture is one too). Of --report alone: 0 once the
// report is written, 1 for a damaged capture or a report that could not be
// written. 2 for a capture that can't be read or a report that can't be
// opened.
inline constexpr int DIAGNOSED_CLEAN = 0;
inline constexpr int DIAGNOSED_ERROR = 1;

// --decode CAPTURE with --diagnose or --report (and any of --trace,
// --timeline and --pcap, written first); without either, decode_command.
int decode_with_report(const host_options& o, std::FILE* out, std::FILE* err);

}  // namespace korvid::host
