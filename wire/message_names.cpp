// Naming the commands, the statuses and the messages.
#include "wire/message_names.h"

#include <fmt/format.h>

namespace korvid::wire {
namespace {

// Returns 0 when either byte lies past the end, so a frame cut short still gets a label. The high
// byte comes first: 00 02 reads as 2.
std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at) {
    if (d.size() < at + 2) return 0;
    return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}

// A 0 in a label can therefore stand for a byte the frame did not hold as well as for a real 0.
std::uint8_t byte_at(std::span<const std::uint8_t> d, std::size_t at) {
    return at < d.size() ? d[at] : 0;
}

}  // namespace

// The limit max counts data bytes, not characters of the result, where an escaped byte takes four.
// A from at or past the end gives an empty string.
std::string printable(std::span<const std::uint8_t> d, std::size_t from, std::size_t max) {
    std::string text;
    for (std::size_t i = from; i < d.size() && i < from + max && d[i] != 0; ++i) {
        // The labels set this text between single quotes, and an escape starts with a backslash.
        // Escaping both keeps the result unambiguous: a'b becomes a\x27b.
        if (d[i] >= 0x20 && d[i] < 0x7F && d[i] != '\'' && d[i] != '\\')
            text += static_cast<char>(d[i]);
        else
            text += fmt::format("\\x{:02X}", d[i]);
    }
    return text;
}

namespace {

std::string request_note(std::uint8_t tag, std::span<const std::uint8_t> d) {
    std::string const where = fmt::format("ch {} tag {}", byte_at(d, 1), tag);
    switch (byte_at(d, 0)) {
        case REQ_30:
            return fmt::format("request 30 {} ({:02X} {:02X} {:02X} {:02X})", where, byte_at(d, 5),
                               byte_at(d, 7), byte_at(d, 9), byte_at(d, 11));
        case REQ_3D: return "request 3D " + where;
        case REQ_3F:
            return fmt::format("request 3F {} ({:02X}{:02X} {:02X}{:02X})", where, byte_at(d, 2),
                               byte_at(d, 3), byte_at(d, 4), byte_at(d, 5));
        case REQ_36:
            return fmt::format("request 36 {} ({:02X}{:02X})", where, byte_at(d, 4), byte_at(d, 5));
        case REQ_READ: {
            std::string note = fmt::format("read {} n={} param={:02X}{:02X}", where,
                                           be16(d, REQUEST_COUNT_AT), byte_at(d, 2), byte_at(d, 3));
            // The two texts are data bytes 12 to 27 and 28 to 43, each ending early at a 0. If
            // only one has text, both pairs of quotes still appear, so the reader can tell which
            // it was.
            std::string const first = printable(d, 12, 16);
            std::string const second = printable(d, 28, 16);
            if (!first.empty() || !second.empty()) note += fmt::format(" '{}' '{}'", first, second);
            return note;
        }
        // The 4 is the same offset as REQUEST_COUNT_AT. Data 34 02 00 00 00 02 under tag 1 gives
        // "write ch 2 tag 1 n=2".
        case REQ_WRITE: return fmt::format("write {} n={}", where, be16(d, 4));
        default: return fmt::format("frame code {:02X} tag {}", byte_at(d, 0), tag);
    }
}

// Only for frames from the board: the code 0x10 is a file request here, but file data when the
// driver sends it.
std::string boot_message_note(std::span<const std::uint8_t> d) {
    if (d.empty()) return "boot: empty message";
    switch (d[0]) {
        case MSG_FILE_REQ_A: return "boot: file request A '" + printable(d, 1, 255) + "'";
        case MSG_FILE_REQ_B: return "boot: file request B '" + printable(d, 1, 255) + "'";
        case MSG_BOOT_NOTE: return "boot: note";
        case MSG_QUERY: return "boot: query";
        case MSG_BOOT_DONE: return "boot: done";
        default: return fmt::format("boot: message code {:02X}", d[0]);
    }
}

}  // namespace

// Commands and statuses need separate lookups because they share numbers: 0x04 is MSG_WRITTEN as a
// command and MSG_READY as a status. An unknown value gives nullptr, which the caller must check
// before using it as text.
const char* command_name(std::uint8_t value) {
    switch (value) {
        case CMD_MSG_READ: return "MSG_READ";
        case CMD_MSG_WRITTEN: return "MSG_WRITTEN";
        case CMD_END: return "END";
        case CMD_BOOT_DRAIN: return "BOOT_DRAIN";
        case CMD_BOOT_HELLO: return "BOOT_HELLO";
        case CMD_DRAIN_DONE: return "DRAIN_DONE";
        case CMD_RESET: return "RESET";
        default: return nullptr;
    }
}

const char* status_name(std::uint8_t value) {
    switch (value) {
        case ST_ACCEPTED: return "ACCEPTED";
        case ST_MSG_READY: return "MSG_READY";
        case ST_END: return "END";
        case ST_BOOT_DRAIN: return "BOOT_DRAIN";
        case ST_BOOT_HELLO: return "BOOT_HELLO";
        default: return nullptr;
    }
}

// Unlike printable, this neither escapes nor limits the name, so it may hold unprintable bytes. A
// request with no name also gives an empty string.
std::string file_request_name(std::span<const std::uint8_t> d) {
    if (d.empty() || (d[0] != MSG_FILE_REQ_A && d[0] != MSG_FILE_REQ_B)) return {};
    std::string name;
    for (std::size_t i = 1; i < d.size() && d[i] != 0; ++i) name += static_cast<char>(d[i]);
    return name;
}

std::string sent_label(message_kind kind, std::uint8_t mnum, std::span<const std::uint8_t> d,
                       std::uint32_t file_bytes) {
    switch (kind) {
        case message_kind::end_of_file: return "end of file";
        case message_kind::file_block:
            return fmt::format("file block {}: {} bytes", byte_at(d, 2), file_bytes);
        case message_kind::query_answer:
            // Clearing ANSWER_BIT gives back the number of the query: an answer numbered 0x85
            // belongs to query 05.
            return fmt::format("boot: answer to query m#{:02X}",
                               static_cast<std::uint8_t>(mnum & ~ANSWER_BIT));
        case message_kind::other_send:
            // Only 1 to 0x7F are tags. A frame numbered 0, or with ANSWER_BIT set, is labelled by
            // its first data byte alone.
            if (mnum >= 1 && mnum < ANSWER_BIT) return request_note(mnum, d);
            return fmt::format("frame code {:02X}", byte_at(d, 0));
        default: return request_note(mnum, d);  // a request under its tag
    }
}

// A reply carries its request's tag with ANSWER_BIT set, so 0x81 is shown as tag 1. Boot messages
// take the default branch, which uses neither the tag nor the channel.
std::string received_label(message_kind kind, std::uint8_t mnum, std::span<const std::uint8_t> d) {
    auto const tag = static_cast<std::uint8_t>(mnum & ~ANSWER_BIT);
    std::string const where = fmt::format("ch {} tag {}", byte_at(d, 1), tag);
    switch (kind) {
        case message_kind::read_reply:
            return fmt::format("read reply {}: {} bytes", where, be16(d, 2) >> 1);
        case message_kind::write_reply: return "write reply " + where;
        case message_kind::other_reply:
            return "reply " + where + ", no read or write sent under it";
        default: return boot_message_note(d);
    }
}

}  // namespace korvid::wire
