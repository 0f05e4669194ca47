// The fault machine: every port operation counted, then passed to the board
// or spoiled on its way back.
#include "tests/support/fault_machine.h"

namespace korvid::test {
namespace {

// Stands between driver and board, forwarding port operations while numbering them, and alters
// results once an injected fault is due. A read passes through the silent check, the board, the
// one-time faults, the attention hold and lastly the tap. The clock is the board's own, so time
// spent in a silent or held window is virtual.
constexpr std::uint8_t FLOATING = 0xFF;
constexpr std::uint64_t US_PER_MS = 1000;

}  // namespace

const char* fault_name(fault_kind kind) {
    switch (kind) {
        case fault_kind::none: return "none";
        case fault_kind::silent: return "silent";
        case fault_kind::flip_attention: return "flip_attention";
        case fault_kind::wrong_status: return "wrong_status";
    }
    return "?";
}

std::uint8_t wrong_status_for(std::uint8_t value) {
    switch (value) {
        case wire::ST_ACCEPTED: return wire::ST_MSG_READY;
        case wire::ST_MSG_READY: return wire::ST_END;
        case wire::ST_END: return wire::ST_BOOT_DRAIN;
        case wire::ST_BOOT_DRAIN: return wire::ST_BOOT_HELLO;
        // ST_ACCEPTED has its own case above, so this default never returns the value it was
        // given.
        default: return wire::ST_ACCEPTED;
    }
}

void fault_machine::inject(fault f) {
    fault_ = f;
    // Re-arms the one-time faults. The operation count is not restarted, so a fault's number
    // counts from the machine's construction.
    landed_ = false;
}

void fault_machine::heal() {
    // Leaves landed_ alone, so a test can still ask after healing whether the fault took effect.
    fault_ = fault{};
    hold_command_.reset();
    hold_until_us_.reset();
}

void fault_machine::hold_attention(std::uint8_t command, std::uint32_t hold_ms) {
    hold_command_ = command;
    hold_ms_ = hold_ms;
    // Arming a new hold ends one that is still running.
    hold_until_us_.reset();
}

std::uint8_t fault_machine::offset_of(std::uint16_t port) const {
    return static_cast<std::uint8_t>(port - board_.config().base);
}

std::uint64_t fault_machine::count(std::uint16_t port, bool read) {
    if (record_ops_) ops_.push_back(port_op{offset_of(port), read});
    // fetch_add returns the count before this operation, so the first operation gets number 1.
    return operations_.fetch_add(1) + 1;
}

// As the board's idle skip: a poll that finds nothing moves to the next
// millisecond, so a hidden or silent window costs one read per millisecond.
void fault_machine::skip_to_next_ms(std::uint64_t limit_us) {
    std::uint64_t const now = board_.now_us();
    // From 1234 us the boundary is 2000; from exactly 2000 it is 3000, so without a nearer limit
    // time always moves on.
    std::uint64_t const boundary = (now / US_PER_MS + 1) * US_PER_MS;
    std::uint64_t const target = boundary < limit_us ? boundary : limit_us;
    // The test also protects the unsigned subtraction when the limit has already passed.
    if (target > now) board_.advance_us(target - now);
}

std::uint8_t fault_machine::silent_read(std::uint8_t offset) {
    landed_ = true;
    if (offset == wire::PORT_FLAGS) {
        skip_to_next_ms();
        return 0x00;
    }
    board_.advance_us(board_.config().access_cost_us);
    return FLOATING;
}

std::uint8_t fault_machine::spoil(std::uint64_t op, std::uint8_t offset, std::uint8_t value) {
    // An operation past the chosen number still qualifies: with at = 120, if the next flag read is
    // operation 125, that one is flipped and later ones are left alone.
    if (landed_ || op < fault_.at) return value;
    if (fault_.kind == fault_kind::flip_attention && offset == wire::PORT_FLAGS) {
        landed_ = true;
        return static_cast<std::uint8_t>(value ^ wire::ATTN);
    }
    if (fault_.kind == fault_kind::wrong_status && offset == wire::PORT_CMD_STATUS) {
        landed_ = true;
        return wrong_status_for(value);
    }
    return value;
}

std::uint8_t fault_machine::port_in(std::uint16_t port) {
    std::uint64_t const op = count(port, true);
    std::uint8_t const offset = offset_of(port);
    if (fault_.kind == fault_kind::silent && op >= fault_.at) return silent_read(offset);

    std::uint8_t value = board_.port_in(port);
    if (fault_.kind != fault_kind::none) value = spoil(op, offset, value);
    // The board has already been read, so its side effects happen even while ATTN is hidden. The
    // hold comes after the fault, so it also hides an ATTN that a flip produced.
    if (offset == wire::PORT_FLAGS && hold_until_us_ && board_.now_us() < *hold_until_us_) {
        value = static_cast<std::uint8_t>(value & ~wire::ATTN);
        skip_to_next_ms(*hold_until_us_);
    }
    // The tap gets the value the driver will see; reads in a silent window returned earlier and
    // never reach it.
    if (tap_ != nullptr && offset == wire::PORT_DATA) tap_->data_in(value);
    return value;
}

void fault_machine::port_out(std::uint16_t port, std::uint8_t value) {
    std::uint64_t const op = count(port, false);
    std::uint8_t const offset = offset_of(port);
    // Fed before the silent check, so the tap also sees writes that then vanish.
    if (tap_ != nullptr) {
        if (offset == wire::PORT_DATA) tap_->data_out(value);
        if (offset == wire::PORT_CMD_STATUS) tap_->command(value);
    }
    if (fault_.kind == fault_kind::silent && op >= fault_.at) {
        landed_ = true;
        board_.advance_us(board_.config().access_cost_us);
        return;
    }
    board_.port_out(port, value);
    if (offset == wire::PORT_CMD_STATUS && hold_command_ && value == *hold_command_) {
        // Counted from after the board took the write: a 3 ms hold set at 10500 us ends at 13500.
        // Clearing the command makes the hold happen once.
        hold_until_us_ = board_.now_us() + std::uint64_t{hold_ms_} * US_PER_MS;
        hold_command_.reset();
    }
}

}  // namespace korvid::test
