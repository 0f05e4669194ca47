// Fuzz target: a series of host calls after a boot, against a board made of
// the input.
//
// The input's first byte gives the number of calls, the next two bytes per
// call say which (polls, reads, writes, fire-and-forget requests, cancels,
// parameter changes, reads whose completion issues another read; reads and
// writes with a null string, source or callback) and on which channel;
// every byte the board shows after the fixed boot comes from the rest.
// Checked: each request's result is the one its send calls for as the board
// saw it (0 once the board accepted the message, whether or not its
// acknowledgement came in time; ERR_REQUEST when the board did not, or when
// nothing could be sent); each completion is the one the tag rules predict
// for the reply it came from (tag_model), with the count that the reply
// brought and its bytes, and none for a request without a callback; the
// driver's tag table and records agree with the replay at the end; the
// board's referee finds every wait, pause and count within its bounds; the
// run stays within its bound of board time, reports only the driver's texts
// and leaves the link free with the priorities undone.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "korvid.h"
#include "link/board_link.h"
#include "startup/startup.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/frame_tap.h"
#include "tests/support/tag_model.h"
#include "wire/protocol.h"

namespace korvid::fuzz {
namespace {

// The board's side of a boot that ends at once: ATTN, ST_MSG_READY, the
// frame {mnum 0, MSG_BOOT_DONE}, then ATTN and ST_END after CMD_MSG_READ.
const std::vector<std::uint8_t> QUICK_BOOT = {0x10, 0x04, 0x00, 0x14, 0xF0, 0xAD,
                                              0x00, 0x01, 0x14, 0x10, 0x05};

constexpr std::size_t MAX_CALLS = 48;
constexpr int MAX_NESTED_READS = 16;
constexpr std::uint32_t REISSUE_BIT = 0x80000000;  // in a read's id: its completion reads again

// Board time one call may take on top of what its input bytes buy: a silent
// send (three windows, two pauses) with its ack window; a poll's window and
// the idle wait of the receive it may begin at the window's end.
constexpr std::uint64_t REQUEST_MS = SILENT_SEND_MS + SEND_ACK_WINDOW_MS;
constexpr std::uint64_t POLL_MS = POLL_WINDOW_MS + RECEIVE_IDLE_WINDOW_MS;
constexpr std::uint64_t BOOT_MS = INIT_CLOSING_PAUSE_MS + 1;

// In the call byte of a read or write, above the kind: the count's low
// bits, and a bit that asks for a null argument (which one: the low bits).
constexpr std::uint8_t COUNT_LOW_BITS = 0x0F;
constexpr std::uint8_t NULL_ARGUMENT_BIT = 0x10;

enum call_kind : std::uint8_t {
    CALL_POLL,
    CALL_READ,
    CALL_WRITE,
    CALL_FIRE_AND_FORGET,
    CALL_CANCEL,
    CALL_SET_PARAM,
    CALL_READ_AGAIN,
    CALL_POLL_AGAIN,
    CALL_KINDS
};

struct session {
    explicit session(byte_board& b) : board(b) {}
    byte_board& board;
    test::frame_tap tap;
    test::tag_model model;
    const ::driver_table* table = nullptr;
    std::vector<channel_record*> units;
    std::uint32_t next_id = 1;
    std::vector<std::uint8_t> record_of_id{0};  // by id without REISSUE_BIT
    int nested_left = MAX_NESTED_READS;
    std::uint64_t budget_ms = BOOT_MS;
};

session* active = nullptr;

void KORVID_CALL read_done(std::uint32_t user, std::uint16_t count, const std::uint8_t* bytes);

std::int32_t KORVID_CALL accept(std::int32_t, channel_record* record, void*) {
    active->units.push_back(record);
    return 1;
}

// A request's result against how its send ended as the board saw it: 0
// once the board accepted the message (ST_ACCEPTED, with or without a timely
// acknowledgement), ERR_REQUEST when it did not. A request that sent nothing
// returns ERR_REQUEST, and only when it had nothing to send (may_send_nothing:
// a null source); a session never takes all 127 tags.
void expect_request_result(session& s, std::size_t sends_before, std::uint16_t result,
                           const char* what, bool may_send_nothing) {
    s.board.referee().settle();
    const std::vector<board_referee::send_outcome>& sends = s.board.referee().sends();
    if (sends.size() == sends_before) {
        if (!may_send_nothing) fail("%s sent nothing", what);
        if (result != ERR_REQUEST) fail("%s returned %#x and sent nothing", what, result);
        return;
    }
    if (sends.size() != sends_before + 1)
        fail("%s made %zu sends", what, sends.size() - sends_before);
    if (may_send_nothing) fail("%s with nothing to send sent a message", what);
    bool const accepted = sends.back().accepted();
    std::uint16_t const expected = accepted ? 0 : ERR_REQUEST;
    if (result != expected)
        fail("%s returned %#x after a send the board %s", what, result,
             accepted ? (sends.back().acknowledged ? "accepted" : "accepted without a timely ack")
                      : "did not accept");
}

std::uint32_t new_id(session& s, std::uint8_t record, std::uint32_t flags) {
    std::uint32_t const id = s.next_id++;
    s.record_of_id.push_back(record);
    return id | flags;
}

// Which argument of a read is null: the first string (the id then goes in
// the second), the second, the callback, or the first and the callback.
enum read_nulls : std::uint8_t { NULL_NONE, NULL_FIRST, NULL_SECOND, NULL_DONE, NULL_FIRST_DONE };

void issue_read(session& s, std::uint8_t record, std::int32_t count, std::uint32_t flags,
                read_nulls nulls = NULL_NONE) {
    std::uint32_t const id = new_id(s, record, flags);
    std::string const text = test::request_id_text(id);
    bool const no_first = nulls == NULL_FIRST || nulls == NULL_FIRST_DONE;
    const char* const first = no_first ? nullptr : text.c_str();
    const char* const second = no_first ? text.c_str() : nulls == NULL_SECOND ? nullptr : "";
    read_done_fn const done = nulls == NULL_DONE || nulls == NULL_FIRST_DONE ? nullptr : read_done;
    std::size_t const sends = s.board.referee().sends().size();
    std::uint16_t const result =
        s.table->channel_read(s.units[record], id, count, first, second, done);
    expect_request_result(s, sends, result, "channel_read", false);
    s.model.issued(id, result == 0, done != nullptr);
}

void KORVID_CALL write_done(std::uint32_t user, std::int32_t zero, std::int32_t five_hundred) {
    if (zero != 0 || five_hundred != 500) fail("write_done(%u, %d, %d)", user, zero, five_hundred);
    active->model.completed(user, active->tap.last_read_here().seq);
}

// A write of count bytes (at least the id's 8); with no_done its callback is
// null, with no_source its source, which the driver must refuse unsent.
void issue_write(session& s, std::uint8_t record, std::int32_t count, bool no_done,
                 bool no_source) {
    std::uint32_t const id = new_id(s, record, 0);
    std::string const text = test::request_id_text(id);
    std::vector<std::uint8_t> source(static_cast<std::size_t>(count), 0x5A);
    std::memcpy(source.data(), text.data(), text.size());
    std::size_t const sends = s.board.referee().sends().size();
    std::uint16_t const result =
        s.table->channel_write(s.units[record], id, count, no_source ? nullptr : source.data(),
                               no_done ? nullptr : write_done);
    expect_request_result(s, sends, result, "channel_write", no_source);
    s.model.issued(id, result == 0, !no_done);
}

// The count read_done must get for the reply just read: half the number in
// data bytes 2 and 3, at most the payload the reply brought, 0 without it.
std::uint16_t expected_count(const std::vector<std::uint8_t>& reply) {
    if (reply.size() < wire::HEADER_SIZE) fail("a reply without its header");
    std::size_t const len = static_cast<std::size_t>(reply[4] << 8 | reply[5]);
    std::size_t const stored = len < RX_DATA_MAX ? len : RX_DATA_MAX;
    if (reply.size() != wire::HEADER_SIZE + stored) fail("a reply of %zu bytes", reply.size());
    if (stored < 4) return 0;
    std::size_t const announced = static_cast<std::size_t>(reply[wire::HEADER_SIZE + 2] << 8 |
                                                           reply[wire::HEADER_SIZE + 3]) >>
                                  1;
    return static_cast<std::uint16_t>(announced < stored - 4 ? announced : stored - 4);
}

void KORVID_CALL read_done(std::uint32_t user, std::uint16_t count, const std::uint8_t* bytes) {
    session& s = *active;
    const test::tapped_frame& reply = s.tap.last_read_here();
    if (reply.seq == 0) fail("read_done without a reply read");
    std::uint16_t const expected = expected_count(reply.bytes);
    if (count != expected) fail("read_done count %u for a reply that brought %u", count, expected);
    if (std::memcmp(bytes, &reply.bytes[wire::HEADER_SIZE + 4], count) != 0)
        fail("read_done bytes differ from the reply's payload");
    s.model.completed(user, reply.seq);
    if ((user & REISSUE_BIT) == 0 || s.nested_left == 0) return;
    --s.nested_left;
    s.budget_ms += REQUEST_MS;
    issue_read(s, s.record_of_id[user & ~REISSUE_BIT], 16, 0);
}

void fire_and_forget(session& s, std::uint8_t which, std::uint8_t record, std::uint8_t arg) {
    channel_record* const r = s.units[record];
    std::size_t const sends = s.board.referee().sends().size();
    std::uint16_t result = 0;
    switch (which % 4) {
        case 0: result = s.table->channel_request_30(r, arg, arg + 1, arg + 2, arg + 3); break;
        case 1: result = s.table->channel_request_3d(r); break;
        case 2: result = s.table->channel_request_3f(r, arg << 8, arg); break;
        default: result = s.table->channel_request_36(r, arg * 257); break;
    }
    expect_request_result(s, sends, result, "a fire-and-forget request", false);
}

void poll(session& s) {
    s.budget_ms += POLL_MS;
    if (s.table->device_poll(nullptr) != 1) fail("device_poll did not return 1");
}

board_referee::call referee_call(std::uint8_t kind) {
    switch (kind) {
        case CALL_POLL:
        case CALL_POLL_AGAIN: return board_referee::call::poll;
        case CALL_CANCEL:
        case CALL_SET_PARAM: return board_referee::call::quiet;
        default: return board_referee::call::request;
    }
}

void run_call(session& s, std::uint8_t a, std::uint8_t b) {
    auto const record = static_cast<std::uint8_t>(b % CHANNEL_COUNT);
    auto const high = static_cast<std::uint8_t>(a / CALL_KINDS);
    std::int32_t const count = (b / CHANNEL_COUNT) * 12 + (high & COUNT_LOW_BITS);
    bool const null_argument = (high & NULL_ARGUMENT_BIT) != 0;
    auto const kind = static_cast<std::uint8_t>(a % CALL_KINDS);
    s.board.begin_host_call(referee_call(kind));
    switch (kind) {
        case CALL_POLL:
        case CALL_POLL_AGAIN: poll(s); break;
        case CALL_READ:
            s.budget_ms += REQUEST_MS;
            issue_read(s, record, count, 0,
                       null_argument ? static_cast<read_nulls>(NULL_FIRST + high % 4) : NULL_NONE);
            break;
        case CALL_READ_AGAIN:
            s.budget_ms += REQUEST_MS;
            issue_read(s, record, count, REISSUE_BIT);
            break;
        case CALL_WRITE:
            s.budget_ms += REQUEST_MS;
            issue_write(s, record, count < 8 ? 8 : count, null_argument && high % 2 == 0,
                        null_argument && high % 2 == 1);
            break;
        case CALL_FIRE_AND_FORGET:
            s.budget_ms += REQUEST_MS;
            fire_and_forget(s, high, record, b);
            break;
        case CALL_CANCEL:
            s.model.cancelled(s.tap.next_seq(), record);
            if (s.table->channel_cancel(s.units[record]) != 0) fail("channel_cancel");
            break;
        default:
            if (s.table->channel_set_param(s.units[record], b * 257, high % 3) != 0)
                fail("channel_set_param");
            break;
    }
    s.board.end_host_call();
    if (platform::current_priority_class() != platform::NORMAL_PRIORITY_CLASS ||
        platform::current_thread_priority() != 0)
        fail("priorities raised after call %u", a % CALL_KINDS);
}

run_outcome run_session(const std::uint8_t* data, std::size_t size, bool fast) {
    std::size_t calls = size == 0 ? 0 : data[0] % (MAX_CALLS + 1);
    if (size < 1 + 2 * calls) calls = size <= 1 ? 0 : (size - 1) / 2;
    const std::uint8_t* const script = data + (size == 0 ? 0 : 1);
    const std::uint8_t* const port_bytes = script + 2 * calls;
    std::size_t const port_size = size - static_cast<std::size_t>(port_bytes - data);

    std::uint64_t const runaway_ms =
        BOOT_MS + (calls + MAX_NESTED_READS) * REQUEST_MS + MS_PER_INPUT_BYTE * port_size;
    byte_board board(QUICK_BOOT, port_bytes, port_size, START_TICK_MS, runaway_ms);
    board.set_fast_forward(fast);
    board.record_data_written(REPLAY);  // for the comparison of the clocks only
    module_run run(board);
    session s(board);
    active = &s;
    board.set_tap(&s.tap);
    s.model.attach(s.tap);

    const char* const argv[] = {"KORVID", "0", "2A0", "0"};
    board.begin_host_call(board_referee::call::boot);
    if (device_init(nullptr, 4, argv, &s.table, accept, 0) != 1 || s.units.size() != CHANNEL_COUNT)
        fail("the fixed boot did not succeed");
    board.end_host_call();
    for (std::size_t i = 0; i < calls; ++i) run_call(s, script[2 * i], script[2 * i + 1]);

    test::tag_summary const summary = s.model.check(true);
    trace_run("%zu calls, %zu issued, %zu completions, %zu pending after %llu ms, %zu of %zu bytes",
              calls, summary.issued, summary.completions, summary.pending,
              static_cast<unsigned long long>(board.now_us() / 1000), board.consumed(), port_size);
    trace_board(board);
    if (!summary.faults.empty()) fail("%s", summary.faults.front().c_str());
    expect_priorities_restored();
    expect_texts_well_formed();
    expect_within(board, s.budget_ms + MS_PER_INPUT_BYTE * board.consumed());
    board.set_tap(nullptr);
    active = nullptr;
    expect_link_free();
    return outcome_of(board, std::to_string(summary.issued) + " issued, " +
                                 std::to_string(summary.completions) + " completions, " +
                                 std::to_string(summary.pending) + " pending");
}

}  // namespace
}  // namespace korvid::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvid::fuzz::run_target(
        [&](bool fast) { return korvid::fuzz::run_session(data, size, fast); });
    return 0;
}
