// The hostile-frame table, run by the native driver tests
// (tests/hostile_frames_test.cpp) and by the Wine tests of the shipped
// KORVID.dll: malformed and hostile frames from the board, each row with a
// request in flight, the frames the board sends instead of the request's
// reply, and the row's one outcome: which callback ran (if any), the count
// and bytes that read_done got, whether the request is still pending and how
// many tags stay taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "sim/frame.h"
#include "tests/cases/row_name.h"

namespace korvid::cases {

using bytes = std::vector<std::uint8_t>;

// The request tags: message numbers 0x81..0xFF name tags 1..127.
inline constexpr int ALL_TAGS = 127;
// A receive keeps 1018 data bytes; a read reply's first 4 are its header.
inline constexpr std::size_t KEPT_PAYLOAD = 1018 - 4;

// What is in flight when the frames come.
enum class in_flight {
    read_on_tag_1,   // a read on channel 0
    write_on_tag_1,  // a write on channel 0
    all_127_tags,    // 127 reads on channel 0: tags 1..126 orphaned, 127 pending
};

enum class completes { nothing, the_read, the_write };

struct hostile_row {
    const char* name;
    in_flight pending;
    std::vector<sim::board_frame> frames;
    completes outcome;
    std::uint16_t count;     // read_done's count
    bytes payload;           // its bytes
    bool still_pending;      // the request in flight is still pending afterwards
    std::size_t tags_taken;  // afterwards
};

inline void PrintTo(const hostile_row& row, std::ostream* os) { print_row_name(row, os); }

inline bytes payload_of(std::size_t n, std::uint8_t seed = 0x40) {
    bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 3);
    return p;
}

// A read reply: code 0x35, channel byte, the 16-bit number (twice the
// count), then the payload.
inline sim::board_frame read_reply(std::uint8_t mnum, std::uint16_t number, const bytes& payload,
                                   std::uint8_t channel = 0) {
    bytes data{wire::REQ_READ, channel, static_cast<std::uint8_t>(number >> 8),
               static_cast<std::uint8_t>(number & 0xFF)};
    data.insert(data.end(), payload.begin(), payload.end());
    return sim::make_frame(mnum, data);
}

inline sim::board_frame data_frame(std::uint8_t mnum, bytes data) {
    return sim::make_frame(mnum, data);
}

