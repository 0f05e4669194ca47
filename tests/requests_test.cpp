// The channel requests against the simulated board: every request's data
// bytes on the wire, the tags that number them, and what a full tag table or
// a failed send leaves behind. The tables of the bytes and of the refused
// writes are in tests/cases/request_bytes.h, which the Wine tests run too.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/cases/late_acks.h"
#include "tests/cases/request_bytes.h"
#include "tests/support/board_fixture.h"
#include "tests/support/recording_host.h"

// After the fixture: these declare korvid::driver_table, the table object,
// which hides the table's type inside namespace korvid.
#include "channels/channels.h"
#include "channels/messages.h"
#include "link/board_link.h"

namespace korvid::test {
namespace {

using bytes = std::vector<std::uint8_t>;

using cases::SOURCE;
using cases::wire_case;

// Empty callbacks in pairs. Earlier requests pass the _a ones and the requests expected to fail
// pass the _b ones, so a record that a failed request has overwritten shows a changed function
// pointer.
void KORVID_CALL read_a(std::uint32_t, std::uint16_t, const std::uint8_t*) {}
void KORVID_CALL read_b(std::uint32_t, std::uint16_t, const std::uint8_t*) {}
void KORVID_CALL write_a(std::uint32_t, std::int32_t, std::int32_t) {}
void KORVID_CALL write_b(std::uint32_t, std::int32_t, std::int32_t) {}

// The fields of a record that requests change, for comparing before and after.
struct pending_view {
    std::uint8_t read_tag, write_tag;
    std::uint32_t read_user, write_user;
    read_done_fn read_done;
    write_done_fn write_done;
    // Compares member by member, so one EXPECT_EQ on two views covers the tags, users and
    // callbacks of both sides of a record.
    bool operator==(const pending_view&) const = default;
};

// Copies the values, so a view taken before a call still holds the old state after it. The order
// must follow pending_view's members: the two tags, like the two users, share a type, and a swap
// would compile unnoticed.
pending_view pending_of(const channel_record* r) {
    return {r->read_tag, r->write_tag, r->read_user, r->write_user, r->read_done, r->write_done};
}

// The module booted on a quiet board: nothing is polled, so every tag stays
// as the requests leave it.
class requests_fixture : public board_fixture {
protected:
    // The script has to be set before init, which boots the board from it. Clearing the records
    // last drops the boot's own traffic, so the frames and port accesses the tests count are those
    // of their requests alone.
    void SetUp() override {
        board_fixture::SetUp();
        board().set_boot_script(sim::boot_script::quick());
        ASSERT_EQ(init(), 1);
        ASSERT_EQ(units().size(), static_cast<std::size_t>(CHANNEL_COUNT));
        board().clear_records();
    }

    // k is not checked: it must lie in 0 to CHANNEL_COUNT - 1, the range SetUp has asserted to
    // exist.
    channel_record* channel(int k) { return units()[static_cast<std::size_t>(k)]; }

