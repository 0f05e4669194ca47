// The relay's two sides: the driving thread packs and hands over batches,
// the relay's thread unpacks them in turn.
#include "wire/access_relay.h"

#include <array>
#include <cstring>
#include <utility>

namespace korvid::wire {
namespace {

// Passes accesses between two threads through a fixed ring of batches. The driving thread fills
// the batch at filling_, and hand_over raises handed_; run unpacks that batch, calls the taker and
// raises taken_. Both counters only grow, change under mutex_, and pick a batch modulo BATCHES.
// The fill pointers have no lock, so putting, draining and destruction must not overlap.
constexpr std::size_t UNPACKED = 512;  // accesses handed to the taker at a time

template <typename T>
std::uint8_t* store(std::uint8_t* at, T value) {
    // Copied bytewise because fields lie unaligned: a whole record's time starts one byte after
    // its tag.
    std::memcpy(at, &value, sizeof value);
    return at + sizeof value;
}

template <typename T>
const std::uint8_t* load(const std::uint8_t* at, T& value) {
    std::memcpy(&value, at, sizeof value);
    return at + sizeof value;
}

}  // namespace

access_relay::access_relay(std::uint16_t base, taker take)
    : base_(base), batches_(std::make_unique<batch[]>(BATCHES)), take_(std::move(take)) {
    for (std::size_t i = 0; i < BATCHES; ++i)
        batches_[i].bytes = std::make_unique<std::uint8_t[]>(BATCH_BYTES);
    start_batch();
    thread_ = std::thread([this] { run(); });
}

access_relay::~access_relay() {
    // A partly filled batch goes over before stop_ is set; run returns only when nothing is left,
    // so it is still taken.
    if (batches_[filling_ % BATCHES].bytes.get() != fill_) hand_over();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    handed_cv_.notify_one();
    thread_.join();
}

// Field order and widths must match the tag 0 branch of unpack and add up to WHOLE_BYTES.
void access_relay::put_whole(const port_access& a) {
    std::uint8_t* at = fill_;
    *at++ = 0;
    at = store(at, a.time_us);
    at = store(at, a.port);
    *at++ = a.write ? 1 : 0;
    *at++ = a.value;
    fill_ = store(at, a.repeat);
}

void access_relay::start_batch() {
    std::uint8_t* const bytes = batches_[filling_ % BATCHES].bytes.get();
    fill_ = bytes;
    // Up to 65536 - 17 = 65519 bytes in, a whole record still fits, so put can check after writing
    // instead of before.
    fill_end_ = bytes + BATCH_BYTES - WHOLE_BYTES;
    // unpack also starts each batch from 0, so no time depends on an earlier batch.
    last_us_ = 0;
}

// The batch being filled goes over; the next one is free once the relay's
// thread has taken what it held before.
void access_relay::hand_over() {
    batch& b = batches_[filling_ % BATCHES];
    b.size = static_cast<std::size_t>(fill_ - b.bytes.get());
    std::unique_lock<std::mutex> lock(mutex_);
    ++handed_;
    ++filling_;
    handed_cv_.notify_one();
    // With handed_ at 8 and taken_ at 0, the next batch to fill is number 0 again, still unread;
    // the wait ends once taken_ is 1.
    taken_cv_.wait(lock, [this] { return handed_ - taken_ < BATCHES; });
    start_batch();
}

void access_relay::drain() {
    if (batches_[filling_ % BATCHES].bytes.get() != fill_) hand_over();
    std::unique_lock<std::mutex> lock(mutex_);
    taken_cv_.wait(lock, [this] { return taken_ == handed_; });
    // Clearing failure_ lets run unpack later batches again.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void access_relay::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        handed_cv_.wait(lock, [this] { return stop_ || taken_ < handed_; });
        if (taken_ == handed_) return;  // stopped, and nothing is left
        const batch& b = batches_[taken_ % BATCHES];
        lock.unlock();
        try {
            // After a failure, batches are skipped but still counted as taken, or hand_over and
            // drain would wait forever.
            if (!failure_) unpack(b);
        } catch (...) {
            failure_ = std::current_exception();
        }
        lock.lock();
        ++taken_;
        taken_cv_.notify_one();
    }
}

void access_relay::unpack(const batch& b) {
    std::array<port_access, UNPACKED> out;
    std::size_t n = 0;
    std::uint64_t last_us = 0;
    const std::uint8_t* at = b.bytes.get();
    const std::uint8_t* const end = at + b.size;
    while (at < end) {
        port_access& a = out[n];
        std::uint8_t const tag = *at++;
        if (tag != 0) {
            // Tag 99 is 1 << 6 | 1 << 5 | 3: a write to base_ + 1, 3 us after the access before.
            a.time_us = last_us + (tag & SHORT_AFTER_MAX);
            a.port = static_cast<std::uint16_t>(base_ + (tag >> (AFTER_BITS + 1)));
            a.write = ((tag >> AFTER_BITS) & 1) != 0;
            a.value = *at++;
            a.repeat = 1;
        } else {
            at = load(at, a.time_us);
            at = load(at, a.port);
            a.write = *at++ != 0;
            a.value = *at++;
            at = load(at, a.repeat);
        }
        last_us = a.time_us;
        if (++n == UNPACKED) {
            take_({out.data(), n});
            n = 0;
        }
    }
    if (n > 0) take_({out.data(), n});
}

}  // namespace korvid::wire
