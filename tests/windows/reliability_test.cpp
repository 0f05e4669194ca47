// The main rows of the time-out table and of the hostile-frame table (see
// tests/timeouts_test.cpp and tests/hostile_frames_test.cpp) against the
// shipped KORVID.dll under Wine: the same board behaviour, the same result,
// texts and board time, now through msvcrt, the module's imports and the
// 32-bit calling convention. The cases sit in the boot, requests and poll
// groups that CTest runs.
//
// Every call starts on a millisecond boundary of the board's clock, so the
// board time it took is exact to the millisecond.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/windows/check.h"
#include "tests/windows/session.h"

namespace korvid::wintest {
namespace {

using bytes = std::vector<std::uint8_t>;
using texts = std::vector<std::string>;

constexpr std::uint64_t US_PER_MS = 1000;
// Requests and polls start here, after a quick boot and its closing pause.
constexpr std::uint64_t SESSION_START_MS = 3000;
constexpr std::uint16_t NOT_ISSUED = ERR_REQUEST;

const std::string NOT_FOUND = "68k not found at addr = 2A0";
const std::string DETECTED = "68k board detected @2A0";
const std::string STATUS_TIMEOUT = "time-out waiting for status";
const std::string ACK_TIMEOUT = "time-out waiting for ack";
const std::string IDLE_TIMEOUT = "time-out waiting for idle";

// A module and a board whose tick starts where the row wants it.
struct rig {
    explicit rig(std::uint32_t start_tick_ms) : board(config(start_tick_ms)) {}

    static sim::board_config config(std::uint32_t start_tick_ms) {
        sim::board_config c;
        c.start_tick_ms = start_tick_ms;
        return c;
    }

    std::uint16_t init() {
        return module.device_init(&accept, {"0", "2A0", "0"}, &table, c_host_register_unit(),
                                  OPT_VERBOSE);
    }

    // Boots at once and lets the board's clock reach SESSION_START_MS.
    void boot_for_session() {
        board.set_boot_script(sim::boot_script::quick());
        REQUIRE_EQ(init(), 1);
        REQUIRE(table != nullptr);
        REQUIRE(board.now_us() < SESSION_START_MS * US_PER_MS);
        board.advance_us(SESSION_START_MS * US_PER_MS - board.now_us());
        module.host().messages.clear();
        board.clear_records();
    }

    texts messages() {
        texts t;
        for (const host_message_line& m : module.host().messages) t.push_back(m.text);
        return t;
    }

    std::uint64_t elapsed_ms(std::uint64_t since_us) const {
        return (board.now_us() - since_us) / US_PER_MS;
    }

