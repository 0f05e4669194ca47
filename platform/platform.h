// The driver's only way to the operating system: port I/O, the millisecond
// tick, sleep, one kind of re-entrant lock, process and thread priorities, raw
// file reads and text formatting. One implementation is chosen at build time:
// platform/windows for the shipped module, platform/native for this machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvid::platform {

// ---- Port I/O --------------------------------------------------------------
std::uint8_t port_in(std::uint16_t port);
void port_out(std::uint16_t port, std::uint8_t value);

// ---- Time --------------------------------------------------------------------
// Milliseconds since some start; wraps after 2^32 ms.
std::uint32_t tick_ms();
void sleep_ms(std::uint32_t ms);

// ---- Lock ----------------------------------------------------------------------
// Storage for one re-entrant lock (a critical section on Windows).
struct lock {
    alignas(16) unsigned char storage[64];
};
void lock_create(lock& l);
void lock_enter(lock& l);
void lock_leave(lock& l);
void lock_destroy(lock& l);

// ---- Priorities ------------------------------------------------------------------
using handle = void*;
inline constexpr std::uint32_t HIGH_PRIORITY_CLASS = 0x80;
inline constexpr std::int32_t THREAD_PRIORITY_ABOVE_NORMAL = 1;

handle current_process();
handle current_thread();
std::uint32_t get_priority_class(handle process);
void set_priority_class(handle process, std::uint32_t priority_class);
std::int32_t get_thread_priority(handle thread);
void set_thread_priority(handle thread, std::int32_t priority);

// ---- Files ---------------------------------------------------------------------
// Opens a file for reading as raw bytes; -1 when it can't be opened.
int file_open_read(const char* path);
// Reads up to size bytes; the count read, 0 at the end, -1 on failure.
int file_read(int fd, void* buffer, unsigned size);
void file_close(int fd);

// ---- Text ----------------------------------------------------------------------
// printf-style formatting into buffer; the text is always terminated and cut
// to fit size.
void format_text(char* buffer, std::size_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
// sscanf with "%d": leading white space skipped, trailing text ignored.
bool scan_decimal(const char* text, std::int32_t& value);
// sscanf with "%hX".
bool scan_hex16(const char* text, std::uint16_t& value);

}  // namespace korvid::platform
