// The watchdog: a thread that waits for its scope to end, or fails the run.
#include "tests/support/watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace korvid::test {

namespace {

// KORVID_WATCHDOG_S, when set, replaces every limit: to see a planted hang
// caught in seconds.
std::chrono::seconds limit_or_override(std::chrono::seconds limit) {
    if (const char* set = std::getenv("KORVID_WATCHDOG_S"))
        return std::chrono::seconds(std::strtoll(set, nullptr, 10));
    return limit;
}

}  // namespace

watchdog::watchdog(std::string what, std::chrono::seconds limit,
                   std::function<std::string()> outstanding)
    : what_(std::move(what)),
      limit_(limit_or_override(limit)),
      outstanding_(std::move(outstanding)) {
    thread_ = std::thread([this] { watch(); });
}

watchdog::~watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
}

void watchdog::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (done_cv_.wait_for(lock, limit_, [this] { return done_; })) return;
    std::string const left = outstanding_ ? outstanding_() : std::string("(not reported)");
    std::fprintf(stderr, "watchdog: %s still running after %lld s; outstanding: %s\n",
                 what_.c_str(), static_cast<long long>(limit_.count()), left.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace korvid::test
