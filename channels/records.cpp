// Channel records, the tag table and the two slots that only touch a record.
#include "channels/channels.h"
#include "channels/messages.h"
#include "host/host_services.h"
#include "link/board_link.h"

namespace korvid {

namespace {

// The records, the tag table and the marks in one object, so that their
// layout is fixed: the word before the table is the last record's
// write_done, and the tests can see a lookup that strays off the table.
struct channel_state {
    channel_record records[CHANNEL_COUNT];
    channel_record* tags[TAG_COUNT];
    std::uint8_t written[CHANNEL_COUNT];
};
channel_state state;

bool is_tag(std::uint8_t tag) { return tag >= 1 && tag <= TAG_COUNT; }

std::uint8_t& written_of(const channel_record* record) {
    return state.written[record - channel_records];
}

// A free tag that a record field still names names nothing: the request it
// stood for was forgotten (the table was emptied by a later device_init that
// declined the record's unit or failed). Left there, the field would match
// the reply to the tag's next request and complete the forgotten one.
void forget_stale_fields(std::uint8_t tag) {
    for (channel_record& r : state.records) {
        if (r.read_tag == tag) r.read_tag = 0;
        if (r.write_tag == tag) r.write_tag = 0;
    }
}

}  // namespace

bool board_booting = false;

channel_record (&channel_records)[CHANNEL_COUNT] = state.records;
channel_record* (&tag_table)[TAG_COUNT] = state.tags;

void note_record_write(const channel_record* record, record_field field) {
    written_of(record) = static_cast<std::uint8_t>(written_of(record) | field);
}

void record_writes_clear() {
    link_lock_enter();
    for (std::uint8_t& marks : state.written) marks = 0;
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
        state.written[k] = 0;
    }
    tag_table_clear();
    board_booting = false;
}

void tag_table_clear() {
    for (channel_record*& entry : tag_table) entry = nullptr;
}

std::uint8_t tag_alloc(channel_record* record) {
    host_entry_hook();
    for (int entry = 0; entry < TAG_COUNT; ++entry) {
        if (tag_table[entry] == nullptr) {
            auto const tag = static_cast<std::uint8_t>(entry + 1);
            forget_stale_fields(tag);
            tag_table[entry] = record;
            return tag;
        }
    }
    return TAG_NONE;
}

void tag_free(std::uint8_t tag) {
    if (is_tag(tag)) tag_table[tag - 1] = nullptr;
}

channel_record* tag_holder(std::uint8_t tag) { return is_tag(tag) ? tag_table[tag - 1] : nullptr; }

std::uint16_t channel_cancel(channel_record* record) {
    host_entry_hook();
    if (record == nullptr) return ERR_REQUEST;
    link_lock_enter();
    record->read_tag = 0;
    record->write_tag = 0;
    link_lock_leave();
    return 0;
}

std::uint16_t channel_set_param(channel_record* record, std::int32_t value, std::int32_t selector) {
    host_entry_hook();
    if (record == nullptr) return ERR_REQUEST;
    // Under the exclusion without the raise: a read on another thread reads
    // read_param under it as it builds its request.
    link_lock_enter();
    if (selector == SET_PARAM_READ) {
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
