// The twelve slots of the driver's operation table as the capture sees them,
// written once: each slot's name and its arguments in order, with what each
// argument is and what the driver reads of it. The recorder writes a slot's
// call as these arguments, the replay reads them back and makes the call
// with them, and the describer names the slot from here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/format.h"
#include "korvid.h"

namespace korvid::capture {

// What an argument is, and how a call's payload holds it.
enum class argument : std::uint8_t {
    record,          // a channel record: its channel index, a number (NULL_RECORD_CHANNEL: null)
    number,          // a 32-bit integer: a number
    user,            // the host's opaque value for the callback: a number
    count,           // a read's or write's count: a number; the driver uses
                     // write_bytes_of(count) (format.h), the low 16 bits, at most 500
    text,            // a zero-ended text, or null: a text that may be absent
    source,          // a write's source: the write_bytes_of(count) bytes the driver
                     // sends, or absent for null
    read_callback,   // read_done, or null: 1 given, 0 null
    write_callback,  // write_done, or null: 1 given, 0 null
};

inline constexpr std::size_t SLOT_ARGUMENTS_MAX = 6;
// The channel a null record is written as; the replay hands it on as null.
inline constexpr std::int64_t NULL_RECORD_CHANNEL = -1;

struct slot_description {
    const char* name;        // the operation's name, as korvid.h has it
    std::uint8_t arguments;  // how many of args the payload holds
    std::array<argument, SLOT_ARGUMENTS_MAX> args;
};

// Slot 0's one argument is never read by the driver and is not recorded;
// slots 2, 5 and 6 read none.
inline constexpr std::array<slot_description, KORVID_TABLE_SLOTS> SLOTS = {{
    {"device_poll", 0, {}},
    {"channel_request_30",
     5,
     {argument::record, argument::number, argument::number, argument::number, argument::number}},
    {"driver_slot_2", 0, {}},
    {"channel_cancel", 1, {argument::record}},
    {"channel_set_param", 3, {argument::record, argument::number, argument::number}},
    {"driver_slot_5", 0, {}},
    {"driver_slot_6", 0, {}},
    {"channel_request_3d", 1, {argument::record}},
    {"channel_read",
     6,
     {argument::record, argument::user, argument::count, argument::text, argument::text,
      argument::read_callback}},
    {"channel_request_3f", 3, {argument::record, argument::number, argument::number}},
    {"channel_request_36", 2, {argument::record, argument::number}},
    {"channel_write",
     5,
     {argument::record, argument::user, argument::count, argument::source,
      argument::write_callback}},
}};

// The slot of the operation korvid.h names name ("channel_read": 8);
// KORVID_TABLE_SLOTS for a name of none.
constexpr int slot_index(std::string_view name) {
    for (std::size_t n = 0; n < SLOTS.size(); ++n)
        if (name == SLOTS[n].name) return static_cast<int>(n);
    return KORVID_TABLE_SLOTS;
}

// Whether slot n takes a channel record as its first argument.
inline bool takes_record(int n) {
    return n >= 0 && n < KORVID_TABLE_SLOTS && SLOTS[static_cast<std::size_t>(n)].arguments > 0 &&
           SLOTS[static_cast<std::size_t>(n)].args[0] == argument::record;
}

// A slot's arguments as its call in a capture holds them.
struct slot_arguments {
    // A record's channel, a number, a user value, a count; a callback: 1
    // when the host gave one.
    std::array<std::int64_t, SLOT_ARGUMENTS_MAX> numbers{};
    std::array<std::string, SLOT_ARGUMENTS_MAX> texts{};
    std::array<bool, SLOT_ARGUMENTS_MAX> present{};  // a text's or the source's
    std::vector<std::uint8_t> source;

    const char* text(std::size_t i) const { return present[i] ? texts[i].c_str() : nullptr; }
    // The source as the driver is handed it: null when the host gave none,
    // an address even when it holds no byte.
    const std::uint8_t* source_bytes(std::size_t i) const;
};

// Reads a slot's call (call ids 0 to 11) of a capture of that format
// version by the slot's description: every argument, and nothing after
// them. False when the call holds something else.
bool read_slot_call(const element& call, std::uint16_t version, slot_arguments& a);

}  // namespace korvid::capture