    sim::board board;
    loaded_module module{board};
    const driver_table* table = nullptr;
    std::int32_t accept = 0x3F;
};

sim::reply_fault no_reply() {
    sim::reply_fault f;
    f.never = true;
    return f;
}

// ---- Time-outs of the boot: its wait for attention and its reset pause ------------

struct boot_row {
    const char* name;
    std::vector<sim::boot_script> scripts;
    std::uint32_t start_tick_ms;
    std::uint16_t result;
    texts messages;
    std::uint64_t elapsed_ms;
};

sim::boot_script silent() { return sim::boot_script{}.silence_forever(); }
sim::boot_script done_after(std::uint32_t ms) { return sim::boot_script{}.silence_ms(ms).done(); }

TEST_CASE("boot.time_outs_of_the_shipped_module") {
    const boot_row rows[] = {
        {"wait never answered", {silent()}, 0x100000, 0, {NOT_FOUND}, 27000},
        {"wait answered 1 ms before its end", {done_after(999)}, 0x100000, 1, {DETECTED}, 2999},
        {"wait answered 1 ms after its end",
         {done_after(1001), sim::boot_script::quick()},
         0x100000,
         1,
         {DETECTED},
         11000},
        {"board ready 1 ms before the reset pause ends",
         {silent(), done_after(7999)},
         0x100000,
         1,
         {DETECTED},
         11000},
        {"board ready 1 ms after the reset pause ends",
         {silent(), done_after(8001)},
         0x100000,
         1,
         {DETECTED},
         11001},
        {"wait across the tick's wrap", {silent()}, 0u - 500, 0, {NOT_FOUND}, 27000},
    };
    for (const boot_row& row : rows) {
        rig r(row.start_tick_ms);
        r.board.set_boot_scripts(row.scripts);
        std::uint64_t const start = r.board.now_us();
        bool ok = CHECK_EQ(r.init(), row.result);
        ok &= CHECK_EQ(r.messages(), row.messages);
        ok &= CHECK_EQ(r.elapsed_ms(start), row.elapsed_ms);
        if (!ok) std::fprintf(stderr, "  in row: %s\n", row.name);
    }
}

// ---- Time-outs of a send: status and acknowledgement windows, retry pause ----------

struct send_row {
    const char* name;
    int silent_attempts;
    std::uint32_t status_delay_ms;
    std::optional<std::uint32_t> ack_delay_ms;  // nullopt: no acknowledgement
    std::uint32_t start_tick_ms;
    std::uint16_t result;
    texts messages;
    std::uint64_t elapsed_ms;
};

TEST_CASE("requests.time_outs_of_the_shipped_module") {
    constexpr int NEVER = sim::SEND_NEVER;
    // The wrap in the middle of the first status window.
    constexpr auto WRAP_IN_STATUS_WINDOW =
        static_cast<std::uint32_t>(0x100000000 - SESSION_START_MS - 1000);
    const send_row rows[] = {
        {"status never comes", NEVER, 0, 0, 0x100000, NOT_ISSUED, {STATUS_TIMEOUT}, 8000},
        {"status 1 ms before its window ends", 0, 1999, 0, 0x100000, 0, {}, 1999},
        {"status 1 ms after its window ends",
         0,
         2001,
         0,
         0x100000,
         NOT_ISSUED,
         {STATUS_TIMEOUT},
         8000},
        {"acknowledgement never comes",
         0,
         0,
         std::nullopt,
         0x100000,
         NOT_ISSUED,
         {ACK_TIMEOUT},
         3000},
        {"acknowledgement 1 ms before its window ends", 0, 0, 2999, 0x100000, 0, {}, 2999},
        {"acknowledgement 1 ms after its window ends",
         0,
         0,
         3001,
         0x100000,
         NOT_ISSUED,
         {ACK_TIMEOUT},
         3000},
        {"board ready when the retry pause ends", 1, 0, 0, 0x100000, 0, {}, 3000},
        {"status window across the tick's wrap",
         NEVER,
         0,
         0,
         WRAP_IN_STATUS_WINDOW,
         NOT_ISSUED,
         {STATUS_TIMEOUT},
         8000},
    };
    for (const send_row& row : rows) {
        rig r(row.start_tick_ms);
        r.boot_for_session();
        sim::send_plan plan;
        plan.silent_attempts = row.silent_attempts;
        plan.status_delay_us = row.status_delay_ms * US_PER_MS + 20;
        if (row.ack_delay_ms)
            plan.ack_delay_us = *row.ack_delay_ms * US_PER_MS + 20;
        else
            plan.ack = std::nullopt;
        r.board.plan_send(plan);
        r.board.fault_next_reply(no_reply());
        std::uint64_t const start = r.board.now_us();
        bool ok = CHECK_EQ(r.table->channel_read(c_host_record(0), 5, 16, "", "", record_read_done),
                           row.result);
        ok &= CHECK_EQ(r.messages(), row.messages);
        ok &= CHECK_EQ(r.elapsed_ms(start), row.elapsed_ms);
        if (!ok) std::fprintf(stderr, "  in row: %s\n", row.name);
    }
}

// ---- The receive's idle window: a reply whose closing handshake never comes -----------

TEST_CASE("poll.idle_time_out_of_the_shipped_module") {
    // The wrap in the middle of the idle window.
    rig r(static_cast<std::uint32_t>(0x100000000 - SESSION_START_MS - 1500));
    r.boot_for_session();
    writes_completed().clear();
    r.board.fault_next_reply(no_reply());
    static const std::uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    REQUIRE_EQ(r.table->channel_write(c_host_record(0), 7, 8, source, record_write_done), 0);
    sim::board_frame reply = sim::make_frame(0x81, {sim::REQ_WRITE, 0, 0, 0});
    reply.read_reply = std::nullopt;  // the board never ends the exchange
    r.board.queue_frame(reply);
    r.board.advance_us(US_PER_MS - r.board.now_us() % US_PER_MS);
    std::uint64_t const start = r.board.now_us();
    CHECK_EQ(r.table->device_poll(nullptr), 1);
    // The reply is acted on all the same, and the poll begins no new pass.
    CHECK_EQ(writes_completed(), (std::vector<write_completion>{{7, 0, 500}}));
    CHECK_EQ(r.messages(), texts{IDLE_TIMEOUT});
    CHECK_EQ(r.elapsed_ms(start), 3000u);
}

// ---- Hostile frames -------------------------------------------------------------------

bytes payload_of(std::size_t n) {
    bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(0x40 + i * 3);
    return p;
}

sim::board_frame read_reply(std::uint8_t mnum, std::uint16_t number, const bytes& payload,
                            std::uint8_t channel = 0) {
    bytes data{sim::REQ_READ, channel, static_cast<std::uint8_t>(number >> 8),
               static_cast<std::uint8_t>(number & 0xFF)};
    data.insert(data.end(), payload.begin(), payload.end());
    return sim::make_frame(mnum, data);
}

struct frame_row {
    const char* name;
    std::vector<sim::board_frame> frames;
    std::vector<read_completion> completions;  // of the read in flight under tag 1
    std::uint8_t read_tag_after;
};

std::vector<frame_row> frame_rows() {
    constexpr std::uint32_t USER = 0xC0FFEE;
    constexpr std::size_t KEPT = 1014;  // 1018 data bytes kept, less the reply's 4
    return {
        {"wrong magic",
         {sim::with_magic(read_reply(0x81, 8, payload_of(4)), 0x1234)},
         {{USER, 4, payload_of(4)}},
         0},
        {"wrong checksum",
         {sim::with_cs(read_reply(0x81, 8, payload_of(4)), 0x77)},
         {{USER, 4, payload_of(4)}},
         0},
        {"length 0", {sim::make_frame(0x81, {})}, {{USER, 0, {}}}, 0},
        {"length 1019",
         {read_reply(0x81, 4000, payload_of(1015))},
         {{USER, KEPT, payload_of(KEPT)}},
         0},
        {"length 0xFFFF",
         {sim::with_len(read_reply(0x81, 0xFFFF, payload_of(KEPT)), 0xFFFF)},
         {{USER, KEPT, payload_of(KEPT)}},
         0},
        {"number 0x00", {read_reply(0x00, 8, payload_of(4))}, {}, 1},
        {"number 0x7F", {read_reply(0x7F, 8, payload_of(4))}, {}, 1},
        {"number 0x80", {read_reply(0x80, 8, payload_of(4))}, {}, 1},
        {"a tag no request holds", {read_reply(0x85, 8, payload_of(4))}, {}, 1},
        {"duplicate reply",
         {read_reply(0x81, 8, payload_of(4)), read_reply(0x81, 8, payload_of(4))},
         {{USER, 4, payload_of(4)}},
         0},
        {"foreign channel byte",
         {read_reply(0x81, 8, payload_of(4), 3)},
         {{USER, 4, payload_of(4)}},
         0},
        {"read reply of 3 data bytes",
         {sim::make_frame(0x81, {sim::REQ_READ, 0, 0x7F})},
         {{USER, 0, {}}},
         0},
        {"read reply shorter than its count",
         {read_reply(0x81, 200, payload_of(10))},
         {{USER, 10, payload_of(10)}},
         0},
    };
}

TEST_CASE("poll.hostile_frames_to_the_shipped_module") {
    for (const frame_row& row : frame_rows()) {
        rig r(0x100000);
        r.boot_for_session();
        reads_completed().clear();
        r.board.fault_next_reply(no_reply());
        channel_record* const record = c_host_record(0);
        REQUIRE_EQ(r.table->channel_read(record, 0xC0FFEE, 16, "", "", record_read_done), 0);
        for (const sim::board_frame& f : row.frames) r.board.queue_frame(f);
        for (int i = 0; i < 20; ++i) {
            CHECK_EQ(r.table->device_poll(nullptr), 1);
            r.board.advance_us(US_PER_MS);
        }
        bool ok = CHECK_EQ(reads_completed(), row.completions);
        ok &= CHECK_EQ(record->read_tag, row.read_tag_after);
        ok &= CHECK(r.messages().empty());
        ok &= CHECK_EQ(r.board.frames_queued(), 0u);
        ok &= CHECK(r.board.protocol_errors().empty());
        if (!ok) std::fprintf(stderr, "  in row: %s\n", row.name);
    }
}

}  // namespace
}  // namespace korvid::wintest
