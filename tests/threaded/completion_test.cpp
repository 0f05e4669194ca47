// Requesters on several channels and threads, and a poller on a thread of its
// own, against one simulated board whose channels loop back what is written:
// every read and write the driver accepts completes exactly once, each read
// with the bytes its channel's write put there, and the priorities end where
// they began.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "platform/native/machine.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "tests/support/board_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/watchdog.h"

// After the fixture: it declares korvid::driver_table, the table object,
// which hides the table's type inside namespace korvid.
#include "channels/channels.h"

namespace korvid::test {
namespace {

constexpr int REQUESTER_THREADS = 3;
constexpr int CHANNELS_PER_THREAD = CHANNEL_COUNT / REQUESTER_THREADS;
constexpr int ROUNDS = 40;
constexpr int WRITE_SIDE = 0;
constexpr int READ_SIDE = 1;
constexpr std::size_t USERS = static_cast<std::size_t>(CHANNEL_COUNT) * ROUNDS * 2;
// Virtual time that accepted requests may wait with no completion at all
// before the poller takes them as lost.
constexpr std::uint64_t GIVE_UP_US = 600'000'000;

// A user value names the channel, the round and the side of one request.
std::uint32_t user_of(int channel, int round, int side) {
    return static_cast<std::uint32_t>((channel * ROUNDS + round) * 2 + side);
}

// The bytes a round writes on a channel, and reads back.
std::size_t length_of(int round) { return 1 + static_cast<std::size_t>(round * 37) % 300; }
std::uint8_t byte_of(int channel, int round, std::size_t i) {
    return static_cast<std::uint8_t>(channel * 41 + round * 7 + i);
}

std::array<std::atomic<int>, USERS> completed;
std::atomic<int> malformed{0};  // completions with a wrong user, count or bytes
std::atomic<bool> abandon{false};
// Accepted requests, counted by the requesters once the driver returns, and
// completions, counted by the callbacks (all on the poller's thread).
std::atomic<int> accepted_total{0};
std::atomic<int> completed_total{0};

void KORVID_CALL on_write(std::uint32_t user, std::int32_t zero, std::int32_t five_hundred) {
    if (user >= USERS || user % 2 != WRITE_SIDE || zero != 0 || five_hundred != 500) {
        malformed.fetch_add(1);
        return;
    }
    completed[user].fetch_add(1);
    completed_total.fetch_add(1);
}

void KORVID_CALL on_read(std::uint32_t user, std::uint16_t count, const std::uint8_t* at) {
    if (user >= USERS || user % 2 != READ_SIDE) {
        malformed.fetch_add(1);
        return;
    }
    int const channel = static_cast<int>(user / 2) / ROUNDS;
    int const round = static_cast<int>(user / 2) % ROUNDS;
    bool good = count == length_of(round);
    for (std::size_t i = 0; good && i < count; ++i) good = at[i] == byte_of(channel, round, i);
    if (!good) malformed.fetch_add(1);
    completed[user].fetch_add(1);
    completed_total.fetch_add(1);
}

void wait_completed(std::uint32_t user) {
    while (completed[user].load() == 0 && !abandon.load()) std::this_thread::yield();
}

struct board_case {
    const char* name;
    std::uint32_t reaction_us;
    std::uint32_t reply_us;
};

// An instant board has a reply ready the moment a send returns, which finds a
// request whose pending fields aren't stored yet; a board with handshake
// latency keeps a send's status on show while the poller may be looking.
const board_case BOARD_CASES[] = {
    {"instant_board", 0, 0},
    {"board_with_latency", 20, 1000},
};

class threaded_completion : public board_fixture, public ::testing::WithParamInterface<board_case> {
protected:
    sim::board_config board_config() const override {
        sim::board_config c;
        c.reaction_us = GetParam().reaction_us;
        c.reply_us = GetParam().reply_us;
        return c;
    }

    void SetUp() override {
        board_fixture::SetUp();
        for (std::atomic<int>& c : completed) c.store(0);
        malformed.store(0);
        abandon.store(false);
        accepted_total.store(0);
        completed_total.store(0);
        board().set_boot_script(sim::boot_script::quick());
        ASSERT_EQ(init(), 1);
        board().clear_records();
    }

    // One requester: on each of its channels a write, then, once it has
    // completed, a read of the same bytes; round after round.
    void requester(int first_channel, std::vector<bool>& accepted, std::int32_t& priority_after) {
        std::array<std::uint8_t, 300> source{};
        for (int round = 0; round < ROUNDS; ++round) {
            for (int side : {WRITE_SIDE, READ_SIDE}) {
                for (int k = first_channel; k < first_channel + CHANNELS_PER_THREAD; ++k) {
                    std::uint32_t const user = user_of(k, round, side);
                    auto const n = static_cast<std::int32_t>(length_of(round));
                    channel_record* const record = units()[static_cast<std::size_t>(k)];
                    std::uint16_t result = 0;
                    if (side == WRITE_SIDE) {
                        for (std::size_t i = 0; i < length_of(round); ++i)
                            source[i] = byte_of(k, round, i);
                        result = table()->channel_write(record, user, n, source.data(), on_write);
                    } else {
                        result = table()->channel_read(record, user, n, "", "", on_read);
                    }
                    accepted[user] = result == 0;
                    if (result == 0) accepted_total.fetch_add(1);
                }
                for (int k = first_channel; k < first_channel + CHANNELS_PER_THREAD; ++k)
                    if (accepted[user_of(k, round, side)]) wait_completed(user_of(k, round, side));
            }
        }
        priority_after = platform::current_thread_priority();
    }

