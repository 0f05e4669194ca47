// Exactly once, under a seeded simulation. Per seed: a board whose replies
// come late and out of order, twice, cut short, under a foreign tag or not
// at all; several host threads issuing reads, writes and fire-and-forget
// requests on all six channels, replacing their own pending requests so that
// up to all 127 tags are out; one or two threads polling. The tag_model
// checks it all along the wire: no request completes twice; a reply
// completes only the request that holds its tag, and only while that request
// is its side's current one; the board takes only requests the driver
// reported as issued; at quiescence every issued read and write whose reply
// the board sent (and that was not replaced first) has completed exactly
// once, and the free, pending and orphaned tags of the replay are those of
// the driver, 127 in all.
//
// The seeds are run one after the other, as many as the build's count says
// (fewer under the sanitizers, so that each build spends about a minute);
// KORVID_SEED=<n> runs that one seed alone. A failing seed is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/channels.h"
#include "korvid.h"
#include "link/board_link.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "sim/board.h"
#include "tests/support/recording_host.h"
#include "tests/support/sanitizer.h"
#include "tests/support/traffic.h"
#include "tests/support/watchdog.h"

namespace korvid::test {
namespace {

// Seeds per run of the test command, so that each build spends about a
// minute here: the sanitizers slow a seed down about 25 and 40 times.
constexpr std::uint64_t SEEDS = by_sanitizer<std::uint64_t>(2400, 320, 200);
// A seed takes a fraction of a second; one still running after this has hung.
constexpr std::chrono::seconds SEED_LIMIT{60};

// splitmix64: one stream per seed and thread, and a fixed fate per request.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

class rng {
public:
    explicit rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() { return state_ = mix(state_); }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }

private:
    std::uint64_t state_;
};

// How one seed's board and host behave.
struct chaos {
    std::uint64_t seed;
    std::uint32_t longest_delay_ms;
    std::uint32_t longest_think;  // a request thread's pause between calls, in poll passes
    int request_threads;
    int poll_threads;
    int requests_per_thread;
};

// From hosts that wait for most replies to hosts that keep every tag out.
chaos chaos_for(std::uint64_t seed) {
    rng r(mix(seed));
    constexpr std::uint32_t DELAYS_MS[] = {2, 20, 150, 400};
    constexpr std::uint32_t THINK_PASSES[] = {2, 20, 200};
    return chaos{seed,
                 DELAYS_MS[r.below(4)],
                 THINK_PASSES[r.below(3)],
                 2 + static_cast<int>(r.below(3)),
                 1 + static_cast<int>(r.below(2)),
                 120 + static_cast<int>(r.below(120))};
}

// The fate of one request's reply: fixed by seed and id, whatever order the
// threads ran in.
sim::reply_fault fate(const chaos& c, std::uint32_t id) {
    rng r(mix(c.seed * 1'000'003 + id));
    sim::reply_fault f;
    f.delay_us = 50 + r.below(c.longest_delay_ms * 1000);
    std::uint32_t const roll = r.below(100);
    if (roll < 5) {
        f.never = true;  // dropped
    } else if (roll < 12) {
        f.copies = 2 + static_cast<int>(r.below(2));  // duplicated
    } else if (roll < 15) {
        f.mnum = static_cast<std::uint8_t>(0x80 + r.below(128));  // a foreign or stale tag
    } else if (roll < 20) {
        f.data_len = r.below(6);  // cut short
    }
    return f;
}

struct seed_figures {
    std::size_t issued = 0;
    std::size_t completions = 0;
    std::size_t most_tags_out = 0;
    std::uint64_t not_issued = 0;
};

// Runs one seed; the first fault the replay found, or empty.
std::string run_seed(const chaos& c, seed_figures& figures) {
    host_reset();
    sim::board_config config;
    config.record_accesses = false;
    config.start_tick_ms = static_cast<std::uint32_t>(0xFFFF0000u + (c.seed % 0xFFFF));
    sim::board board(config);
    traffic t(board);
    watchdog const guard("exactly_once seed " + std::to_string(c.seed), SEED_LIMIT,
                         [&t] { return t.outstanding(); });
    board.set_reply_policy([&](const sim::channel_request& request) {
        auto const id = request_id_in_data(request.data);
        sim::reply_fault const f = fate(c, id.value_or(0));
        t.board_took(request, !f.never && !f.mnum);
        return f;
    });

    // The pollers are the host's idle loop: each pass polls and lets 20 to
    // 420 us of board time go by. A request thread thinks by waiting for a
    // number of passes, so the board's time moves on while it thinks and the
    // pollers see what the board shows meanwhile.
    std::atomic<bool> requests_done{false};
    std::atomic<std::uint64_t> passes{0};
    std::atomic<std::size_t> most_tags_out{0};
    std::vector<std::thread> pollers;
    for (int p = 0; p < c.poll_threads; ++p) {
        pollers.emplace_back([&, p] {
            rng r(mix(c.seed ^ (0xB0B0ULL + static_cast<std::uint64_t>(p))));
            while (!requests_done.load()) {
                t.poll();
                std::size_t const out = t.tags_taken();
                std::size_t seen = most_tags_out.load();
                while (out > seen && !most_tags_out.compare_exchange_weak(seen, out)) {
                }
                board.advance_us(20 + r.below(400));
                passes.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> requesters;
    for (int h = 0; h < c.request_threads; ++h) {
        requesters.emplace_back([&, h] {
            rng r(mix(c.seed ^ (0xA11CEULL + static_cast<std::uint64_t>(h))));
            for (int i = 0; i < c.requests_per_thread; ++i) {
                auto const id = static_cast<std::uint32_t>((h + 1) << 20 | (i + 1));
                auto const record = static_cast<std::uint8_t>(r.below(6));
                std::uint32_t const roll = r.below(100);
                if (roll < 45)
                    t.read(record, id, static_cast<std::int32_t>(r.below(40)));
                else if (roll < 80)
                    t.write(record, id, 8 + static_cast<std::int32_t>(r.below(32)));
                else
                    t.fire_and_forget(record, static_cast<std::uint8_t>(r.below(4)),
                                      static_cast<std::int32_t>(r.below(0x10000)));
                std::uint64_t const until = passes.load() + r.below(c.longest_think);
                while (passes.load() < until) std::this_thread::yield();
            }
        });
    }
    for (std::thread& th : requesters) th.join();
    requests_done.store(true);
    for (std::thread& th : pollers) th.join();
    if (!t.quiesce(c.longest_delay_ms)) return "the board never went quiet: " + t.outstanding();

    tag_summary const s = t.check();
    figures.issued += s.issued;
    figures.completions += s.completions;
    figures.most_tags_out = std::max(figures.most_tags_out, most_tags_out.load());
    figures.not_issued += t.not_issued();
    if (!s.faults.empty()) return s.faults.front();
    if (s.free + s.pending + s.orphaned_held != 127) return "the tags do not add up to 127";
    return {};
}

std::vector<std::uint64_t> seeds_to_run() {
    if (const char* one = std::getenv("KORVID_SEED")) return {std::strtoull(one, nullptr, 10)};
    std::vector<std::uint64_t> seeds(SEEDS);
    for (std::uint64_t i = 0; i < SEEDS; ++i) seeds[i] = i + 1;
    return seeds;
}

TEST(exactly_once, seeded_simulations_complete_each_request_once) {
    seed_figures figures;
    std::size_t seeds = 0;
    for (std::uint64_t seed : seeds_to_run()) {
        chaos const c = chaos_for(seed);
        std::string const fault = run_seed(c, figures);
        ++seeds;
        ASSERT_TRUE(fault.empty())
            << "seed " << seed << " failed: " << fault << "\nreplay it with KORVID_SEED=" << seed;
    }
    std::printf(
        "exactly once: %zu seeds, %zu reads and writes issued, %zu completions, "
        "%llu refused (no tag free), at most %zu tags out at once\n",
        seeds, figures.issued, figures.completions,
        static_cast<unsigned long long>(figures.not_issued), figures.most_tags_out);
}

// ---- A poll on another thread in the middle of a send ----------------------
//
// The moment the random runs above can only hit by chance, made to happen:
// the board shows the send's status, and before the sending thread looks, a
// poll runs on another thread. The poll must not take the status (nor touch
// the ports at all while the exchange runs); the send is issued, the board
// took it, and nothing is reported.
class poll_during_send final : public platform::machine {
public:
    explicit poll_during_send(sim::board& board) : board_(board) {}

    // The thread that sends; its first flag read after CMD_MSG_WRITTEN lets
    // the poller run first.
    void set_sender(std::thread::id id) { sender_ = id; }

    // The poller's loop: waits for its turn, polls once, reports back.
    void poller(const std::atomic<bool>& stop) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop.load()) {
            if (!turn_) {
                wake_.wait_for(lock, std::chrono::milliseconds(10));
                continue;
            }
            turn_ = false;
            lock.unlock();
            device_poll(nullptr);
            lock.lock();
            polled_ = true;
            wake_.notify_all();
        }
    }

    bool poll_touched_ports() const { return touched_.load(); }

    std::uint8_t port_in(std::uint16_t port) override {
        bool const is_sender = std::this_thread::get_id() == sender_;
        if (!is_sender && in_exchange_.load()) touched_.store(true);
        if (is_sender && armed_ && port == board_.config().base + wire::PORT_FLAGS) {
            armed_ = false;
            let_poller_run();
        }
        return board_.port_in(port);
    }

    void port_out(std::uint16_t port, std::uint8_t value) override {
        bool const is_sender = std::this_thread::get_id() == sender_;
        if (!is_sender && in_exchange_.load()) touched_.store(true);
        if (is_sender && port == board_.config().base + wire::PORT_CMD_STATUS &&
            value == wire::CMD_MSG_WRITTEN && !used_) {
            used_ = true;
            armed_ = true;
        }
        board_.port_out(port, value);
    }

    std::uint32_t tick_ms() override { return board_.tick_ms(); }
    void sleep_ms(std::uint32_t ms) override { board_.sleep_ms(ms); }

private:
    // Hands the poller its turn and waits until its poll returned, or for a
    // while if the poll is (rightly) held back until the send is over.
    void let_poller_run() {
        board_.advance_us(board_.config().reaction_us + 1);  // the status is up
        std::unique_lock<std::mutex> lock(mutex_);
        in_exchange_.store(true);
        turn_ = true;
        polled_ = false;
        wake_.notify_all();
        wake_.wait_for(lock, std::chrono::seconds(1), [this] { return polled_; });
        in_exchange_.store(false);
    }

    sim::board& board_;
    std::thread::id sender_;
    bool armed_ = false;
    bool used_ = false;
    std::atomic<bool> in_exchange_{false};
    std::atomic<bool> touched_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool turn_ = false;
    bool polled_ = false;
};

TEST(exactly_once, poll_on_another_thread_leaves_a_send_its_status) {
    watchdog const guard("poll_on_another_thread_leaves_a_send_its_status", SEED_LIMIT,
                         [] { return std::string("the write, or the poll beside it"); });
    host_reset();
    korvid::module_load();
    sim::board board;
    board.start_running();
    port_base = board.config().base;
    link_set_handles();
    poll_during_send machine(board);
    platform::attach_machine(&machine);
    bool took = false;
    board.set_reply_policy([&took](const sim::channel_request&) {
        took = true;
        sim::reply_fault f;
        f.never = true;
        return f;
    });

    std::atomic<bool> stop{false};
    std::thread poller([&] { machine.poller(stop); });
    machine.set_sender(std::this_thread::get_id());
    std::uint8_t const bytes[4] = {1, 2, 3, 4};
    std::uint16_t const result = channel_write(&channel_records[0], 1, 4, bytes,
                                               [](std::uint32_t, std::int32_t, std::int32_t) {});
    stop.store(true);
    poller.join();

    EXPECT_EQ(result, 0);
    EXPECT_TRUE(took);
    EXPECT_FALSE(machine.poll_touched_ports());
    EXPECT_TRUE(host_texts().empty()) << host_texts().front();
    korvid::module_unload();
    platform::attach_machine(nullptr);
}

}  // namespace
}  // namespace korvid::test
