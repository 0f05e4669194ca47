// Frames as they cross PORT_DATA: the ones the board builds for the driver,
// with every header field open to spoiling, and the ones it collects from the
// driver.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/protocol_names.h"

namespace korvid::sim {

// One message from the board to the driver. By default the header is correct
// for the data; every field can be overridden to make a malformed frame.
struct board_frame {
    std::uint8_t mnum = 0;
    std::vector<std::uint8_t> data;
    std::optional<std::uint8_t> cs;    // default: checksum(data)
    std::uint16_t magic = MSG_MAGIC;   // sent low byte first
    std::optional<std::uint16_t> len;  // default: data.size(); more than data.size()
                                       // serves 0x00 for the missing bytes
    // Status the board shows after CMD_MSG_READ: ST_END expects CMD_END;
    // ST_MSG_READY announces the next queued frame at once; nullopt stays
    // silent (the link then goes idle at once, and a further queued frame is
    // announced after the usual latency).
    std::optional<std::uint8_t> read_reply = ST_END;
    // How long after CMD_MSG_READ it shows: default board_config::reaction_us.
    std::optional<std::uint32_t> read_reply_delay_us;

    // The header and data bytes exactly as they cross PORT_DATA.
    std::vector<std::uint8_t> wire() const;
};

// A frame with the given number and data and a correct header.
board_frame make_frame(std::uint8_t mnum, std::vector<std::uint8_t> data);

// The frame with one header field spoiled: the magic, the checksum or the
// announced length.
board_frame with_magic(board_frame f, std::uint16_t magic);
board_frame with_cs(board_frame f, std::uint8_t cs);
board_frame with_len(board_frame f, std::uint16_t len);

// A frame the driver wrote to PORT_DATA.
struct received_frame {
    std::uint64_t time_us = 0;                       // its last byte
    std::array<std::uint8_t, HEADER_SIZE> header{};  // as on the wire
    std::vector<std::uint8_t> data;
    std::optional<std::uint8_t> send_status;  // what the board answered, if it did
    bool delivered = false;                   // accepted and passed on at CMD_END

    std::uint8_t mnum() const { return header[0]; }
    std::uint8_t cs() const { return header[1]; }
    std::uint16_t magic() const { return static_cast<std::uint16_t>(header[2] | header[3] << 8); }
    std::uint16_t len() const { return static_cast<std::uint16_t>(header[4] << 8 | header[5]); }
};

}  // namespace korvid::sim
