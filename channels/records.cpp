// Channel records, the tag table and the two slots that only touch a record.
#include "channels/channels.h"
#include "host/host_services.h"
#include "link/board_link.h"

namespace korvid {

channel_record channel_records[CHANNEL_COUNT];
channel_record* tag_table[TAG_COUNT];

namespace {
std::uint8_t written_fields[CHANNEL_COUNT];

std::uint8_t& written_of(const channel_record* record) {
    return written_fields[record - channel_records];
}
}  // namespace

void note_record_write(const channel_record* record, record_field field) {
    written_of(record) = static_cast<std::uint8_t>(written_of(record) | field);
}

void record_writes_clear(const channel_record* record) {
    link_lock_enter();
    written_of(record) = 0;
    link_lock_leave();
}

std::uint8_t record_writes(const channel_record* record) {
    link_lock_enter();
    std::uint8_t const fields = written_of(record);
    link_lock_leave();
    return fields;
}

void reset_channel_state() {
    for (int k = 0; k < CHANNEL_COUNT; ++k) {
        channel_records[k] = channel_record{};
        channel_records[k].channel_index = k;
        written_fields[k] = 0;
    }
    tag_table_clear();
}

void tag_table_clear() {
    for (channel_record*& entry : tag_table) entry = nullptr;
}

std::uint8_t tag_alloc(channel_record* record) {
    host_entry_hook();
    for (int entry = 0; entry < TAG_COUNT; ++entry) {
        if (tag_table[entry] == nullptr) {
            tag_table[entry] = record;
            return static_cast<std::uint8_t>(entry + 1);
        }
    }
    return TAG_NONE;
}

void tag_free(std::uint8_t tag) {
    if (tag >= 1 && tag <= TAG_COUNT) tag_table[tag - 1] = nullptr;
}

std::uint16_t channel_cancel(channel_record* record) {
    host_entry_hook();
    link_lock_enter();
    record->read_tag = 0;
    record->write_tag = 0;
    link_lock_leave();
    return 0;
}

std::uint16_t channel_set_param(channel_record* record, std::int32_t value, std::int32_t selector) {
    host_entry_hook();
    // Under the exclusion without the raise: a read on another thread reads
    // read_param under it as it builds its request.
    link_lock_enter();
    if (selector == 1) {
        record->read_param = value;
        note_record_write(record, RECORD_READ_PARAM);
    } else {
        record->write_param = value;
        note_record_write(record, RECORD_WRITE_PARAM);
    }
    link_lock_leave();
    return 0;
}

std::uint16_t driver_slot_2() {
    host_entry_hook();
    return 0;
}

std::uint16_t driver_slot_5() {
    host_entry_hook();
    return 0;
}

std::int32_t driver_slot_6() {
    host_entry_hook();
    return -1;
}

// Fixed when the module is built; the host receives its address.
const ::driver_table driver_table = {
    // Completion
    .device_poll = device_poll,
    // Requests and record operations, in slot order
    .channel_request_30 = channel_request_30,
    .driver_slot_2 = driver_slot_2,
    .channel_cancel = channel_cancel,
    .channel_set_param = channel_set_param,
    .driver_slot_5 = driver_slot_5,
    .driver_slot_6 = driver_slot_6,
    .channel_request_3d = channel_request_3d,
    .channel_read = channel_read,
    .channel_request_3f = channel_request_3f,
    .channel_request_36 = channel_request_36,
    .channel_write = channel_write,
};

}  // namespace korvid
