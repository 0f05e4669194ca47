// The six channel requests: each builds one message, numbers it with a tag
// and sends it over the link.
#include <cstring>

#include "channels/channels.h"
#include "channels/messages.h"
#include "host/host_services.h"
#include "link/board_link.h"

namespace korvid {
namespace {

// Which pending side of the record a successful send fills, if any.
enum class pending_side { none, read, write };

struct pending_fields {
    std::uint32_t user;
    read_done_fn read_done;
    write_done_fn write_done;
};

struct request {
    msg_header header;
    std::uint8_t data[MSG_AREA_SIZE];
};

void start_request(request& r, std::uint8_t code, const channel_record* record, std::uint16_t len) {
    r.header = msg_header{};
    r.header.len = len;
    std::memset(r.data, 0, sizeof r.data);
    r.data[REQ_CODE_AT] = code;
    r.data[REQ_CHANNEL_AT] = static_cast<std::uint8_t>(record->channel_index);
}

std::uint8_t index_plus_one(const channel_record* record) {
    return static_cast<std::uint8_t>(record->channel_index + 1);
}

void put16(std::uint8_t* at, std::int32_t value) {
    std::uint16_t const board_order = swap16(static_cast<std::uint16_t>(value));
    std::memcpy(at, &board_order, sizeof board_order);
}

// n, the count of a read or write: the count's low 16 bits as an unsigned
// number, held to 500. The count is a 16-bit value, so a host that declares
// it so may leave the argument's upper half undefined; no count is refused.
std::uint16_t count_n(std::int32_t count) {
    auto const low = static_cast<std::uint16_t>(static_cast<std::uint32_t>(count) & 0xFFFF);
    return low > COUNT_MAX ? COUNT_MAX : low;
}

// A null string goes as the empty string: the field stays all zeros.
void put_string_field(std::uint8_t* field, const char* text) {
    if (text == nullptr) return;
    for (std::size_t i = 0; i < READ_STRING_FIELD && text[i] != '\0'; ++i)
        field[i] = static_cast<std::uint8_t>(text[i]);
}

// Takes a tag, sends, and then frees the tag or makes the side pending. The
// link's mutual exclusion is held from the tag's taking to the storing of the
// pending fields, so no poll can receive the reply before the record names
// its tag; a read's parameter is read under it too, so that a set_param on
// another thread never races the request that carries it.
//
// A message that the board accepted was sent, also when only its
// acknowledgement missed its window or its status came just as a window
// closed: the board has it and acts on it, so the request goes on exactly as
// after a timely acknowledgement, and a host that retried would repeat it. A
// send the board never accepted leaves the record's pending fields as they
// were, frees its tag and returns ERR_REQUEST. While device_init boots the
// board, no request is made.
std::uint16_t issue(request& r, channel_record* record, pending_side side,
                    const pending_fields& pending) {
    link_lock_enter();
    if (board_booting) {
        link_lock_leave();
        return ERR_REQUEST;
    }
    std::uint8_t const tag = tag_alloc(record);
    if (tag == TAG_NONE) {
        link_lock_leave();
        return ERR_REQUEST;
    }
    r.header.mnum = tag;
    if (side == pending_side::read) put16(&r.data[READ_PARAM_AT], record->read_param);
    send_result const sent = msg_send(r.header, r.data);
    if (!board_took(sent)) {
        tag_free(tag);
        link_lock_leave();
        return ERR_REQUEST;
    }
    if (side == pending_side::none) {
        tag_free(tag);
    } else if (side == pending_side::read) {
        record->read_tag = tag;
        record->read_user = pending.user;
        record->read_done = pending.read_done;
        note_record_write(record, RECORD_READ_TAG);
    } else {
        record->write_tag = tag;
        record->write_user = pending.user;
        record->write_done = pending.write_done;
        note_record_write(record, RECORD_WRITE_TAG);
    }
    link_lock_leave();
    return 0;
}

std::uint16_t issue_fire_and_forget(request& r, channel_record* record) {
    return issue(r, record, pending_side::none, pending_fields{});
}

}  // namespace

std::uint16_t channel_request_30(channel_record* record, std::int32_t a2, std::int32_t a3,
                                 std::int32_t a4, std::int32_t a5) {
    host_entry_hook();
    if (record == nullptr) return ERR_REQUEST;
    request r;
    start_request(r, REQ_30, record, R30_LEN);
    r.data[R30_INDEX_PLUS_ONE_AT] = index_plus_one(record);
    // Argument 3 travels last, after arguments 4 and 5.
    r.data[R30_ARG2_AT] = static_cast<std::uint8_t>(a2);
    r.data[R30_ARG4_AT] = static_cast<std::uint8_t>(a4);
    r.data[R30_ARG5_AT] = static_cast<std::uint8_t>(a5);
    r.data[R30_ARG3_AT] = static_cast<std::uint8_t>(a3);
    return issue_fire_and_forget(r, record);
}

std::uint16_t channel_request_3d(channel_record* record) {
    host_entry_hook();
    if (record == nullptr) return ERR_REQUEST;
    request r;
    start_request(r, REQ_3D, record, R3D_LEN);
    r.data[R3D_INDEX_PLUS_ONE_AT] = index_plus_one(record);
    return issue_fire_and_forget(r, record);
}

std::uint16_t channel_request_3f(channel_record* record, std::int32_t a2, std::int32_t a3) {
    host_entry_hook();
    if (record == nullptr) return ERR_REQUEST;
    request r;
    start_request(r, REQ_3F, record, R3F_LEN);
    put16(&r.data[R3F_ARG2_AT], a2);
    put16(&r.data[R3F_ARG3_AT], a3);
    return issue_fire_and_forget(r, record);
}

std::uint16_t channel_request_36(channel_record* record, std::int32_t a2) {
    host_entry_hook();
    if (record == nullptr) return ERR_REQUEST;
    request r;
    start_request(r, REQ_36, record, R36_LEN);
    put16(&r.data[R36_ARG2_AT], a2);
    return issue_fire_and_forget(r, record);
}

std::uint16_t channel_read(channel_record* record, std::uint32_t user, std::int32_t count,
                           const char* first, const char* second, read_done_fn done) {
    host_entry_hook();
    if (record == nullptr) return ERR_REQUEST;
    std::uint16_t const n = count_n(count);
    request r;
    start_request(r, REQ_READ, record, READ_LEN);
    put16(&r.data[READ_COUNT_AT], n);  // read_param goes in under the exclusion
    r.data[READ_INDEX_PLUS_ONE_AT] = index_plus_one(record);
    put_string_field(&r.data[READ_FIRST_STRING_AT], first);
    put_string_field(&r.data[READ_SECOND_STRING_AT], second);
    return issue(r, record, pending_side::read, pending_fields{user, done, nullptr});
}

std::uint16_t channel_write(channel_record* record, std::uint32_t user, std::int32_t count,
                            const void* source, write_done_fn done) {
    host_entry_hook();
    if (record == nullptr) return ERR_REQUEST;
    std::uint16_t const n = count_n(count);
    // A write of no bytes may come without a source; any other has nothing
    // to send, and is refused before a tag is taken.
    if (n > 0 && source == nullptr) return ERR_REQUEST;
    request r;
    start_request(r, REQ_WRITE, record, static_cast<std::uint16_t>(WRITE_FIELDS_LEN + n));
    put16(&r.data[WRITE_COUNT_AT], n);
    r.data[WRITE_INDEX_PLUS_ONE_AT] = index_plus_one(record);
    if (n > 0) std::memcpy(&r.data[WRITE_BYTES_AT], source, n);
    return issue(r, record, pending_side::write, pending_fields{user, nullptr, done});
}

}  // namespace korvid
