// A host for the tests: defines the three services the driver imports
// (host_entry_hook, host_file_prefix, host_message) and records what the
// driver did with them. Link korvid_test_support and every test program has
// them; there is one recording host per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvid::test {

// One call of host_message, with the priorities in force when it was made
// (the driver must have undone its raise by then) and the driver locks the
// calling thread held (none, ever).
struct host_text {
    std::string source;
    std::string text;
    std::uint32_t priority_class = 0;
    std::int32_t thread_priority = 0;
    int locks_held = 0;
};

// Forgets every message and the hook count, sets the prefix back to "" and
// removes the observer.
void host_reset();

std::vector<host_text> host_messages();
std::vector<std::string> host_texts();  // the texts alone, in order
std::size_t host_hook_calls();          // calls of host_entry_hook

// What host_file_prefix returns from now on.
void host_set_prefix(std::string prefix);

// Called inside each host_message, after it was recorded, on the driver's
// thread: lets a test look at the board at the moment a text arrives.
void host_set_message_observer(std::function<void(const host_text&)> observer);

}  // namespace korvid::test