    // Polls until the requesters are done. Board time counts towards giving
    // up only while an accepted request waits, from the latest completion on:
    // a requester that the scheduler keeps off the processor has nothing
    // outstanding, and meanwhile every idle pass moves the board's clock on
    // by a millisecond or more, so 600 s of board time go by in a fraction of
    // a second of real time.
    void poller(const std::atomic<int>& requesters_left, std::int32_t& priority_after,
                std::string& gave_up) {
        int seen = completed_total.load();
        std::uint64_t waiting_since = board().now_us();
        while (requesters_left.load() > 0) {
            table()->device_poll(nullptr);
            board().advance_us(50);  // the host idles between polls
            // The callbacks run in device_poll on this thread, so a request
            // counted as accepted after it was polled is in done already.
            int const done = completed_total.load();
            int const waiting = accepted_total.load() - done;
            std::uint64_t const now = board().now_us();
            if (done != seen || waiting <= 0) {
                seen = done;
                waiting_since = now;
            } else if (now - waiting_since > GIVE_UP_US && !abandon.load()) {
                gave_up = std::to_string(waiting) + " accepted requests waited " +
                          std::to_string(GIVE_UP_US / 1'000'000) +
                          " s of board time with no completion; at " + std::to_string(now / 1000) +
                          " ms the board held " + std::to_string(board().frames_queued()) +
                          " frames with attention " + (board().attention() ? "raised" : "clear");
                abandon.store(true);
            }
        }
        priority_after = platform::current_thread_priority();
    }
};

TEST_P(threaded_completion, every_accepted_read_and_write_completes_exactly_once) {
    // Each user value is written by the one requester that owns its channel.
    std::vector<std::vector<bool>> accepted(REQUESTER_THREADS, std::vector<bool>(USERS, false));
    std::array<std::int32_t, REQUESTER_THREADS + 1> priority_after{};
    priority_after.fill(-99);
    std::atomic<int> requesters_left{REQUESTER_THREADS};
    std::string gave_up;  // written by the poller before it sets abandon
    watchdog const guard("threaded_completion", std::chrono::seconds(120), [&] {
        std::string left = std::to_string(requesters_left.load()) + " requesters running;";
        int shown = 0;
        for (std::size_t user = 0; user < USERS && shown < 8; ++user)
            if (completed[user].load() == 0) {
                left += " user " + std::to_string(user) + " not completed;";
                ++shown;
            }
        return left;
    });

    std::thread poll_thread(
        [&] { poller(requesters_left, priority_after[REQUESTER_THREADS], gave_up); });
    std::vector<std::thread> requesters;
    for (int t = 0; t < REQUESTER_THREADS; ++t) {
        requesters.emplace_back([&, t] {
            requester(t * CHANNELS_PER_THREAD, accepted[static_cast<std::size_t>(t)],
                      priority_after[static_cast<std::size_t>(t)]);
            requesters_left.fetch_sub(1);
        });
    }
    for (std::thread& r : requesters) r.join();
    poll_thread.join();

    EXPECT_FALSE(abandon.load()) << gave_up;
    EXPECT_EQ(malformed.load(), 0);
    std::size_t accepted_count = 0;
    std::vector<std::size_t> not_once;  // accepted and completed other than once, or refused
                                        // and completed all the same
    for (std::size_t user = 0; user < USERS; ++user) {
        bool const was_accepted = accepted[user / 2 / ROUNDS / CHANNELS_PER_THREAD][user];
        accepted_count += was_accepted ? 1 : 0;
        if (completed[user].load() != (was_accepted ? 1 : 0)) not_once.push_back(user);
    }
    EXPECT_TRUE(not_once.empty()) << not_once.size() << " users, first " << not_once.front()
                                  << " completed " << completed[not_once.front()].load()
                                  << " times";
    // The board accepts every message, so every request should have been.
    EXPECT_EQ(accepted_count, USERS);
    for (std::int32_t p : priority_after) EXPECT_EQ(p, 0);
    EXPECT_EQ(platform::current_priority_class(), platform::NORMAL_PRIORITY_CLASS);
    EXPECT_EQ(platform::current_thread_priority(), 0);
    EXPECT_TRUE(host_texts().empty()) << host_texts().front();
    auto const errors = board().protocol_errors();
    EXPECT_TRUE(errors.empty()) << errors.size() << " protocol errors, first: " << errors.front();
}

INSTANTIATE_TEST_SUITE_P(threaded, threaded_completion, ::testing::ValuesIn(BOARD_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvid::test
