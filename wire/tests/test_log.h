// Access logs built by hand for the decoder's tests: as the board records
// them, one microsecond an access.
#pragma once

#include <cstdint>
#include <vector>

#include "wire/trace_decoder.h"

namespace korvid::wire::testing {

inline constexpr std::uint16_t BASE = 0x2A0;

// Builds an access log as the board records it, one microsecond an access.
class access_log {
public:
    access_log& flags(std::uint8_t value, std::uint32_t repeat = 1) {
        return add(wire::PORT_FLAGS, false, value, repeat);
    }
    access_log& attention() { return flags(wire::ATTN); }
    access_log& status(std::uint8_t value) { return add(wire::PORT_CMD_STATUS, false, value); }
    access_log& command(std::uint8_t value) { return add(wire::PORT_CMD_STATUS, true, value); }
    access_log& frame_out(std::vector<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) add(wire::PORT_DATA, true, b);
        return *this;
    }
    access_log& frame_in(std::vector<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) add(wire::PORT_DATA, false, b);
        return *this;
    }
    // An access of the unused port: no part of any handshake.
    access_log& stray() { return add(wire::PORT_UNUSED, false, 0xFF); }
    // The accesses that follow are made on host thread index.
    access_log& on_thread(std::uint16_t index) {
        thread_ = index;
        return *this;
    }
    access_log& wait_us(std::uint64_t us) {
        time_ += us;
        return *this;
    }
    // A send the board takes at once: CMD_MSG_WRITTEN, ACCEPTED, CMD_END, END.
    access_log& accepted_send(std::vector<std::uint8_t> frame) {
        return frame_out(std::move(frame))
            .command(wire::CMD_MSG_WRITTEN)
            .attention()
            .status(wire::ST_ACCEPTED)
            .command(wire::CMD_END)
            .attention()
            .status(wire::ST_END);
    }
    // A message of the board's read by the poll or the boot.
    access_log& received(std::vector<std::uint8_t> frame) {
        return attention()
            .status(wire::ST_MSG_READY)
            .frame_in(std::move(frame))
            .command(wire::CMD_MSG_READ)
            .attention()
            .status(wire::ST_END)
            .command(wire::CMD_END);
    }
    const std::vector<port_access>& log() const { return log_; }

private:
    access_log& add(std::uint16_t offset, bool write, std::uint8_t value,
                    std::uint32_t repeat = 1) {
        log_.push_back(
            {time_, static_cast<std::uint16_t>(BASE + offset), write, value, repeat, thread_});
        time_ += repeat;
        return *this;
    }
    std::vector<port_access> log_;
    std::uint64_t time_ = 0;
    std::uint16_t thread_ = 0;
};

// A write request under tag 1 with two payload bytes: 12 request bytes + 2.
inline const std::vector<std::uint8_t> WRITE_FRAME = {0x01, 0x72, 0xF0, 0xAD, 0x00, 0x0E, 0x34,
                                                      0x02, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00,
                                                      0x00, 0x00, 0x00, 0x00, 0x4F, 0x4B};
// Its reply, tag 1 with bit 7 set.
inline const std::vector<std::uint8_t> WRITE_REPLY = {0x81, 0x36, 0xF0, 0xAD, 0x00,
                                                      0x04, 0x34, 0x02, 0x00, 0x00};

}  // namespace korvid::wire::testing
