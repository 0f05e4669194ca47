// The requests' bytes on the wire, run by the native driver tests
// (tests/requests_test.cpp) and by the Wine tests of the shipped KORVID.dll:
// each row issues one request through the operation table on a freshly booted
// module and names the message's length and data bytes. The request is the
// first of its session, so the board receives it numbered 1.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "korvid.h"
#include "tests/cases/row_name.h"

namespace korvid::cases {

using bytes = std::vector<std::uint8_t>;

// Source bytes of a write: 1, 2, 3, ... so that a shifted or cut copy shows.
inline const std::array<std::uint8_t, 600> SOURCE = [] {
    std::array<std::uint8_t, 600> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i + 1);
    return s;
}();

inline const char TWENTY[] = "abcdefghijklmnopqrst";

// Completion callbacks for requests whose completion the row does not reach.
inline void KORVID_CALL ignore_read_done(std::uint32_t, std::uint16_t, const std::uint8_t*) {}
inline void KORVID_CALL ignore_write_done(std::uint32_t, std::int32_t, std::int32_t) {}

inline bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }

inline bytes cat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct wire_case {
    const char* name;
    int channel;
    std::uint16_t (*issue)(const ::driver_table&, channel_record*);
    std::uint16_t len;
    bytes head;           // data bytes from byte 0 on; every byte after them is 0 ...
    std::size_t payload;  // ... but for a write's source bytes from byte 12 on
};

inline void PrintTo(const wire_case& c, std::ostream* os) { print_row_name(c, os); }

// The row's data bytes in full.
inline bytes data_of(const wire_case& c) {
    bytes expected(c.len, 0);
    std::copy(c.head.begin(), c.head.end(), expected.begin());
    std::copy_n(SOURCE.begin(), c.payload, expected.begin() + 12);
    return expected;
}

