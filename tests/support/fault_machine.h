// A machine between the driver and the simulated board that spoils what the
// driver sees, counts the port operations and can hand the data-port bytes
// to a frame_tap.
//
//     sim::board board;
//     test::fault_machine faults(board);
//     faults.inject({test::fault_kind::flip_attention, 120});
//     platform::attach_machine(&faults);
//
// Port operations (reads and writes of any port) are numbered from 1 in the
// order they reach the machine. The faults:
//  * silent: from operation N on the board is gone. Reads show no ATTN and a
//    floating bus (0xFF) on the data and status ports, writes vanish; the
//    clock goes on, a flag read jumping to the next millisecond as the
//    board's idle skip does.
//  * flip_attention: the first flag read at or after N shows ATTN inverted.
//  * wrong_status: the first status read at or after N shows another code
//    (ST_ACCEPTED -> ST_MSG_READY -> ST_END -> ST_BOOT_DRAIN -> ST_BOOT_HELLO
//    -> ST_ACCEPTED; anything else -> ST_ACCEPTED).
// And, for windows that the board itself cannot stretch: hold_attention
// hides ATTN for a time after a given command, as a board that is slow to
// answer it would.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/native/machine.h"
#include "sim/board.h"
#include "tests/support/frame_tap.h"

namespace korvid::test {

enum class fault_kind : std::uint8_t { none, silent, flip_attention, wrong_status };

struct fault {
    fault_kind kind = fault_kind::none;
    std::uint64_t at = 0;  // operation number, from 1
};

const char* fault_name(fault_kind kind);

// The code that wrong_status shows instead of value.
std::uint8_t wrong_status_for(std::uint8_t value);

// What one port operation was, for finding where faults can land.
struct port_op {
    std::uint8_t offset = 0;
    bool read = true;
};

class fault_machine final : public platform::machine {
public:
    explicit fault_machine(sim::board& board) : board_(board) {}

    void inject(fault f);
    // Stops every fault and hold; the board answers as itself again.
    void heal();
    // ATTN stays hidden for hold_ms after the next write of command.
    void hold_attention(std::uint8_t command, std::uint32_t hold_ms);
    // Keeps one port_op per operation (single-threaded runs).
    void record_ops(bool on) { record_ops_ = on; }
    void set_tap(frame_tap* tap) { tap_ = tap; }

    std::uint64_t operations() const { return operations_.load(); }
    const std::vector<port_op>& ops() const { return ops_; }
    // Whether the injected fault has taken effect yet.
    bool fault_landed() const { return landed_; }

    std::uint8_t port_in(std::uint16_t port) override;
    void port_out(std::uint16_t port, std::uint8_t value) override;
    std::uint32_t tick_ms() override { return board_.tick_ms(); }
    void sleep_ms(std::uint32_t ms) override { board_.sleep_ms(ms); }

private:
    std::uint8_t offset_of(std::uint16_t port) const;
    std::uint64_t count(std::uint16_t port, bool read);
    // To the next millisecond boundary, or to limit_us if that comes first.
    void skip_to_next_ms(std::uint64_t limit_us = UINT64_MAX);
    std::uint8_t silent_read(std::uint8_t offset);
    std::uint8_t spoil(std::uint64_t op, std::uint8_t offset, std::uint8_t value);

    sim::board& board_;
    std::atomic<std::uint64_t> operations_{0};
    fault fault_{};
    bool landed_ = false;
    std::optional<std::uint8_t> hold_command_;
    std::uint32_t hold_ms_ = 0;
    std::optional<std::uint64_t> hold_until_us_;
    bool record_ops_ = false;
    std::vector<port_op> ops_;
    frame_tap* tap_ = nullptr;
};

}  // namespace korvid::test
