// What the host services hand back to the driver and where its texts go. The
// three services themselves are thin: natively they are defined in this
// program (host_services_native.cpp); a Windows build puts them in the
// services library that KORVID.dll imports by ordinal, forwarding to the same
// state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "tools/host/console.h"

namespace korvid::host {

class host_runtime {
public:
    // The file prefix: the firmware folder with a trailing separator.
    void set_firmware_folder(const std::string& folder);
    const char* file_prefix() const { return prefix_.c_str(); }

    void set_console(console* c) { console_ = c; }
    // One line "SOURCE: text" on standard error.
    void message(const char* source, const char* text);
    std::uint64_t messages() const { return messages_; }

    // Counts the call; every few thousand calls runs the ticker, which may
    // draw progress or tidy up but must not call the driver. The driver
    // enters from the one thread that runs the host, so the count needs no
    // atomic increment, only a value other threads may read.
    void entry() {
        std::uint64_t const n = entries_.load(std::memory_order_relaxed) + 1;
        entries_.store(n, std::memory_order_relaxed);
        if ((n & TICK_MASK) == 0 && ticker_) ticker_();
    }
    std::uint64_t entries() const { return entries_.load(std::memory_order_relaxed); }
    void set_ticker(std::function<void()> ticker) { ticker_ = std::move(ticker); }

private:
    static constexpr std::uint64_t TICK_MASK = 0x3FFF;
    std::string prefix_;
    console* console_ = nullptr;
    std::uint64_t messages_ = 0;
    std::atomic<std::uint64_t> entries_{0};
    std::function<void()> ticker_;
};

// The one runtime of the process, as the services reach it (the hook on
// every port read, so without a guard on each call).
inline host_runtime the_runtime;
inline host_runtime& runtime() { return the_runtime; }

}  // namespace korvid::host
