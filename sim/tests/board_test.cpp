// The simulated board on its own, driven by hand through its bus side: the
// register core, the clock, the boot script and the channel replies that the
// driver's tests rely on.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"

namespace korvid::sim {
namespace {

using bytes = std::vector<std::uint8_t>;

// The driver's half of the handshakes, written out plainly.
class bus {
public:
    explicit bus(board& b) : b_(b) {}

    std::uint8_t read(port_offset o) {
        return b_.port_in(static_cast<std::uint16_t>(DEFAULT_BASE + o));
    }
    void write(port_offset o, std::uint8_t v) {
        b_.port_out(static_cast<std::uint16_t>(DEFAULT_BASE + o), v);
    }

    // Polls the flags for up to ms milliseconds of the board's time, not real time. It leaves the
    // status unread, so ATTN stays up until the caller reads PORT_CMD_STATUS.
    bool wait_attention(std::uint32_t ms = 50) {
        std::uint64_t const start = b_.now_us();
        while (b_.now_us() - start < std::uint64_t{ms} * 1000) {
            if ((read(PORT_FLAGS) & ATTN) != 0) return true;
            b_.advance_us(10);
        }
        return false;
    }

    // A send with its acknowledgement; the send status, or nullopt.
    std::optional<std::uint8_t> send(std::uint8_t mnum, const bytes& data) {
        for (std::uint8_t byte : make_frame(mnum, data).wire()) write(PORT_DATA, byte);
        write(PORT_CMD_STATUS, CMD_MSG_WRITTEN);
        if (!wait_attention()) return std::nullopt;
        std::uint8_t const s = read(PORT_CMD_STATUS);
        write(PORT_CMD_STATUS, CMD_END);
        // Whatever status follows CMD_END is read just to clear ATTN; left up, it would satisfy
        // the next wait_attention at once.
        if (wait_attention()) read(PORT_CMD_STATUS);
        return s;
    }

