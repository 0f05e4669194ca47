// channel_cancel on one thread while another thread polls, with the board's
// replies racing the cancels: what a host may rely on. A poll that begins
// after channel_cancel has returned never calls the cancelled request's
// callback; a poll that was already running may still call it, once, before
// that poll returns. So the host may free what the request's user value
// points to once every poll that was running when channel_cancel returned has
// returned.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "sim/board.h"
#include "tests/support/board_fixture.h"
#include "tests/support/watchdog.h"

// After the fixture: it declares korvid::driver_table, the table object,
// which hides the table's type inside namespace korvid.
#include "channels/channels.h"

namespace korvid::test {
namespace {

constexpr int ROUNDS = 3000;
constexpr int NOT_CANCELLED = -1;

// The poll calls, numbered from 1 on the poller's thread.
std::atomic<int> polls_started{0};
std::atomic<int> polls_finished{0};
// Per round: the last poll that had begun when channel_cancel returned, and
// whether the host has freed what the round's user value stands for.
std::array<std::atomic<int>, ROUNDS> cancelled_after_poll;
std::array<std::atomic<bool>, ROUNDS> freed;
std::array<std::atomic<int>, ROUNDS> completions;
std::atomic<int> late_callbacks{0};  // in a poll that began after the cancel
std::atomic<int> after_free{0};      // a callback for what was freed

void KORVID_CALL on_read(std::uint32_t user, std::uint16_t, const std::uint8_t*) {
    if (user >= ROUNDS) return;
    completions[user].fetch_add(1);
    int const cancel = cancelled_after_poll[user].load();
    if (cancel != NOT_CANCELLED && polls_started.load() > cancel) late_callbacks.fetch_add(1);
    if (freed[user].load()) after_free.fetch_add(1);
}

class cancel_race : public board_fixture {
protected:
    void SetUp() override {
        board_fixture::SetUp();
        board().set_boot_script(sim::boot_script::quick());
        ASSERT_EQ(init(), 1);
        polls_started.store(0);
        polls_finished.store(0);
        late_callbacks.store(0);
        after_free.store(0);
        for (int i = 0; i < ROUNDS; ++i) {
            cancelled_after_poll[i].store(NOT_CANCELLED);
            freed[i].store(false);
            completions[i].store(0);
        }
    }
};

TEST_F(cancel_race, a_poll_begun_after_the_cancel_never_calls_back) {
    std::atomic<bool> stop{false};
    std::atomic<int> round_now{0};
    watchdog const guard("cancel_race", std::chrono::seconds(120),
                         [&] { return "round " + std::to_string(round_now.load()); });
    // One poller: its calls run one after the other, so a poll that has
    // finished is every poll up to it.
    std::thread poller([&] {
        while (!stop.load()) {
            int const n = polls_started.fetch_add(1) + 1;
            table()->device_poll(nullptr);
            polls_finished.store(n);
        }
    });

    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint64_t> delay_us(0, 1500);  // the reply comes after 1000
    int refused = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        round_now.store(round);
        auto const user = static_cast<std::uint32_t>(round);
        channel_record* const record = units()[static_cast<std::size_t>(round % CHANNEL_COUNT)];
        if (table()->channel_read(record, user, 4, "", "", on_read) != 0) {
            ++refused;
            continue;
        }
        std::uint64_t const until = board().now_us() + delay_us(random);
        while (board().now_us() < until) std::this_thread::yield();
        table()->channel_cancel(record);
        int const begun = polls_started.load();
        cancelled_after_poll[round].store(begun);
        // Every poll that may have been running when the cancel returned has
        // returned: what the user value points to may go.
        while (polls_finished.load() < begun) std::this_thread::yield();
        freed[round].store(true);
    }
    stop.store(true);
    poller.join();

    int completed = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        EXPECT_LE(completions[i].load(), 1) << "round " << i;
        completed += completions[i].load();
    }
    EXPECT_EQ(late_callbacks.load(), 0);
    EXPECT_EQ(after_free.load(), 0);
    EXPECT_EQ(refused, 0);
    // The replies raced the cancels: some reads completed, some were cancelled in time.
    EXPECT_GT(completed, 0);
    EXPECT_LT(completed, ROUNDS);
    std::printf("cancel race: %d rounds, %d completed before their cancel took effect\n", ROUNDS,
                completed);
}

}  // namespace
}  // namespace korvid::test
