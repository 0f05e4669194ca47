// Stress: 8 host threads making mixed calls (reads, writes, fire-and-forget
// requests, cancels, polls) on the six channels of one simulated board that
// answers every request. Run under ThreadSanitizer by the tsan preset. At the
// end, with the board quiet:
//  * the tag_model replay of the wire finds nothing (see tag_model.h), and
//    the completions equal the issued reads and writes less those that a
//    cancel or a newer request replaced before their reply came;
//  * the board took exactly the requests the driver reported as issued;
//  * a healthy board drew no text from the driver;
//  * the process class and every thread's priority are back where they
//    started.
//
// KORVID_STRESS_CALLS sets the calls per thread. The test command runs
// 100000 per thread without a sanitizer and 20000 under one (about 15 s);
// docs/reliability.md gives the figures of 100000 under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/native/machine.h"
#include "sim/board.h"
#include "tests/support/recording_host.h"
#include "tests/support/sanitizer.h"
#include "tests/support/traffic.h"
#include "tests/support/watchdog.h"

namespace korvid::test {
namespace {

constexpr int THREADS = 8;
constexpr int DEFAULT_CALLS = by_sanitizer(100000, 20000, 20000);
constexpr int CLEAR_RECORDS_EVERY = 2000;  // keeps the board's own records small
constexpr std::uint32_t THINK_US = 200;

int calls_per_thread() {
    if (const char* set = std::getenv("KORVID_STRESS_CALLS")) return std::atoi(set);
    return DEFAULT_CALLS;
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

struct thread_result {
    std::uint64_t calls = 0;
    bool priority_restored = false;
};

// The host's own bookkeeping, as a sane host keeps it: one read and one
// write in flight per channel, each side held by the id of its request until
// that completes or is cancelled. It only paces the traffic; what the driver
// did is judged by the replay.
struct channel_sides {
    std::atomic<std::uint32_t> id[6][2] = {};
};

// Ids say which side they were issued on: thread, record, side, count.
std::uint32_t make_id(int thread, std::uint8_t record, int side, int i) {
    return static_cast<std::uint32_t>(thread + 1) << 28 | std::uint32_t{record} << 25 |
           static_cast<std::uint32_t>(side) << 24 | static_cast<std::uint32_t>(i + 1);
}

channel_sides* sides = nullptr;

void release_side(std::uint32_t id) {
    std::uint32_t expected = id;
    sides->id[(id >> 25) & 7][(id >> 24) & 1].compare_exchange_strong(expected, 0);
}

// A read or write on the side if the side is free; the side is released
// when the request is not issued.
template <typename Issue>
void on_free_side(std::uint8_t record, int side, std::uint32_t id, Issue issue) {
    std::uint32_t idle = 0;
    if (!sides->id[record][side].compare_exchange_strong(idle, id)) return;
    if (issue() != 0) release_side(id);
}

void host_thread(traffic& t, sim::board& board, int index, int calls, thread_result& result) {
    std::uint64_t state = mix(static_cast<std::uint64_t>(index) + 1);
    auto const next = [&state](std::uint32_t n) {
        state = mix(state);
        return static_cast<std::uint32_t>(state % n);
    };
    for (int i = 0; i < calls; ++i) {
        auto const record = static_cast<std::uint8_t>(next(6));
        std::uint32_t const roll = next(100);
        if (roll < 25) {
            std::uint32_t const id = make_id(index, record, 0, i);
            auto const count = static_cast<std::int32_t>(next(64));
            on_free_side(record, 0, id, [&] { return t.read(record, id, count); });
        } else if (roll < 50) {
            std::uint32_t const id = make_id(index, record, 1, i);
            auto const count = 8 + static_cast<std::int32_t>(next(56));
            on_free_side(record, 1, id, [&] { return t.write(record, id, count); });
        } else if (roll < 65) {
            t.fire_and_forget(record, static_cast<std::uint8_t>(next(4)),
                              static_cast<std::int32_t>(next(0x10000)));
        } else if (roll < 68) {
            std::uint32_t const read_id = sides->id[record][0].load();
            std::uint32_t const write_id = sides->id[record][1].load();
            t.cancel(record);
            if (read_id != 0) release_side(read_id);
            if (write_id != 0) release_side(write_id);
        } else {
            t.poll();
        }
        // The host's own work between calls lets the board's time pass.
        board.advance_us(next(THINK_US));
        if (i % CLEAR_RECORDS_EVERY == CLEAR_RECORDS_EVERY - 1) board.clear_records();
        ++result.calls;
    }
    result.priority_restored = platform::current_thread_priority() == 0;
}

TEST(stress, eight_threads_of_mixed_calls) {
    int const calls = calls_per_thread();
    host_reset();
    sim::board_config config;
    config.record_accesses = false;
    config.start_tick_ms = 0xFFFFF000;
    sim::board board(config);
    traffic t(board);
    channel_sides host_sides;
    sides = &host_sides;
    t.on_completion(release_side);
    board.set_reply_policy([&t](const sim::channel_request& request) {
        t.board_took(request, true);
        return sim::reply_fault{};
    });

    // Far beyond the 90 s that 8 x 100 000 calls take under ThreadSanitizer.
    watchdog const guard("stress", std::chrono::seconds(300), [&t] { return t.outstanding(); });
    std::vector<thread_result> results(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back(host_thread, std::ref(t), std::ref(board), i, calls,
                             std::ref(results[i]));
    for (std::thread& th : threads) th.join();
    ASSERT_TRUE(t.quiesce(5)) << "the board never went quiet: " << t.outstanding();

    tag_summary const s = t.check();
    for (const std::string& f : s.faults) ADD_FAILURE() << f;
    EXPECT_EQ(s.completions, s.issued - s.orphaned);
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(s.free, 127u);
    std::vector<std::string> const texts = host_texts();
    EXPECT_TRUE(texts.empty()) << texts.size() << " texts, the first: " << texts.front();
    std::uint64_t total = 0;
    for (int i = 0; i < THREADS; ++i) {
        EXPECT_TRUE(results[i].priority_restored) << "thread " << i;
        total += results[i].calls;
    }
    EXPECT_EQ(platform::current_priority_class(), platform::NORMAL_PRIORITY_CLASS);
    std::printf(
        "stress: %d threads x %d calls = %llu calls; %zu reads and writes issued, "
        "%llu refused, %zu replaced or cancelled, %zu completions\n",
        THREADS, calls, static_cast<unsigned long long>(total), s.issued,
        static_cast<unsigned long long>(t.not_issued()), s.orphaned, s.completions);
}

}  // namespace
}  // namespace korvid::test
