// The operation table of KORVID.dll under Wine: every slot called through
// the public header's types, the messages that reach the simulated board,
// polls that complete reads and writes through the host's callbacks, and a
// failed send's texts as msvcrt formats them.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "tests/windows/check.h"
#include "tests/windows/session.h"

namespace korvid::wintest {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes padded(bytes head, std::size_t size) {
    head.resize(size, 0);
    return head;
}

struct slot_case {
    const char* what;
    int channel;
    std::function<std::int32_t(const driver_table&, channel_record*)> call;
    std::int32_t result;
    std::uint8_t mnum;  // of the message the board received
    bytes data;         // its data bytes
};

const char* const LONG_NAME = "0123456789abcdefghij";  // 20 bytes: 16 are sent

const slot_case REQUEST_CASES[] = {
    {"slot 1, request 0x30: argument 3 goes last",
     0,
     [](const driver_table& t, channel_record* r) {
         return t.channel_request_30(r, 0x101, 2, 3, 4);
     },
     0,
     1,
     {0x30, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x04, 0x00, 0x02}},
    {"slot 7, request 0x3D", 5,
     [](const driver_table& t, channel_record* r) { return t.channel_request_3d(r); }, 0, 1,
     padded({0x3D, 0x05, 0x00, 0x06}, 12)},
    {"slot 9, request 0x3F: two 16-bit numbers", 1,
     [](const driver_table& t, channel_record* r) {
         return t.channel_request_3f(r, 0x102, 0x10304);
     },
     0, 1, padded({0x3F, 0x01, 0x01, 0x02, 0x03, 0x04}, 12)},
    {"slot 10, request 0x36", 2,
     [](const driver_table& t, channel_record* r) { return t.channel_request_36(r, 0x102); }, 0, 1,
     padded({0x36, 0x02, 0x00, 0x00, 0x01, 0x02}, 12)},
    {"slots 4 and 8: read parameter, count cut to 500, strings cut to 16", 3,
     [](const driver_table& t, channel_record* r) {
         t.channel_set_param(r, 0x10102, 1);
         return t.channel_read(r, 77, 1000, "ABC", LONG_NAME, record_read_done);
     },
     0, 1,
     [] {
         bytes d = padded({0x35, 0x03, 0x01, 0x02, 0x01, 0xF4, 0x04}, 12);
         bytes const first = padded({'A', 'B', 'C'}, 16);
         d.insert(d.end(), first.begin(), first.end());
         d.insert(d.end(), LONG_NAME, LONG_NAME + 16);
         return d;
     }()},
    {"slot 11, write: header and the source bytes", 4,
     [](const driver_table& t, channel_record* r) {
         static const std::uint8_t source[] = {1, 2, 3, 4, 5};
         return t.channel_write(r, 88, 5, source, record_write_done);
     },
     0, 2,
     [] {
         bytes d = padded({0x34, 0x04, 0x00, 0x00, 0x00, 0x05, 0x05}, 12);
         d.insert(d.end(), {1, 2, 3, 4, 5});
         return d;
     }()},
};

TEST_CASE("requests.every_slot") {
    session s;
    s.boot_quickly();
    const driver_table& t = *s.table;
    for (const slot_case& c : REQUEST_CASES) {
        std::size_t const before = s.board.requests().size();
        bool ok = CHECK_EQ(c.call(t, s.record(c.channel)), c.result);
        std::vector<sim::channel_request> const requests = s.board.requests();
        if (CHECK_EQ(requests.size(), before + 1)) {
            ok &= CHECK_EQ(requests.back().mnum, c.mnum);
            ok &= CHECK_EQ(requests.back().data, c.data);
        }
        if (!ok) std::fprintf(stderr, "  in case: %s\n", c.what);
    }
    // The read and the write stay pending under their tags.
    CHECK_EQ(s.record(3)->read_tag, 1);
    CHECK_EQ(s.record(3)->read_param, 0x10102);
    CHECK_EQ(s.record(4)->write_tag, 2);

    // The slots that send nothing, and their results as 32-bit values.
    std::size_t const sent = s.board.requests().size();
    CHECK_EQ(t.driver_slot_2(), 0);
    CHECK_EQ(t.driver_slot_5(), 0);
    CHECK_EQ(t.driver_slot_6(), -1);
    CHECK_EQ(t.channel_set_param(s.record(0), 9, 0), 0);
    CHECK_EQ(s.record(0)->write_param, 9);
    CHECK_EQ(t.channel_cancel(s.record(3)), 0);
    CHECK_EQ(s.record(3)->read_tag, 0);
    CHECK_EQ(s.board.requests().size(), sent);
    CHECK(s.board.protocol_errors().empty());
}

// Polls as a host does, again and again, with a millisecond of virtual time
// between calls for the board's replies to come up.
void poll(session& s, int calls) {
    for (int i = 0; i < calls; ++i) {
        CHECK_EQ(s.table->device_poll(nullptr), 1);
        s.board.advance_us(1000);
    }
}

TEST_CASE("poll.completions") {
    session s;
    s.boot_quickly();
    const driver_table& t = *s.table;
    static const std::uint8_t source[] = {0x10, 0x20, 0x30};

    // Nothing pending, nothing shown: the poll returns at once.
    CHECK_EQ(t.device_poll(nullptr), 1);
    CHECK(reads_completed().empty() && writes_completed().empty());

    // A write, then a read of what the board looped back: both complete, in
    // the board's order.
    channel_record* const r = s.record(0);
    CHECK_EQ(t.channel_write(r, 0xCAFE, 3, source, record_write_done), 0);
    CHECK_EQ(t.channel_read(r, 0xBEEF, 2, "", "", record_read_done), 0);
    CHECK_EQ(r->write_tag, 1);
    CHECK_EQ(r->read_tag, 2);
    poll(s, 10);
    CHECK_EQ(writes_completed(), (std::vector<write_completion>{{0xCAFE, 0, 500}}));
    CHECK_EQ(reads_completed(), (std::vector<read_completion>{{0xBEEF, 2, {0x10, 0x20}}}));
    CHECK_EQ(r->write_tag, 0);
    CHECK_EQ(r->read_tag, 0);

    // A cancelled read's reply frees its tag and calls nothing.
    reads_completed().clear();
    CHECK_EQ(t.channel_read(s.record(2), 5, 1, "", "", record_read_done), 0);
    CHECK_EQ(t.channel_cancel(s.record(2)), 0);
    poll(s, 10);
    CHECK(reads_completed().empty());
    CHECK_EQ(t.channel_request_3d(s.record(2)), 0);
    CHECK_EQ(s.board.requests().back().mnum, 1);  // the tag is free again
    CHECK(s.board.protocol_errors().empty());
}

TEST_CASE("requests.failed_send_reported") {
    session s;
    s.boot_quickly();
    sim::send_plan error_status;
    error_status.status = 0x02;
    s.board.plan_send(error_status);
    channel_record* const r = s.record(3);
    CHECK_EQ(s.table->channel_read(r, 1, 10, "A", "B", record_read_done), ERR_REQUEST);
    CHECK_EQ(r->read_tag, 0);
    REQUIRE(!s.board.frames_received().empty());
    char expected[64];
    std::snprintf(expected, sizeof expected, "ntx: m# 1, cs = %X, magic = ADF0, len = 44",
                  s.board.frames_received().back().cs());
    CHECK_EQ(s.module.host().messages, (std::vector<host_message_line>{
                                           {"KORVID", "ERROR Returned: 2"}, {"KORVID", expected}}));
}

// ---- Mended faults: what a host can rely on where the plain reading went wrong ---------

// A count is held to 500 on its whole value; a negative count is refused and
// sends nothing.
struct count_case {
    const char* what;
    bool read;
    std::int32_t count;
    std::uint16_t result;
    std::uint16_t len;  // of the message sent; 0: nothing sent
    std::uint8_t n_high, n_low;
};

const count_case COUNT_CASES[] = {
    {"write of 2^16 held to 500", false, 0x10000, 0, 512, 0x01, 0xF4},
    {"write of 2^16 + 5 held to 500", false, 0x10005, 0, 512, 0x01, 0xF4},
    {"write of -1 refused", false, -1, ERR_REQUEST, 0, 0, 0},
    {"read of 2^16 + 5 held to 500", true, 0x10005, 0, 44, 0x01, 0xF4},
    {"read of -1 refused", true, -1, ERR_REQUEST, 0, 0, 0},
};

TEST_CASE("requests.counts_held_on_their_whole_value") {
    static const std::vector<std::uint8_t> source(600, 0x5A);
    for (const count_case& c : COUNT_CASES) {
        session s;
        s.boot_quickly();
        channel_record* const r = s.record(1);
        std::uint16_t const result =
            c.read ? s.table->channel_read(r, 1, c.count, "", "", record_read_done)
                   : s.table->channel_write(r, 1, c.count, source.data(), record_write_done);
        bool ok = CHECK_EQ(result, c.result);
        std::vector<sim::received_frame> const frames = s.board.frames_received();
        if (c.len == 0) {
            ok &= CHECK_EQ(s.board.access_count(), 0u);
        } else if (CHECK_EQ(frames.size(), 1u)) {
            ok &= CHECK_EQ(frames[0].len(), c.len);
            ok &= CHECK_EQ(frames[0].data[4], c.n_high);
            ok &= CHECK_EQ(frames[0].data[5], c.n_low);
        } else {
            ok = false;
        }
        if (!ok) std::fprintf(stderr, "  in case: %s\n", c.what);
    }
}

// A fire-and-forget request whose send fails is not issued, and its tag is
// free again.
TEST_CASE("requests.failed_fire_and_forget_sends_not_issued") {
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
    s.boot_quickly();
    sim::send_plan error_status;
    error_status.status = 0x02;
    for (slot call : slots) {
        s.board.plan_send(error_status);
        CHECK_EQ(call(*s.table, s.record(0)), ERR_REQUEST);
        CHECK_EQ(s.board.frames_received().back().mnum(), 1);
    }
    sim::send_plan no_ack;
    no_ack.ack = std::nullopt;
    s.board.plan_send(no_ack);
    CHECK_EQ(s.table->channel_request_3d(s.record(0)), ERR_REQUEST);
    CHECK_EQ(s.table->channel_request_36(s.record(0), 1), 0);
    CHECK_EQ(s.board.frames_received().back().mnum(), 1);
}

// A read that the board accepted but acknowledged too late keeps its tag, so
// its late reply completes nothing, least of all the next read.
TEST_CASE("poll.late_acknowledged_read_completes_nothing") {
    session s;
    s.boot_quickly();
    s.board.set_loopback(0, {0x10, 0x11, 0x12, 0x13});
    s.board.set_loopback(2, {0xA0, 0xA1, 0xA2, 0xA3});
    sim::send_plan no_ack;
    no_ack.ack = std::nullopt;
    s.board.plan_send(no_ack);
    sim::reply_fault late;
    late.delay_us = 3'500'000;
    s.board.fault_next_reply(late);
    CHECK_EQ(s.table->channel_read(s.record(0), 0xA, 4, "", "", record_read_done), ERR_REQUEST);
    CHECK_EQ(s.table->channel_read(s.record(2), 0xB, 4, "", "", record_read_done), 0);
    CHECK_EQ(s.record(2)->read_tag, 2);
    poll(s, 4000);
    CHECK_EQ(reads_completed(), (std::vector<read_completion>{{0xB, 4, {0xA0, 0xA1, 0xA2, 0xA3}}}));
    CHECK_EQ(s.module.host().messages,
             (std::vector<host_message_line>{{"KORVID", "time-out waiting for ack"}}));
    // Both tags are free again: the next request goes out as number 1.
    CHECK_EQ(s.table->channel_request_3d(s.record(0)), 0);
    CHECK_EQ(s.board.frames_received().back().mnum(), 1);
}

// An acknowledgement that is no status of the protocol's (a floating bus)
// announces no message: the poll reads none and completes nothing.
TEST_CASE("poll.garbled_acknowledgement_announces_nothing") {
    session s;
    s.boot_quickly();
    sim::reply_fault never;
    never.never = true;
    s.board.fault_next_reply(never);
    static const std::uint8_t source[4] = {1, 2, 3, 4};
    CHECK_EQ(s.table->channel_write(s.record(0), 77, 4, source, record_write_done), 0);
    sim::send_plan floating;
    floating.ack = 0xFF;
    s.board.plan_send(floating);
    CHECK_EQ(s.table->channel_request_3d(s.record(1)), 0);
    std::uint64_t const start = s.board.now_us();
    CHECK_EQ(s.table->device_poll(nullptr), 1);
    CHECK(s.board.now_us() - start < 1000);
    CHECK(writes_completed().empty());
    CHECK(s.board.frames_served().empty());
    CHECK(s.module.host().messages.empty());
    CHECK(s.board.protocol_errors().empty());
}

}  // namespace
}  // namespace korvid::wintest
