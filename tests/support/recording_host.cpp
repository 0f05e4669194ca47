// The recording host's three services and their records.
#include "tests/support/recording_host.h"

#include <atomic>
#include <mutex>

#include "host/host_services.h"
#include "platform/native/machine.h"

namespace korvid::test {
namespace {

// Plays the host for the driver, recording each message with the calling thread's priority and
// lock state, and lets tests read the records back. One mutex guards the messages, prefix and
// observer, while the hook counter is atomic and needs no lock. These records are global and
// outlive a test, so host_reset must run before each one.
std::mutex host_mutex;
std::vector<host_text> messages;
std::string prefix;
std::function<void(const host_text&)> observer;
std::atomic<std::size_t> hook_calls{0};

}  // namespace

void host_reset() {
    std::lock_guard<std::mutex> guard(host_mutex);
    messages.clear();
    prefix.clear();
    observer = nullptr;
    hook_calls.store(0);
}

std::vector<host_text> host_messages() {
    std::lock_guard<std::mutex> guard(host_mutex);
    // The copy is made while the lock is held, so the caller may walk it while other threads go on
    // reporting.
    return messages;
}

std::vector<std::string> host_texts() {
    std::lock_guard<std::mutex> guard(host_mutex);
    std::vector<std::string> texts;
    texts.reserve(messages.size());
    for (const host_text& m : messages) texts.push_back(m.text);
    return texts;
}

std::size_t host_hook_calls() { return hook_calls.load(); }

void host_set_prefix(std::string p) {
    std::lock_guard<std::mutex> guard(host_mutex);
    prefix = std::move(p);
}

void host_set_message_observer(std::function<void(const host_text&)> o) {
    std::lock_guard<std::mutex> guard(host_mutex);
    // A message already being delivered may still call the previous observer, since host_message
    // works on its own copy.
    observer = std::move(o);
}

}  // namespace korvid::test

extern "C" {

void KORVID_CALL host_entry_hook(void) { korvid::test::hook_calls.fetch_add(1); }

// The prefix stays valid until the next host_set_prefix or host_reset.
const char* KORVID_CALL host_file_prefix(void) {
    std::lock_guard<std::mutex> guard(korvid::test::host_mutex);
    return korvid::test::prefix.c_str();
}

void KORVID_CALL host_message(const char* source, const char* text) {
    using namespace korvid::test;
    // Sampled on the reporting thread, since these values describe whichever thread asks.
    host_text m{source, text, korvid::platform::current_priority_class(),
                korvid::platform::current_thread_priority(),
                korvid::platform::locks_held_by_calling_thread()};
    std::function<void(const host_text&)> o;
    {
        std::lock_guard<std::mutex> guard(host_mutex);
        messages.push_back(m);
        o = observer;
    }
    // Called after the lock is released: an observer that calls host_messages or
    // host_set_message_observer would otherwise lock the non-recursive mutex twice. The message is
    // already recorded by then.
    if (o) o(m);
}

}  // extern "C"
