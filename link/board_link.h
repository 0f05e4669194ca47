// The board link: the four-port block, its command and status codes, the lock
// around every exchange, the message frame and its send and receive
// handshakes. The layers above reach the board only through what this header
// offers; none of them computes a port address.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvid {

// ---- Port block: offsets from port_base -------------------------------------
enum port_offset : std::uint16_t {
    PORT_DATA = 0,        // in/out: one frame byte per access
    PORT_FLAGS = 2,       // in: flag bits
    PORT_CMD_STATUS = 3,  // out: command register; in: status register
};
inline constexpr std::uint8_t ATTN = 0x10;  // PORT_FLAGS: the board asks for attention

// ---- Command register (written) ---------------------------------------------
enum command : std::uint8_t {
    CMD_MSG_READ = 0x01,     // the driver has read the board's message
    CMD_MSG_WRITTEN = 0x04,  // the driver has written a message; again per attempt
    CMD_END = 0x05,          // end of an exchange
    CMD_BOOT_DRAIN = 0x50,   // answers ST_BOOT_DRAIN, before the drain reads
    CMD_BOOT_HELLO = 0x55,   // answers ST_BOOT_HELLO
    CMD_DRAIN_DONE = 0x5A,   // after the drain reads
    CMD_RESET = 0xFE,        // resets the board
};

// ---- Status register (read) -----------------------------------------------------
enum status : std::uint8_t {
    ST_ACCEPTED = 0x01,    // the board took the message
    ST_MSG_READY = 0x04,   // the board holds a message for the driver
    ST_END = 0x05,         // the board ends the exchange
    ST_BOOT_DRAIN = 0x50,  // boot: drain the data port
    ST_BOOT_HELLO = 0x55,  // boot: hello
};

// ---- Frame --------------------------------------------------------------------------
inline constexpr std::uint16_t MSG_MAGIC = 0xADF0;  // travels low byte first
inline constexpr std::uint16_t RX_DATA_MAX = 1018;  // data bytes a receive keeps
inline constexpr std::uint16_t MSG_AREA_SIZE = 1024;

// Message numbers: a request's tag is 1 to 127, and an answer carries the
// number of what it answers with the answer bit set.
inline constexpr std::uint8_t MNUM_ANSWER_BIT = 0x80;
inline constexpr std::uint8_t MNUM_TAG_MASK = 0x7F;

// The 6-byte header; len in host order whenever a caller looks at it.
struct msg_header {
    std::uint8_t mnum;
    std::uint8_t cs;
    std::uint16_t magic;
    std::uint16_t len;
};
static_assert(sizeof(msg_header) == 6);

// ---- Windows, in milliseconds ------------------------------------------------
inline constexpr std::uint32_t SEND_STATUS_WINDOW_MS = 2000;
inline constexpr std::uint32_t SEND_ACK_WINDOW_MS = 3000;
inline constexpr std::uint32_t RECEIVE_IDLE_WINDOW_MS = 3000;
inline constexpr std::uint32_t SEND_RETRY_PAUSE_MS = 1000;
inline constexpr int SEND_ATTEMPTS = 3;
// Fresh status windows that ST_MSG_READY may open within one send attempt
// before the attempt counts as failed; no sane board comes near it.
inline constexpr int SEND_MAX_FRESH_WINDOWS = 4;
// After the third attempt's CMD_END: how long the send looks for the ST_END
// of a board whose status came just as the window closed. Two ticks, so at
// least a whole millisecond; the board answers a command in microseconds.
inline constexpr std::uint32_t SEND_CLOSE_LOOK_MS = 2;

// ---- Module-wide state -----------------------------------------------------------
// Written by device_init under the link's mutual exclusion.
extern std::uint16_t port_base;
extern std::atomic<bool> attention_pending;

// ---- Port access ----------------------------------------------------------------------
std::uint8_t port_read(std::uint16_t port);
void port_write(std::uint16_t port, std::uint8_t value);

// ---- The port block, for the layers above ------------------------------------------------
// Each goes to port_base's block as it is now.
void write_command(command c);
std::uint8_t read_status();
bool attention_raised();  // ATTN at PORT_FLAGS
// Reads PORT_DATA count times and throws the bytes away (the boot's drain).
void discard_data(int count);
// Whether a port block has been configured; 0 means none.
bool board_configured();

