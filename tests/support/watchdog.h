// A guard for the threaded tests: a race in the driver can leave a thread
// waiting for good, and a test that hangs hides what went wrong behind the
// test runner's time-out. While a watchdog is alive it waits on a thread of
// its own; if the scope is still running when its limit of real time runs
// out, it prints what the test reports outstanding and ends the program with
// a failure. It measures nothing: a test that passes never comes near it.
// KORVID_WATCHDOG_S sets every limit, to see a planted hang caught quickly.
//
//     watchdog guard("stress", std::chrono::seconds(120),
//                    [&] { return std::to_string(t.completions()) + " completions"; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace korvid::test {

class watchdog {
public:
    // outstanding runs on the watchdog's thread while the test's threads may
    // be stuck: it must take no lock of the driver's.
    watchdog(std::string what, std::chrono::seconds limit,
             std::function<std::string()> outstanding);
    ~watchdog();
    watchdog(const watchdog&) = delete;
    watchdog& operator=(const watchdog&) = delete;

private:
    void watch();

    std::string what_;
    std::chrono::seconds limit_;
    std::function<std::string()> outstanding_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace korvid::test
