// Recorded runs replay as identical against the driver that made them; a
// change in what the driver does is reported at its first differing access.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/reader.h"
#include "capture/slots.h"
#include "capture/tests/capture_session.h"
#include "capture/writer.h"
#include "tests/cases/config_words.h"
#include "tests/cases/hostile_frames.h"
#include "tests/cases/late_acks.h"
#include "tests/cases/request_bytes.h"
#include "tests/cases/timeouts.h"
#include "wire/protocol.h"

namespace korvid::capture {
namespace {

using test::host_view;
using test::scenario;

// The runs are judged by the elements recorded, not by what the callbacks receive, so these two
// only give the driver something to call.
void KORVID_CALL ignore_write(std::uint32_t, std::int32_t, std::int32_t) {}
void KORVID_CALL ignore_read(std::uint32_t, std::uint16_t, const std::uint8_t*) {}

// One write on channel 1 under whatever the scenario planned.
void one_write(host_view& host) {
    // Static, so the bytes stay valid after this function returns, whatever the driver does with
    // the pointer.
    static const char bytes[] = "planned";
    // The second 7 is the length: the letters of "planned" without the terminating zero.
    host.table->channel_write(host.units[1], 7, 7, bytes, ignore_write);
    host.poll_for(1, 8000);
}

// set runs here, once, and the finished plan is copied into the lambda, which runs only later when
// the scenario is recorded. A reference would dangle by then. As set is a plain function pointer,
// the lambdas passed in can't capture anything.
scenario with_plan(const char* name, void (*set)(sim::send_plan&)) {
    sim::send_plan plan;
    set(plan);
    return test::make_scenario(name, test::demo_board, [plan](host_view& host) {
        // The plan has to be in place before the write it is meant for.
        host.board->plan_send(plan);
        one_write(host);
    });
}

// The counterpart of with_plan for replies: the fault is set before the read that should meet it.
// The write on another channel then gives the recording traffic that follows the faulty reply.
scenario with_reply_fault(const char* name, void (*set)(sim::reply_fault&)) {
    sim::reply_fault fault;
    set(fault);
    return test::make_scenario(name, test::demo_board, [fault](host_view& host) {
        host.board->fault_next_reply(fault);
        host.table->channel_read(host.units[2], 9, 32, "a", "b", ignore_read);
        one_write(host);
        host.poll_for(1, 8000);
    });
}

// 500 bytes that end where an unreadable page begins: a recorder that copies
// a byte more than the driver sends dies at that page.
const std::uint8_t* bytes_at_a_guard_page() {
    static const std::uint8_t* const at = [] {
        auto const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* const two =
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (two == MAP_FAILED) return static_cast<const std::uint8_t*>(nullptr);
        auto* const base = static_cast<std::uint8_t*>(two);
        for (std::size_t i = 0; i < page; ++i) base[i] = static_cast<std::uint8_t>(i * 7);
        mprotect(base + page, page, PROT_NONE);
        return static_cast<const std::uint8_t*>(base + page - 500);
    }();
    return at;
}

// What channel_write sends of a count: its low 16 bits, at most 500.
std::size_t bytes_sent(std::int32_t count) {
    return std::min<std::size_t>(static_cast<std::uint16_t>(count), 500);
}

// Counts a host may give a write from a 500-byte buffer.
constexpr std::int32_t WRITE_COUNTS[] = {-1, 1000, 65535, 501, 500, 65541, 0, 65536};

std::vector<scenario> scenarios() {
    std::vector<scenario> s;
    s.push_back(test::make_scenario("demo", test::demo_board, test::demo_work));
    s.push_back(test::make_scenario("throughput", test::demo_board, [](host_view& host) {
        static std::vector<std::uint8_t> block(500, 0x5A);
        for (int i = 0; i < 60; ++i) {
            auto const ch = static_cast<std::size_t>(i % 3);
            host.table->channel_write(host.units[ch], static_cast<std::uint32_t>(i), 500,
                                      block.data(), ignore_write);
            host.table->channel_read(host.units[ch], static_cast<std::uint32_t>(i), 500, "", "",
                                     ignore_read);
            host.poll_for(2);
        }
    }));
    s.push_back(test::make_scenario("every_slot", test::demo_board, [](host_view& host) {
        const driver_table& t = *host.table;
        t.channel_request_30(host.units[0], 1, 2, 3, 4);
        t.driver_slot_2();
        t.channel_set_param(host.units[0], 0x1234, 1);
        t.channel_set_param(host.units[0], 5, 0);
        t.driver_slot_5();
        t.driver_slot_6();
        t.channel_request_3d(host.units[3]);
        t.channel_request_3f(host.units[4], 0x102, 0x304);
        t.channel_request_36(host.units[5], 0x506);
        t.channel_read(host.units[0], 1, 16, "", "second", ignore_read);
        t.channel_cancel(host.units[0]);
        host.poll_for(1, 200);
    }));
    s.push_back(test::make_scenario(
        "boot_after_a_reset",
        [](sim::board& b) {
            b.set_boot_scripts(
                {sim::boot_script{}.silence_forever(), sim::boot_script::standard({"kernel.bin"})});
        },
        test::demo_work));
    s.push_back(test::make_scenario(
        "no_board", [](sim::board& b) { b.set_boot_script(sim::boot_script{}.silence_forever()); },
        nullptr));
    s.push_back(with_plan("send_retried", [](sim::send_plan& plan) { plan.silent_attempts = 1; }));
    s.push_back(
        with_plan("ready_before_status", [](sim::send_plan& plan) { plan.ready_first = 3; }));
    s.push_back(with_plan("error_status", [](sim::send_plan& plan) { plan.status = 0x02; }));
    s.push_back(with_plan("no_ack", [](sim::send_plan& plan) { plan.ack = std::nullopt; }));
    s.push_back(with_plan("never_answered",
                          [](sim::send_plan& plan) { plan.silent_attempts = sim::SEND_NEVER; }));
    s.push_back(with_reply_fault("reply_never", [](sim::reply_fault& f) { f.never = true; }));
    s.push_back(with_reply_fault("reply_twice", [](sim::reply_fault& f) { f.copies = 2; }));
    s.push_back(with_reply_fault("reply_cut_short", [](sim::reply_fault& f) { f.data_len = 2; }));
    s.push_back(with_reply_fault("reply_foreign_tag", [](sim::reply_fault& f) { f.mnum = 0x99; }));
    s.push_back(test::make_scenario("no_calls_recorded", test::demo_board, test::demo_work, false));
    // What a host author may pass that the driver allows or refuses.
    s.push_back(test::make_scenario("write_counts", test::demo_board, [](host_view& host) {
        const std::uint8_t* const source = bytes_at_a_guard_page();
        ASSERT_NE(source, nullptr);
        for (std::int32_t const count : WRITE_COUNTS) {
            EXPECT_EQ(host.table->channel_write(host.units[2], 1, count, source, ignore_write), 0);
            host.poll_for(1);
        }
    }));
    s.push_back(test::make_scenario("read_counts", test::demo_board, [](host_view& host) {
        static const char line[] = "read back";
        for (std::int32_t const count : {-1, 65541, 0, 32767}) {
            EXPECT_EQ(host.table->channel_write(host.units[0], 1, 9, line, ignore_write), 0);
            EXPECT_EQ(host.table->channel_read(host.units[0], 2, count, "", "", ignore_read), 0);
            host.poll_for(2);
        }
    }));
    s.push_back(test::make_scenario("null_callbacks", test::demo_board, [](host_view& host) {
        static const char line[] = "no callback";
        EXPECT_EQ(host.table->channel_write(host.units[1], 1, 11, line, nullptr), 0);
        EXPECT_EQ(host.table->channel_read(host.units[1], 2, 64, "a", "b", nullptr), 0);
        host.poll_for(1, 50);
        // The replies freed their tags and called nothing; the channel goes on.
        EXPECT_EQ(host.table->channel_read(host.units[1], 3, 64, "a", "b", ignore_read), 0);
        host.poll_for(1);
    }));
    s.push_back(test::make_scenario("null_texts", test::demo_board, [](host_view& host) {
        EXPECT_EQ(host.table->channel_read(host.units[4], 1, 16, nullptr, nullptr, ignore_read), 0);
        EXPECT_EQ(host.table->channel_read(host.units[5], 2, 16, "", nullptr, ignore_read), 0);
        host.poll_for(2);
    }));
    // More host threads than a replay runs at once, one after the other:
    // each makes one call and ends.
    s.push_back(test::make_scenario("short_lived_threads", test::demo_board, [](host_view& host) {
        for (int i = 0; i < 300; ++i) {
            std::thread([&host, i] {
                host.table->channel_request_36(host.units[static_cast<std::size_t>(i % 6)], i);
            }).join();
        }
        host.table->driver_slot_2();
    }));
    s.push_back(test::make_scenario("null_source", test::demo_board, [](host_view& host) {
        // Bytes to send and none to send them from: refused, nothing sent.
        EXPECT_EQ(host.table->channel_write(host.units[3], 1, 1, nullptr, ignore_write),
                  ERR_REQUEST);
        EXPECT_EQ(host.table->channel_write(host.units[3], 2, -1, nullptr, ignore_write),
                  ERR_REQUEST);
        // No bytes to send: a null source is allowed.
        EXPECT_EQ(host.table->channel_write(host.units[3], 3, 0, nullptr, ignore_write), 0);
        host.poll_for(1);
        EXPECT_EQ(host.table->channel_write(host.units[3], 4, 65536, nullptr, ignore_write), 0);
        host.poll_for(1);
    }));
    s.push_back(test::make_scenario("null_record", test::demo_board, [](host_view& host) {
        // Every slot that takes a record, given none: refused, and replayed
        // as refused (the record is recorded as null, not as no record).
        const driver_table& t = *host.table;
        EXPECT_EQ(t.channel_request_30(nullptr, 1, 2, 3, 4), ERR_REQUEST);
        EXPECT_EQ(t.channel_cancel(nullptr), ERR_REQUEST);
        EXPECT_EQ(t.channel_set_param(nullptr, 5, 1), ERR_REQUEST);
        EXPECT_EQ(t.channel_request_3d(nullptr), ERR_REQUEST);
        EXPECT_EQ(t.channel_read(nullptr, 1, 8, "a", "b", nullptr), ERR_REQUEST);
        EXPECT_EQ(t.channel_request_3f(nullptr, 1, 2), ERR_REQUEST);
        EXPECT_EQ(t.channel_request_36(nullptr, 1), ERR_REQUEST);
        EXPECT_EQ(t.channel_write(nullptr, 1, 0, nullptr, nullptr), ERR_REQUEST);
        EXPECT_EQ(t.channel_request_3d(host.units[0]), 0);
    }));
    return s;
}

class recorded_run : public ::testing::TestWithParam<scenario> {};

TEST_P(recorded_run, replays_identically) {
    const scenario& s = GetParam();
    std::string const path = test::temp_capture(s.name);
    test::record(s, path);
    replay_outcome const r = test::replay(path);
    // The lines are indexed below, even in the failure messages, so an empty report has to stop
    // the test here.
    ASSERT_FALSE(r.lines.empty());
    EXPECT_TRUE(r.identical) << r.lines[0] << (r.lines.size() > 1 ? "\n" + r.lines[1] : "")
                             << (r.lines.size() > 2 ? "\n" + r.lines[2] : "")
                             << (r.lines.size() > 3 ? "\n" + r.lines[3] : "");
    // rfind with position 0 matches only at the start, so this tests a prefix. It also ties the
    // count in the text to the accesses field.
    EXPECT_EQ(
        r.lines[0].rfind("replayed " + std::to_string(r.accesses) + " accesses, identical", 0), 0u)
        << r.lines[0];
    // An empty replay would be identical too; this keeps it from passing.
    EXPECT_GT(r.accesses, 0u);
    if (s.record_calls) {
        EXPECT_GT(r.calls, 1u);
    } else {
        EXPECT_NE(r.lines[0].find("the boot only"), std::string::npos) << r.lines[0];
    }
}

// scenarios() runs when the tests are registered, before any of them starts, so it only describes
// the runs and records nothing.
INSTANTIATE_TEST_SUITE_P(capture, recorded_run, ::testing::ValuesIn(scenarios()),
                         [](const auto& p) { return p.param.name; });

// A shared table's row, recorded at path, replays identically; the report's
// first lines tell why when it does not.
void expect_identical_replay(const std::string& path) {
    replay_outcome const r = test::replay(path);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_TRUE(r.identical) << r.lines[0] << (r.lines.size() > 1 ? "\n" + r.lines[1] : "")
                             << (r.lines.size() > 2 ? "\n" + r.lines[2] : "");
}

// Every row of the shared table of requests (tests/cases/request_bytes.h)
// through the recorder: the row's request on a freshly booted module, its
// reply polled for, recorded and replayed identically. A byte of a write's
// source that the recorder copied wrong is sent otherwise by the replayed
// driver, so the replay departs at that byte; a new row is covered as it is
// added.
class shared_request_row : public ::testing::TestWithParam<cases::wire_case> {};

TEST_P(shared_request_row, records_and_replays_identically) {
    const cases::wire_case& c = GetParam();
    scenario const s = test::make_scenario(c.name, test::demo_board, [&c](host_view& host) {
        c.issue(*host.table, host.units[static_cast<std::size_t>(c.channel)]);
        host.poll_for(1, 200);
    });
    std::string const path = test::temp_capture("row");
    test::record(s, path);
    expect_identical_replay(path);
}

INSTANTIATE_TEST_SUITE_P(capture, shared_request_row, ::testing::ValuesIn(cases::WIRE_CASES),
                         cases::row_name{});

// Every row of the shared table of hostile frames (tests/cases/hostile_frames.h)
// through the recorder: the row's request in flight, the board's frames
// instead of its reply, polled until the board is quiet, then a clean read;
// the callbacks' counts and bytes as the driver handed them are recorded and
// replay identically.
class shared_hostile_row : public ::testing::TestWithParam<cases::hostile_row> {};

TEST_P(shared_hostile_row, records_and_replays_identically) {
    const cases::hostile_row& row = GetParam();
    scenario const s = test::make_scenario(row.name, test::demo_board, [&row](host_view& host) {
        auto const no_reply = [&host] {
            sim::reply_fault never;
            never.never = true;
            host.board->fault_next_reply(never);
        };
        channel_record* const r = host.units[0];
        static const std::uint8_t four[4] = {1, 2, 3, 4};
        switch (row.pending) {
            case cases::in_flight::read_on_tag_1:
                no_reply();
                host.table->channel_read(r, 1, 16, "", "", ignore_read);
                break;
            case cases::in_flight::write_on_tag_1:
                no_reply();
                host.table->channel_write(r, 1, 4, four, ignore_write);
                break;
            case cases::in_flight::all_127_tags:
                for (int i = 0; i < cases::ALL_TAGS; ++i) {
                    no_reply();
                    host.table->channel_read(r, 1, 16, "", "", ignore_read);
                }
                break;
        }
        for (const sim::board_frame& f : row.frames) host.board->queue_frame(f);
        for (int i = 0; i < 500 && (host.board->frames_queued() > 0 || host.board->attention());
             ++i) {
            host.table->device_poll(nullptr);
            host.board->advance_us(100);
        }
        host.board->set_loopback(1, {0x11, 0x22, 0x33});
        host.table->channel_read(host.units[1], 2, 3, "", "", ignore_read);
        host.poll_for(1, 50);
    });
    std::string const path = test::temp_capture("row");
    test::record(s, path);
    expect_identical_replay(path);
}

INSTANTIATE_TEST_SUITE_P(capture, shared_hostile_row, ::testing::ValuesIn(cases::HOSTILE_ROWS),
                         cases::row_name{});

// Every row of the shared table of time-outs (tests/cases/timeouts.h)
// through the recorder: the row's boot, or its read or poll on a booted
// board, with the board's behaviour the row arranges; every wait, pause and
// tick read (across the tick's wrap too) replays identically.
class shared_timeout_row : public ::testing::TestWithParam<cases::timeout_row> {};

TEST_P(shared_timeout_row, records_and_replays_identically) {
    const cases::timeout_row& row = GetParam();
    auto const no_reply = [](sim::board& b) {
        sim::reply_fault never;
        never.never = true;
        b.fault_next_reply(never);
    };
    scenario s;
    s.name = row.name;
    s.config.start_tick_ms = cases::start_tick_ms(row);
    s.with_faults = row.what == cases::call::poll;
    switch (row.what) {
        case cases::call::boot:
            s.set_up = [&row](sim::board& b) { b.set_boot_scripts(row.board.boot_scripts); };
            break;
        case cases::call::read:
            s.set_up = test::demo_board;
            s.work = [&row, no_reply](host_view& host) {
                host.board->plan_send(row.board.send);
                no_reply(*host.board);
                host.table->channel_read(host.units[0], 5, 16, "", "", ignore_read);
            };
            break;
        case cases::call::poll:
            s.set_up = test::demo_board;
            s.work = [&row, no_reply](host_view& host) {
                no_reply(*host.board);
                static const std::uint8_t payload[8] = {'w', 'r', 'i', 't', 'e', '.', '.', '.'};
                host.table->channel_write(host.units[0], 7, 8, payload, ignore_write);
                sim::board_frame reply = sim::make_frame(0x81, {wire::REQ_WRITE, 0, 0, 0});
                reply.read_reply = row.board.read_reply;
                host.board->queue_frame(reply);
                host.board->advance_us(host.board->config().reaction_us);
                if (row.board.idle_hold_ms != 0)
                    host.faults->hold_attention(wire::CMD_MSG_READ, row.board.idle_hold_ms);
                host.table->device_poll(nullptr);
            };
            break;
    }
    std::string const path = test::temp_capture("row");
    test::record(s, path);
    expect_identical_replay(path);
}

INSTANTIATE_TEST_SUITE_P(capture, shared_timeout_row, ::testing::ValuesIn(cases::TIMEOUT_ROWS),
                         cases::row_name{});

// Every row of the shared table of late acknowledgements
// (tests/cases/late_acks.h) through the recorder: the send accepted, its
// acknowledgement missed, a read's or write's reply after the window, polled
// for until it completes.
class shared_late_ack_row : public ::testing::TestWithParam<cases::late_ack_row> {};

TEST_P(shared_late_ack_row, records_and_replays_identically) {
    const cases::late_ack_row& row = GetParam();
    scenario const s = test::make_scenario(row.name, test::demo_board, [&row](host_view& host) {
        sim::send_plan no_ack;
        no_ack.ack = std::nullopt;
        host.board->plan_send(no_ack);
        sim::reply_fault late;
        late.delay_us = cases::LATE_REPLY_US;
        host.board->fault_next_reply(late);
        row.issue(*host.table, host.units[3], 0x2222, ignore_read, ignore_write);
        if (row.side != cases::late_ack_side::none) host.poll_for(1, 8000);
    });
    std::string const path = test::temp_capture("row");
    test::record(s, path);
    expect_identical_replay(path);
}

INSTANTIATE_TEST_SUITE_P(capture, shared_late_ack_row, ::testing::ValuesIn(cases::LATE_ACK_ROWS),
                         cases::row_name{});

// Every row of the shared table of configuration words
// (tests/cases/config_words.h) through the recorder: device_init with the
// row's words, the board at the block they name, then the demo's requests
// when it booted.
class shared_config_row : public ::testing::TestWithParam<cases::config_words_row> {};

TEST_P(shared_config_row, records_and_replays_identically) {
    const cases::config_words_row& row = GetParam();
    scenario s = test::make_scenario(row.name, test::demo_board, test::demo_work);
    s.words = row.words;
    if (row.port_base != 0) s.config.base = row.port_base;
    std::string const path = test::temp_capture("row");
    EXPECT_EQ(test::record(s, path), row.result);
    expect_identical_replay(path);
}

INSTANTIATE_TEST_SUITE_P(capture, shared_config_row, ::testing::ValuesIn(cases::CONFIG_WORDS),
                         cases::row_name{});

// The recorder keeps of a write just the bytes the driver sends, and a null
// source as null: a byte more would be read past the host's buffer, and a
// null kept as "no bytes" replays as a call that can't be made.
TEST(record, a_write_keeps_what_the_driver_sends_of_its_source) {
    std::vector<scenario> const all = scenarios();
    auto const find = [&](const std::string& name) {
        return *std::find_if(all.begin(), all.end(),
                             [&](const scenario& s) { return s.name == name; });
    };
    std::vector<std::int32_t> counts;
    std::vector<std::size_t> kept;
    std::vector<bool> given;
    for (const char* name : {"write_counts", "null_source"}) {
        std::string const path = test::temp_capture(name);
        test::record(find(name), path);
        std::string error;
        auto r = capture_reader::open(path, error);
        ASSERT_TRUE(r) << error;
        element e;
        while (r->next(e)) {
            if (e.kind != element_kind::call || e.id != static_cast<call_id>(11)) continue;
            payload_reader p(e.payload);
            std::int64_t ch = 0, user = 0, count = 0;
            std::vector<std::uint8_t> bytes;
            bool present = false;
            ASSERT_TRUE(p.number(ch) && p.number(user) && p.number(count) &&
                        p.optional_bytes(bytes, present));
            counts.push_back(static_cast<std::int32_t>(count));
            kept.push_back(bytes.size());
            given.push_back(present);
            if (present) {
                EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), bytes_at_a_guard_page()))
                    << "count " << count;
            }
        }
    }
    std::vector<std::int32_t> want_counts(std::begin(WRITE_COUNTS), std::end(WRITE_COUNTS));
    std::vector<std::size_t> want_kept;
    for (std::int32_t const c : WRITE_COUNTS) want_kept.push_back(bytes_sent(c));
    for (std::int32_t const c : {1, -1, 0, 65536}) {
        want_counts.push_back(c);
        want_kept.push_back(0);
    }
    EXPECT_EQ(counts, want_counts);
    EXPECT_EQ(kept, want_kept);
    std::vector<bool> want_given(std::size(WRITE_COUNTS), true);
    want_given.resize(want_counts.size(), false);
    EXPECT_EQ(given, want_given);
}

