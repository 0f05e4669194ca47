// The time-out table: every wait and pause of the driver against a board that
// never answers, answers 1 ms before the window ends, answers 1 ms after it,
// and never answers while the window spans the wrap of the 32-bit tick. Each
// row checks the call's result, its texts and the board time it took. The
// rows are in tests/cases/timeouts.h, which the Wine tests run too.
//
// Every call starts on a millisecond boundary of the board's clock, so the
// elapsed time in whole milliseconds is exact: a window that ends one tick
// late or early, or a wrap that ends a window or stretches it, shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "korvid.h"
#include "link/board_link.h"
#include "platform/native/machine.h"
#include "sim/board.h"
#include "startup/startup.h"
#include "tests/cases/timeouts.h"
#include "tests/support/board_fixture.h"
#include "tests/support/fault_machine.h"
#include "tests/support/recording_host.h"

namespace korvid::test {
namespace {

using cases::arrangement;
using cases::call;
using cases::timeout_row;

int completions = 0;

sim::reply_fault no_reply() {
    sim::reply_fault f;
    f.never = true;
    return f;
}

void KORVID_CALL count_read(std::uint32_t, std::uint16_t, const std::uint8_t*) { ++completions; }
void KORVID_CALL count_write(std::uint32_t, std::int32_t, std::int32_t) { ++completions; }

class time_out : public board_fixture, public ::testing::WithParamInterface<timeout_row> {
protected:
    sim::board_config board_config() const override {
        const timeout_row& row = GetParam();
        sim::board_config c;
        // Far from the wrap, or with the wrap in the middle of the window.
        c.start_tick_ms = cases::start_tick_ms(row);
        return c;
    }

    void SetUp() override {
        board_fixture::SetUp();
        faults_ = std::make_unique<fault_machine>(board());
        platform::attach_machine(faults_.get());
        completions = 0;
    }

    void TearDown() override {
        platform::attach_machine(&board());
        board_fixture::TearDown();
    }

    // A board in running mode with a write pending on channel 0 whose reply
    // is up for the poll; what follows its CMD_MSG_READ is the row's.
    void offer_reply(const arrangement& a) {
        port_base = wire::DEFAULT_BASE;
        link_set_handles();
        board().start_running();
        board().fault_next_reply(no_reply());
        std::uint8_t const payload[8] = {'w', 'r', 'i', 't', 'e', '.', '.', '.'};
        ASSERT_EQ(channel_write(&channel_records[0], 7, 8, payload, count_write), 0);
        sim::board_frame reply = sim::make_frame(0x81, {wire::REQ_WRITE, 0, 0, 0});
        reply.read_reply = a.read_reply;
        board().queue_frame(reply);
        board().advance_us(board().config().reaction_us);
        ASSERT_TRUE(board().attention());
    }

    // The call starts on a millisecond boundary, with no texts yet.
    void align_to_millisecond() {
        std::uint64_t const now = board().now_us();
        board().advance_us(1000 - now % 1000);
        call_start_us_ = board().now_us();
        host_reset();
    }

    // Runs the row's call from a millisecond boundary; its result.
    int run(const timeout_row& row) {
        switch (row.what) {
            case call::boot:
                align_to_millisecond();
                board().set_boot_scripts(row.board.boot_scripts);
                return init({"0", "2A0", "0"}, OPT_VERBOSE);
            case call::read:
                port_base = wire::DEFAULT_BASE;
                link_set_handles();
                board().start_running();
                board().plan_send(row.board.send);
                // No reply to the read comes to end a window early.
                board().fault_next_reply(no_reply());
                align_to_millisecond();
                return channel_read(&channel_records[0], 5, 16, "", "", count_read);
            case call::poll:
                offer_reply(row.board);
                align_to_millisecond();
                if (row.board.idle_hold_ms != 0)
                    faults_->hold_attention(wire::CMD_MSG_READ, row.board.idle_hold_ms);
                EXPECT_EQ(device_poll(nullptr), 1);
                return completions;
        }
        return -1;
    }

    std::unique_ptr<fault_machine> faults_;
    std::uint64_t call_start_us_ = 0;
};

TEST_P(time_out, result_texts_and_board_time) {
    const timeout_row& row = GetParam();
    int const result = run(row);
    std::uint64_t const elapsed_ms = (board().now_us() - call_start_us_) / 1000;

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(host_texts(), row.texts);
    EXPECT_EQ(elapsed_ms, row.elapsed_ms);
    for (const host_text& m : host_messages()) {
        EXPECT_EQ(m.priority_class, platform::NORMAL_PRIORITY_CLASS) << m.text;
        EXPECT_EQ(m.thread_priority, 0) << m.text;
    }
    EXPECT_EQ(platform::current_priority_class(), platform::NORMAL_PRIORITY_CLASS);
    EXPECT_EQ(platform::current_thread_priority(), 0);
}

INSTANTIATE_TEST_SUITE_P(waits, time_out, ::testing::ValuesIn(cases::TIMEOUT_ROWS),
                         cases::row_name{});

}  // namespace
}  // namespace korvid::test
