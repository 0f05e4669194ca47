// The replacement allocators. Each counts when armed and hands the request to
// the C library's own allocator through its exported __libc_ entry points, so
// memory from either side may be freed by the other.
#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "bench/alloc_hook_state.h"

extern "C" {
// The C library's own entry points. The replacements below must call these and not malloc or free,
// which would lead straight back into this file.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace korvid::bench {

// Linked in place of the pair in alloc_hook_off.cpp, which gives the opposite answers; a program
// links one of the two.
bool allocation_hook_installed() { return true; }
bool sanitized_build() { return false; }

}  // namespace korvid::bench

namespace {

using korvid::bench::note_allocation;
using korvid::bench::note_free;
using korvid::bench::note_live;

// Adds the block's usable size, not the size asked for, because a free has only the pointer and
// must subtract the same number. Null passes through uncounted.
void* taken(void* p) {
    if (p != nullptr) note_live(static_cast<std::int64_t>(malloc_usable_size(p)));
    return p;
}

// The zero test is needed: 0 would pass both others. With 8-byte pointers 16 passes, 24 fails the
// power-of-two test (24 & 23 is 16), and 4 fails the last one.
bool valid_alignment(std::size_t alignment) {
    return alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment % sizeof(void*) == 0;
}

void* new_or_throw(std::size_t size, std::size_t alignment) {
    // Counted before the size is adjusted and before the outcome is known: a zero-byte new adds
    // one allocation and no bytes, and a failed request still counts.
    note_allocation(size);
    // A successful new may not return null, but malloc(0) may, which would look like a failure
    // below.
    if (size == 0) size = 1;
    void* const p = alignment <= alignof(std::max_align_t) ? __libc_malloc(size)
                                                           : __libc_memalign(alignment, size);
    if (p == nullptr) throw std::bad_alloc();
    return taken(p);
}

void delete_counted(void* p) {
    note_free(p);
    // The size has to be read while the block is still allocated, so this stands before the free.
    if (p != nullptr) note_live(-static_cast<std::int64_t>(malloc_usable_size(p)));
    __libc_free(p);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
    note_allocation(size);
    return taken(__libc_malloc(size));
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    note_allocation(count * size);
    return taken(__libc_calloc(count, size));
}

void* realloc(void* p, std::size_t size) noexcept {
    note_allocation(size);
    // The old block may be gone after the call, so its size comes off first. Growing from 24
    // usable bytes to 40 nets 16, and the peak never holds both blocks at once.
    if (p != nullptr) note_live(-static_cast<std::int64_t>(malloc_usable_size(p)));
    return taken(__libc_realloc(p, size));
}

void free(void* p) noexcept { delete_counted(p); }

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    note_allocation(size);
    return taken(__libc_memalign(alignment, size));
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    note_allocation(size);
    return taken(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    // A refused alignment returns before anything is counted. Failures are reported through the
    // return value, and *out is written only on success.
    if (!valid_alignment(alignment)) return EINVAL;
    note_allocation(size);
    void* const p = taken(__libc_memalign(alignment, size));
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}

void* operator new(std::size_t size) { return new_or_throw(size, 0); }
void* operator new[](std::size_t size) { return new_or_throw(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
    return new_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return new_or_throw(size, static_cast<std::size_t>(a));
}
// Reuses the throwing path and turns its exception into null; an exception leaving a noexcept
// function would end the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return new_or_throw(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return new_or_throw(size, 0);
    } catch (...) {
        return nullptr;
    }
}

// The size and alignment arguments of the forms below can be dropped, since the allocator finds a
// block's size from its pointer, aligned or not.
void operator delete(void* p) noexcept { delete_counted(p); }
void operator delete[](void* p) noexcept { delete_counted(p); }
void operator delete(void* p, std::size_t) noexcept { delete_counted(p); }
void operator delete[](void* p, std::size_t) noexcept { delete_counted(p); }
void operator delete(void* p, std::align_val_t) noexcept { delete_counted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { delete_counted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { delete_counted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { delete_counted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { delete_counted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { delete_counted(p); }
