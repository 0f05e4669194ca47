// The board speaks the wire protocol: its port map, its codes and its frame
// limits, named in the board's own namespace. Declared one by one so that they
// hide, inside the board, any name of the driver's that is spelled the same:
// the board is the driver's peer and never borrows the driver's numbers.
#pragma once

#include "wire/protocol.h"

namespace korvid::sim {

using enum wire::port_offset;
using enum wire::command;
using enum wire::status;
using enum wire::boot_code;
using enum wire::request_code;
using wire::command;
using wire::port_offset;
using wire::status;

using wire::ANSWER_BIT;
using wire::ATTN;
using wire::checksum;
using wire::DEFAULT_BASE;
using wire::DRAIN_READS;
using wire::FILE_BLOCK_MARK;
using wire::FILE_END_MARK;
using wire::HEADER_SIZE;
using wire::MSG_MAGIC;
using wire::PORT_COUNT;
using wire::REPLY_PAYLOAD_AT;
using wire::REQUEST_COUNT_AT;
using wire::RX_DATA_MAX;
using wire::WRITE_PAYLOAD_AT;

}  // namespace korvid::sim
