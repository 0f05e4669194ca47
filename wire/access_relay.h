// Hands port accesses from the thread that drives the board to a thread of
// their own, which decodes them and writes what they say. The driving thread
// packs each access into the batch it is filling and goes on; a full batch
// goes to the other thread, and the driving thread waits only when every
// batch is still waiting to be taken. The batches are allocated once, so
// memory stays the same however long the run.
//
// Packing: almost every access is to the port block, one or a few
// microseconds after the one before, so it takes two bytes: a tag (where,
// which way, how long after) and the value. Anything else takes a tag of 0
// and the whole record. The other thread unpacks the same accesses, in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "wire/trace_decoder.h"

namespace korvid::wire {

class access_relay {
public:
    // Runs on the relay's thread, with the accesses in the order they were put.
    using taker = std::function<void(std::span<const port_access>)>;

    static constexpr std::size_t BATCH_BYTES = std::size_t{64} * 1024;
    static constexpr std::size_t BATCHES = 8;

    access_relay(std::uint16_t base, taker take);
    // Takes what was put, then stops the thread.
    ~access_relay();
    access_relay(const access_relay&) = delete;
    access_relay& operator=(const access_relay&) = delete;

    void put(const port_access& a) {
        std::uint64_t const after = a.time_us - last_us_;
        auto const offset = static_cast<std::uint16_t>(a.port - base_);
        if (after - 1 < SHORT_AFTER_MAX && offset < wire::PORT_COUNT && a.repeat == 1) {
            fill_[0] =
                static_cast<std::uint8_t>((offset << 1 | (a.write ? 1 : 0)) << AFTER_BITS | after);
            fill_[1] = a.value;
            fill_ += 2;
        } else {
            put_whole(a);
        }
        last_us_ = a.time_us;
        if (fill_ > fill_end_) hand_over();
    }
    // Returns once every access put so far has been taken. An exception the
    // taker threw comes out here.
    void drain();

private:
    static constexpr unsigned AFTER_BITS = 5;
    static constexpr std::uint64_t SHORT_AFTER_MAX = (1u << AFTER_BITS) - 1;  // 1 to 31 us
    static constexpr std::size_t WHOLE_BYTES = 1 + 8 + 2 + 1 + 1 + 4;         // tag 0, the fields

    struct batch {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
    };

    void put_whole(const port_access& a);
    void start_batch();
    void hand_over();
    void run();
    void unpack(const batch& b);

    std::uint16_t base_;
    std::unique_ptr<batch[]> batches_;
    // The driving thread's side: the batch it fills (counted from the start)
    // and where the next access goes; a batch starts again from time 0.
    std::uint64_t filling_ = 0;
    std::uint8_t* fill_ = nullptr;
    std::uint8_t* fill_end_ = nullptr;  // past it, the batch is handed over
    std::uint64_t last_us_ = 0;

    std::mutex mutex_;
    std::condition_variable handed_cv_;  // a batch handed over, or stop
    std::condition_variable taken_cv_;   // a batch taken
    std::uint64_t handed_ = 0;
    std::uint64_t taken_ = 0;
    bool stop_ = false;
    std::exception_ptr failure_;
    taker take_;
    std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace korvid::wire
