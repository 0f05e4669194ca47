// The relay hands over every access unchanged and in order, whether it
// packs it short or whole, across batch boundaries and at a drain.
#include "wire/access_relay.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace korvid::wire {
namespace {

constexpr std::uint16_t BASE = 0x2A0;

bool same(const port_access& a, const port_access& b) {
    return a.time_us == b.time_us && a.port == b.port && a.write == b.write && a.value == b.value &&
           a.repeat == b.repeat;
}

struct collector {
    std::vector<port_access> got;
    access_relay::taker taker() {
        return [this](std::span<const port_access> batch) {
            got.insert(got.end(), batch.begin(), batch.end());
        };
    }
};

TEST(access_relay_test, what_cannot_be_packed_short_comes_through_whole) {
    // Each row: an access after the one before it.
    const std::vector<port_access> cases = {
        {1, BASE, false, 0x01, 1},                  // 1 us after the start: short
        {32, BASE + 2, false, 0x80, 1},             // 31 us after: the longest short
        {64, BASE + 3, true, 0x5A, 1},              // 32 us after: whole
        {64, BASE + 3, true, 0x5B, 1},              // at the same time: whole
        {10, BASE + 1, true, 0xFF, 1},              // earlier than the one before: whole
        {11, BASE + 4, false, 0x00, 1},             // past the block: whole
        {12, BASE - 1, true, 0x00, 1},              // below the block: whole
        {13, BASE + 2, false, 0x00, 7},             // a joined read: whole
        {0xFFFFFFFFFFull, BASE, true, 0x11, 1},     // far on: whole
        {0xFFFFFFFFFFull + 3, BASE, true, 0x12, 1}  // and short again after it
    };
    collector c;
    access_relay relay(BASE, c.taker());
    for (const port_access& a : cases) relay.put(a);
    relay.drain();
    ASSERT_EQ(c.got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(same(c.got[i], cases[i])) << i;
}

// Many batches' worth, more than the relay holds at once, with drains between.
TEST(access_relay_test, a_long_run_arrives_whole_and_in_order) {
    std::vector<port_access> sent;
    std::uint64_t t = 0;
    for (std::size_t i = 0; i < access_relay::BATCH_BYTES * access_relay::BATCHES; ++i) {
        t += i % 97 == 0 ? 1000 : 1;
        sent.push_back({t, static_cast<std::uint16_t>(BASE + i % 4), i % 3 == 0,
                        static_cast<std::uint8_t>(i), 1});
    }
    collector c;
    {
        access_relay relay(BASE, c.taker());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            relay.put(sent[i]);
            if (i == 1000) relay.drain();
        }
    }  // the rest goes over as the relay stops
    ASSERT_EQ(c.got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_TRUE(same(c.got[i], sent[i])) << i;
}

TEST(access_relay_test, an_exception_of_the_taker_comes_out_of_drain) {
    access_relay relay(BASE,
                       [](std::span<const port_access>) { throw std::runtime_error("full"); });
    relay.put({1, BASE, false, 0, 1});
    EXPECT_THROW(relay.drain(), std::runtime_error);
    relay.put({2, BASE, false, 0, 1});
    EXPECT_THROW(relay.drain(), std::runtime_error);
}

}  // namespace
}  // namespace korvid::wire
