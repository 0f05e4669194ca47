// Driver start-up: device_init, the board's boot and the file download.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvid {

inline constexpr std::uint16_t OPT_VERBOSE_BIT = 0x0001;
extern std::uint16_t options;

// ---- Boot -----------------------------------------------------------------------
inline constexpr int BOOT_ATTEMPTS = 3;
inline constexpr std::uint32_t BOOT_WAIT_MS = 1000;
inline constexpr std::uint32_t BOOT_FAILED_PAUSE_MS = 8000;
inline constexpr std::uint32_t INIT_CLOSING_PAUSE_MS = 2000;
inline constexpr int DRAIN_READS = 1024;
// Board time one attempt may take: each boot event restarts the 1000 ms
// wait, and a board may send any of them any number of times, so a board
// that never completes its boot is stopped by time, not by a count. An
// attempt whose time is up begins no further wait and sends no further file
// block; it fails as a silent one does. The exchange under way when the time
// is up runs to its end (a send at most 29 s), so an attempt ends within
// about 42 s of board time. A working board needs a fraction of this: the
// example firmware boots in 20 ms, and 10 000 boot messages take about 1 s.
inline constexpr std::uint32_t BOOT_ATTEMPT_MAX_MS = 10000;

// Progress of one boot attempt; each level holds the bits of those below.
enum boot_level : std::uint8_t {
    BOOT_STARTED = 0x00,
    BOOT_HELLO = 0x01,
    BOOT_DRAINED = 0x03,
    BOOT_QUERY_ANSWERED = 0x07,
    BOOT_FILE_A = 0x0F,
    BOOT_FILE_B = 0x1F,
    BOOT_COMPLETE = 0x3F,
};

// Board messages of the boot, by data byte 0.
enum boot_message : std::uint8_t {
    MSG_ANSWER = 0x01,  // driver to board: answer to a query
    MSG_FILE_REQ_A = 0x10,
    MSG_FILE_DATA = 0x10,  // driver to board: file block or end of file
    MSG_FILE_REQ_B = 0x11,
    MSG_BOOT_NOTE = 0x12,
    MSG_QUERY = 0x13,
    MSG_BOOT_DONE = 0x14,
};

// ---- Boot message layouts: positions among the data bytes -----------------------
// Board to driver.
inline constexpr std::size_t BOOT_CODE_AT = 0;  // the message's code
inline constexpr std::size_t FILE_NAME_AT = 1;  // file requests: the name, to its zero byte
// Driver to board: a file block or the end of file, both under mnum 0.
inline constexpr std::size_t FILE_MARK_AT = 0;          // MSG_FILE_DATA
inline constexpr std::size_t FILE_KIND_AT = 1;          // FILE_KIND_BLOCK or FILE_KIND_END
inline constexpr std::size_t FILE_BLOCK_NUMBER_AT = 2;  // modulo 256; 0 in the end of file
inline constexpr std::size_t FILE_ZERO_AT = 3;          // always 0
inline constexpr std::size_t FILE_BYTES_AT = 4;         // a block's bytes; one 0 in the end of file
inline constexpr std::uint8_t FILE_KIND_BLOCK = 0x00;
inline constexpr std::uint8_t FILE_KIND_END = 0xFF;
inline constexpr std::uint16_t END_OF_FILE_LEN = 5;
// Driver to board: the answer to a query, under the query's number with the
// answer bit set.
inline constexpr std::size_t ANSWER_CODE_AT = 0;  // MSG_ANSWER
inline constexpr std::uint16_t ANSWER_LEN = 1;

inline constexpr std::uint16_t FILE_BLOCK_MAX = 1000;
// The port bases accepted: an ISA card sits at 0x100 or above, and the
// block's last port, base + 3, must not wrap past 0xFFFF.
inline constexpr std::uint16_t PORT_BASE_MIN = 0x100;
inline constexpr std::uint16_t PORT_BASE_MAX = 0xFFFC;
inline constexpr std::size_t TEXT_BUFFER_SIZE = 256;
// argv's entries up to the last configuration word: entry 0 and words 1 to 3.
inline constexpr int CONFIG_ENTRIES = 4;  // 255 characters and the zero

// Start-up state at module load.
void reset_startup_state();

// Whether a file name that the board asked for stays inside the host's file
// location: no parent or drive component, no leading separator, no device.
bool board_file_name_allowed(const char* name);

}  // namespace korvid
