// device_init on one thread while another thread polls and makes requests.
// While device_init configures and boots the board, the other thread's
// polls touch no port and return as an idle poll does, and its requests are
// refused with ERR_REQUEST; once the boot has ended, both work again. Under
// ThreadSanitizer the run also shows that the configuration device_init
// writes (the port block, the link's handles, the tag table) races nothing.
//
// The boot is held in its middle, deterministically: the board asks for a
// file that does not exist, the driver reports "can't open file" from inside
// the boot, and the host's message service waits there until the other
// thread has polled and requested.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "sim/board.h"
#include "tests/support/board_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/watchdog.h"

// After the fixture: it declares korvid::driver_table, the table object.
#include "channels/channels.h"

namespace korvid::test {
namespace {

constexpr int CALLS_DURING_THE_BOOT = 200;

void KORVID_CALL ignore_read(std::uint32_t, std::uint16_t, const std::uint8_t*) {}

class init_race : public board_fixture {};

TEST_F(init_race, other_threads_stay_off_the_board_while_it_boots) {
    board().set_boot_script(sim::boot_script::quick());
    ASSERT_EQ(init({"0", "2A0", "0"}, OPT_VERBOSE), 1);
    const ::driver_table* const t = table();
    channel_record* const record = units()[0];

    std::atomic<bool> in_boot{false};
    std::atomic<bool> boot_may_go_on{false};
    std::atomic<bool> init_returned{false};
    std::atomic<int> polls_not_idle{0};
    std::atomic<int> requests_made{0};
    std::atomic<std::uint64_t> accesses_during_the_boot{0};
    watchdog const guard("init_race", std::chrono::seconds(120), [] { return std::string{}; });

    // The boot's "can't open file" text: the boot waits here, mid-way.
    host_set_message_observer([&](const host_text& m) {
        if (m.text.rfind("can't open file", 0) != 0) return;
        in_boot.store(true);
        while (!boot_may_go_on.load()) std::this_thread::yield();
    });

    std::thread other([&] {
        while (!in_boot.load()) std::this_thread::yield();
        std::uint64_t const before = board().access_count();
        for (int i = 0; i < CALLS_DURING_THE_BOOT; ++i) {
            if (t->device_poll(nullptr) != 1) polls_not_idle.fetch_add(1);
            if (t->channel_request_3d(record) != ERR_REQUEST) requests_made.fetch_add(1);
            if (t->channel_read(record, 1, 4, "", "", ignore_read) != ERR_REQUEST)
                requests_made.fetch_add(1);
        }
        accesses_during_the_boot.store(board().access_count() - before);
        boot_may_go_on.store(true);
        while (!init_returned.load()) std::this_thread::yield();
        // The boot has ended: requests go to the board again.
        EXPECT_EQ(t->channel_request_3d(record), 0);
    });

    board().set_boot_script(sim::boot_script{}.file_a("missing.bin", false).done());
    EXPECT_EQ(init({"0", "2A0", "0"}, OPT_VERBOSE), 1);
    init_returned.store(true);
    other.join();
    host_set_message_observer(nullptr);

    EXPECT_EQ(polls_not_idle.load(), 0);
    EXPECT_EQ(requests_made.load(), 0);
    EXPECT_EQ(accesses_during_the_boot.load(), 0u) << "another thread touched the board mid-boot";
    EXPECT_TRUE(board().protocol_errors().empty());
}

}  // namespace
}  // namespace korvid::test
