// Telling the messages apart by their number and their first data bytes.
#include "wire/message_kinds.h"

namespace korvid::wire {
namespace {

// Sorts frames into message kinds, then gives each kind a name and a timeline track. The message
// number decides first, because the same code byte can mean different things under different
// numbers. Frames from the driver are told apart by their own data bytes, while a reply is told
// apart by the code of the request it answers, which the caller has to supply.
message_kind request_kind(std::uint8_t code) {
    switch (code) {
        case REQ_30: return message_kind::request_30;
        case REQ_3D: return message_kind::request_3d;
        case REQ_3F: return message_kind::request_3f;
        case REQ_36: return message_kind::request_36;
        case REQ_READ: return message_kind::read_request;
        case REQ_WRITE: return message_kind::write_request;
        default: return message_kind::other_send;
    }
}

}  // namespace

const char* message_kind_name(message_kind kind) {
    switch (kind) {
        case message_kind::boot_hello: return "boot hello";
        case message_kind::boot_drain: return "boot drain";
        case message_kind::boot_message: return "boot message";
        case message_kind::query_answer: return "query answer";
        case message_kind::file_block: return "file block";
        case message_kind::end_of_file: return "end of file";
        case message_kind::request_30: return "request 30";
        case message_kind::request_3d: return "request 3D";
        case message_kind::request_3f: return "request 3F";
        case message_kind::request_36: return "request 36";
        case message_kind::read_request: return "read request";
        case message_kind::write_request: return "write request";
        case message_kind::read_reply: return "read reply";
        case message_kind::write_reply: return "write reply";
        case message_kind::other_reply: return "other reply";
        case message_kind::other_send: return "other frame out";
        case message_kind::reset: return "reset";
    }
    // Reached only by a value outside the enum. With no default above, a compiler can warn when a
    // new kind has no name.
    return "?";
}

message_kind sent_kind(std::uint8_t mnum, std::span<const std::uint8_t> data) {
    if (data.empty()) return message_kind::other_send;
    std::uint8_t const code = data[0];
    if (mnum == 0 && code == MSG_FILE_DATA) {
        // A one-byte frame has no second byte to test and counts as a file block.
        bool const end = data.size() > 1 && data[1] == FILE_END_MARK;
        return end ? message_kind::end_of_file : message_kind::file_block;
    }
    // ANSWER_BIT alone, with no tag below it, is neither an answer nor a request and ends up as
    // other_send.
    if (mnum > ANSWER_BIT && code == MSG_ANSWER) return message_kind::query_answer;
    // A request goes under a tag, 1 to 127.
    if (mnum >= 1 && mnum < ANSWER_BIT) return request_kind(code);
    return message_kind::other_send;
}

track track_of(message_kind kind) {
    switch (kind) {
        case message_kind::boot_hello:
        case message_kind::boot_drain:
        case message_kind::reset: return track::boot;
        case message_kind::boot_message:
        case message_kind::query_answer: return track::boot_messages;
        case message_kind::file_block:
        case message_kind::end_of_file: return track::download;
        case message_kind::read_reply:
        case message_kind::write_reply:
        case message_kind::other_reply: return track::replies;
        // Takes the six request kinds and other_send. A new kind lands here too unless it gets a
        // case of its own.
        default: return track::requests;
    }
}

message_kind received_kind(std::uint8_t mnum, std::uint8_t request_code) {
    // Below or at ANSWER_BIT the request code is ignored, so any value will do there. Number 133
    // is above it and is named by the code: REQ_READ gives read_reply.
    if (mnum <= ANSWER_BIT) return message_kind::boot_message;
    switch (request_code) {
        case REQ_READ: return message_kind::read_reply;
        case REQ_WRITE: return message_kind::write_reply;
        default: return message_kind::other_reply;
    }
}

}  // namespace korvid::wire
