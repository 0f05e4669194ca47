// channel_set_param on one thread while reads on the same record run on
// another: the parameter and the read that carries it share the driver's
// exclusion, so ThreadSanitizer sees no race, and every read carries a value
// that set_param stored whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "tests/support/board_fixture.h"
#include "tests/support/watchdog.h"

// After the fixture: it declares korvid::driver_table, the table object,
// which hides the table's type inside namespace korvid.
#include "channels/channels.h"

namespace korvid::test {
namespace {

constexpr int READS = 200;
constexpr int SETS = 2000;

void KORVID_CALL ignore_read(std::uint32_t, std::uint16_t, const std::uint8_t*) {}

// The values set_param stores: both halves of the 16 bits that travel agree,
// so a torn or stray value shows in the request's bytes.
std::int32_t param_value(int i) {
    auto const half = static_cast<std::uint8_t>(i % 250 + 1);
    return (half << 8) | half;
}

class set_param_race : public board_fixture {
protected:
    void SetUp() override {
        board_fixture::SetUp();
        board().set_boot_script(sim::boot_script::quick());
        ASSERT_EQ(init(), 1);
        // No replies: every read orphans the one before, a tag each.
        never_reply();
        board().clear_records();
    }
};

TEST_F(set_param_race, read_and_set_param_on_two_threads) {
    channel_record* const record = units()[2];
    std::atomic<bool> reads_done{false};
    std::atomic<int> reads_made{0};
    watchdog const guard("set_param_race", std::chrono::seconds(60), [&] {
        return std::to_string(reads_made.load()) + " of " + std::to_string(READS) + " reads made";
    });
    std::thread setter([&] {
        for (int i = 0; i < SETS && !reads_done.load(); ++i) {
            table()->channel_set_param(record, param_value(i), 1);
            table()->channel_set_param(record, 0x7777, 0);
        }
    });
    int issued = 0;
    for (int i = 0; i < READS; ++i) {
        if (i % TAG_COUNT == TAG_COUNT - 1) {
            tag_table_clear();  // no reply comes to free the tags; start afresh
            continue;
        }
        if (table()->channel_read(record, static_cast<std::uint32_t>(i), 4, "", "", ignore_read) ==
            0)
            ++issued;
        reads_made.fetch_add(1);
    }
    reads_done.store(true);
    setter.join();

    std::vector<sim::channel_request> const requests = board().requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(issued));
    for (const sim::channel_request& r : requests) {
        ASSERT_GE(r.data.size(), 4u);
        EXPECT_EQ(r.data[2], r.data[3]) << "a read carried a parameter set_param never stored";
    }
}

}  // namespace
}  // namespace korvid::test
