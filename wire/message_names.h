// The names the trace and the timeline give what crosses the link: the
// commands and statuses, the text bytes of a frame, and the label of each
// message by its kind (wire/message_kinds.h classifies; this names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "wire/message_kinds.h"

namespace korvid::wire {

const char* command_name(std::uint8_t value);  // "MSG_WRITTEN", or nullptr
const char* status_name(std::uint8_t value);   // "ACCEPTED", or nullptr

// Text from the board or a request, data bytes from..from + max up to the
// first 0: printable bytes as they are, others (and ' and \) as \xNN.
std::string printable(std::span<const std::uint8_t> data, std::size_t from, std::size_t max);

// The name a file request of the board's carries, as it stands (up to its
// 0); empty for any other message.
std::string file_request_name(std::span<const std::uint8_t> data);

// The label of a frame the driver sent, of the kind sent_kind gave it, with
// its data bytes (file_bytes: a file block's payload).
std::string sent_label(message_kind kind, std::uint8_t mnum, std::span<const std::uint8_t> data,
                       std::uint32_t file_bytes);
// The label of a frame of the board's, of the kind received_kind gave it.
std::string received_label(message_kind kind, std::uint8_t mnum,
                           std::span<const std::uint8_t> data);

}  // namespace korvid::wire