    // One offered frame, read whole, with its closing handshake.
    std::optional<board_frame> receive() {
        // A status other than ST_MSG_READY also ends in nullopt, and by then it has been read, so
        // a second call won't find its ATTN again.
        if (!wait_attention() || read(PORT_CMD_STATUS) != ST_MSG_READY) return std::nullopt;
        board_frame f;
        f.mnum = read(PORT_DATA);
        f.cs = read(PORT_DATA);
        f.magic = static_cast<std::uint16_t>(read(PORT_DATA) | read(PORT_DATA) << 8);
        std::uint16_t const len =
            static_cast<std::uint16_t>(read(PORT_DATA) << 8 | read(PORT_DATA));
        // Follows the announced length, not the data the board holds, so a frame built with a
        // larger len comes back padded with the 0x00 bytes served for the rest.
        for (std::uint16_t i = 0; i < len; ++i) f.data.push_back(read(PORT_DATA));
        write(PORT_CMD_STATUS, CMD_MSG_READ);
        // CMD_END goes out just for ST_END. Sent after another read_reply, it would be a command
        // out of turn and leave a protocol error.
        if (wait_attention() && read(PORT_CMD_STATUS) == ST_END) write(PORT_CMD_STATUS, CMD_END);
        return f;
    }

private:
    board& b_;
};

// ---- Register core and clock ---------------------------------------------------------

TEST(sim_board, offer_appears_after_latency_and_status_read_drops_attention) {
    board b;
    bus io(b);
    b.queue_frame(make_frame(0x81, {0x01}));
    EXPECT_EQ(io.read(PORT_FLAGS) & ATTN, 0);  // the reaction is not visible yet
    b.advance_us(b.config().reaction_us);
    EXPECT_EQ(io.read(PORT_FLAGS) & ATTN, ATTN);
    EXPECT_EQ(io.read(PORT_CMD_STATUS), ST_MSG_READY);
    EXPECT_EQ(io.read(PORT_FLAGS) & ATTN, 0);
    EXPECT_EQ(io.read(PORT_CMD_STATUS), ST_MSG_READY);  // latched, ATTN stays clear
    EXPECT_EQ(io.read(PORT_FLAGS) & ATTN, 0);
    // The log holds reads, not changes of status, so reading the latched value again adds a second
    // entry.
    EXPECT_EQ(b.statuses_read(), (bytes{ST_MSG_READY, ST_MSG_READY}));
}

TEST(sim_board, tick_counts_accesses_and_sleeps_and_wraps) {
    board_config c;
    c.start_tick_ms = 0xFFFFFFFE;
    // With the skip on, an idle flag read jumps to the next millisecond, and the 1000 reads below
    // would no longer add up to 1 ms.
    c.skip_idle_time = false;
    board b(c);
    EXPECT_EQ(b.tick_ms(), 0xFFFFFFFEu);
    for (int i = 0; i < 1000; ++i) b.port_in(DEFAULT_BASE + PORT_FLAGS);
    EXPECT_EQ(b.tick_ms(), 0xFFFFFFFFu);
    b.sleep_ms(3);
    // One more than 0xFFFFFFFF is 0, so three more milliseconds end at 2. The microsecond clock
    // started at 0 and doesn't wrap here: 1000 accesses of 1 us plus 3000 us of sleep make 4000.
    EXPECT_EQ(b.tick_ms(), 2u);
    EXPECT_EQ(b.now_us(), 4000u);
    EXPECT_EQ(b.access_count(), 1000u);
    // Identical flag reads are kept as one entry.
    ASSERT_EQ(b.access_log().size(), 1u);
    EXPECT_EQ(b.access_log()[0].repeat, 1000u);
}

TEST(sim_board, idle_skip_jumps_to_the_next_millisecond_but_never_past_a_reaction) {
    board b;  // skip on by default
    bus io(b);
    io.read(PORT_FLAGS);
    EXPECT_EQ(b.now_us(), 1000u);
    b.queue_frame(make_frame(0x81, {}));  // offered at 1020 us
    // The reaction due at 1020 us comes before the next full millisecond at 2000, so this read
    // costs its plain 1 us. A jump would have skipped the moment at which ATTN rises.
    io.read(PORT_FLAGS);
    EXPECT_EQ(b.now_us(), 1001u);
    b.advance_us(100);
    EXPECT_EQ(io.read(PORT_FLAGS) & ATTN, ATTN);
    EXPECT_EQ(b.now_us(), 1102u);  // no jump while ATTN shows
}

// Both reads give 0xFF and both are logged, but just the one inside the board's own block counts
// as a protocol error.
TEST(sim_board, accesses_outside_the_block_float_and_unused_port_is_flagged) {
    board b;
    EXPECT_EQ(b.port_in(0x300), 0xFF);
    EXPECT_TRUE(b.protocol_errors().empty());
    EXPECT_EQ(b.port_in(DEFAULT_BASE + PORT_UNUSED), 0xFF);
    EXPECT_EQ(b.protocol_errors().size(), 1u);
    EXPECT_EQ(b.access_log().size(), 2u);
}

// ---- Messages ---------------------------------------------------------------------------

TEST(sim_board, unread_rest_of_a_long_frame_is_dropped_at_msg_read) {
    board b;
    bus io(b);
    b.queue_frame(make_frame(0x81, bytes(2000, 0xAA)));
    b.queue_frame(make_frame(0x82, {0x11, 0x22}));
    ASSERT_TRUE(io.wait_attention());
    ASSERT_EQ(io.read(PORT_CMD_STATUS), ST_MSG_READY);
    // Stops after RX_DATA_MAX data bytes although the frame holds 2000, as a driver with a full
    // buffer would.
    for (std::size_t i = 0; i < HEADER_SIZE + RX_DATA_MAX; ++i) io.read(PORT_DATA);
    io.write(PORT_CMD_STATUS, CMD_MSG_READ);
    ASSERT_TRUE(io.wait_attention());
    ASSERT_EQ(io.read(PORT_CMD_STATUS), ST_END);
    io.write(PORT_CMD_STATUS, CMD_END);
    auto const second = io.receive();
    ASSERT_TRUE(second);
    // Had the rest of the first frame stayed queued, the second would start with a leftover 0xAA
    // in place of its number.
    EXPECT_EQ(second->mnum, 0x82);
    EXPECT_EQ(second->data, (bytes{0x11, 0x22}));
    ASSERT_EQ(b.frames_served().size(), 2u);
    EXPECT_EQ(b.frames_served()[0].bytes_read, HEADER_SIZE + RX_DATA_MAX);
    EXPECT_TRUE(b.protocol_errors().empty());
}

TEST(sim_board, received_frames_keep_header_bytes_and_the_answer_given) {
    board b;
    bus io(b);
    send_plan refuse;
    refuse.status = 0x02;
    // A plan covers one send, so the first frame is refused with 0x02 and the second meets the
    // default.
    b.plan_send(refuse);
    EXPECT_EQ(io.send(0x05, {0x80, 0x7F}), 0x02);
    EXPECT_EQ(io.send(0x06, {0x01}), ST_ACCEPTED);  // the default plan again
    auto const frames = b.frames_received();
    ASSERT_EQ(frames.size(), 2u);
    // The magic crosses low byte first, F0 AD for 0xADF0, while the length crosses high byte
    // first, 00 02 for two data bytes.
    EXPECT_EQ(frames[0].header, (std::array<std::uint8_t, 6>{0x05, 0x00, 0xF0, 0xAD, 0x00, 0x02}));
    EXPECT_EQ(frames[0].send_status, 0x02);
    EXPECT_FALSE(frames[0].delivered);
    EXPECT_TRUE(frames[1].delivered);
    // A refused frame is closed with CMD_END just like an accepted one; the refusal shows in
    // send_status and delivered.
    EXPECT_EQ(b.commands(), (bytes{CMD_MSG_WRITTEN, CMD_END, CMD_MSG_WRITTEN, CMD_END}));
}

TEST(sim_board, commands_out_of_turn_are_recorded) {
    board b;
    bus io(b);
    io.write(PORT_CMD_STATUS, CMD_MSG_READ);
    io.write(PORT_CMD_STATUS, CMD_END);
    io.write(PORT_CMD_STATUS, CMD_BOOT_HELLO);
    io.write(PORT_CMD_STATUS, 0x77);
    // No exchange is under way, so each of the four writes adds one entry, and an error doesn't
    // keep the board from taking the next command.
    EXPECT_EQ(b.protocol_errors().size(), 4u);
}

// ---- Boot --------------------------------------------------------------------------------

TEST(sim_board, boot_script_runs_its_steps_and_reassembles_the_file) {
    board b;
    bus io(b);
    b.set_boot_script(boot_script{}.hello().drain().file_a("k.bin").query(0x05).done());

    ASSERT_TRUE(io.wait_attention());
    EXPECT_EQ(io.read(PORT_CMD_STATUS), ST_BOOT_HELLO);
    io.write(PORT_CMD_STATUS, CMD_BOOT_HELLO);
    ASSERT_TRUE(io.wait_attention());
    EXPECT_EQ(io.read(PORT_CMD_STATUS), ST_BOOT_DRAIN);
    io.write(PORT_CMD_STATUS, CMD_BOOT_DRAIN);
    for (int i = 0; i < DRAIN_READS; ++i) io.read(PORT_DATA);
    io.write(PORT_CMD_STATUS, CMD_DRAIN_DONE);

    auto const request = io.receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->data, (bytes{MSG_FILE_REQ_A, 'k', '.', 'b', 'i', 'n', 0}));
    // A block is the code, the block mark, the block number and one more byte, then the file's
    // bytes from index 4 on; this one adds "ab".
    EXPECT_EQ(io.send(0, {0x10, 0x00, 0x00, 0x00, 'a', 'b'}), ST_ACCEPTED);
    EXPECT_EQ(io.send(0, {0x10, 0x00, 0x01, 0x00, 'c'}), ST_ACCEPTED);
    EXPECT_FALSE(io.wait_attention(5));  // the board waits for the end of file
    // The end mark completes the file and finishes the request's step, which lets the board offer
    // the query.
    EXPECT_EQ(io.send(0, {0x10, 0xFF, 0x00, 0x00, 0x00}), ST_ACCEPTED);

