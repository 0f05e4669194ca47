// A board that answers every handshake at once and costs little more than a
// counter: the port backend of the processor-time figures. It knows just
// enough of the protocol to accept messages, to reply to reads and writes and
// to run a short boot, and it splits the accesses it sees into exchanges so
// that each can be set against what its handshake needs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bench/exchanges.h"
#include "platform/native/machine.h"

namespace korvid::bench {

// Data bytes of the board's replies: a read reply carries the 500 bytes asked
// for after four bytes whose 16-bit number (bytes 2 and 3) is twice the count.
inline constexpr std::uint16_t READ_REPLY_PAYLOAD = 500;
inline constexpr std::uint16_t READ_REPLY_LEN = 4 + READ_REPLY_PAYLOAD;
inline constexpr std::uint16_t WRITE_REPLY_LEN = 4;

class counting_board final : public platform::machine {
public:
    static constexpr std::uint16_t BASE = 0x2A0;
    static constexpr const char* FIRMWARE_NAME = "firmware.bin";

    counting_board();

    // Queues the boot: a query, a request for FIRMWARE_NAME and, once its end
    // of file has been accepted, the message that the boot is complete.
    void start_boot();

    std::uint8_t port_in(std::uint16_t port) override;
    void port_out(std::uint16_t port, std::uint8_t value) override;
    // One microsecond per access, plus what was slept.
    std::uint32_t tick_ms() override {
        return static_cast<std::uint32_t>((accesses_ + slept_us_) / 1000);
    }
    void sleep_ms(std::uint32_t ms) override { slept_us_ += std::uint64_t{ms} * 1000; }

    std::uint64_t accesses() const { return accesses_; }
    // Accesses that fell outside any exchange (idle flag reads, boot commands).
    std::uint64_t accesses_outside_exchanges() const;
    // Handshake steps the board did not expect; 0 for a driver that keeps to
    // the protocol.
    std::uint64_t protocol_faults() const { return faults_; }
    std::size_t replies_waiting() const { return outbox_count_; }
    const exchange_stats& stats(message_kind kind) const {
        return stats_[static_cast<std::size_t>(kind)];
    }
    void clear_stats();

private:
    enum class mode : std::uint8_t {
        idle,           // nothing under way
        taking,         // the driver writes a frame
        accepted,       // ST_ACCEPTED shown after CMD_MSG_WRITTEN
        acknowledging,  // ST_END shown after CMD_END
        presenting,     // ATTN and ST_MSG_READY for a message of the board's
        giving,         // the driver reads the frame
        closing,        // ST_END shown after CMD_MSG_READ
    };

    struct outgoing {
        const std::uint8_t* frame;  // header and data; byte 0 replaced by mnum
        std::uint16_t size;
        std::uint8_t mnum;
        message_kind kind;
    };

    static constexpr std::size_t OUTBOX_CAPACITY = 256;
    static constexpr std::size_t TAKEN_KEPT = 8;  // frame bytes the board looks at

    std::uint8_t read_flags();
    std::uint8_t read_status();
    std::uint8_t read_data();
    void write_data(std::uint8_t value);
    void write_command(std::uint8_t value);
    void message_taken();
    void queue(const std::uint8_t* frame, std::uint16_t size, std::uint8_t mnum, message_kind kind);
    void begin_exchange() { exchange_start_ = accesses_ - 1; }
    void end_exchange(message_kind kind, std::uint16_t len);

    std::uint64_t accesses_ = 0;
    std::uint64_t slept_us_ = 0;
    std::uint64_t faults_ = 0;
    std::uint64_t exchange_start_ = 0;
    std::uint64_t inside_exchanges_ = 0;
    std::uint64_t stats_base_ = 0;  // accesses at the last clear_stats

    mode mode_ = mode::idle;
    bool attention_ = false;
    std::uint8_t status_ = 0;

    std::array<std::uint8_t, TAKEN_KEPT> taken_{};
    std::uint32_t taken_count_ = 0;
    message_kind taken_kind_ = message_kind::other_send;
    std::uint16_t taken_len_ = 0;
    bool boot_done_after_eof_ = false;

    std::array<outgoing, OUTBOX_CAPACITY> outbox_{};
    std::size_t outbox_head_ = 0;
    std::size_t outbox_count_ = 0;
    std::uint16_t giving_pos_ = 0;

    std::array<exchange_stats, MESSAGE_KINDS> stats_{};
};

}  // namespace korvid::bench
