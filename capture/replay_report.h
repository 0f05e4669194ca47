// The replay's words: the report of the first divergence (a departure of the
// driver's, and a stall, both built by divergence_lines), the decoded
// exchange around it, and the texts both use.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "capture/format.h"

namespace korvid::capture::replay_detail {

std::string ms_text(std::uint64_t us);  // "2017.168 ms"
std::string hex_port(std::uint16_t port);
std::string thread_name(std::uint16_t index);  // "thread 1" for index 0

// A divergence, however it was found.
struct divergence {
    std::uint64_t access = 0;  // the number of the access where it is, from 1
    std::uint64_t at_us = 0;
    std::uint16_t thread = 0;
    std::string where;  // what follows the thread: ", in slot 8 (channel_read)"
    std::string holds;  // what the capture holds there
    std::string did;    // what the driver did
    std::string note;
    std::vector<std::string> others;   // "thread 2: in slot 0 (device_poll), ..."
    std::vector<std::string> context;  // the decoded exchange around it
};

std::vector<std::string> divergence_lines(const divergence& d);

// The capture's accesses just before at_us (behind) and a little after it
// (the head, when there is one, and then what ahead hands out, CONTEXT_AHEAD
// of them at most), decoded; the line where the driver departs is marked.
std::vector<std::string> context_lines(std::uint16_t base, const std::deque<element>& behind,
                                       const element* head,
                                       const std::function<bool(element&)>& ahead,
                                       std::uint64_t at_us);

// Machine elements kept behind the head for the context of a divergence.
inline constexpr std::size_t CONTEXT_BEHIND = 4096;

}  // namespace korvid::capture::replay_detail