    auto const query = io.receive();
    ASSERT_TRUE(query);
    EXPECT_EQ(query->mnum, 0x05);
    EXPECT_EQ(query->data, bytes{MSG_QUERY});
    // The driver's number for an answer is 0x05 | 0x80. The boot itself takes the next message
    // that isn't file data as the answer, so the number is checked below from the record.
    EXPECT_EQ(io.send(0x85, {MSG_ANSWER}), ST_ACCEPTED);
    auto const done = io.receive();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->data, bytes{MSG_BOOT_DONE});

    EXPECT_TRUE(b.running());
    // The five are hello, drain, the file request, the query and done; the file's blocks are part
    // of the request's step and don't count.
    EXPECT_EQ(b.boot_steps_finished(), 5u);
    EXPECT_EQ(b.drains(), std::vector<int>{DRAIN_READS});
    auto const file = b.download("k.bin");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->bytes, (bytes{'a', 'b', 'c'}));
    ASSERT_EQ(file->blocks.size(), 2u);
    EXPECT_EQ(file->blocks[1].number, 1);
    // The length is the whole message's: four bytes of block head and the one file byte 'c'.
    EXPECT_EQ(file->blocks[1].len, 5);
    EXPECT_TRUE(file->complete);
    ASSERT_EQ(b.query_answers().size(), 1u);
    EXPECT_EQ(b.query_answers()[0].mnum(), 0x85);
    EXPECT_TRUE(b.protocol_errors().empty());
}

