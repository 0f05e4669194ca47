// The operation table of KORVID.dll under Wine: every slot called through
// the public header's types, the messages that reach the simulated board (the
// native tests' table of requests' bytes, tests/cases/request_bytes.h),
// polls that complete reads and writes through the host's callbacks, and a
// failed send's texts as msvcrt formats them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/cases/late_acks.h"
#include "tests/cases/null_pointers.h"
#include "tests/cases/request_bytes.h"
#include "tests/windows/session.h"

namespace korvid::wintest {
namespace {

// ---- Every request's bytes on the wire: the native tests' table -----------------------

class request_bytes : public ::testing::TestWithParam<cases::wire_case> {};

TEST_P(request_bytes, sends_one_message_numbered_with_its_tag) {
    const cases::wire_case& c = GetParam();
    session s;
    ASSERT_TRUE(s.module.loaded());
    ASSERT_NO_FATAL_FAILURE(s.boot_quickly());
    EXPECT_EQ(c.issue(*s.table, s.record(c.channel)), 0);

    std::vector<sim::received_frame> const frames = s.board.frames_received();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].mnum(), 1);  // the lowest tag of an empty table
    EXPECT_EQ(frames[0].len(), c.len);
    EXPECT_EQ(frames[0].data, cases::data_of(c));
    EXPECT_TRUE(frames[0].delivered);
    EXPECT_TRUE(s.board.protocol_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(requests, request_bytes, ::testing::ValuesIn(cases::WIRE_CASES),
                         cases::row_name{});

// ---- Tags and the slots that send nothing --------------------------------------------

const char* const LONG_NAME = "0123456789abcdefghij";  // 20 bytes: 16 are sent

// A fire-and-forget request frees its tag at once; a read and a write keep
// theirs, and the slots that send nothing give their results as 32-bit values.
TEST(requests, pending_tags_and_the_slots_that_send_nothing) {
    session s;
    ASSERT_TRUE(s.module.loaded());
    ASSERT_NO_FATAL_FAILURE(s.boot_quickly());
    const driver_table& t = *s.table;
    static const std::uint8_t source[] = {1, 2, 3, 4, 5};

    EXPECT_EQ(t.channel_request_3d(s.record(5)), 0);
    EXPECT_EQ(t.channel_set_param(s.record(3), 0x10102, 1), 0);
    EXPECT_EQ(t.channel_read(s.record(3), 77, 1000, "ABC", LONG_NAME, record_read_done), 0);
    EXPECT_EQ(t.channel_write(s.record(4), 88, 5, source, record_write_done), 0);
    std::vector<std::uint8_t> numbers;
    for (const sim::channel_request& r : s.board.requests()) numbers.push_back(r.mnum);
    EXPECT_EQ(numbers, (std::vector<std::uint8_t>{1, 1, 2}));
    // The read and the write stay pending under their tags.
    EXPECT_EQ(s.record(3)->read_tag, 1);
    EXPECT_EQ(s.record(3)->read_param, 0x10102);
    EXPECT_EQ(s.record(4)->write_tag, 2);

    std::size_t const sent = s.board.requests().size();
    EXPECT_EQ(t.driver_slot_2(), 0);
    EXPECT_EQ(t.driver_slot_5(), 0);
    EXPECT_EQ(t.driver_slot_6(), -1);
    EXPECT_EQ(t.channel_set_param(s.record(0), 9, 0), 0);
    EXPECT_EQ(s.record(0)->write_param, 9);
    EXPECT_EQ(t.channel_cancel(s.record(3)), 0);
    EXPECT_EQ(s.record(3)->read_tag, 0);
    EXPECT_EQ(s.board.requests().size(), sent);
    EXPECT_TRUE(s.board.protocol_errors().empty());
}

// Polls as a host does, again and again, with a millisecond of virtual time
// between calls for the board's replies to come up.
void poll(session& s, int calls) {
    for (int i = 0; i < calls; ++i) {
        EXPECT_EQ(s.table->device_poll(nullptr), 1);
        s.board.advance_us(1000);
    }
}

TEST(poll, completions) {
    session s;
    ASSERT_TRUE(s.module.loaded());
    ASSERT_NO_FATAL_FAILURE(s.boot_quickly());
    const driver_table& t = *s.table;
    static const std::uint8_t source[] = {0x10, 0x20, 0x30};

    // Nothing pending, nothing shown: the poll returns at once.
    EXPECT_EQ(t.device_poll(nullptr), 1);
    EXPECT_TRUE(reads_completed().empty() && writes_completed().empty());

    // A write, then a read of what the board looped back: both complete, in
    // the board's order.
    channel_record* const r = s.record(0);
    EXPECT_EQ(t.channel_write(r, 0xCAFE, 3, source, record_write_done), 0);
    EXPECT_EQ(t.channel_read(r, 0xBEEF, 2, "", "", record_read_done), 0);
    EXPECT_EQ(r->write_tag, 1);
    EXPECT_EQ(r->read_tag, 2);
    poll(s, 10);
    EXPECT_EQ(writes_completed(), (std::vector<write_completion>{{0xCAFE, 0, 500}}));
    EXPECT_EQ(reads_completed(), (std::vector<read_completion>{{0xBEEF, 2, {0x10, 0x20}}}));
    EXPECT_EQ(r->write_tag, 0);
    EXPECT_EQ(r->read_tag, 0);

    // A cancelled read's reply frees its tag and calls nothing.
    reads_completed().clear();
    EXPECT_EQ(t.channel_read(s.record(2), 5, 1, "", "", record_read_done), 0);
    EXPECT_EQ(t.channel_cancel(s.record(2)), 0);
    poll(s, 10);
    EXPECT_TRUE(reads_completed().empty());
    EXPECT_EQ(t.channel_request_3d(s.record(2)), 0);
    ASSERT_FALSE(s.board.requests().empty());
    EXPECT_EQ(s.board.requests().back().mnum, 1);  // the tag is free again
    EXPECT_TRUE(s.board.protocol_errors().empty());
}

TEST(requests, failed_send_reported) {
    session s;
    ASSERT_TRUE(s.module.loaded());
    ASSERT_NO_FATAL_FAILURE(s.boot_quickly());
    sim::send_plan error_status;
    error_status.status = 0x02;
    s.board.plan_send(error_status);
    channel_record* const r = s.record(3);
    EXPECT_EQ(s.table->channel_read(r, 1, 10, "A", "B", record_read_done), ERR_REQUEST);
    EXPECT_EQ(r->read_tag, 0);
    ASSERT_FALSE(s.board.frames_received().empty());
    char expected[64];
    std::snprintf(expected, sizeof expected, "ntx: m# 1, cs = %X, magic = ADF0, len = 44",
                  s.board.frames_received().back().cs());
    EXPECT_EQ(
        s.module.host().messages,
        (std::vector<host_message_line>{{"KORVID", "ERROR Returned: 2"}, {"KORVID", expected}}));
}

// ---- Mended faults: what a host can rely on where the plain reading went wrong ---------

// A write without a source is refused before a tag is taken: the native
// tests' table of refused writes.
class refused_write : public ::testing::TestWithParam<cases::refused_write_case> {};

TEST_P(refused_write, is_not_issued_and_sends_nothing) {
    session s;
    ASSERT_TRUE(s.module.loaded());
    ASSERT_NO_FATAL_FAILURE(s.boot_quickly());
    channel_record* const r = s.record(1);
    EXPECT_EQ(s.table->channel_write(r, 5, GetParam().count, nullptr, record_write_done),
              ERR_REQUEST);
    EXPECT_EQ(s.board.access_count(), 0u);
    EXPECT_EQ(r->write_tag, 0);
    EXPECT_TRUE(s.module.host().messages.empty());
    // No tag was taken: the next request goes out numbered 1.
    EXPECT_EQ(s.table->channel_request_3d(r), 0);
    ASSERT_FALSE(s.board.frames_received().empty());
    EXPECT_EQ(s.board.frames_received().back().mnum(), 1);
}

INSTANTIATE_TEST_SUITE_P(requests, refused_write, ::testing::ValuesIn(cases::REFUSED_WRITE_CASES),
                         cases::row_name{});

// A fire-and-forget request whose send fails is not issued, and its tag is
// free again.
TEST(requests, failed_fire_and_forget_sends_not_issued) {
    using slot = std::uint16_t (*)(const driver_table&, channel_record*);
    const slot slots[] = {
        [](const driver_table& t, channel_record* r) {
            return t.channel_request_30(r, 1, 2, 3, 4);
        },
        [](const driver_table& t, channel_record* r) { return t.channel_request_3d(r); },
        [](const driver_table& t, channel_record* r) { return t.channel_request_3f(r, 1, 2); },
        [](const driver_table& t, channel_record* r) { return t.channel_request_36(r, 1); },
    };
    session s;
    ASSERT_TRUE(s.module.loaded());
    ASSERT_NO_FATAL_FAILURE(s.boot_quickly());
    sim::send_plan error_status;
    error_status.status = 0x02;
    for (slot call : slots) {
        s.board.plan_send(error_status);
        EXPECT_EQ(call(*s.table, s.record(0)), ERR_REQUEST);
        ASSERT_FALSE(s.board.frames_received().empty());
        EXPECT_EQ(s.board.frames_received().back().mnum(), 1);
    }
    // A late acknowledgement is no failure: the board took the request.
    sim::send_plan no_ack;
    no_ack.ack = std::nullopt;
    s.board.plan_send(no_ack);
    EXPECT_EQ(s.table->channel_request_3d(s.record(0)), 0);
    EXPECT_EQ(s.table->channel_request_36(s.record(0), 1), 0);
    ASSERT_FALSE(s.board.frames_received().empty());
    EXPECT_EQ(s.board.frames_received().back().mnum(), 1);
}

// A request the board accepted but acknowledged too late was sent: the
// native tests' table, tests/cases/late_acks.h.
class late_ack : public ::testing::TestWithParam<cases::late_ack_row> {};

TEST_P(late_ack, request_was_sent) {
    const cases::late_ack_row& row = GetParam();
    session s;
    ASSERT_TRUE(s.module.loaded());
    ASSERT_NO_FATAL_FAILURE(s.boot_quickly());
    channel_record* const r = s.record(3);
    sim::send_plan no_ack;
    no_ack.ack = std::nullopt;
    s.board.plan_send(no_ack);
    sim::reply_fault late;
    late.delay_us = cases::LATE_REPLY_US;
    s.board.fault_next_reply(late);

    EXPECT_EQ(row.issue(*s.table, r, 0x2222, record_read_done, record_write_done), 0);
    EXPECT_EQ(s.texts(), std::vector<std::string>{cases::LATE_ACK_TEXT});
    EXPECT_EQ(r->read_tag, row.side == cases::late_ack_side::read ? 1 : 0);
    EXPECT_EQ(r->write_tag, row.side == cases::late_ack_side::write ? 1 : 0);
    poll(s, 4000);
    std::size_t const reads = row.side == cases::late_ack_side::read ? 1 : 0;
    std::size_t const writes = row.side == cases::late_ack_side::write ? 1 : 0;
    ASSERT_EQ(reads_completed().size(), reads);
    ASSERT_EQ(writes_completed().size(), writes);
    if (reads == 1) {
        EXPECT_EQ(reads_completed()[0].user, 0x2222u);
    }
    if (writes == 1) {
        EXPECT_EQ(writes_completed()[0], (write_completion{0x2222, 0, 500}));
    }
    EXPECT_EQ(r->read_tag, 0);
    EXPECT_EQ(r->write_tag, 0);
    // The tag is free again: the next request goes out numbered 1.
    EXPECT_EQ(s.table->channel_request_3d(s.record(0)), 0);
    ASSERT_FALSE(s.board.frames_received().empty());
    EXPECT_EQ(s.board.frames_received().back().mnum(), 1);
    EXPECT_TRUE(s.board.protocol_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(requests, late_ack, ::testing::ValuesIn(cases::LATE_ACK_ROWS),
                         cases::row_name{});

// A read that the board accepted but acknowledged too late is pending, and
// each reply completes its own read, never the next read's.
TEST(poll, late_acknowledged_read_completes_with_its_own_reply) {
    session s;
    ASSERT_TRUE(s.module.loaded());
    ASSERT_NO_FATAL_FAILURE(s.boot_quickly());
    s.board.set_loopback(0, {0x10, 0x11, 0x12, 0x13});
    s.board.set_loopback(2, {0xA0, 0xA1, 0xA2, 0xA3});
    sim::send_plan no_ack;
    no_ack.ack = std::nullopt;
    s.board.plan_send(no_ack);
    sim::reply_fault late;
    late.delay_us = 3'500'000;
    s.board.fault_next_reply(late);
    EXPECT_EQ(s.table->channel_read(s.record(0), 0xA, 4, "", "", record_read_done), 0);
    EXPECT_EQ(s.record(0)->read_tag, 1);
    EXPECT_EQ(s.table->channel_read(s.record(2), 0xB, 4, "", "", record_read_done), 0);
    EXPECT_EQ(s.record(2)->read_tag, 2);
    poll(s, 4000);
    EXPECT_EQ(reads_completed(),
              (std::vector<read_completion>{{0xB, 4, {0xA0, 0xA1, 0xA2, 0xA3}},
                                            {0xA, 4, {0x10, 0x11, 0x12, 0x13}}}));
    EXPECT_EQ(s.module.host().messages,
              (std::vector<host_message_line>{{"KORVID", "time-out waiting for ack"}}));
    // Both tags are free again: the next request goes out as number 1.
    EXPECT_EQ(s.table->channel_request_3d(s.record(0)), 0);
    ASSERT_FALSE(s.board.frames_received().empty());
    EXPECT_EQ(s.board.frames_received().back().mnum(), 1);
}

// A record whose unit a second device_init declined still names the tag of
// its forgotten read. When a write on it takes that tag, the write's reply
// completes the write, never the forgotten read.
TEST(poll, reply_to_a_tag_handed_out_again_completes_the_new_request) {
    session s;
    ASSERT_TRUE(s.module.loaded());
    ASSERT_NO_FATAL_FAILURE(s.boot_quickly());
    channel_record* const r = s.record(1);
    sim::reply_fault never;
    never.never = true;
    s.board.fault_next_reply(never);
    EXPECT_EQ(s.table->channel_read(r, 111, 4, "", "", record_read_done), 0);
    EXPECT_EQ(r->read_tag, 1);

    s.accept_mask = 0x3F & ~0x02;
    s.board.set_boot_script(sim::boot_script::quick());
    ASSERT_EQ(s.init(), 1);
    EXPECT_EQ(r->read_tag, 1);  // names a tag that nothing holds
    static const std::uint8_t source[] = {1, 2, 3};
    EXPECT_EQ(s.table->channel_write(r, 222, 3, source, record_write_done), 0);
    EXPECT_EQ(r->write_tag, 1);
    EXPECT_EQ(r->read_tag, 0);
    poll(s, 10);
    EXPECT_TRUE(reads_completed().empty());
    EXPECT_EQ(writes_completed(), (std::vector<write_completion>{{222, 0, 500}}));
    EXPECT_EQ(r->write_tag, 0);
}

// A read and a write handed no callback: their replies free the tags and
// call nothing.
TEST(poll, completion_without_a_callback_frees_its_tag) {
    session s;
    ASSERT_TRUE(s.module.loaded());
    ASSERT_NO_FATAL_FAILURE(s.boot_quickly());
    static const std::uint8_t source[] = {1, 2, 3};
    EXPECT_EQ(s.table->channel_write(s.record(0), 1, 3, source, nullptr), 0);
    EXPECT_EQ(s.table->channel_read(s.record(0), 2, 3, "", "", nullptr), 0);
    poll(s, 10);
    EXPECT_EQ(s.record(0)->write_tag, 0);
    EXPECT_EQ(s.record(0)->read_tag, 0);
    EXPECT_EQ(s.table->channel_request_3d(s.record(0)), 0);
    ASSERT_FALSE(s.board.frames_received().empty());
    EXPECT_EQ(s.board.frames_received().back().mnum(), 1);
    EXPECT_TRUE(s.board.protocol_errors().empty());
}

// An acknowledgement that is no status of the protocol's (a floating bus)
// announces no message: the poll reads none and completes nothing.
TEST(poll, garbled_acknowledgement_announces_nothing) {
    session s;
    ASSERT_TRUE(s.module.loaded());
    ASSERT_NO_FATAL_FAILURE(s.boot_quickly());
    sim::reply_fault never;
    never.never = true;
    s.board.fault_next_reply(never);
    static const std::uint8_t source[4] = {1, 2, 3, 4};
    EXPECT_EQ(s.table->channel_write(s.record(0), 77, 4, source, record_write_done), 0);
    sim::send_plan floating;
    floating.ack = 0xFF;
    s.board.plan_send(floating);
    EXPECT_EQ(s.table->channel_request_3d(s.record(1)), 0);
    std::uint64_t const start = s.board.now_us();
    EXPECT_EQ(s.table->device_poll(nullptr), 1);
    EXPECT_LT(s.board.now_us() - start, 1000u);
    EXPECT_TRUE(writes_completed().empty());
    EXPECT_TRUE(s.board.frames_served().empty());
    EXPECT_TRUE(s.module.host().messages.empty());
    EXPECT_TRUE(s.board.protocol_errors().empty());
}

}  // namespace
}  // namespace korvid::wintest

namespace korvid::wintest {
namespace {

// ---- Null pointers from the host (tests/cases/null_pointers.h) ------------------------------

class null_init : public ::testing::TestWithParam<cases::null_init_row> {};

TEST_P(null_init, returns_0_touching_no_port_and_storing_nothing) {
    using cases::null_init_argument;
    session s;
    ASSERT_TRUE(s.module.loaded());
    s.board.set_boot_script(sim::boot_script::quick());
    std::vector<const char*> argv{"KORVID", "0", "2A0", "0"};
    null_init_argument const null = GetParam().null;
    if (null == null_init_argument::word_1) argv[1] = nullptr;
    if (null == null_init_argument::word_2) argv[2] = nullptr;
    if (null == null_init_argument::word_3) argv[3] = nullptr;
    const driver_table* table = nullptr;
    EXPECT_EQ(s.module.device_init_raw(
                  &s.accept_mask, 4, null == null_init_argument::argv ? nullptr : argv.data(),
                  null == null_init_argument::table_out ? nullptr : &table,
                  null == null_init_argument::register_unit ? nullptr : c_host_register_unit(),
                  OPT_VERBOSE),
              0);
    EXPECT_EQ(s.board.access_count(), 0u);
    EXPECT_EQ(table, nullptr);
    EXPECT_TRUE(s.texts().empty());
    // No port block was stored: the unload resets none.
    s.module.unload();
    EXPECT_EQ(s.board.access_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(pointers, null_init, ::testing::ValuesIn(cases::NULL_INIT_ROWS),
                         cases::row_name{});

class null_record : public ::testing::TestWithParam<cases::null_record_row> {};

TEST_P(null_record, is_refused_touching_no_port_and_taking_no_tag) {
    session s;
    ASSERT_TRUE(s.module.loaded());
    ASSERT_NO_FATAL_FAILURE(s.boot_quickly());
    s.board.clear_records();
    EXPECT_EQ(GetParam().call(*s.table), ERR_REQUEST);
    EXPECT_EQ(s.board.access_count(), 0u);
    // No tag was taken: the next request is numbered 1.
    EXPECT_EQ(s.table->channel_request_3d(s.record(0)), 0);
    ASSERT_EQ(s.board.frames_received().size(), 1u);
    EXPECT_EQ(s.board.frames_received()[0].mnum(), 1);
}

INSTANTIATE_TEST_SUITE_P(pointers, null_record, ::testing::ValuesIn(cases::NULL_RECORD_ROWS),
                         cases::row_name{});

}  // namespace
}  // namespace korvid::wintest
