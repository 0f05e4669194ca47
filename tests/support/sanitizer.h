// Which sanitizer the build runs under, for tests that size their work so
// that each build spends about the same time on them.
#pragma once

namespace korvid::test {

enum class sanitizer { none, address, thread };

#if defined(__SANITIZE_THREAD__)
inline constexpr sanitizer BUILD_SANITIZER = sanitizer::thread;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr sanitizer BUILD_SANITIZER = sanitizer::address;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr sanitizer BUILD_SANITIZER = sanitizer::thread;
#elif __has_feature(address_sanitizer)
inline constexpr sanitizer BUILD_SANITIZER = sanitizer::address;
#else
inline constexpr sanitizer BUILD_SANITIZER = sanitizer::none;
#endif
#else
inline constexpr sanitizer BUILD_SANITIZER = sanitizer::none;
#endif

// The first value without a sanitizer, the second under AddressSanitizer,
// the third under ThreadSanitizer.
template <typename T>
constexpr T by_sanitizer(T none, T address, T thread) {
    switch (BUILD_SANITIZER) {
        case sanitizer::address: return address;
        case sanitizer::thread: return thread;
        default: return none;
    }
}

}  // namespace korvid::test
