// Malformed and hostile frames from the board, one table: each row puts a
// request in flight, lets the board send the row's frames instead of the
// request's reply, polls until the board has nothing left, and checks the
// row's one outcome: which callback ran (if any), the count and bytes that
// read_done got, whether the request is still pending and how many tags
// stay taken. After every row a clean read on another channel completes
// with its own count and bytes, so no frame left the link or the buffers
// out of step. read_done copies every byte it is given, so a count that
// reached past the poll's buffer shows under AddressSanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "korvid.h"
#include "link/board_link.h"
#include "sim/board.h"
#include "tests/support/board_fixture.h"
#include "tests/support/recording_host.h"

namespace korvid::test {
namespace {

using bytes = std::vector<std::uint8_t>;

// What is in flight when the frames come.
enum class in_flight {
    read_on_tag_1,   // a read on channel 0
    write_on_tag_1,  // a write on channel 0
    all_127_tags,    // 127 reads on channel 0: tags 1..126 orphaned, 127 pending
};

enum class completes { nothing, the_read, the_write };

struct hostile_row {
    const char* name;
    in_flight pending;
    std::vector<sim::board_frame> frames;
    completes outcome;
    std::uint16_t count;     // read_done's count
    bytes payload;           // its bytes
    bool still_pending;      // the request in flight is still pending afterwards
    std::size_t tags_taken;  // afterwards
};

bytes payload_of(std::size_t n, std::uint8_t seed = 0x40) {
    bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 3);
    return p;
}

// A read reply: code 0x35, channel byte, the 16-bit number (twice the
// count), then the payload.
sim::board_frame read_reply(std::uint8_t mnum, std::uint16_t number, const bytes& payload,
                            std::uint8_t channel = 0) {
    bytes data{sim::REQ_READ, channel, static_cast<std::uint8_t>(number >> 8),
               static_cast<std::uint8_t>(number & 0xFF)};
    data.insert(data.end(), payload.begin(), payload.end());
    return sim::make_frame(mnum, data);
}

sim::board_frame data_frame(std::uint8_t mnum, bytes data) { return sim::make_frame(mnum, data); }

constexpr std::size_t KEPT_PAYLOAD = RX_DATA_MAX - 4;  // 1014

const hostile_row ROWS[] = {
    // The receiver checks neither magic nor checksum: the frame counts.
    {"wrong_magic",
     in_flight::read_on_tag_1,
     {sim::with_magic(read_reply(0x81, 8, payload_of(4)), 0x1234)},
     completes::the_read,
     4,
     payload_of(4),
     false,
     0},
    {"wrong_checksum",
     in_flight::read_on_tag_1,
     {sim::with_cs(read_reply(0x81, 8, payload_of(4)), 0x77)},
     completes::the_read,
     4,
     payload_of(4),
     false,
     0},
    // Lengths: nothing, more than a receive keeps, the most a header can say.
    {"length_0",
     in_flight::read_on_tag_1,
     {data_frame(0x81, {})},
     completes::the_read,
     0,
     {},
     false,
     0},
    {"length_1019_keeps_1018",
     in_flight::read_on_tag_1,
     {read_reply(0x81, 4000, payload_of(1015))},
     completes::the_read,
     KEPT_PAYLOAD,
     payload_of(KEPT_PAYLOAD),
     false,
     0},
    {"length_ffff_keeps_1018",
     in_flight::read_on_tag_1,
     {sim::with_len(read_reply(0x81, 0xFFFF, payload_of(KEPT_PAYLOAD)), 0xFFFF)},
     completes::the_read,
     KEPT_PAYLOAD,
     payload_of(KEPT_PAYLOAD),
     false,
     0},
    // Message numbers that are not replies, and the two ends of the tags.
    {"number_00_dropped",
     in_flight::read_on_tag_1,
     {read_reply(0x00, 8, payload_of(4))},
     completes::nothing,
     0,
     {},
     true,
     1},
    {"number_7f_dropped",
     in_flight::read_on_tag_1,
     {read_reply(0x7F, 8, payload_of(4))},
     completes::nothing,
     0,
     {},
     true,
     1},
    {"number_80_names_no_tag",
     in_flight::read_on_tag_1,
     {read_reply(0x80, 8, payload_of(4))},
     completes::nothing,
     0,
     {},
     true,
     1},
    {"number_ff_completes_tag_127",
     in_flight::all_127_tags,
     {read_reply(0xFF, 8, payload_of(4))},
     completes::the_read,
     4,
     payload_of(4),
     false,
     126},
    // Replies that no request is waiting for.
    {"tag_that_no_request_holds",
     in_flight::read_on_tag_1,
     {read_reply(0x85, 8, payload_of(4))},
     completes::nothing,
     0,
     {},
     true,
     1},
    {"duplicate_reply_completes_once",
     in_flight::read_on_tag_1,
     {read_reply(0x81, 8, payload_of(4)), read_reply(0x81, 8, payload_of(4, 0x90))},
     completes::the_read,
     4,
     payload_of(4),
     false,
     0},
    // The tag alone decides: the channel and code bytes play no part.
    {"foreign_channel_byte",
     in_flight::read_on_tag_1,
     {read_reply(0x81, 8, payload_of(4), 3)},
     completes::the_read,
     4,
     payload_of(4),
     false,
     0},
    {"read_code_on_a_write_reply",
     in_flight::write_on_tag_1,
     {read_reply(0x81, 8, payload_of(4))},
     completes::the_write,
     0,
     {},
     false,
     0},
    // Read replies that bring less than they say.
    {"read_reply_of_3_data_bytes",
     in_flight::read_on_tag_1,
     {data_frame(0x81, {sim::REQ_READ, 0, 0x7F})},
     completes::the_read,
     0,
     {},
     false,
     0},
    {"read_reply_of_2_data_bytes",
     in_flight::read_on_tag_1,
     {data_frame(0x81, {sim::REQ_READ, 0})},
     completes::the_read,
     0,
     {},
     false,
     0},
    {"read_reply_shorter_than_its_count",
     in_flight::read_on_tag_1,
     {read_reply(0x81, 200, payload_of(10))},
     completes::the_read,
     10,
     payload_of(10),
     false,
     0},
};

void PrintTo(const hostile_row& row, std::ostream* os) { *os << row.name; }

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
        port_base = sim::DEFAULT_BASE;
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

INSTANTIATE_TEST_SUITE_P(frames, hostile_frames, ::testing::ValuesIn(ROWS),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvid::test
