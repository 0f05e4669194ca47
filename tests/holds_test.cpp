// The longest a call can block its host, measured on the board's virtual
// clock against a board built to make each call as long as it can be. The
// figures are the ones the host authors' guide gives; a change to a window,
// a pause or a bound that lengthens a call fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/native/machine.h"
#include "sim/board.h"
#include "tests/support/board_fixture.h"
#include "tests/support/recording_host.h"

// After the fixture: these declare korvid::driver_table, the table object,
// which hides the table's type inside namespace korvid.
#include "channels/channels.h"
#include "link/board_link.h"

namespace korvid::test {
namespace {

constexpr std::uint64_t US_PER_MS = 1000;

// The documented worst cases, in milliseconds of board time.
constexpr std::uint64_t REQUEST_WORST_MS = 29'000;
constexpr std::uint64_t POLL_OWN_WORST_MS = 4'002;
constexpr std::uint64_t BOOT_NOT_FOUND_MS = 27'000;
constexpr std::uint64_t REQUEST_NO_ANSWER_MS = 8'002;

void KORVID_CALL ignore_read(std::uint32_t, std::uint16_t, const std::uint8_t*) {}

// Between the driver and the board: once armed, ATTN stays hidden after the
// first CMD_MSG_READ written at or after a given board time, until that
// receive's idle window must have run out. A hidden flag read skips to the
// next millisecond, as the board's own idle skip does.
class late_closing final : public platform::machine {
public:
    explicit late_closing(sim::board& board) : board_(board) {}

    void arm(std::uint64_t from_us) { from_us_ = from_us; }

    std::uint8_t port_in(std::uint16_t port) override {
        std::uint8_t const value = board_.port_in(port);
        if (port != board_.config().base + wire::PORT_FLAGS || !hidden_until_us_ ||
            board_.now_us() >= *hidden_until_us_)
            return value;
        std::uint64_t const now = board_.now_us();
        board_.advance_us((now / US_PER_MS + 1) * US_PER_MS - now);
        return static_cast<std::uint8_t>(value & ~wire::ATTN);
    }

    void port_out(std::uint16_t port, std::uint8_t value) override {
        board_.port_out(port, value);
        if (port == board_.config().base + wire::PORT_CMD_STATUS && value == wire::CMD_MSG_READ &&
            from_us_ && board_.now_us() >= *from_us_ && !hidden_until_us_)
            hidden_until_us_ = board_.now_us() + 3005 * US_PER_MS;  // past the idle window
    }

    std::uint32_t tick_ms() override { return board_.tick_ms(); }
    void sleep_ms(std::uint32_t ms) override { board_.sleep_ms(ms); }

private:
    sim::board& board_;
    std::optional<std::uint64_t> from_us_;
    std::optional<std::uint64_t> hidden_until_us_;
};

class holds : public board_fixture {
protected:
    std::uint64_t elapsed_ms(std::uint64_t since_us) const {
        return (board_now() - since_us) / US_PER_MS;
    }
    std::uint64_t board_now() const { return const_cast<holds*>(this)->board().now_us(); }
};

// A request: every status window of its three attempts ends on ST_MSG_READY
// just before its end, up to the bound on fresh windows, and the third
// attempt's status comes in its last window; then no acknowledgement. The
// whole time the request holds the link, and any other thread's call waits.
class request_hold : public holds {
protected:
    sim::board_config board_config() const override {
        sim::board_config c;
        c.reaction_us = 1999 * US_PER_MS;  // each status window ends 1 ms early
        return c;
    }
};

TEST_F(request_hold, every_window_used_up_lasts_29_seconds) {
    board().set_boot_script(sim::boot_script::quick());
    ASSERT_EQ(init(), 1);
    never_reply();
    sim::send_plan slowest;
    slowest.ready_first = 3 * 4 - 1;  // 4 fresh windows an attempt, the last one the status
    slowest.ack = std::nullopt;
    board().plan_send(slowest);
    host_reset();

    std::uint64_t const start = board().now_us();
    // The board accepted the read; only its acknowledgement never came.
    EXPECT_EQ(table()->channel_read(units()[0], 1, 8, "", "", ignore_read), 0);
    std::uint64_t const took = elapsed_ms(start);
    EXPECT_EQ(host_texts(), std::vector<std::string>{"time-out waiting for ack"});
    EXPECT_LE(took, REQUEST_WORST_MS);
    EXPECT_GE(took, REQUEST_WORST_MS - 20);  // each window ended 1 ms early
    std::printf("request, worst case: %llu ms of board time\n",
                static_cast<unsigned long long>(took));
}

// A request to a board that has stopped answering: three status windows of
// 2000 ms, two pauses of 1000 ms, and the 2 ms look for a close that came as
// the last window ended. This is the hold a host sees on every request.
TEST_F(holds, request_to_a_board_that_stopped_answering_lasts_8_seconds) {
    board().set_boot_script(sim::boot_script::quick());
    ASSERT_EQ(init(), 1);
    sim::send_plan silent;
    silent.silent_attempts = sim::SEND_NEVER;
    board().plan_send(silent);
    host_reset();
    board().advance_us(US_PER_MS - board().now_us() % US_PER_MS);

    std::uint64_t const start = board().now_us();
    EXPECT_EQ(table()->channel_read(units()[0], 1, 8, "", "", ignore_read), ERR_REQUEST);
    EXPECT_EQ(elapsed_ms(start), REQUEST_NO_ANSWER_MS);
    EXPECT_EQ(host_texts(), std::vector<std::string>{"time-out waiting for status"});
}

// A poll: the board keeps a long frame ready after every receive, so passes
// run until the 1000 ms window, and the receive of the pass that begins last
// runs out its whole idle window.
class poll_hold : public holds {
protected:
    sim::board_config board_config() const override {
        sim::board_config c;
        c.reaction_us = 0;
        c.access_cost_us = 2;  // a pass of 1024 data reads takes about 2 ms
        return c;
    }
};

TEST_F(poll_hold, passes_to_its_window_then_one_idle_time_out_last_4_seconds) {
    board().set_boot_script(sim::boot_script::quick());
    ASSERT_EQ(init(), 1);
    late_closing machine(board());
    platform::attach_machine(&machine);
    std::vector<std::uint8_t> const data(RX_DATA_MAX, 0x00);
    for (int i = 0; i < 512; ++i) board().queue_frame(sim::make_frame(0x00, data));
    host_reset();

    std::uint64_t const start = board().now_us();
    machine.arm(start + 998 * US_PER_MS);  // the pass that begins last, before 1000 ms
    EXPECT_EQ(table()->device_poll(nullptr), 1);
    std::uint64_t const took = elapsed_ms(start);
    platform::attach_machine(&board());
    EXPECT_EQ(host_texts(), std::vector<std::string>{"time-out waiting for idle"});
    EXPECT_LE(took, POLL_OWN_WORST_MS);
    EXPECT_GE(took, POLL_OWN_WORST_MS - 4);
    std::printf("poll, worst case of its own: %llu ms of board time\n",
                static_cast<unsigned long long>(took));
}

// device_init against no board at all: three attempts, each a 1000 ms wait,
// a reset and an 8000 ms pause.
TEST_F(holds, device_init_without_a_board_lasts_27_seconds) {
    std::uint64_t const start = board().now_us();
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(elapsed_ms(start), BOOT_NOT_FOUND_MS);
}

}  // namespace
}  // namespace korvid::test