// Every slot's call, as the recorder writes it, reads back by the slot's
// one description (slots.h), with nothing left over: the recorder and the
// replay can't drift apart on an argument.
TEST(record, every_slot_call_reads_back_by_its_description) {
    std::vector<scenario> const all = scenarios();
    std::array<int, KORVID_TABLE_SLOTS> seen{};
    for (const scenario& s : all) {
        if (s.name != "every_slot" && s.name != "demo" && s.name != "null_callbacks" &&
            s.name != "null_source")
            continue;
        std::string const path = test::temp_capture(s.name);
        test::record(s, path);
        std::string error;
        auto r = capture_reader::open(path, error);
        ASSERT_TRUE(r) << error;
        element e;
        while (r->next(e)) {
            auto const n = static_cast<std::size_t>(e.id);
            if (e.kind != element_kind::call || n >= seen.size()) continue;
            ++seen[n];
            slot_arguments a;
            EXPECT_TRUE(read_slot_call(e, r->version(), a)) << s.name << ": " << call_name(e.id);
        }
    }
    for (std::size_t n = 0; n < seen.size(); ++n) EXPECT_GT(seen[n], 0) << "slot " << n;
}

// ---- Divergence
// ----------------------------------------------------------------------------------

// Copies a capture through edit, which sees each element with the number of
// machine elements so far (1-based, the element itself included).
void copy_edited(const std::string& from, const std::string& to,
                 const std::function<void(element&, std::uint64_t)>& edit) {
    std::string error;
    auto r = capture_reader::open(from, error);
    // ASSERT_TRUE returns from the function it stands in, so copy_edited has to be void; the
    // caller is not stopped by it.
    ASSERT_TRUE(r) << error;
    // The header is copied unchanged, so the two captures differ only in what edit does to the
    // elements.
    auto w = capture_writer::create(to, r->info(), error);
    ASSERT_TRUE(w) << error;
    element e;
    std::uint64_t n = 0;
    while (r->next(e)) {
        // Counted before edit is called, so a change of kind can't shift the element's own number.
        // An element that is not a machine element gets the number of the last one before it.
        if (e.is_machine()) ++n;
        edit(e, n);
        w->write(e);
    }
    // next() returns false at the end and also on a read error; only the error text tells them
    // apart.
    ASSERT_EQ(r->error(), "");
    // The copy must be complete on disk before a replay opens it.
    w->close();
}

