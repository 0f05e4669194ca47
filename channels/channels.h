// The channel service: six channel records, the request tags that number the
// messages in flight, the operation table and its slots.
#pragma once

#include <cstdint>

#include "korvid.h"

namespace korvid {

inline constexpr int CHANNEL_COUNT = 6;
inline constexpr int TAG_COUNT = 127;           // tags 1 to 127; entry tag - 1
inline constexpr std::uint8_t TAG_NONE = 0xFF;  // tag_alloc: no tag free

extern channel_record (&channel_records)[CHANNEL_COUNT];
extern channel_record* (&tag_table)[TAG_COUNT];
extern const ::driver_table driver_table;

// Set by device_init while it configures and boots the board, and cleared
// once the boot has ended, both under the link's mutual exclusion: another
// thread's poll then touches no port and returns as an idle poll does, and
// its requests are refused with ERR_REQUEST. Read under the exclusion.
extern bool board_booting;

// Channel state at module load: records numbered 0 to 5, every tag free.
void reset_channel_state();

// Empties all 127 entries; forgets every request in flight.
void tag_table_clear();

// Takes the lowest free tag for record; TAG_NONE when all are taken. A
// record field that still names the tag taken is cleared first: with the
// tag free, it named nothing. Call with the link's mutual exclusion held.
std::uint8_t tag_alloc(channel_record* record);
// Frees a tag; 0 changes nothing. Call with the link's mutual exclusion held.
void tag_free(std::uint8_t tag);
// The record that holds a tag, or nullptr when it is free or no tag at all
// (0, or above 127): no number from the board can reach past the table.
// Call with the link's mutual exclusion held.
channel_record* tag_holder(std::uint8_t tag);

// ---- Fields written while a unit is offered -----------------------------------------
// device_init resets an accepted record's parameters and tags once
// register_unit has returned; a request or set_param that the host made on
// that record inside any of the six callbacks must hold all the same. These
// marks tell which fields were written since the marks were cleared.
enum record_field : std::uint8_t {
    RECORD_READ_PARAM = 0x01,
    RECORD_READ_TAG = 0x02,
    RECORD_WRITE_PARAM = 0x04,
    RECORD_WRITE_TAG = 0x08,
};
// Call with the link's mutual exclusion held.
void note_record_write(const channel_record* record, record_field field);
// Clears the marks of all six records.
void record_writes_clear();
std::uint8_t record_writes(const channel_record* record);

// ---- Slots: called by the host through the table, with its calling convention
std::int32_t KORVID_CALL device_poll(void* unused);
std::uint16_t KORVID_CALL channel_request_30(channel_record* record, std::int32_t a2,
                                             std::int32_t a3, std::int32_t a4, std::int32_t a5);
std::uint16_t KORVID_CALL driver_slot_2();
std::uint16_t KORVID_CALL channel_cancel(channel_record* record);
std::uint16_t KORVID_CALL channel_set_param(channel_record* record, std::int32_t value,
                                            std::int32_t selector);
std::uint16_t KORVID_CALL driver_slot_5();
std::int32_t KORVID_CALL driver_slot_6();
std::uint16_t KORVID_CALL channel_request_3d(channel_record* record);
std::uint16_t KORVID_CALL channel_read(channel_record* record, std::uint32_t user,
                                       std::int32_t count, const char* first, const char* second,
                                       read_done_fn done);
std::uint16_t KORVID_CALL channel_request_3f(channel_record* record, std::int32_t a2,
                                             std::int32_t a3);
std::uint16_t KORVID_CALL channel_request_36(channel_record* record, std::int32_t a2);
std::uint16_t KORVID_CALL channel_write(channel_record* record, std::uint32_t user,
                                        std::int32_t count, const void* source, write_done_fn done);

// ---- Poll bounds -------------------------------------------------------------------
// One poll call serves at most this many passes, and begins no pass once this
// long has gone by since it began; what is left waits for the next call.
inline constexpr int POLL_MAX_PASSES = 512;
inline constexpr std::uint32_t POLL_WINDOW_MS = 1000;

}  // namespace korvid
