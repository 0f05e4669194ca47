// Malformed and hostile frames from the board, one table: each row puts a
// request in flight, lets the board send the row's frames instead of the
// request's reply, polls until the board has nothing left, and checks the
// row's one outcome: which callback ran (if any), the count and bytes that
// read_done got, whether the request is still pending and how many tags
// stay taken. After every row a clean read on another channel completes
// with its own count and bytes, so no frame left the link or the buffers
// out of step. read_done copies every byte it is given, so a count that
// reached past the poll's buffer shows under AddressSanitizer. The rows are
// in tests/cases/hostile_frames.h, which the Wine tests run too.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "korvid.h"
#include "link/board_link.h"
#include "sim/board.h"
#include "tests/cases/hostile_frames.h"
#include "tests/support/board_fixture.h"
#include "tests/support/recording_host.h"

namespace korvid::test {
namespace {

using bytes = std::vector<std::uint8_t>;

using cases::completes;
using cases::hostile_row;
using cases::in_flight;

struct completion_log {
    int reads = 0;
    int writes = 0;
    std::uint32_t user = 0;
    std::uint16_t count = 0;
    bytes payload;
};
completion_log seen;

void KORVID_CALL on_read(std::uint32_t user, std::uint16_t count, const std::uint8_t* data) {
    ++seen.reads;
    seen.user = user;
    seen.count = count;
    seen.payload.assign(data, data + count);
}

void KORVID_CALL on_write(std::uint32_t user, std::int32_t, std::int32_t) {
    ++seen.writes;
    seen.user = user;
}

constexpr std::uint32_t ROW_USER = 0xC0FFEE;
constexpr std::uint32_t CLEAN_USER = 0xBEEF;

class hostile_frames : public board_fixture, public ::testing::WithParamInterface<hostile_row> {
protected:
    void SetUp() override {
        board_fixture::SetUp();
        port_base = wire::DEFAULT_BASE;
        link_set_handles();
        board().start_running();
        seen = completion_log{};
    }

    void no_reply_to_next_request() {
        sim::reply_fault never;
        never.never = true;
        board().fault_next_reply(never);
    }

    void put_in_flight(in_flight what) {
        channel_record* const r = &channel_records[0];
        switch (what) {
            case in_flight::read_on_tag_1:
                no_reply_to_next_request();
                ASSERT_EQ(channel_read(r, ROW_USER, 16, "", "", on_read), 0);
                break;
            case in_flight::write_on_tag_1: {
                no_reply_to_next_request();
                std::uint8_t const b[4] = {1, 2, 3, 4};
                ASSERT_EQ(channel_write(r, ROW_USER, 4, b, on_write), 0);
                break;
            }
            case in_flight::all_127_tags:
                for (int i = 0; i < TAG_COUNT; ++i) {
                    no_reply_to_next_request();
                    ASSERT_EQ(channel_read(r, ROW_USER, 16, "", "", on_read), 0);
                }
                ASSERT_EQ(r->read_tag, TAG_COUNT);
                break;
        }
    }

    // Polls as a host would, 100 us of board time apart, for at most 50 ms.
    template <typename Done>
    bool poll_until_done(Done done) {
        std::uint64_t const start = board().now_us();
        while (!done() && board().now_us() - start < 50'000) {
            device_poll(nullptr);
            board().advance_us(100);
        }
        return done();
    }

    void poll_until_board_quiet() {
        EXPECT_TRUE(poll_until_done(
            [this] { return board().frames_queued() == 0 && !board().attention(); }));
    }

    static std::size_t tags_taken() {
        std::size_t n = 0;
        for (channel_record* entry : tag_table) n += entry != nullptr ? 1 : 0;
        return n;
    }
};

TEST_P(hostile_frames, each_frame_has_its_one_outcome) {
    const hostile_row& row = GetParam();
    put_in_flight(row.pending);
    channel_record& r0 = channel_records[0];
    std::uint8_t const tag_in_flight =
        row.pending == in_flight::write_on_tag_1 ? r0.write_tag : r0.read_tag;
    for (const sim::board_frame& f : row.frames) board().queue_frame(f);
    poll_until_board_quiet();

    EXPECT_EQ(seen.reads, row.outcome == completes::the_read ? 1 : 0);
    EXPECT_EQ(seen.writes, row.outcome == completes::the_write ? 1 : 0);
    if (row.outcome != completes::nothing) {
        EXPECT_EQ(seen.user, ROW_USER);
    }
    if (row.outcome == completes::the_read) {
        EXPECT_EQ(seen.count, row.count);
        EXPECT_EQ(seen.payload, row.payload);
    }
    std::uint8_t const side_tag =
        row.pending == in_flight::write_on_tag_1 ? r0.write_tag : r0.read_tag;
    EXPECT_EQ(side_tag, row.still_pending ? tag_in_flight : 0);
    EXPECT_EQ(tags_taken(), row.tags_taken);
    EXPECT_TRUE(host_texts().empty()) << host_texts().front();

    // A clean read on another channel afterwards gets its own reply whole.
    seen = completion_log{};
    board().set_loopback(1, {0x11, 0x22, 0x33});
    ASSERT_EQ(channel_read(&channel_records[1], CLEAN_USER, 3, "", "", on_read), 0);
    EXPECT_TRUE(poll_until_done([] { return seen.reads == 1; }));
    EXPECT_EQ(seen.user, CLEAN_USER);
    EXPECT_EQ(seen.payload, (bytes{0x11, 0x22, 0x33}));
    EXPECT_TRUE(board().protocol_errors().empty()) << board().protocol_errors().front();
}

INSTANTIATE_TEST_SUITE_P(frames, hostile_frames, ::testing::ValuesIn(cases::HOSTILE_ROWS),
                         cases::row_name{});

}  // namespace
}  // namespace korvid::test