    // Message numbers in sending order since the last clear_records. A frame whose send failed is
    // included too, which failed_send relies on to see the tag it used.
    bytes numbers_sent() {
        bytes mnums;
        for (const sim::received_frame& f : board().frames_received()) mnums.push_back(f.mnum());
        return mnums;
    }
};

// ---- Every request's bytes on the wire -------------------------------------------------

class request_wire : public requests_fixture, public ::testing::WithParamInterface<wire_case> {};

TEST_P(request_wire, sends_one_message_numbered_with_its_tag) {
    const wire_case& c = GetParam();
    ASSERT_EQ(c.issue(*table(), channel(c.channel)), 0);

    auto const frames = board().frames_received();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].mnum(), 1);  // the lowest tag of an empty table
    EXPECT_EQ(frames[0].len(), c.len);
    // Starts as c.len zero bytes, then takes the row's head and, from WRITE_BYTES_AT, its payload
    // out of SOURCE. A byte that neither covers must therefore be zero on the wire, not left over
    // from something earlier.
    bytes expected(c.len, 0);
    std::copy(c.head.begin(), c.head.end(), expected.begin());
    std::copy_n(SOURCE.begin(), c.payload, expected.begin() + WRITE_BYTES_AT);
    EXPECT_EQ(frames[0].data, expected);
    EXPECT_TRUE(frames[0].delivered);
    EXPECT_TRUE(board().protocol_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(requests, request_wire, ::testing::ValuesIn(cases::WIRE_CASES),
                         cases::row_name{});

// ---- The six requests, as one table --------------------------------------------------------

struct request_kind {
    const char* name;
    bool pending;  // read or write: stays pending after a successful send
    // One signature for all six requests, so a test can loop over them or take one as a parameter.
    // Each lambda passes on what its request takes and drops the rest; the requests that are not
    // pending ignore the user and both callbacks.
    std::uint16_t (*issue)(const ::driver_table&, channel_record*, std::uint32_t user, read_done_fn,
                           write_done_fn);
};

const request_kind R30 = {
    "r30", false,
    [](const ::driver_table& t, channel_record* r, std::uint32_t, read_done_fn, write_done_fn) {
        return t.channel_request_30(r, 1, 2, 3, 4);
    }};
const request_kind R3D = {"r3d", false,
                          [](const ::driver_table& t, channel_record* r, std::uint32_t,
                             read_done_fn, write_done_fn) { return t.channel_request_3d(r); }};
const request_kind R3F = {
    "r3f", false,
    [](const ::driver_table& t, channel_record* r, std::uint32_t, read_done_fn, write_done_fn) {
        return t.channel_request_3f(r, 1, 2);
    }};
const request_kind R36 = {"r36", false,
                          [](const ::driver_table& t, channel_record* r, std::uint32_t,
                             read_done_fn, write_done_fn) { return t.channel_request_36(r, 1); }};
const request_kind READ = {
    "read", true,
    [](const ::driver_table& t, channel_record* r, std::uint32_t user, read_done_fn done,
       write_done_fn) { return t.channel_read(r, user, 8, "a", "b", done); }};
const request_kind WRITE = {
    "write", true,
    [](const ::driver_table& t, channel_record* r, std::uint32_t user, read_done_fn,
       write_done_fn done) { return t.channel_write(r, user, 8, SOURCE.data(), done); }};

// The full-table test walks this list, so a new kind of request is covered there only once it is
// added here.
const request_kind KINDS[] = {R30, R3D, R3F, R36, READ, WRITE};

// ---- Tags -------------------------------------------------------------------------------------

TEST_F(requests_fixture, tags_go_lowest_free_first_and_a_released_tag_comes_back) {
    ASSERT_EQ(table()->channel_read(channel(0), 1, 4, "", "", read_a), 0);  // tag 1, replied
    sim::reply_fault never;
    never.never = true;
    // The fault applies to the next reply, so it is planned after the read and hits the write
    // instead. Tag 2 then stays taken for the whole test, while tag 1 can still come back.
    board().fault_next_reply(never);
    ASSERT_EQ(table()->channel_write(channel(1), 2, 4, SOURCE.data(), write_a), 0);  // tag 2
    ASSERT_EQ(table()->channel_request_3d(channel(2)), 0);     // tag 3, released at once
    ASSERT_EQ(table()->channel_request_36(channel(3), 9), 0);  // tag 3 again
    EXPECT_EQ(channel(0)->read_tag, 1);
    EXPECT_EQ(channel(1)->write_tag, 2);
    // Tag n lives at index n - 1, so this is tag 3: both requests that used it have given it back.
    EXPECT_EQ(tag_table[2], nullptr);

    // The read's reply frees tag 1 while tag 2 is still pending.
    ASSERT_TRUE(poll_until([&] { return channel(0)->read_tag == 0; }));
    // Tag 1 is the lowest free one again although tag 2 is still held. This request releases it on
    // return, so the read after it gets 1 as well and keeps it, which gives the last two numbers
    // of 1, 2, 3, 3, 1, 1.
    ASSERT_EQ(table()->channel_request_3f(channel(4), 1, 2), 0);            // tag 1
    ASSERT_EQ(table()->channel_read(channel(5), 3, 4, "", "", read_a), 0);  // tag 1, kept

    EXPECT_EQ(numbers_sent(), (bytes{1, 2, 3, 3, 1, 1}));
    EXPECT_EQ(channel(5)->read_tag, 1);
    EXPECT_EQ(tag_table[0], channel(5));
    EXPECT_EQ(tag_table[1], channel(1));
    EXPECT_EQ(channel(1)->write_tag, 2);
}

// A board that stops answering for a while and then answers again: every
// read made meanwhile fails and gives its tag back, more of them than there
// are tags, and the first read after works and completes, without a new
// device_init.
TEST_F(requests_fixture, a_silent_spell_loses_no_tag) {
    sim::send_plan silent;
    silent.silent_attempts = sim::SEND_NEVER;
    for (int i = 0; i < TAG_COUNT + 3; ++i) {
        board().plan_send(silent);
        ASSERT_EQ(table()->channel_read(channel(i % CHANNEL_COUNT), 1, 4, "", "", read_a),
                  ERR_REQUEST);
    }
    for (const channel_record* entry : tag_table) EXPECT_EQ(entry, nullptr);
    board().set_loopback(0, {'o', 'k'});
    ASSERT_EQ(table()->channel_read(channel(0), 2, 4, "", "", read_b), 0);
    EXPECT_TRUE(poll_until([this] { return channel(0)->read_tag == 0; }));
}

TEST_F(requests_fixture, full_tag_table_refuses_every_request_and_sends_nothing) {
    never_reply();
    // A newer read on a record orphans the older one's tag, which stays taken.
    for (std::uint32_t n = 1; n <= TAG_COUNT; ++n)
        ASSERT_EQ(table()->channel_read(channel(static_cast<int>(n % CHANNEL_COUNT)), n, 1, "", "",
                                        read_a),
                  0)
            << n;
    // One frame per read, the last numbered TAG_COUNT, shows that no tag was reused. The records
    // are shared in turn by n % CHANNEL_COUNT, so the table fills although each record remembers
    // only its newest read.
    ASSERT_EQ(numbers_sent().size(), static_cast<std::size_t>(TAG_COUNT));
    ASSERT_EQ(numbers_sent().back(), TAG_COUNT);

    // A copy, not a reference, so that a later change to tag_table shows up in the comparison.
    std::array<channel_record*, TAG_COUNT> const tags_before = std::to_array(tag_table);
    std::vector<pending_view> records_before;
    for (int k = 0; k < CHANNEL_COUNT; ++k) records_before.push_back(pending_of(channel(k)));
    board().clear_records();

    for (const request_kind& kind : KINDS)
        EXPECT_EQ(kind.issue(*table(), channel(1), 999, read_b, write_b), ERR_REQUEST) << kind.name;
    // These three entries are called while no tag is free as well. The access count below includes
    // them, so they too must leave the ports alone.
    EXPECT_EQ(table()->driver_slot_2(), 0);
    EXPECT_EQ(table()->driver_slot_5(), 0);
    EXPECT_EQ(table()->driver_slot_6(), -1);

    // Stricter than finding no frame: a refused request may not even read the status register.
    EXPECT_EQ(board().access_count(), 0u);
    EXPECT_EQ(std::to_array(tag_table), tags_before);
    for (int k = 0; k < CHANNEL_COUNT; ++k) EXPECT_EQ(pending_of(channel(k)), records_before[k]);
    EXPECT_TRUE(host_texts().empty());
}

// ---- Writes without a source -------------------------------------------------------

class refused_write : public requests_fixture,
                      public ::testing::WithParamInterface<cases::refused_write_case> {};

TEST_P(refused_write, is_not_issued_and_sends_nothing) {
    channel_record* const r = channel(1);
    pending_view const before = pending_of(r);
    EXPECT_EQ(table()->channel_write(r, 5, GetParam().count, nullptr, write_a), ERR_REQUEST);
    EXPECT_EQ(board().access_count(), 0u);
    EXPECT_EQ(pending_of(r), before);
    // Nothing was issued before in this test, so every slot must be empty; a tag taken before the
    // source was checked and not given back would show here.
    EXPECT_EQ(std::count(std::begin(tag_table), std::end(tag_table), nullptr), TAG_COUNT);
    EXPECT_TRUE(host_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(requests, refused_write, ::testing::ValuesIn(cases::REFUSED_WRITE_CASES),
                         cases::row_name{});

// ---- Failed sends --------------------------------------------------------------------------

// How the board spoils the send.
enum class send_fault { silent, refused };

struct failed_send_case {
    const char* name;
    request_kind kind;
    send_fault fault;
    // Only the first text the host receives is compared; others may follow it.
    const char* first_text;
};

// A plan for one send. With silent the board never answers the attempts, which ends in a time-out
// text; with refused it answers status 0x02, which the host sees as "ERROR Returned: 2".
sim::send_plan plan_for(send_fault fault) {
    sim::send_plan p;
    switch (fault) {
        case send_fault::silent: p.silent_attempts = sim::SEND_NEVER; break;
        case send_fault::refused: p.status = 0x02; break;
    }
    return p;
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure, not
// the bytes of the struct.
void PrintTo(const failed_send_case& c, std::ostream* os) { *os << c.name; }

class failed_send : public requests_fixture,
                    public ::testing::WithParamInterface<failed_send_case> {};

// Every request whose send the board never accepted returns ERR_REQUEST and
// leaves the request that was pending before it in place. The failed
// request's tag is free again at once.
TEST_P(failed_send, is_not_issued_and_keeps_the_earlier_pending_request) {
    const failed_send_case& c = GetParam();
    never_reply();
    channel_record* const r = channel(3);
    constexpr std::uint32_t EARLIER_USER = 0x1111;
    // A read or write first has an earlier request of its own kind issued, which holds tag 1, so
    // the failing one gets tag 2. The other kinds start from an empty table and get tag 1.
    std::uint8_t const failed_tag = c.kind.pending ? 2 : 1;
    if (c.kind.pending) {
        ASSERT_EQ(c.kind.issue(*table(), r, EARLIER_USER, read_a, write_a), 0);
    }
    pending_view const before = pending_of(r);

    // Planned only after the earlier request went out, since the plan spoils the next send.
    board().plan_send(plan_for(c.fault));
    EXPECT_EQ(c.kind.issue(*table(), r, 0x2222, read_b, write_b), ERR_REQUEST);

    ASSERT_FALSE(host_texts().empty());
    EXPECT_EQ(host_texts()[0], c.first_text);
    ASSERT_FALSE(numbers_sent().empty());
    EXPECT_EQ(numbers_sent().back(), failed_tag);
    EXPECT_EQ(tag_table[failed_tag - 1], nullptr);
    // For a read or write the record must still show user 0x1111 and the _a callback, not 0x2222
    // and the _b one.
    EXPECT_EQ(pending_of(r), before);
    if (c.kind.pending) {
        EXPECT_EQ(tag_table[0], r);
        // kind.name is a plain pointer, so one side is made a std::string to compare the
        // characters and not the addresses.
        EXPECT_EQ(c.kind.name == std::string("read") ? r->read_tag : r->write_tag, 1);
    }

    // A request on another channel probes the table: it must go out under the very tag the failed
    // one used, which is 2 beside a pending read or write and 1 otherwise.
    ASSERT_EQ(table()->channel_request_3d(channel(0)), 0);
    ASSERT_FALSE(numbers_sent().empty());
    EXPECT_EQ(numbers_sent().back(), failed_tag);
}

// The names become part of the test names, so each must be unique and made of letters, digits and
// underscores.
const failed_send_case FAILED_SEND_CASES[] = {
    {"r30_status_time_out", R30, send_fault::silent, "time-out waiting for status"},
    {"r3d_error_status", R3D, send_fault::refused, "ERROR Returned: 2"},
    {"r3f_error_status", R3F, send_fault::refused, "ERROR Returned: 2"},
    {"r36_status_time_out", R36, send_fault::silent, "time-out waiting for status"},
    {"read_status_time_out", READ, send_fault::silent, "time-out waiting for status"},
    {"read_error_status", READ, send_fault::refused, "ERROR Returned: 2"},
    {"write_error_status", WRITE, send_fault::refused, "ERROR Returned: 2"},
};

INSTANTIATE_TEST_SUITE_P(requests, failed_send, ::testing::ValuesIn(FAILED_SEND_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Sends the board accepted, acknowledged too late -------------------------------------

std::vector<std::uint32_t> users_done;
// The callbacks are plain functions without a context, so they report through the shared
// users_done. Each test that uses it has to clear it first.
void KORVID_CALL note_read(std::uint32_t user, std::uint16_t, const std::uint8_t*) {
    users_done.push_back(user);
}
void KORVID_CALL note_write(std::uint32_t user, std::int32_t, std::int32_t) {
    users_done.push_back(user);
}

class late_ack : public requests_fixture,
                 public ::testing::WithParamInterface<cases::late_ack_row> {};

// The rows are in tests/cases/late_acks.h, which the Wine tests run too.
TEST_P(late_ack, request_was_sent) {
    const cases::late_ack_row& row = GetParam();
    users_done.clear();
    channel_record* const r = channel(3);
    pending_view const before = pending_of(r);
    sim::send_plan no_ack;
    // The board takes the message but never acknowledges it. Unlike in failed_send, the request
    // then counts as sent: it returns 0 and stays pending where its kind does, although the host
    // still gets a text.
    no_ack.ack = std::nullopt;
    board().plan_send(no_ack);
    sim::reply_fault late;
    late.delay_us = cases::LATE_REPLY_US;
    board().fault_next_reply(late);

    EXPECT_EQ(row.issue(*table(), r, 0x2222, note_read, note_write), 0);
    EXPECT_EQ(host_texts(), std::vector<std::string>{cases::LATE_ACK_TEXT});
    EXPECT_EQ(numbers_sent(), bytes{1});
    switch (row.side) {
        case cases::late_ack_side::none:
            EXPECT_EQ(tag_table[0], nullptr);
            EXPECT_EQ(pending_of(r), before);
            break;
        case cases::late_ack_side::read:
            EXPECT_EQ(tag_table[0], r);
            // Members in order: read tag, write tag, read user, write user, then the callbacks.
            // The unused side must still be zero and null; the write case below mirrors this.
            EXPECT_EQ(pending_of(r), (pending_view{1, 0, 0x2222, 0, note_read, nullptr}));
            break;
        case cases::late_ack_side::write:
            EXPECT_EQ(tag_table[0], r);
            EXPECT_EQ(pending_of(r), (pending_view{0, 1, 0, 0x2222, nullptr, note_write}));
            break;
    }
    if (row.side != cases::late_ack_side::none) {
        ASSERT_TRUE(poll_until([] { return !users_done.empty(); }));
        // Exactly one entry: the delayed reply completes the request once, under the user it was
        // issued with, and clears the record's tag.
        EXPECT_EQ(users_done, std::vector<std::uint32_t>{0x2222});
        EXPECT_EQ(r->read_tag, 0);
        EXPECT_EQ(r->write_tag, 0);
    }
    // The tag is free again: the next request goes out numbered 1.
    ASSERT_EQ(table()->channel_request_3d(channel(0)), 0);
    EXPECT_EQ(numbers_sent().back(), 1);
    EXPECT_TRUE(board().protocol_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(requests, late_ack, ::testing::ValuesIn(cases::LATE_ACK_ROWS),
                         cases::row_name{});

}  // namespace
}  // namespace korvid::test