TEST(sim_board, reset_starts_the_next_attempts_script) {
    board b;
    bus io(b);
    b.set_boot_scripts({boot_script{}.status(0x42), boot_script{}.silence_ms(50).done()});
    ASSERT_TRUE(io.wait_attention());
    EXPECT_EQ(io.read(PORT_CMD_STATUS), 0x42);
    io.write(PORT_CMD_STATUS, CMD_RESET);
    EXPECT_EQ(b.attempt(), 1);
    // 40 ms lie inside the script's 50 ms of silence. The receive below waits up to 50 ms more,
    // which covers the rest of the silence and the reaction after it.
    EXPECT_FALSE(io.wait_attention(40));
    auto const done = io.receive();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->data, bytes{MSG_BOOT_DONE});
    EXPECT_TRUE(b.running());
    io.write(PORT_CMD_STATUS, CMD_RESET);  // attempt 2 runs the last script again
    EXPECT_FALSE(b.running());
    EXPECT_EQ(b.resets(), 2);
}

// ---- Channel replies ------------------------------------------------------------------------

bytes write_request(std::uint8_t channel, const bytes& payload) {
    // Twelve bytes come before the payload. The count sits high byte first in bytes 4 and 5, and
    // just the low one is filled, so a payload may have at most 255 bytes.
    bytes d{REQ_WRITE, channel, 0, 0, 0, static_cast<std::uint8_t>(payload.size()),
            0,         0,       0, 0, 0, 0};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

bytes read_request(std::uint8_t channel, std::uint8_t count) {
    bytes d(44, 0);
    d[0] = REQ_READ;
    d[1] = channel;
    d[5] = count;
    return d;
}

// One row of the table below: a read on a channel that holds 1, 2, 3, the fault put on its reply,
// and the exact frames expected, in order. An empty list means that no reply may come.
struct reply_case {
    const char* name;
    std::uint8_t count;                                   // of the read
    reply_fault fault;                                    // for the read's reply
    std::vector<std::pair<std::uint8_t, bytes>> replies;  // after the write's
};

// Starts from a default fault and lets the caller change what the row needs. The lambdas capture
// nothing, so they convert to this plain function pointer.
reply_fault fault_with(void (*set)(reply_fault&)) {
    reply_fault f;
    set(f);
    return f;
}

// Bytes 2 and 3 of a reply announce twice the bytes taken: a read of 10 finds 3 and shows 00 06. A
// shortened reply keeps that number, so data_len 5 still announces 6 but carries one payload byte.
const reply_case REPLY_CASES[] = {
    {"loopback_up_to_what_was_written", 10, {}, {{0x82, {0x35, 0x02, 0x00, 0x06, 1, 2, 3}}}},
    {"loopback_up_to_the_count", 2, {}, {{0x82, {0x35, 0x02, 0x00, 0x04, 1, 2}}}},
    {"never", 10, fault_with([](reply_fault& f) { f.never = true; }), {}},
    {"twice",
     1,
     fault_with([](reply_fault& f) { f.copies = 2; }),
     {{0x82, {0x35, 0x02, 0x00, 0x02, 1}}, {0x82, {0x35, 0x02, 0x00, 0x02, 1}}}},
    {"foreign_tag",
     1,
     fault_with([](reply_fault& f) { f.mnum = 0x90; }),
     {{0x90, {0x35, 0x02, 0x00, 0x02, 1}}}},
    {"not_a_reply_number",
     1,
     fault_with([](reply_fault& f) { f.mnum = 0x80; }),
     {{0x80, {0x35, 0x02, 0x00, 0x02, 1}}}},
    {"shorter_than_announced",
     3,
     fault_with([](reply_fault& f) { f.data_len = 5; }),
     {{0x82, {0x35, 0x02, 0x00, 0x06, 1}}}},
    {"fewer_than_four_bytes",
     3,
     fault_with([](reply_fault& f) { f.data_len = 2; }),
     {{0x82, {0x35, 0x02}}}},
    {"announced_count_overridden",
     1,
     fault_with([](reply_fault& f) { f.announced = 0xFFFF; }),
     {{0x82, {0x35, 0x02, 0xFF, 0xFF, 1}}}},
};

class sim_replies : public ::testing::TestWithParam<reply_case> {};

TEST_P(sim_replies, write_then_read_on_one_channel) {
    const reply_case& c = GetParam();
    board b;
    bus io(b);
    // Without this the messages would go to the boot, which sends no channel replies.
    b.start_running();
    ASSERT_EQ(io.send(0x01, write_request(2, {1, 2, 3})), ST_ACCEPTED);
    b.fault_next_reply(c.fault);
    ASSERT_EQ(io.send(0x02, read_request(2, c.count)), ST_ACCEPTED);
    // The write's reply came before the fault was queued.
    auto const write_reply = io.receive();
    ASSERT_TRUE(write_reply);
    EXPECT_EQ(write_reply->mnum, 0x81);
    EXPECT_EQ(write_reply->data, (bytes{REQ_WRITE, 0x02, 0x00, 0x00}));
    for (const auto& [mnum, data] : c.replies) {
        auto const r = io.receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->mnum, mnum);
        EXPECT_EQ(r->data, data);
    }
    // Waits out the full 50 ms, so an extra copy, or a reply that should have been withheld, fails
    // the test here.
    EXPECT_FALSE(io.receive());
    ASSERT_EQ(b.requests().size(), 2u);
    EXPECT_EQ(b.requests()[1].code, REQ_READ);
    EXPECT_TRUE(b.protocol_errors().empty());
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(sim, sim_replies, ::testing::ValuesIn(REPLY_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(sim_board, policy_can_reorder_replies_by_delay) {
    board b;
    bus io(b);
    b.start_running();
    b.set_reply_policy([](const channel_request& r) {
        reply_fault f;
        // The 20 ms hold back the first reply past the second one, yet stay within the 50 ms that
        // a receive waits.
        if (r.mnum == 0x01) f.delay_us = 20000;
        return f;
    });
    ASSERT_EQ(io.send(0x01, read_request(0, 1)), ST_ACCEPTED);
    ASSERT_EQ(io.send(0x02, read_request(1, 1)), ST_ACCEPTED);
    auto const first = io.receive();
    auto const second = io.receive();
    ASSERT_TRUE(first && second);
    // 0x82 answers the later request 0x02; the replies come in the order in which their delays
    // end, not in the order of the requests.
    EXPECT_EQ(first->mnum, 0x82);
    EXPECT_EQ(second->mnum, 0x81);
}

}  // namespace
}  // namespace korvid::sim
