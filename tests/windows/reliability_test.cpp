// The native tests' time-out table, hostile-frame table and the sweep of the
// windows' edges (tests/cases/timeouts.h, tests/cases/hostile_frames.h and
// tests/cases/window_edges.h) against the
// shipped KORVID.dll under Wine: the same board behaviour, the same result,
// texts and board time, now through msvcrt, the module's imports and the
// 32-bit calling convention.
//
// Every call starts on a millisecond boundary of the board's clock, so the
// board time it took is exact to the millisecond.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/cases/hostile_frames.h"
#include "tests/cases/timeouts.h"
#include "tests/cases/window_edges.h"
#include "tests/windows/session.h"

namespace korvid::wintest {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t US_PER_MS = 1000;
// Requests and polls start here, after a quick boot and its closing pause.
constexpr std::uint64_t SESSION_START_MS = 3000;

sim::reply_fault no_reply() {
    sim::reply_fault f;
    f.never = true;
    return f;
}

sim::board_config config_with_tick(std::uint32_t start_tick_ms) {
    sim::board_config c;
    c.start_tick_ms = start_tick_ms;
    return c;
}

// Boots at once and lets the board's clock reach SESSION_START_MS, with no
// texts or records left from the boot.
void start_session(session& s) {
    s.board.set_boot_script(sim::boot_script::quick());
    ASSERT_EQ(s.init(), 1);
    ASSERT_NE(s.table, nullptr);
    ASSERT_LT(s.board.now_us(), SESSION_START_MS * US_PER_MS);
    s.board.advance_us(SESSION_START_MS * US_PER_MS - s.board.now_us());
    s.module.host().messages.clear();
    s.board.clear_records();
}

void align_to_millisecond(session& s) {
    s.board.advance_us(US_PER_MS - s.board.now_us() % US_PER_MS);
}

// Polls as a host does, a millisecond of board time apart, until done()
// holds or calls polls have been made.
template <typename Done>
void poll_until(session& s, Done done, int calls) {
    for (int i = 0; i < calls && !done(); ++i) {
        EXPECT_EQ(s.table->device_poll(nullptr), 1);
        s.board.advance_us(US_PER_MS);
    }
}

// ---- Time-outs ------------------------------------------------------------------------

using cases::call;
using cases::timeout_row;

class time_out : public ::testing::TestWithParam<timeout_row> {};

// A boot starts at board time 0, a request or poll at SESSION_START_MS.
sim::board_config config_for(const timeout_row& row) {
    return config_with_tick(
        cases::start_tick_ms(row, row.what == call::boot ? 0 : SESSION_START_MS));
}

TEST_P(time_out, result_texts_and_board_time) {
    const timeout_row& row = GetParam();
    session s(config_for(row));
    ASSERT_TRUE(s.module.loaded());
    int result = -1;
    std::uint64_t start_us = 0;
    switch (row.what) {
        case call::boot:
            s.board.set_boot_scripts(row.board.boot_scripts);
            start_us = s.board.now_us();
            result = s.init();
            break;
        case call::read:
            ASSERT_NO_FATAL_FAILURE(start_session(s));
            s.board.plan_send(row.board.send);
            // No reply to the read comes to end a window early.
            s.board.fault_next_reply(no_reply());
            start_us = s.board.now_us();
            result = s.table->channel_read(s.record(0), 5, 16, "", "", record_read_done);
            break;
        case call::poll: {
            // A write whose reply is up for the poll; what follows its
            // CMD_MSG_READ is the row's.
            ASSERT_NO_FATAL_FAILURE(start_session(s));
            s.board.fault_next_reply(no_reply());
            static const std::uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            ASSERT_EQ(s.table->channel_write(s.record(0), 7, 8, source, record_write_done), 0);
            sim::board_frame reply = sim::make_frame(0x81, {wire::REQ_WRITE, 0, 0, 0});
            reply.read_reply = row.board.read_reply;
            s.board.queue_frame(reply);
            s.board.advance_us(s.board.config().reaction_us);
            ASSERT_TRUE(s.board.attention());
            align_to_millisecond(s);
            if (row.board.idle_hold_ms != 0)
                s.bus.hold_attention(wire::CMD_MSG_READ, row.board.idle_hold_ms);
            start_us = s.board.now_us();
            EXPECT_EQ(s.table->device_poll(nullptr), 1);
            result = static_cast<int>(writes_completed().size());
            // The reply is acted on whether its closing handshake came or not.
            EXPECT_EQ(writes_completed(), (std::vector<write_completion>{{7, 0, 500}}));
            break;
        }
    }
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(s.texts(), row.texts);
    EXPECT_EQ((s.board.now_us() - start_us) / US_PER_MS, row.elapsed_ms);
}

INSTANTIATE_TEST_SUITE_P(waits, time_out, ::testing::ValuesIn(cases::TIMEOUT_ROWS),
                         cases::row_name{});

// ---- Hostile frames ---------------------------------------------------------------------

using cases::completes;
using cases::hostile_row;
using cases::in_flight;

constexpr std::uint32_t ROW_USER = 0xC0FFEE;
constexpr std::uint32_t CLEAN_USER = 0xBEEF;

class hostile_frames : public ::testing::TestWithParam<hostile_row> {};

void put_in_flight(session& s, in_flight what) {
    channel_record* const r = s.record(0);
    switch (what) {
        case in_flight::read_on_tag_1:
            s.board.fault_next_reply(no_reply());
            ASSERT_EQ(s.table->channel_read(r, ROW_USER, 16, "", "", record_read_done), 0);
            break;
        case in_flight::write_on_tag_1: {
            s.board.fault_next_reply(no_reply());
            static const std::uint8_t b[4] = {1, 2, 3, 4};
            ASSERT_EQ(s.table->channel_write(r, ROW_USER, 4, b, record_write_done), 0);
            break;
        }
        case in_flight::all_127_tags:
            for (int i = 0; i < cases::ALL_TAGS; ++i) {
                s.board.fault_next_reply(no_reply());
                ASSERT_EQ(s.table->channel_read(r, ROW_USER, 16, "", "", record_read_done), 0)
                    << "read " << i + 1;
            }
            ASSERT_EQ(r->read_tag, cases::ALL_TAGS);
            break;
    }
}

// The module's tag table is its own: the rows' tags_taken is checked by the
// native tests only.
TEST_P(hostile_frames, each_frame_has_its_one_outcome) {
    const hostile_row& row = GetParam();
    session s(config_with_tick(0x100000));
    ASSERT_TRUE(s.module.loaded());
    ASSERT_NO_FATAL_FAILURE(start_session(s));
    ASSERT_NO_FATAL_FAILURE(put_in_flight(s, row.pending));
    channel_record* const r0 = s.record(0);
    bool const on_write = row.pending == in_flight::write_on_tag_1;
    std::uint8_t const tag_in_flight = on_write ? r0->write_tag : r0->read_tag;
    for (const sim::board_frame& f : row.frames) s.board.queue_frame(f);
    poll_until(
        s, [] { return false; }, 20);

    std::vector<read_completion> reads;
    if (row.outcome == completes::the_read) reads.push_back({ROW_USER, row.count, row.payload});
    std::vector<write_completion> writes;
    if (row.outcome == completes::the_write) writes.push_back({ROW_USER, 0, 500});
    EXPECT_EQ(reads_completed(), reads);
    EXPECT_EQ(writes_completed(), writes);
    EXPECT_EQ(on_write ? r0->write_tag : r0->read_tag, row.still_pending ? tag_in_flight : 0);
    EXPECT_TRUE(s.texts().empty());
    EXPECT_EQ(s.board.frames_queued(), 0u);

    // A clean read on another channel afterwards gets its own reply whole.
    reads_completed().clear();
    s.board.set_loopback(1, {0x11, 0x22, 0x33});
    ASSERT_EQ(s.table->channel_read(s.record(1), CLEAN_USER, 3, "", "", record_read_done), 0);
    poll_until(
        s, [] { return !reads_completed().empty(); }, 50);
    EXPECT_EQ(reads_completed(),
              (std::vector<read_completion>{{CLEAN_USER, 3, bytes{0x11, 0x22, 0x33}}}));
    EXPECT_TRUE(s.board.protocol_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(frames, hostile_frames, ::testing::ValuesIn(cases::HOSTILE_ROWS),
                         cases::row_name{});

}  // namespace
}  // namespace korvid::wintest

// ---- The edges of every window (tests/cases/window_edges.h) ----------------------------------

namespace korvid::wintest {
namespace {

class wine_host final : public cases::edge_host {
public:
    explicit wine_host(const sim::board_config& config) : session_(config) {
        EXPECT_TRUE(session_.module.loaded());
    }

    sim::board& board() override { return session_.board; }
    std::uint16_t init() override { return session_.init(0, 0); }
    const ::driver_table* table() override { return session_.table; }
    channel_record* record(int k) override { return session_.record(k); }
    void set_file_prefix(const std::string& prefix) override {
        session_.module.host().file_prefix = prefix;
    }
    std::string file_folder() override { return wintest::file_folder("edges"); }
    bool write_file(const std::string& path, const std::vector<std::uint8_t>& content) override {
        return wintest::write_file(path, content);
    }

private:
    session session_;
};

std::unique_ptr<cases::edge_host> make_wine_host(const sim::board_config& config) {
    return std::make_unique<wine_host>(config);
}

class window_edge : public ::testing::TestWithParam<cases::window_edge_row> {};

TEST_P(window_edge, every_offset_keeps_the_invariants) {
    cases::sweep_window_edge(make_wine_host, GetParam().window);
}

INSTANTIATE_TEST_SUITE_P(windows, window_edge, ::testing::ValuesIn(cases::WINDOW_EDGE_ROWS),
                         cases::row_name{});

}  // namespace
}  // namespace korvid::wintest