inline const wire_case WIRE_CASES[] = {
    // Argument 2 cut to its low 8 bits; argument 3 travels last.
    {.name = "r30_sends_arguments_2_4_5_3",
     .channel = 0,
     .issue = [](const ::driver_table& t,
                 channel_record* r) { return t.channel_request_30(r, 0x101, 2, 3, 4); },
     .len = 12,
     .head = {0x30, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x04, 0x00, 0x02},
     .payload = 0},
    {.name = "r3d_carries_index_and_index_plus_one",
     .channel = 5,
     .issue = [](const ::driver_table& t, channel_record* r) { return t.channel_request_3d(r); },
     .len = 12,
     .head = {0x3D, 0x05, 0x00, 0x06},
     .payload = 0},
    // Byte 3 is argument 2's low byte, not index + 1.
    {.name = "r3f_sends_two_16_bit_arguments",
     .channel = 3,
     .issue = [](const ::driver_table& t,
                 channel_record* r) { return t.channel_request_3f(r, 0x102, 0x10304); },
     .len = 12,
     .head = {0x3F, 0x03, 0x01, 0x02, 0x03, 0x04},
     .payload = 0},
    {.name = "r36_sends_its_argument_in_bytes_4_and_5",
     .channel = 1,
     .issue = [](const ::driver_table& t,
                 channel_record* r) { return t.channel_request_36(r, 0x102); },
     .len = 12,
     .head = {0x36, 0x01, 0x00, 0x00, 0x01, 0x02},
     .payload = 0},
    // read_param and the count keep their low 16 bits; the count is held to 500;
    // a 3-byte string is padded with zeros, a 20-byte one cut to 16 without terminator.
    {.name = "read_with_param_count_and_strings",
     .channel = 2,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             t.channel_set_param(r, 0x10102, 1);
             return t.channel_read(r, 7, 1000, "ABC", TWENTY, ignore_read_done);
         },
     .len = 44,
     .head = cat({{0x35, 0x02, 0x01, 0x02, 0x01, 0xF4, 0x03, 0, 0, 0, 0, 0},
                  text("ABC"),
                  bytes(13, 0),
                  text("abcdefghijklmnop")}),
     .payload = 0},
    {.name = "read_with_empty_strings_and_write_param_set",
     .channel = 4,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             t.channel_set_param(r, 0x7777, 0);
             return t.channel_read(r, 7, 20, "", "", ignore_read_done);
         },
     .len = 44,
     .head = {0x35, 0x04, 0x00, 0x00, 0x00, 0x14, 0x05},
     .payload = 0},
    // A null string is sent as the empty string: the same bytes.
    {.name = "read_with_null_first_string",
     .channel = 4,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             return t.channel_read(r, 7, 20, nullptr, "ABC", ignore_read_done);
         },
     .len = 44,
     .head = cat(
         {{0x35, 0x04, 0x00, 0x00, 0x00, 0x14, 0x05, 0, 0, 0, 0, 0}, bytes(16, 0), text("ABC")}),
     .payload = 0},
    {.name = "read_with_null_second_string",
     .channel = 4,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             return t.channel_read(r, 7, 20, "ABC", nullptr, ignore_read_done);
         },
     .len = 44,
     .head = cat({{0x35, 0x04, 0x00, 0x00, 0x00, 0x14, 0x05, 0, 0, 0, 0, 0}, text("ABC")}),
     .payload = 0},
    // No source is needed for no bytes.
    {.name = "write_count_0",
     .channel = 4,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             return t.channel_write(r, 7, 0, nullptr, ignore_write_done);
         },
     .len = 12,
     .head = {0x34, 0x04, 0x00, 0x00, 0x00, 0x00, 0x05},
     .payload = 0},
    {.name = "write_count_5",
     .channel = 4,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             return t.channel_write(r, 88, 5, SOURCE.data(), ignore_write_done);
         },
     .len = 17,
     .head = {0x34, 0x04, 0x00, 0x00, 0x00, 0x05, 0x05},
     .payload = 5},
    {.name = "write_count_500",
     .channel = 4,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             t.channel_set_param(r, 0x7777, 2);  // reaches no byte of the write
             return t.channel_write(r, 7, 500, SOURCE.data(), ignore_write_done);
         },
     .len = 512,
     .head = {0x34, 0x04, 0x00, 0x00, 0x01, 0xF4, 0x05},
     .payload = 500},
    {.name = "write_count_501_held_to_500",
     .channel = 4,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             return t.channel_write(r, 7, 501, SOURCE.data(), ignore_write_done);
         },
     .len = 512,
     .head = {0x34, 0x04, 0x00, 0x00, 0x01, 0xF4, 0x05},
     .payload = 500},
    {.name = "write_count_65535_held_to_500",
     .channel = 4,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             return t.channel_write(r, 7, 65535, SOURCE.data(), ignore_write_done);
         },
     .len = 512,
     .head = {0x34, 0x04, 0x00, 0x00, 0x01, 0xF4, 0x05},
     .payload = 500},
    // n is the count's low 16 bits, as an unsigned number, then at most 500:
    // a host that declares the count as 16 bits may leave the upper half of
    // the argument undefined, and no count is refused.
    {.name = "write_count_2_16_sends_0",
     .channel = 4,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             return t.channel_write(r, 7, 0x10000, SOURCE.data(), ignore_write_done);
         },
     .len = 12,
     .head = {0x34, 0x04, 0x00, 0x00, 0x00, 0x00, 0x05},
     .payload = 0},
    // n is 0, so no source is needed.
    {.name = "write_count_2_16_without_a_source_sends_0",
     .channel = 4,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             return t.channel_write(r, 7, 0x10000, nullptr, ignore_write_done);
         },
     .len = 12,
     .head = {0x34, 0x04, 0x00, 0x00, 0x00, 0x00, 0x05},
     .payload = 0},
    {.name = "write_count_2_16_plus_5_sends_5",
     .channel = 4,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             return t.channel_write(r, 7, 0x10005, SOURCE.data(), ignore_write_done);
         },
     .len = 17,
     .head = {0x34, 0x04, 0x00, 0x00, 0x00, 0x05, 0x05},
     .payload = 5},
    {.name = "write_count_upper_half_undefined_sends_5",
     .channel = 4,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             return t.channel_write(r, 7, -0x10000 + 5, SOURCE.data(), ignore_write_done);
         },
     .len = 17,
     .head = {0x34, 0x04, 0x00, 0x00, 0x00, 0x05, 0x05},
     .payload = 5},
    // -1 is 0xFFFF in its low 16 bits: 500.
    {.name = "write_count_minus_1_sends_500",
     .channel = 4,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             return t.channel_write(r, 7, -1, SOURCE.data(), ignore_write_done);
         },
     .len = 512,
     .head = {0x34, 0x04, 0x00, 0x00, 0x01, 0xF4, 0x05},
     .payload = 500},
    {.name = "write_count_most_negative_sends_0",
     .channel = 4,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             return t.channel_write(r, 7, INT32_MIN, SOURCE.data(), ignore_write_done);
         },
     .len = 12,
     .head = {0x34, 0x04, 0x00, 0x00, 0x00, 0x00, 0x05},
     .payload = 0},
    {.name = "read_count_2_16_plus_5_asks_for_5",
     .channel = 2,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             return t.channel_read(r, 7, 0x10005, "", "", ignore_read_done);
         },
     .len = 44,
     .head = {0x35, 0x02, 0x00, 0x00, 0x00, 0x05, 0x03},
     .payload = 0},
    {.name = "read_count_minus_1_asks_for_500",
     .channel = 2,
     .issue = [](const ::driver_table& t,
                 channel_record* r) { return t.channel_read(r, 7, -1, "", "", ignore_read_done); },
     .len = 44,
     .head = {0x35, 0x02, 0x00, 0x00, 0x01, 0xF4, 0x03},
     .payload = 0},
    {.name = "read_count_most_negative_asks_for_0",
     .channel = 2,
     .issue =
         [](const ::driver_table& t, channel_record* r) {
             return t.channel_read(r, 7, INT32_MIN, "", "", ignore_read_done);
         },
     .len = 44,
     .head = {0x35, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03},
     .payload = 0},
};

// ---- Writes without a source -------------------------------------------------------
// A null source with n above 0 is refused with ERR_REQUEST before a tag is
// taken: nothing is sent, nothing changes, no text is reported.

struct refused_write_case {
    const char* name;
    std::int32_t count;
};

inline void PrintTo(const refused_write_case& c, std::ostream* os) { print_row_name(c, os); }

inline const refused_write_case REFUSED_WRITE_CASES[] = {
    {.name = "null_source_count_1", .count = 1},
    {.name = "null_source_count_500", .count = 500},
    // n is 500 and 5: the count's low 16 bits decide, as for any write.
    {.name = "null_source_count_minus_1", .count = -1},
    {.name = "null_source_count_2_16_plus_5", .count = 0x10005},
};

}  // namespace korvid::cases