// The number of the first machine element that matches.
std::uint64_t find_element(const std::string& path, const std::function<bool(const element&)>& f,
                           std::uint64_t after = 0) {
    std::string error;
    auto r = capture_reader::open(path, error);
    element e;
    std::uint64_t n = 0;
    // Every machine element is counted, but f is asked only beyond after: with after = 5, the
    // first one tested is number 6, and 6 is returned if it matches. Numbers start at 1, so 0
    // means no match, or a file that did not open.
    while (r && r->next(e))
        if (e.is_machine() && ++n > after && f(e)) return n;
    return 0;
}

// Ends each line with a line break, so one search covers the whole report and a failed check
// prints all of it.
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// One change planted in a capture. The driver is the same as in the recording, so capture_holds
// describes the edited element and driver_did the original one.
struct divergence_case {
    const char* name;
    // Which element to change, and how: what the driver did stays what it was.
    std::function<bool(const element&)> which;
    // Has to alter what the replay compares, or no divergence would appear.
    std::function<void(element&)> change;
    const char* capture_holds;
    const char* driver_did;
};

// Without this, GoogleTest would print the parameter as raw bytes. It is found through the type's
// namespace, so it must stay beside the struct.
void PrintTo(const divergence_case& c, std::ostream* out) { *out << c.name; }

