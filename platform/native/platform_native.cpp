// The platform on this machine: ports, tick and sleep go to the attached
// machine (the simulated board), priorities are recorded, files come from the
// file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "platform/native/machine.h"
#include "platform/platform.h"

namespace korvid::platform {
namespace {

std::atomic<machine*> attached{nullptr};

// ---- Priorities, as Windows keeps them: one class for the process, one
// priority per thread. The handles are pseudo-handles, as on Windows.
handle const PROCESS_PSEUDO_HANDLE = reinterpret_cast<handle>(-1);
handle const THREAD_PSEUDO_HANDLE = reinterpret_cast<handle>(-2);

std::atomic<std::uint32_t> process_class{NORMAL_PRIORITY_CLASS};
thread_local std::int32_t thread_priority = 0;

// Holds of platform locks by this thread, so a test can tell that no driver
// lock is held while the driver calls the host.
thread_local int locks_held_here = 0;

std::atomic<std::uint32_t> next_thread_number{1};
thread_local std::uint32_t thread_number = 0;

priority_event priority_log[PRIORITY_LOG_CAPACITY];
std::atomic<std::size_t> priority_log_size{0};

std::uint32_t this_thread_number() {
    if (thread_number == 0) thread_number = next_thread_number.fetch_add(1);
    return thread_number;
}

void record(priority_op op, std::int32_t value) {
    std::size_t const slot = priority_log_size.fetch_add(1);
    if (slot < PRIORITY_LOG_CAPACITY) priority_log[slot] = {op, value, this_thread_number()};
}

std::uint64_t real_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::recursive_mutex& as_mutex(lock& l) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(l.storage));
}
static_assert(sizeof(std::recursive_mutex) <= sizeof(lock::storage));
static_assert(alignof(std::recursive_mutex) <= alignof(lock));

}  // namespace

void attach_machine(machine* m) { attached.store(m); }

std::uint8_t port_in(std::uint16_t port) {
    machine* const m = attached.load();
    return m ? m->port_in(port) : 0xFF;
}

void port_out(std::uint16_t port, std::uint8_t value) {
    if (machine* const m = attached.load()) m->port_out(port, value);
}

std::uint32_t tick_ms() {
    machine* const m = attached.load();
    return m ? m->tick_ms() : static_cast<std::uint32_t>(real_ms());
}

void sleep_ms(std::uint32_t ms) {
    if (machine* const m = attached.load()) {
        m->sleep_ms(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void lock_create(lock& l) { new (l.storage) std::recursive_mutex(); }
void lock_enter(lock& l) {
    machine* const m = attached.load();
    if (m) m->lock_entering(&l);
    as_mutex(l).lock();
    ++locks_held_here;
    if (m) m->lock_entered(&l);
}

void lock_leave(lock& l) {
    if (machine* const m = attached.load()) m->lock_leaving(&l);
    --locks_held_here;
    as_mutex(l).unlock();
}

int locks_held_by_calling_thread() { return locks_held_here; }
void lock_destroy(lock& l) { as_mutex(l).~recursive_mutex(); }

handle current_process() { return PROCESS_PSEUDO_HANDLE; }
handle current_thread() { return THREAD_PSEUDO_HANDLE; }

std::uint32_t get_priority_class(handle) { return process_class.load(); }

void set_priority_class(handle, std::uint32_t priority_class) {
    process_class.store(priority_class);
    record(priority_op::set_class, static_cast<std::int32_t>(priority_class));
}

std::int32_t get_thread_priority(handle) { return thread_priority; }

void set_thread_priority(handle, std::int32_t priority) {
    thread_priority = priority;
    record(priority_op::set_thread, priority);
}

std::size_t priority_event_count() { return priority_log_size.load(); }
priority_event priority_event_at(std::size_t index) { return priority_log[index]; }
void priority_log_clear() { priority_log_size.store(0); }
std::uint32_t current_priority_class() { return process_class.load(); }
std::int32_t current_thread_priority() { return thread_priority; }

// A folder is refused as Windows' _open refuses it, so that a name that leads
// to a folder fails the same way on both platforms.
int file_open_read(const char* path) {
    int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int file_read(int fd, void* buffer, unsigned size) {
    return static_cast<int>(::read(fd, buffer, size));
}

void file_close(int fd) { ::close(fd); }

void format_text(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, size, format, args);
    va_end(args);
}

bool scan_decimal(const char* text, std::int32_t& value) {
    int parsed = 0;
    if (std::sscanf(text, "%d", &parsed) != 1) return false;
    value = parsed;
    return true;
}

bool scan_hex16(const char* text, std::uint16_t& value) {
    unsigned short parsed = 0;
    if (std::sscanf(text, "%hX", &parsed) != 1) return false;
    value = parsed;
    return true;
}

}  // namespace korvid::platform
