// The board's side of the link protocol: its port block, the command and
// status codes, the frame and the message codes it speaks. The board is the
// driver's peer, so it keeps its own copy of these numbers rather than
// borrowing the driver's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvid::wire {

// ---- Port block: offsets from the board's base address ------------------------
enum port_offset : std::uint8_t {
    PORT_DATA = 0,        // in/out: one frame byte per access
    PORT_UNUSED = 1,      // never used by the protocol; reads float (0xFF)
    PORT_FLAGS = 2,       // in: flag bits
    PORT_CMD_STATUS = 3,  // out: command register; in: status register
};
inline constexpr std::uint8_t PORT_COUNT = 4;
inline constexpr std::uint8_t ATTN = 0x10;  // PORT_FLAGS: the board asks for attention
inline constexpr std::uint16_t DEFAULT_BASE = 0x2A0;

// ---- Command register (written by the driver) ------------------------------------
enum command : std::uint8_t {
    CMD_MSG_READ = 0x01,     // the driver has read the board's message
    CMD_MSG_WRITTEN = 0x04,  // the driver has written a message; again per attempt
    CMD_END = 0x05,          // end of an exchange
    CMD_BOOT_DRAIN = 0x50,   // answers ST_BOOT_DRAIN, before the drain reads
    CMD_BOOT_HELLO = 0x55,   // answers ST_BOOT_HELLO
    CMD_DRAIN_DONE = 0x5A,   // after the drain reads
    CMD_RESET = 0xFE,        // resets the board
};

// ---- Status register (read by the driver) ------------------------------------------
enum status : std::uint8_t {
    ST_ACCEPTED = 0x01,    // the board took the message
    ST_MSG_READY = 0x04,   // the board holds a message for the driver
    ST_END = 0x05,         // the board ends the exchange
    ST_BOOT_DRAIN = 0x50,  // boot: drain the data port
    ST_BOOT_HELLO = 0x55,  // boot: hello
};

// ---- Frame ---------------------------------------------------------------------------
inline constexpr std::uint16_t MSG_MAGIC = 0xADF0;  // travels low byte first
inline constexpr std::size_t HEADER_SIZE = 6;
inline constexpr std::uint16_t RX_DATA_MAX = 1018;  // data bytes the driver keeps
inline constexpr int DRAIN_READS = 1024;            // data-port reads of a boot drain

// Sum of the data bytes modulo 256, with 0xFF sent as 0x00.
constexpr std::uint8_t checksum(std::span<const std::uint8_t> data) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : data) sum = static_cast<std::uint8_t>(sum + b);
    return sum == 0xFF ? 0x00 : sum;
}

// ---- Boot messages, by data byte 0 ------------------------------------------------------
enum boot_code : std::uint8_t {
    MSG_ANSWER = 0x01,      // driver to board: answer to a query
    MSG_FILE_DATA = 0x10,   // driver to board: file block or end of file
    MSG_FILE_REQ_A = 0x10,  // board to driver: file request
    MSG_FILE_REQ_B = 0x11,
    MSG_BOOT_NOTE = 0x12,
    MSG_QUERY = 0x13,
    MSG_BOOT_DONE = 0x14,
};
inline constexpr std::uint8_t FILE_BLOCK_MARK = 0x00;  // data byte 1 of a file block
inline constexpr std::uint8_t FILE_END_MARK = 0xFF;    // data byte 1 of the end of file
inline constexpr std::uint8_t ANSWER_BIT = 0x80;       // mnum of an answer or a reply

// ---- Channel requests, by data byte 0 -----------------------------------------------------
enum request_code : std::uint8_t {
    REQ_30 = 0x30,
    REQ_WRITE = 0x34,
    REQ_READ = 0x35,
    REQ_36 = 0x36,
    REQ_3D = 0x3D,
    REQ_3F = 0x3F,
};
inline constexpr std::size_t REQUEST_COUNT_AT = 4;   // 16-bit count n, big-endian
inline constexpr std::size_t WRITE_PAYLOAD_AT = 12;  // first payload byte of a write
inline constexpr std::size_t REPLY_PAYLOAD_AT = 4;   // first payload byte of a read reply

}  // namespace korvid::wire