std::vector<divergence_case> divergence_cases() {
    // 2,000,000 microseconds: passes over the first two seconds of the capture.
    auto const data_out = [](const element& e) {
        return e.kind == element_kind::port_out && e.port == 0x2A0 && e.time_us > 2'000'000;
    };
    // Flipping the lowest bit always gives another value, whatever byte was recorded, so
    // other_byte expects only the text up to the equals sign. The cases with fixed values can name
    // both sides in full.
    return {
        // The driver writes another byte of a request than the capture holds.
        {"other_byte", data_out, [](element& e) { e.value ^= 0x01; }, "out 2A0 = ", "out 2A0 = "},
        // The capture holds a command where the driver writes another.
        {"other_command",
         [](const element& e) {
             // The value is matched as well as the port, since the expected texts name the exact
             // commands, 04 recorded and 05 planted.
             return e.kind == element_kind::port_out && e.port == 0x2A3 && e.value == 0x04 &&
                    e.time_us > 2'000'000;
         },
         [](element& e) { e.value = 0x05; }, "out 2A3 = 05 (END)", "out 2A3 = 04 (MSG_WRITTEN)"},
        // A pause of another length.
        {"other_sleep", [](const element& e) { return e.kind == element_kind::sleep; },
         [](element& e) { e.value = 1500; }, "sleep 1500 ms", "sleep 2000 ms"},
        // The capture holds a tick read where the driver reads a port.
        {"other_kind",
         [](const element& e) { return e.kind == element_kind::port_in && e.time_us > 2'000'000; },
         [](element& e) {
             // A tick read is still a machine element, so the numbering of the copy stays the
             // same. The expected "in 2A" leaves the last digit open, because the first read found
             // may be on any of those ports.
             e.kind = element_kind::tick;
             e.port = 0;
         },
         "tick read", "in 2A"},
    };
}

