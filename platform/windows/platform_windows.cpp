// The platform of the shipped module: the real Windows calls. Port I/O and
// raw file access come from the C runtime msvcrt.dll, the tick, sleep, the
// critical section and the priorities from kernel32.dll.
//
// platform.h comes first: windows.h defines HIGH_PRIORITY_CLASS and
// THREAD_PRIORITY_ABOVE_NORMAL as macros, which would rewrite the names of
// platform.h's constants of the same values.
#include "platform/platform.h"

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <new>

// msvcrt.dll's own formatting and scanning. <stdio.h> is left out on purpose:
// in C++ MinGW's libstdc++ turns on __USE_MINGW_ANSI_STDIO, which routes
// sscanf and the printf family to MinGW's replacements linked into the module
// instead of importing them. Declared here, they are the runtime's.
extern "C" {
__declspec(dllimport) int __cdecl _vsnprintf(char* buffer, std::size_t count, const char* format,
                                             va_list args);
__declspec(dllimport) int __cdecl sscanf(const char* text, const char* format, ...);
}

namespace korvid::platform {
namespace {

CRITICAL_SECTION& as_section(lock& l) {
    return *std::launder(reinterpret_cast<CRITICAL_SECTION*>(l.storage));
}
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(lock::storage));
static_assert(alignof(CRITICAL_SECTION) <= alignof(lock));

}  // namespace

std::uint8_t port_in(std::uint16_t port) { return static_cast<std::uint8_t>(_inp(port) & 0xFF); }

void port_out(std::uint16_t port, std::uint8_t value) { _outp(port, value); }

std::uint32_t tick_ms() { return GetTickCount(); }

void sleep_ms(std::uint32_t ms) { Sleep(ms); }

void lock_create(lock& l) { InitializeCriticalSection(new (l.storage) CRITICAL_SECTION); }
void lock_enter(lock& l) { EnterCriticalSection(&as_section(l)); }
void lock_leave(lock& l) { LeaveCriticalSection(&as_section(l)); }
void lock_destroy(lock& l) { DeleteCriticalSection(&as_section(l)); }

handle current_process() { return GetCurrentProcess(); }
handle current_thread() { return GetCurrentThread(); }

std::uint32_t get_priority_class(handle process) { return GetPriorityClass(process); }

void set_priority_class(handle process, std::uint32_t priority_class) {
    SetPriorityClass(process, priority_class);
}

std::int32_t get_thread_priority(handle thread) { return GetThreadPriority(thread); }

void set_thread_priority(handle thread, std::int32_t priority) {
    SetThreadPriority(thread, priority);
}

int file_open_read(const char* path) { return _open(path, _O_RDONLY | _O_BINARY); }

int file_read(int fd, void* buffer, unsigned size) { return _read(fd, buffer, size); }

void file_close(int fd) { _close(fd); }

// _vsnprintf leaves the text unterminated when it has to cut it.
void format_text(char* buffer, std::size_t size, const char* format, ...) {
    if (size == 0) return;
    va_list args;
    va_start(args, format);
    _vsnprintf(buffer, size - 1, format, args);
    va_end(args);
    buffer[size - 1] = '\0';
}

bool scan_decimal(const char* text, std::int32_t& value) {
    int parsed = 0;
    if (sscanf(text, "%d", &parsed) != 1) return false;
    value = parsed;
    return true;
}

bool scan_hex16(const char* text, std::uint16_t& value) {
    unsigned short parsed = 0;
    if (sscanf(text, "%hX", &parsed) != 1) return false;
    value = parsed;
    return true;
}

}  // namespace korvid::platform
