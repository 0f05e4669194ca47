// Measures how deep one call goes into its stack: the call runs on a thread
// whose stack is an area of known size painted with a pattern, and the lowest
// word that no longer holds the pattern marks its high-water mark.
#pragma once

#include <cstddef>

namespace korvid::bench {

// Runs call(context) on the painted stack; returns the bytes between the
// calling frame and the lowest word the call wrote (its callees included).
std::size_t stack_depth_of(void (*call)(void*), void* context);

// Convenience for a callable object.
template <typename F>
std::size_t stack_depth_of(F& f) {
    return stack_depth_of([](void* c) { (*static_cast<F*>(c))(); }, &f);
}

}  // namespace korvid::bench
