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

inline constexpr std::uint16_t FILE_BLOCK_MAX = 1000;
// The lowest port base accepted: an ISA card sits at 0x100 or above.
inline constexpr std::uint16_t PORT_BASE_MIN = 0x100;
inline constexpr std::size_t TEXT_BUFFER_SIZE = 256;  // 255 characters and the zero

// Start-up state at module load.
void reset_startup_state();

// Whether a file name that the board asked for stays inside the host's file
// location: no parent or drive component, no leading separator, no device.
bool board_file_name_allowed(const char* name);

}  // namespace korvid
