// Requests whose send the board accepted but whose acknowledgement missed its
// window, run by the native driver tests (tests/requests_test.cpp) and by the
// Wine tests of the shipped KORVID.dll. The board has the message and acts on
// it, so the request was sent: it returns 0 as after a timely acknowledgement,
// "time-out waiting for ack" is reported, a read or write is pending under its
// tag and the board's reply completes it, and a fire-and-forget request's tag
// is free again at once.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "korvid.h"
#include "tests/cases/request_bytes.h"
#include "tests/cases/row_name.h"

namespace korvid::cases {

inline const std::string LATE_ACK_TEXT = "time-out waiting for ack";

// The board's reply to a read or write comes this long after the request, so
// that it arrives after the acknowledgement window of 3000 ms has closed.
inline constexpr std::uint32_t LATE_REPLY_US = 3'500'000;

enum class late_ack_side { none, read, write };

struct late_ack_row {
    const char* name;
    late_ack_side side;  // what is pending afterwards
    std::uint16_t (*issue)(const ::driver_table&, channel_record*, std::uint32_t user, read_done_fn,
                           write_done_fn);
};

inline void PrintTo(const late_ack_row& row, std::ostream* os) { print_row_name(row, os); }

inline const late_ack_row LATE_ACK_ROWS[] = {
    {.name = "r30_was_sent",
     .side = late_ack_side::none,
     .issue = [](const ::driver_table& t, channel_record* r, std::uint32_t, read_done_fn,
                 write_done_fn) { return t.channel_request_30(r, 1, 2, 3, 4); }},
    {.name = "r3d_was_sent",
     .side = late_ack_side::none,
     .issue = [](const ::driver_table& t, channel_record* r, std::uint32_t, read_done_fn,
                 write_done_fn) { return t.channel_request_3d(r); }},
    {.name = "r3f_was_sent",
     .side = late_ack_side::none,
     .issue = [](const ::driver_table& t, channel_record* r, std::uint32_t, read_done_fn,
                 write_done_fn) { return t.channel_request_3f(r, 1, 2); }},
    {.name = "r36_was_sent",
     .side = late_ack_side::none,
     .issue = [](const ::driver_table& t, channel_record* r, std::uint32_t, read_done_fn,
                 write_done_fn) { return t.channel_request_36(r, 1); }},
    {.name = "read_is_pending_and_its_reply_completes_it",
     .side = late_ack_side::read,
     .issue = [](const ::driver_table& t, channel_record* r, std::uint32_t user, read_done_fn done,
                 write_done_fn) { return t.channel_read(r, user, 8, "a", "b", done); }},
    {.name = "write_is_pending_and_its_reply_completes_it",
     .side = late_ack_side::write,
     .issue = [](const ::driver_table& t, channel_record* r, std::uint32_t user, read_done_fn,
                 write_done_fn done) { return t.channel_write(r, user, 8, SOURCE.data(), done); }},
};

}  // namespace korvid::cases