inline const hostile_row HOSTILE_ROWS[] = {
    // The receiver checks neither magic nor checksum: the frame counts.
    {.name = "wrong_magic",
     .pending = in_flight::read_on_tag_1,
     .frames = {sim::with_magic(read_reply(0x81, 8, payload_of(4)), 0x1234)},
     .outcome = completes::the_read,
     .count = 4,
     .payload = payload_of(4),
     .still_pending = false,
     .tags_taken = 0},
    {.name = "wrong_checksum",
     .pending = in_flight::read_on_tag_1,
     .frames = {sim::with_cs(read_reply(0x81, 8, payload_of(4)), 0x77)},
     .outcome = completes::the_read,
     .count = 4,
     .payload = payload_of(4),
     .still_pending = false,
     .tags_taken = 0},
    // Lengths: nothing, more than a receive keeps, the most a header can say.
    {.name = "length_0",
     .pending = in_flight::read_on_tag_1,
     .frames = {data_frame(0x81, {})},
     .outcome = completes::the_read,
     .count = 0,
     .payload = {},
     .still_pending = false,
     .tags_taken = 0},
    {.name = "length_1019_keeps_1018",
     .pending = in_flight::read_on_tag_1,
     .frames = {read_reply(0x81, 4000, payload_of(1015))},
     .outcome = completes::the_read,
     .count = KEPT_PAYLOAD,
     .payload = payload_of(KEPT_PAYLOAD),
     .still_pending = false,
     .tags_taken = 0},
    {.name = "length_ffff_keeps_1018",
     .pending = in_flight::read_on_tag_1,
     .frames = {sim::with_len(read_reply(0x81, 0xFFFF, payload_of(KEPT_PAYLOAD)), 0xFFFF)},
     .outcome = completes::the_read,
     .count = KEPT_PAYLOAD,
     .payload = payload_of(KEPT_PAYLOAD),
     .still_pending = false,
     .tags_taken = 0},
    // Message numbers that are not replies, and the two ends of the tags.
    {.name = "number_00_dropped",
     .pending = in_flight::read_on_tag_1,
     .frames = {read_reply(0x00, 8, payload_of(4))},
     .outcome = completes::nothing,
     .count = 0,
     .payload = {},
     .still_pending = true,
     .tags_taken = 1},
    {.name = "number_7f_dropped",
     .pending = in_flight::read_on_tag_1,
     .frames = {read_reply(0x7F, 8, payload_of(4))},
     .outcome = completes::nothing,
     .count = 0,
     .payload = {},
     .still_pending = true,
     .tags_taken = 1},
    {.name = "number_80_names_no_tag",
     .pending = in_flight::read_on_tag_1,
     .frames = {read_reply(0x80, 8, payload_of(4))},
     .outcome = completes::nothing,
     .count = 0,
     .payload = {},
     .still_pending = true,
     .tags_taken = 1},
    {.name = "number_ff_completes_tag_127",
     .pending = in_flight::all_127_tags,
     .frames = {read_reply(0xFF, 8, payload_of(4))},
     .outcome = completes::the_read,
     .count = 4,
     .payload = payload_of(4),
     .still_pending = false,
     .tags_taken = 126},
    // Replies that no request is waiting for.
    {.name = "tag_that_no_request_holds",
     .pending = in_flight::read_on_tag_1,
     .frames = {read_reply(0x85, 8, payload_of(4))},
     .outcome = completes::nothing,
     .count = 0,
     .payload = {},
     .still_pending = true,
     .tags_taken = 1},
    {.name = "duplicate_reply_completes_once",
     .pending = in_flight::read_on_tag_1,
     .frames = {read_reply(0x81, 8, payload_of(4)), read_reply(0x81, 8, payload_of(4, 0x90))},
     .outcome = completes::the_read,
     .count = 4,
     .payload = payload_of(4),
     .still_pending = false,
     .tags_taken = 0},
    // The tag alone decides: the channel and code bytes play no part.
    {.name = "foreign_channel_byte",
     .pending = in_flight::read_on_tag_1,
     .frames = {read_reply(0x81, 8, payload_of(4), 3)},
     .outcome = completes::the_read,
     .count = 4,
     .payload = payload_of(4),
     .still_pending = false,
     .tags_taken = 0},
    {.name = "read_code_on_a_write_reply",
     .pending = in_flight::write_on_tag_1,
     .frames = {read_reply(0x81, 8, payload_of(4))},
     .outcome = completes::the_write,
     .count = 0,
     .payload = {},
     .still_pending = false,
     .tags_taken = 0},
    // Read replies that bring less than they say.
    {.name = "read_reply_of_3_data_bytes",
     .pending = in_flight::read_on_tag_1,
     .frames = {data_frame(0x81, {wire::REQ_READ, 0, 0x7F})},
     .outcome = completes::the_read,
     .count = 0,
     .payload = {},
     .still_pending = false,
     .tags_taken = 0},
    {.name = "read_reply_of_2_data_bytes",
     .pending = in_flight::read_on_tag_1,
     .frames = {data_frame(0x81, {wire::REQ_READ, 0})},
     .outcome = completes::the_read,
     .count = 0,
     .payload = {},
     .still_pending = false,
     .tags_taken = 0},
    {.name = "read_reply_shorter_than_its_count",
     .pending = in_flight::read_on_tag_1,
     .frames = {read_reply(0x81, 200, payload_of(10))},
     .outcome = completes::the_read,
     .count = 10,
     .payload = payload_of(10),
     .still_pending = false,
     .tags_taken = 0},
};

}  // namespace korvid::cases
