// The kinds of message on the link as the board's side tells them apart:
// their names, how a frame is classified from its first bytes, and the port
// accesses each needs at the least. The trace decoder, the benchmarks'
// boards and korvid-host's summary all count by these kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/protocol.h"

namespace korvid::wire {

// The numbers are part of the pcapng packet (its kind byte, which
// capture/korvid.lua names): a new kind goes at the end, before none of
// these, and korvid.lua's table takes it too.
enum class message_kind : std::uint8_t {
    // The boot's handshakes and messages.
    boot_hello,    // ST_BOOT_HELLO and CMD_BOOT_HELLO
    boot_drain,    // ST_BOOT_DRAIN, CMD_BOOT_DRAIN, the drain reads, CMD_DRAIN_DONE
    boot_message,  // a frame of the board's that is not a reply (file request, query, ...)
    query_answer,  // the driver's answer to a query
    file_block,
    end_of_file,
    // The driver's requests, by their code.
    request_30,
    request_3d,
    request_3f,
    request_36,
    read_request,
    write_request,
    // The board's replies, by the request they answer.
    read_reply,
    write_reply,
    other_reply,  // a reply to neither a read nor a write
    other_send,   // a frame of the driver's that fits none of the above
    reset,        // CMD_RESET
};
inline constexpr std::size_t MESSAGE_KINDS = 17;

// "file block", "read reply", ...
const char* message_kind_name(message_kind kind);

// A frame the driver sent, from its message number and its first data bytes
// (bytes 0 and 1 are looked at; fewer are fine for a short frame).
message_kind sent_kind(std::uint8_t mnum, std::span<const std::uint8_t> data);

// A frame of the board's: a reply (a message number above ANSWER_BIT) is
// named by the code of the request it answers; anything else is a boot
// message.
message_kind received_kind(std::uint8_t mnum, std::uint8_t request_code);

// Which timeline track a kind of message belongs to.
enum class track : std::uint8_t { boot, boot_messages, download, requests, replies };
track track_of(message_kind kind);

// ---- What each message needs at the least -----------------------------------------------
// A message crosses the data port as its header and data bytes, and takes two
// handshakes of a command, one flag read that finds ATTN and one status read:
// CMD_MSG_WRITTEN and the send status, CMD_END and the acknowledgement for a
// send; the ATTN read and ST_MSG_READY before a frame of the board's, and
// CMD_MSG_READ, the ATTN read and ST_END, then CMD_END, after it.
inline constexpr std::uint64_t HANDSHAKE_ACCESSES = 3;
// Of a received frame's handshakes: the ATTN read and ST_MSG_READY that
// announce it (which belong to the send before it when its acknowledgement
// announced the frame), and the closing CMD_END (absent when the board
// closes with another status).
inline constexpr std::uint64_t ANNOUNCE_ACCESSES = 2;
inline constexpr std::uint64_t CLOSE_ACCESSES = 1;
// The boot's two bare handshakes: the ATTN read, the status and the command;
// the drain adds its data reads and CMD_DRAIN_DONE.
inline constexpr std::uint64_t BOOT_HELLO_ACCESSES = 3;
inline constexpr std::uint64_t BOOT_DRAIN_ACCESSES = 4 + DRAIN_READS;
inline constexpr std::uint64_t RESET_ACCESSES = 1;

// The fewest port accesses for one message of the kind carrying data_len
// data bytes (data_len is ignored by the handshakes that carry no frame).
constexpr std::uint64_t message_minimum(message_kind kind, std::uint64_t data_len) {
    switch (kind) {
        case message_kind::boot_hello: return BOOT_HELLO_ACCESSES;
        case message_kind::boot_drain: return BOOT_DRAIN_ACCESSES;
        case message_kind::reset: return RESET_ACCESSES;
        default: return HEADER_SIZE + data_len + 2 * HANDSHAKE_ACCESSES;
    }
}

}  // namespace korvid::wire
