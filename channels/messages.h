// The channel messages' layouts as the driver builds and reads them: request
// codes, the position of every field among a message's data bytes, and the
// reply's fields. 16-bit fields travel most significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvid {

// ---- Request codes: data byte 0 of every request ----------------------------------
enum request_code : std::uint8_t {
    REQ_30 = 0x30,
    REQ_WRITE = 0x34,
    REQ_READ = 0x35,
    REQ_36 = 0x36,
    REQ_3D = 0x3D,
    REQ_3F = 0x3F,
};

// ---- Fields every request carries ------------------------------------------------------
inline constexpr std::size_t REQ_CODE_AT = 0;
inline constexpr std::size_t REQ_CHANNEL_AT = 1;  // the low 8 bits of channel_index

// ---- 0x30: four arguments' low bytes, each after a zero byte; argument 3 last ------------
inline constexpr std::uint16_t R30_LEN = 12;
inline constexpr std::size_t R30_INDEX_PLUS_ONE_AT = 3;
inline constexpr std::size_t R30_ARG2_AT = 5;
inline constexpr std::size_t R30_ARG4_AT = 7;
inline constexpr std::size_t R30_ARG5_AT = 9;
inline constexpr std::size_t R30_ARG3_AT = 11;

// ---- 0x3D: no argument ------------------------------------------------------------------
inline constexpr std::uint16_t R3D_LEN = 12;
inline constexpr std::size_t R3D_INDEX_PLUS_ONE_AT = 3;

// ---- 0x3F: two 16-bit arguments ----------------------------------------------------------
inline constexpr std::uint16_t R3F_LEN = 12;
inline constexpr std::size_t R3F_ARG2_AT = 2;
inline constexpr std::size_t R3F_ARG3_AT = 4;

// ---- 0x36: one 16-bit argument -------------------------------------------------------------
inline constexpr std::uint16_t R36_LEN = 12;
inline constexpr std::size_t R36_ARG2_AT = 4;

// ---- 0x35, the read --------------------------------------------------------------------------
inline constexpr std::uint16_t READ_LEN = 44;
inline constexpr std::size_t READ_PARAM_AT = 2;  // 16 bits of read_param
inline constexpr std::size_t READ_COUNT_AT = 4;  // 16 bits of n
inline constexpr std::size_t READ_INDEX_PLUS_ONE_AT = 6;
inline constexpr std::size_t READ_FIRST_STRING_AT = 12;
inline constexpr std::size_t READ_SECOND_STRING_AT = 28;
inline constexpr std::size_t READ_STRING_FIELD = 16;  // bytes per string field

// ---- 0x34, the write: n bytes of the source after its twelve bytes of fields -----------------
inline constexpr std::size_t WRITE_COUNT_AT = 4;  // 16 bits of n
inline constexpr std::size_t WRITE_INDEX_PLUS_ONE_AT = 6;
inline constexpr std::size_t WRITE_BYTES_AT = 12;
inline constexpr std::uint16_t WRITE_FIELDS_LEN = 12;

// n, the count of a read or write, is held to this many bytes.
inline constexpr std::uint16_t COUNT_MAX = 500;

// ---- The board's reply, under the request's tag with the answer bit set ---------------------
inline constexpr std::size_t REPLY_NUMBER_AT = 2;   // read: 16 bits, twice the count
inline constexpr std::size_t REPLY_PAYLOAD_AT = 4;  // read: the bytes read
// What write_done is given besides the user value.
inline constexpr std::int32_t WRITE_DONE_ZERO = 0;
inline constexpr std::int32_t WRITE_DONE_COUNT = 500;

// ---- channel_set_param ------------------------------------------------------------------------
// The selector that sets read_param; every other value sets write_param.
inline constexpr std::int32_t SET_PARAM_READ = 1;

}  // namespace korvid