class planted_change : public ::testing::TestWithParam<divergence_case> {};

TEST_P(planted_change, is_reported_at_its_first_differing_access) {
    const divergence_case& c = GetParam();
    std::string const path = test::temp_capture("made");
    test::record(test::make_scenario("demo", test::demo_board, test::demo_work), path);
    // The number is taken from the untouched recording and stays valid in the copy, because
    // copy_edited neither adds nor drops elements.
    std::uint64_t const at = find_element(path, c.which);
    ASSERT_GT(at, 0u);
    std::string const changed = test::temp_capture("changed");
    copy_edited(path, changed, [&](element& e, std::uint64_t n) {
        // The number alone is not enough: calls and returns that follow machine element at carry
        // the same n and would be changed too.
        if (e.is_machine() && n == at) c.change(e);
    });

    replay_outcome const r = test::replay(changed);
    std::string const report = joined(r.lines);
    EXPECT_FALSE(r.identical) << report;
    // Accesses before the divergence count as replayed: a change planted at number 1200 gives 1199
    // here and "access 1200" in the text.
    EXPECT_EQ(r.accesses, at - 1) << report;
    ASSERT_GE(r.lines.size(), 3u) << report;
    // The ", at " after the number closes it, so 120 can't pass for 12.
    EXPECT_EQ(r.lines[0].rfind(
                  "replay: the first divergence is at access " + std::to_string(at) + ", at ", 0),
              0u)
        << report;
    EXPECT_NE(r.lines[1].find("the capture holds: " + std::string(c.capture_holds)),
              std::string::npos)
        << report;
    EXPECT_NE(r.lines[2].find("the driver did:    " + std::string(c.driver_did)), std::string::npos)
        << report;
    EXPECT_NE(report.find(">> the driver departs here"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(capture, planted_change, ::testing::ValuesIn(divergence_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// A return is not a machine element, so the port traffic still agrees everywhere; only the
// comparison of call results can find this change.
TEST(replay, a_call_with_another_result_is_a_divergence) {
    // The capture says the first write was refused; the driver accepts it.
    std::string const path = test::temp_capture("made");
    test::record(test::make_scenario("demo", test::demo_board, test::demo_work), path);
    std::string const changed = test::temp_capture("changed");
    bool done = false;
    copy_edited(path, changed, [&](element& e, std::uint64_t) {
        // done limits the change to the first return from slot 11; later writes keep their
        // recorded results.
        if (!done && e.kind == element_kind::ret && e.id == static_cast<call_id>(11)) {
            // 0xFFF2 is 65522 in decimal, the number the report is expected to show.
            e.result = 0xFFF2;
            done = true;
        }
    });
    replay_outcome const out = test::replay(changed);
    std::string const report = joined(out.lines);
    EXPECT_FALSE(out.identical);
    EXPECT_NE(report.find("in slot 11 (channel_write)"), std::string::npos) << report;
    EXPECT_NE(report.find("the capture holds: return 65522 from slot 11"), std::string::npos)
        << report;
    EXPECT_NE(report.find("the driver did:    returned 0 from slot 11"), std::string::npos)
        << report;
}

// ---- The calls' fields
// --------------------------------------------------------------------------- Each field the replay
// compares, changed in the capture of the demo: the module's callback (or device_init's result) no
// longer matches, and the replay says so at that call.

// The call's payload read as numbers and byte strings in the order given
// ('n' a number, 'b' bytes), changed by edit and written back.
struct payload_fields {
    std::vector<std::int64_t> numbers;
    std::vector<std::uint8_t> bytes;
};

void edit_payload(element& e, const char* layout,
                  const std::function<void(payload_fields&)>& edit) {
    payload_reader r(e.payload);
    payload_fields f;
    for (const char* c = layout; *c != '\0'; ++c) {
        if (*c == 'n') {
            std::int64_t v = 0;
            ASSERT_TRUE(r.number(v));
            f.numbers.push_back(v);
        } else {
            ASSERT_TRUE(r.bytes(f.bytes));
        }
    }
    edit(f);
    payload_writer w;
    std::size_t at = 0;
    for (const char* c = layout; *c != '\0'; ++c) {
        if (*c == 'n')
            w.number(f.numbers[at++]);
        else
            w.bytes(f.bytes);
    }
    e.payload = w.data();
}

struct field_case {
    const char* name;
    call_id id;      // the first call or return of this id is changed
    bool of_return;  // its return rather than the call
    std::function<void(element&)> change;
    const char* capture_holds;
    const char* driver_did;
};

void PrintTo(const field_case& c, std::ostream* out) { *out << c.name; }

std::vector<field_case> field_cases() {
    auto const numbers = [](const char* layout, std::size_t at, std::int64_t by) {
        return [=](element& e) {
            edit_payload(e, layout, [&](payload_fields& f) { f.numbers[at] += by; });
        };
    };
    auto const data_byte = [](bool last) {
        return [=](element& e) {
            edit_payload(e, "nnnb", [&](payload_fields& f) {
                ASSERT_FALSE(f.bytes.empty());
                (last ? f.bytes.back() : f.bytes.front()) ^= 0x20;
            });
        };
    };
    return {
        {"read_done_first_byte", call_id::read_done, false, data_byte(false), "callback read_done",
         "with other bytes than the capture's"},
        {"read_done_last_byte", call_id::read_done, false, data_byte(true), "callback read_done",
         "with other bytes than the capture's"},
        {"read_done_user", call_id::read_done, false, numbers("nnnb", 1, 1), "callback read_done",
         "read_done(user "},
        {"read_done_count", call_id::read_done, false, numbers("nnnb", 2, 1), "callback read_done",
         "read_done(user "},
        {"write_done_user", call_id::write_done, false, numbers("nnnn", 1, 1),
         "callback write_done", "write_done(user "},
        {"write_done_zero", call_id::write_done, false, numbers("nnnn", 2, 1),
         "callback write_done", "write_done(user "},
        {"write_done_five_hundred", call_id::write_done, false, numbers("nnnn", 3, -1),
         "callback write_done", "write_done(user "},
        {"register_unit_unit", call_id::register_unit, false, numbers("nn", 0, 1),
         "callback register_unit", "register_unit(0, channel 0)"},
        {"register_unit_channel", call_id::register_unit, false, numbers("nn", 1, 1),
         "callback register_unit", "register_unit(0, channel 0)"},
        {"device_init_result", call_id::device_init, true, [](element& e) { e.result = 0; },
         "return 0 from device_init", "returned 1 from device_init"},
    };
}

class changed_field : public ::testing::TestWithParam<field_case> {};

TEST_P(changed_field, is_a_divergence_at_that_call) {
    const field_case& c = GetParam();
    std::string const path = test::temp_capture("made");
    test::record(test::make_scenario("demo", test::demo_board, test::demo_work), path);
    std::string const changed = test::temp_capture("changed");
    bool done = false;
    copy_edited(path, changed, [&](element& e, std::uint64_t) {
        element_kind const kind = c.of_return ? element_kind::ret : element_kind::call;
        if (!done && e.kind == kind && e.id == c.id) {
            c.change(e);
            done = true;
        }
    });
    ASSERT_TRUE(done);
    replay_outcome const r = test::replay(changed);
    std::string const report = joined(r.lines);
    EXPECT_FALSE(r.identical) << report;
    ASSERT_GE(r.lines.size(), 3u) << report;
    EXPECT_NE(r.lines[1].find("the capture holds: " + std::string(c.capture_holds)),
              std::string::npos)
        << report;
    EXPECT_NE(r.lines[2].find(c.driver_did), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(capture, changed_field, ::testing::ValuesIn(field_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// More host threads inside calls at the same moment than a replay runs: a
// divergence that says so, not a hang. The boot, then 300 threads that each
// begin a call of slot 2 before any of them returns.
TEST(replay, more_threads_inside_calls_at_once_than_the_bound_is_a_divergence) {
    std::string const path = test::temp_capture("made");
    test::record(test::make_scenario("boot", test::demo_board, nullptr), path);
    std::string const crowded = test::temp_capture("crowded");
    {
        std::string error;
        auto r = capture_reader::open(path, error);
        ASSERT_TRUE(r) << error;
        auto w = capture_writer::create(crowded, r->info(), error);
        ASSERT_TRUE(w) << error;
        element e;
        while (r->next(e)) {
            w->write(e, 1);
            if (e.kind == element_kind::ret && e.id == call_id::device_init) break;
        }
        std::uint64_t const t = e.time_us;
        constexpr int THREADS = 300;
        for (bool const returns : {false, true}) {
            for (int k = 1; k <= THREADS; ++k) {
                element c;
                c.kind = returns ? element_kind::ret : element_kind::call;
                c.id = static_cast<call_id>(2);
                c.thread = static_cast<std::uint16_t>(k);
                c.time_us = t + static_cast<std::uint64_t>(k);
                w->write(c, 1000u + static_cast<std::uint64_t>(k));
            }
        }
        w->close();
        ASSERT_TRUE(w->ok());
    }
    replay_outcome const out = test::replay(crowded);
    std::string const report = joined(out.lines);
    EXPECT_FALSE(out.identical) << report;
    EXPECT_NE(report.find("more host threads inside calls at once than a replay runs (" +
                          std::to_string(REPLAY_THREADS_MAX) + ")"),
              std::string::npos)
        << report;
}

// A replay that can't go on is a divergence, never a hang: here a second
// thread's poll takes the module's lock while the first still holds it, as
// no driver could, and the capture's next access is the second's, whose
// thread waits for the lock while the first waits for its turn.
TEST(replay, a_turn_no_thread_can_take_is_reported_as_stuck) {
    std::string const path = test::temp_capture("made");
    test::record(test::make_scenario("poll", test::demo_board,
                                     [](host_view& host) { host.table->device_poll(nullptr); }),
                 path);
    std::string const stuck = test::temp_capture("stuck");
    {
        std::string error;
        auto r = capture_reader::open(path, error);
        ASSERT_TRUE(r) << error;
        auto w = capture_writer::create(stuck, r->info(), error);
        ASSERT_TRUE(w) << error;
        element e;
        bool booted = false;
        std::vector<element> poll;  // the poll's call, its tick read and its lock taken
        while (r->next(e)) {
            if (!booted) {
                w->write(e, 1);
                booted = e.kind == element_kind::ret && e.id == call_id::device_init;
                continue;
            }
            if (poll.empty() && !(e.kind == element_kind::call && e.id == call_id::slot_0))
                continue;
            poll.push_back(e);
            if (e.kind == element_kind::lock) break;
        }
        ASSERT_EQ(poll.size(), 3u);
        for (std::uint16_t const t : {0, 1})
            for (element p : poll) {
                p.thread = t;
                w->write(p, 1u + t);
            }
        element flags;
        flags.kind = element_kind::port_in;
        flags.thread = 1;
        flags.port = 0x2A2;
        flags.time_us = poll.back().time_us;
        w->write(flags, 2);
        w->close();
        ASSERT_TRUE(w->ok());
    }
    replay_options options;
    options.stall_limit = std::chrono::milliseconds(200);
    replay_outcome const out = test::replay(stuck, options);
    std::string const report = joined(out.lines);
    EXPECT_FALSE(out.identical) << report;
    ASSERT_GE(out.lines.size(), 4u) << report;
    EXPECT_NE(out.lines[0].find("on thread 2: no thread took the next turn for 0.2 s, so the "
                                "replay is stuck"),
              std::string::npos)
        << report;
    EXPECT_NE(out.lines[1].find("the capture holds: in 2A2 = 00 (no ATTN) on thread 2"),
              std::string::npos)
        << report;
    EXPECT_NE(out.lines[2].find("the driver did:    nothing more on thread 2, in slot 0 "
                                "(device_poll), running in the driver"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("thread 1: in slot 0 (device_poll), waiting for its turn to make: in "
                          "2A2"),
              std::string::npos)
        << report;
}

TEST(replay, a_call_on_a_record_never_offered_is_a_divergence_not_a_crash) {
    std::string const path = test::temp_capture("made");
    test::record(test::make_scenario("demo", test::demo_board, test::demo_work), path);
    std::string const changed = test::temp_capture("changed");
    bool done = false;
    copy_edited(path, changed, [&](element& e, std::uint64_t) {
        if (!done && e.kind == element_kind::call && e.id == static_cast<call_id>(11)) {
            // The first payload byte holds the channel in zigzag form, where 9 becomes 18. That
            // fits in one byte, so the rest of the payload stays in place.
            e.payload[0] = static_cast<std::uint8_t>(zigzag(9));  // channel 9
            done = true;
        }
    });
    replay_outcome const out = test::replay(changed);
    std::string const report = joined(out.lines);
    EXPECT_FALSE(out.identical);
    EXPECT_NE(report.find("a channel record the module never offered"), std::string::npos)
        << report;
}

// A damaged capture replays up to its damage, and no line of the report
// calls it identical: the verdict is the damage.
TEST(replay, a_damaged_capture_replays_up_to_the_damage_and_says_so_on_every_line) {
    struct damage {
        const char* name;
        std::function<void(const std::string&)> apply;
        const char* reason;
    };
    damage const cases[] = {
        // Cut into the last chunk, as a process killed while it was written
        // would leave it.
        {"cut",
         [](const std::string& path) {
             std::filesystem::resize_file(path, std::filesystem::file_size(path) - 200);
         },
         "is truncated"},
        {"trailing_zeros",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary | std::ios::app) << std::string(16, '\0');
         },
         "follow the recorder's end record"},
    };
    for (const damage& c : cases) {
        std::string const path = test::temp_capture(c.name);
        test::record(test::make_scenario("demo", test::demo_board, test::demo_work), path);
        c.apply(path);
        replay_outcome const r = test::replay(path);
        std::string const report = joined(r.lines);
        EXPECT_FALSE(r.identical) << c.name;
        EXPECT_GT(r.accesses, 1000u) << c.name;
        ASSERT_FALSE(r.lines.empty()) << c.name;
        EXPECT_EQ(r.lines[0].rfind("replay: the capture is damaged", 0), 0u) << report;
        EXPECT_NE(r.lines[0].find(c.reason), std::string::npos) << report;
        EXPECT_EQ(report.find("identical"), std::string::npos) << report;
    }
}

TEST(replay, a_file_that_is_no_capture_is_a_clear_error) {
    std::string const path = test::temp_capture("text");
    // The temporary stream closes the file at the end of this statement, before the replay opens
    // it.
    std::ofstream(path) << "hello\n";
    replay_outcome const r = test::replay(path);
    // opened separates a file that can't be read as a capture from a replay that ran and diverged.
    EXPECT_FALSE(r.opened);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "replay: " + path +
                              " is not a KORVID capture (it does not begin with the capture's "
                              "magic)");
}

}  // namespace
}  // namespace korvid::capture