// ---- The link lock ----------------------------------------------------------------------
// Records the process and the calling thread whose priorities an exchange raises.
void link_set_handles();

// Takes the link with the priority raise; must not nest on one thread.
void link_acquire();
void link_release();

// Takes the link's mutual exclusion alone, without the priority raise. Used
// around the request tags and pending fields; msg_send and msg_receive may be
// called while it is held, and the texts they report then reach the host once
// the hold ends, never while the lock is held.
void link_lock_enter();
void link_lock_leave();

// ---- Waiting for attention ----------------------------------------------------------------
// Whether attention_pending stands for attention in a wait.
enum class wait_kind : std::uint8_t {
    attention_only,        // the send's and the receive's windows
    attention_or_pending,  // the boot's wait
};

// How a wait for attention ended.
enum class wait_result : std::uint8_t { timed_out, attention, pending_flag };

// Busy-waits up to window_ms on the wrapping tick for ATTN (or, for
// attention_or_pending, for attention_pending). Call between link_acquire
// and link_release.
wait_result wait_attention(std::uint32_t window_ms, wait_kind kind);

// ---- Messages -------------------------------------------------------------------------------
// Exchanges the two bytes: host order to board order and back.
std::uint16_t swap16(std::uint16_t value);

// Sum of the data bytes modulo 256, 0xFF sent as 0x00.
std::uint8_t frame_checksum(const std::uint8_t* data, std::uint16_t len);

// How a send ended. A message the board accepted but did not acknowledge in
// time is told apart: the board will answer it, so its number must not be
// handed to another message before that answer has come.
//
// A status that comes just as an attempt's window closes is not lost: the
// board takes the CMD_END that ends the failed attempt as the end of the
// exchange it accepted, and acknowledges it with ST_END. After the first
// two attempts the next attempt reads that ST_END as its status; after the
// third, a look of SEND_CLOSE_LOOK_MS follows the last CMD_END, which finds
// the status itself (and goes on to the acknowledgement window) or the
// ST_END. Either way the board has the message, and the send counts as
// accepted.
enum class send_result : std::uint8_t {
    accepted,        // the board took the message and acknowledged it
    not_accepted,    // an error status
    unacknowledged,  // ST_ACCEPTED, but no acknowledgement within its window
    unanswered,      // no send status in three attempts, and no late close
};

// Whether the board has the message: accepted, or accepted with its
// acknowledgement late.
inline bool board_took(send_result r) {
    return r == send_result::accepted || r == send_result::unacknowledged;
}

// ---- Closes that come after their window -----------------------------------------------
// When a window of an exchange closes before the board's closing status, the
// board may still show it later: an ST_END that answers nothing the driver is
// doing now. What the link owes for it:
enum class late_close : std::uint8_t {
    none,
    ack,  // a send's acknowledgement: ST_END, to be taken and left unanswered
    end,  // a receive's closing ST_END: to be answered with CMD_END
};
// msg_send and msg_receive owe one when their last window closes without the
// board's close; the next exchange forgets it as it begins (a send first
// takes a close the board shows by then, answering it as the handshake
// would).
//
// For a status just read outside an exchange (the poll's, the boot's):
// true when it is the ST_END of an owed close, which is then settled (a
// receive's answered with CMD_END). Any status read settles the debt: the
// board has moved on. Call where nothing else reads the status: under the
// link's mutual exclusion, or in the boot.
bool take_late_close(std::uint8_t status);
// Forgets an owed close: the board was reset.
void forget_late_close();

// Sends header and header.len data bytes and tells how the send ended (a
// failure's cause reported).
send_result msg_send(msg_header& header, const std::uint8_t* data);

// What a receive brought.
struct received {
    std::uint16_t stored;  // data bytes stored: header.len, at most RX_DATA_MAX
    bool closed;           // the closing handshake completed within its window
};

// Reads one message the board has ready into header and data (at least
// RX_DATA_MAX bytes).
received msg_receive(msg_header& header, std::uint8_t* data);

// ---- Load and unload -------------------------------------------------------------------------
// Link state at module load; the lock is created and destroyed apart.
void reset_link_state();
void create_link_lock();
void destroy_link_lock();

}  // namespace korvid
