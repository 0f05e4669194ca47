// The counting board: a switch on the port and on where the handshake stands.
#include "bench/counting_board.h"

#include <cstring>

#include "wire/protocol.h"

namespace korvid::bench {
namespace {

// The port map and codes as the board speaks them.
using namespace korvid::wire;

// A frame of the board's: header (mnum filled in when sent) and data bytes.
template <std::size_t LEN>
struct frame {
    std::array<std::uint8_t, HEADER_SIZE + LEN> bytes{};

    // Bytes 2 and 3 hold the magic low byte first, bytes 4 and 5 the length high byte first: 504
    // becomes 0x01, 0xF8. The checksum covers the data alone. Byte 0 stays zero because these
    // frames are shared constants; read_data supplies the message number in its place.
    constexpr explicit frame(const std::uint8_t* data) {
        for (std::size_t i = 0; i < LEN; ++i) bytes[HEADER_SIZE + i] = data[i];
        bytes[1] = checksum(std::span<const std::uint8_t>(data, LEN));
        bytes[2] = static_cast<std::uint8_t>(MSG_MAGIC & 0xFF);
        bytes[3] = static_cast<std::uint8_t>(MSG_MAGIC >> 8);
        bytes[4] = static_cast<std::uint8_t>(LEN >> 8);
        bytes[5] = static_cast<std::uint8_t>(LEN & 0xFF);
    }
    static constexpr std::uint16_t size() { return HEADER_SIZE + LEN; }
};

constexpr std::array<std::uint8_t, READ_REPLY_LEN> read_reply_data() {
    std::array<std::uint8_t, READ_REPLY_LEN> d{};
    d[0] = 0x35;
    // 500 * 2 is 1000, or 0x03E8, so byte 2 is 0x03 and byte 3 is 0xE8. The payload after it is a
    // repeating pattern cut to eight bits.
    constexpr std::uint16_t twice = READ_REPLY_PAYLOAD * 2;
    d[2] = static_cast<std::uint8_t>(twice >> 8);
    d[3] = static_cast<std::uint8_t>(twice & 0xFF);
    for (std::size_t i = 4; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7);
    return d;
}

constexpr auto READ_REPLY_DATA = read_reply_data();
constexpr frame<READ_REPLY_LEN> READ_REPLY{READ_REPLY_DATA.data()};
constexpr std::uint8_t WRITE_REPLY_DATA[WRITE_REPLY_LEN] = {0x34, 0, 0, 0};
constexpr frame<WRITE_REPLY_LEN> WRITE_REPLY{WRITE_REPLY_DATA};

constexpr std::uint8_t QUERY_DATA[1] = {0x13};
constexpr frame<1> QUERY{QUERY_DATA};
constexpr std::uint8_t QUERY_MNUM = 0x05;
constexpr std::uint8_t FILE_REQUEST_DATA[14] = {0x10, 'f', 'i', 'r', 'm', 'w', 'a',
                                                'r',  'e', '.', 'b', 'i', 'n', 0};
constexpr frame<14> FILE_REQUEST{FILE_REQUEST_DATA};
constexpr std::uint8_t BOOT_DONE_DATA[1] = {0x14};
constexpr frame<1> BOOT_DONE{BOOT_DONE_DATA};

}  // namespace

counting_board::counting_board() = default;

void counting_board::start_boot() {
    // The boot-done message cannot be queued here, as it would be offered before the file had been
    // sent. The flag makes message_taken queue it after the first end of file only.
    boot_done_after_eof_ = true;
    queue(QUERY.bytes.data(), QUERY.size(), QUERY_MNUM, message_kind::boot_message);
    queue(FILE_REQUEST.bytes.data(), FILE_REQUEST.size(), 0, message_kind::boot_message);
}

std::uint8_t counting_board::port_in(std::uint16_t port) {
    // Counted before the dispatch; begin_exchange relies on this when it subtracts one to include
    // the current access.
    ++accesses_;
    // The cast keeps the offset in 16 bits, so a port below BASE wraps to a high value: 0x29F
    // gives 0xFFFF.
    switch (static_cast<std::uint16_t>(port - BASE)) {
        case PORT_DATA: return read_data();
        case PORT_FLAGS: return read_flags();
        case PORT_CMD_STATUS: return read_status();
        default: ++faults_; return 0xFF;
    }
}

void counting_board::port_out(std::uint16_t port, std::uint8_t value) {
    ++accesses_;
    switch (static_cast<std::uint16_t>(port - BASE)) {
        case PORT_DATA: write_data(value); return;
        case PORT_CMD_STATUS: write_command(value); return;
        default: ++faults_; return;
    }
}

// Board messages start only from a flag read while idle, so a queued reply waits until the
// exchange under way has ended. That flag read counts as the first access of the new exchange.
std::uint8_t counting_board::read_flags() {
    // A message of the board's is offered when the driver looks while idle.
    if (mode_ == mode::idle && outbox_count_ != 0) {
        begin_exchange();
        mode_ = mode::presenting;
        attention_ = true;
        status_ = ST_MSG_READY;
    }
    return attention_ ? ATTN : 0x00;
}

// Two modes move on here. A presented message becomes readable from its first byte, and a frame
// sent by the driver is booked, since this read is the last access of its handshake.
std::uint8_t counting_board::read_status() {
    std::uint8_t const value = status_;
    attention_ = false;  // reading the status takes the attention
    switch (mode_) {
        case mode::presenting:
            mode_ = mode::giving;
            giving_pos_ = 0;
            break;
        case mode::acknowledging:
            mode_ = mode::idle;
            end_exchange(taken_kind_, taken_len_);
            break;
        default: break;
    }
    return value;
}

std::uint8_t counting_board::read_data() {
    if (mode_ != mode::giving) {
        ++faults_;
        return 0;
    }
    outgoing const& m = outbox_[outbox_head_];
    std::uint16_t const pos = giving_pos_++;
    if (pos == 0) return m.mnum;
    // Reading past the end gives zeros and no fault. The message stays at the head of the outbox
    // until CMD_END closes it.
    return pos < m.size ? m.frame[pos] : 0;
}

void counting_board::write_data(std::uint8_t value) {
    if (mode_ == mode::idle) {
        // The first byte written while idle opens the exchange and is itself stored below.
        begin_exchange();
        mode_ = mode::taking;
        taken_count_ = 0;
    } else if (mode_ != mode::taking) {
        ++faults_;
        return;
    }
    // Only the first 8 bytes are kept, but counting goes on so that message_taken can check the
    // full length.
    if (taken_count_ < TAKEN_KEPT) taken_[taken_count_] = value;
    ++taken_count_;
}

void counting_board::write_command(std::uint8_t value) {
    switch (value) {
        case CMD_MSG_WRITTEN:
            // Throughout this switch a return means an expected step, while a break falls to the
            // fault count at the end and leaves the mode as it was.
            if (mode_ != mode::taking) break;
            message_taken();
            mode_ = mode::accepted;
            attention_ = true;
            status_ = ST_ACCEPTED;
            return;
        case CMD_END:
            // CMD_END has two roles. After an accepted frame it asks for ST_END, and the exchange
            // ends when that status is read. After a message of the board's it ends the exchange
            // itself.
            if (mode_ == mode::accepted) {
                mode_ = mode::acknowledging;
                attention_ = true;
                status_ = ST_END;
                return;
            }
            if (mode_ == mode::closing) {
                outgoing const& m = outbox_[outbox_head_];
                // Must come before the head moves, as m refers to the head slot. The length booked
                // is that of the data without the header.
                end_exchange(m.kind, static_cast<std::uint16_t>(m.size - HEADER_SIZE));
                outbox_head_ = (outbox_head_ + 1) % OUTBOX_CAPACITY;
                --outbox_count_;
                mode_ = mode::idle;
                return;
            }
            break;
        case CMD_MSG_READ:
            if (mode_ != mode::giving) break;
            mode_ = mode::closing;
            attention_ = true;
            status_ = ST_END;
            return;
        default:
            // Boot commands and the reset: nothing to answer in this board.
            if (mode_ == mode::idle) return;
            break;
    }
    ++faults_;
}

// The frame is complete: classify it and queue what it asks for.
void counting_board::message_taken() {
    std::uint8_t const mnum = taken_[0];
    // The length is high byte first: 0x01, 0xF8 is 504. A frame whose byte count disagrees is a
    // fault but is still classified and accepted.
    taken_len_ = static_cast<std::uint16_t>((taken_[4] << 8) | taken_[5]);
    if (taken_count_ != HEADER_SIZE + taken_len_) ++faults_;
    taken_kind_ =
        sent_frame_kind(taken_.data(), taken_count_ < TAKEN_KEPT ? taken_count_ : TAKEN_KEPT);
    if (taken_kind_ == message_kind::end_of_file && boot_done_after_eof_) {
        boot_done_after_eof_ = false;
        queue(BOOT_DONE.bytes.data(), BOOT_DONE.size(), 0, message_kind::boot_message);
    }
    // The reply carries the request's number with the answer bit set.
    auto const reply = static_cast<std::uint8_t>(mnum | ANSWER_BIT);
    if (taken_kind_ == message_kind::read_request)
        queue(READ_REPLY.bytes.data(), READ_REPLY.size(), reply, message_kind::read_reply);
    else if (taken_kind_ == message_kind::write_request)
        queue(WRITE_REPLY.bytes.data(), WRITE_REPLY.size(), reply, message_kind::write_reply);
}

// Stores the pointer and copies nothing, so the bytes must outlive the queue; the callers pass
// constants with static storage. The outbox is a ring: with head 250 and 10 waiting, the next
// message goes to slot 4. When all 256 slots are taken the message is dropped and counted as a
// fault.
void counting_board::queue(const std::uint8_t* bytes, std::uint16_t size, std::uint8_t mnum,
                           message_kind kind) {
    if (outbox_count_ == OUTBOX_CAPACITY) {
        ++faults_;
        return;
    }
    outbox_[(outbox_head_ + outbox_count_) % OUTBOX_CAPACITY] = {bytes, size, mnum, kind};
    ++outbox_count_;
}

void counting_board::end_exchange(message_kind kind, std::uint16_t len) {
    // Both ends are included: an exchange opened by access 101 has its start at 100, and ending at
    // access 112 it used 12.
    std::uint64_t const used = accesses_ - exchange_start_;
    exchange_stats& s = stats_[static_cast<std::size_t>(kind)];
    ++s.exchanges;
    s.accesses += used;
    s.minimum += wire::message_minimum(kind, len);
    inside_exchanges_ += used;
}

std::uint64_t counting_board::accesses_outside_exchanges() const {
    // Accesses of an exchange still under way count as outside until it ends, so read this between
    // exchanges.
    return accesses_ - stats_base_ - inside_exchanges_;
}

void counting_board::clear_stats() {
    stats_ = {};
    inside_exchanges_ = 0;
    // The access count itself is never reset, because tick_ms derives the clock from it and time
    // would jump back.
    stats_base_ = accesses_;
}

}  // namespace korvid::bench
