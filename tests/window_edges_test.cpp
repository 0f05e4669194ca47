// The sweep of the windows' edges: for every wait of the driver (the rows of
// tests/cases/window_edges.h) the board answers at each offset from a few
// microseconds before the window's end to a few after, and at every offset
// the run keeps its invariants: a reply completes its own request or
// nothing, the host's calls return, the driver's result agrees with what the
// board did, and every tag is free once the replies are in.
//
// Each row's scenario runs first against a board that never gives the
// answer under test, which shows where the window ends on the board's clock
// (a command or a text right at its end); then once per offset, each run on
// a freshly loaded module and a fresh board. The runs at the first and the
// last offset must differ in what the driver did, so that a row whose
// answer never reaches its window's edge fails instead of passing idly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "korvid.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "sim/board.h"
#include "tests/cases/window_edges.h"
#include "tests/support/recording_host.h"

// After the board: these declare korvid::driver_table, the table object.
#include "channels/channels.h"
#include "link/board_link.h"

namespace korvid::test {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;
using cases::edge_window;

constexpr std::uint64_t US_PER_MS = 1000;
constexpr std::uint32_t USER_A = 0xA;
constexpr std::uint32_t USER_B = 0xB;
const bytes BYTES_A = {'A', 'A', 'A', 'A'};
const bytes BYTES_B = {'B', 'B', 'B', 'B'};

// ---- What the host saw ---------------------------------------------------------------

struct completion {
    std::uint32_t user;
    bytes data;
};
std::vector<completion> completions;

void KORVID_CALL on_read(std::uint32_t user, std::uint16_t count, const std::uint8_t* data) {
    completions.push_back({user, bytes(data, data + count)});
}
// The host's work inside a write's callback, on the board's clock, when set.
sim::board* callback_clock = nullptr;
constexpr std::uint32_t CALLBACK_US = 50;

void KORVID_CALL on_write(std::uint32_t user, std::int32_t, std::int32_t) {
    completions.push_back({user, {}});
    if (callback_clock != nullptr) callback_clock->advance_us(CALLBACK_US);
}

int completions_of(std::uint32_t user) {
    return static_cast<int>(std::count_if(completions.begin(), completions.end(),
                                          [user](const completion& c) { return c.user == user; }));
}

bool every_tag_free() {
    return std::all_of(std::begin(tag_table), std::end(tag_table),
                       [](const channel_record* e) { return e == nullptr; });
}

std::uint64_t ms_floor(std::uint64_t us) { return us / US_PER_MS * US_PER_MS; }

// ---- One run: the module loaded afresh against a board of its own ------------------

class rig {
public:
    explicit rig(sim::board_config config = {}) : board(config) {
        host_reset();
        completions.clear();
        module_load();
        platform::attach_machine(&board);
    }
    ~rig() {
        module_unload();
        platform::attach_machine(nullptr);
        host_set_message_observer(nullptr);
        callback_clock = nullptr;
    }
    rig(const rig&) = delete;
    rig& operator=(const rig&) = delete;

    // The board takes channel requests; the driver is configured for it.
    void run_board() {
        port_base = sim::DEFAULT_BASE;
        link_set_handles();
        board.start_running();
    }

    void align_to_millisecond() { board.advance_us(US_PER_MS - board.now_us() % US_PER_MS); }

    // The board time of the first text, once it is reported.
    void time_first_text() {
        host_set_message_observer([this](const host_text&) {
            if (!first_text_us) first_text_us = board.now_us();
        });
    }

    // The time of the n-th write (from 1) of a command.
    std::uint64_t command_time(std::uint8_t command, int n) const {
        for (const sim::timed_byte& c : board.command_log())
            if (c.value == command && --n == 0) return c.time_us;
        ADD_FAILURE() << "command " << int{command} << " not written";
        return 0;
    }

    // Polls as a host does, 100 us apart, until done holds or max_ms pass.
    void poll_until(bool (*done)(), std::uint32_t max_ms) {
        std::uint64_t const start = board.now_us();
        while (!done() && board.now_us() - start < std::uint64_t{max_ms} * US_PER_MS) {
            EXPECT_EQ(device_poll(nullptr), 1);
            board.advance_us(100);
        }
    }

    sim::board board;
    std::optional<std::uint64_t> first_text_us;
};

// What a run did at its edge, compared between the first and last offsets.
struct signature {
    std::size_t commands = 0;
    std::size_t statuses = 0;
    std::vector<std::string> texts;
    int extra = 0;
    bool operator==(const signature&) const = default;
};

std::ostream& operator<<(std::ostream& os, const signature& s) {
    os << s.commands << " commands, " << s.statuses << " statuses, " << s.texts.size() << " texts, "
       << s.extra;
    return os;
}

signature signature_of(const sim::board& board, int extra) {
    return {board.commands().size(), board.statuses_read().size(), host_texts(), extra};
}

// ---- Requests: a read whose status or acknowledgement lands at the edge --------------

// Where the window under test ends and where its answer's delay counts from.
struct edge {
    std::uint64_t end_us = 0;
    std::uint64_t from_us = 0;
};

int attempt_of(edge_window w) {
    switch (w) {
        case edge_window::send_status_attempt_2: return 2;
        case edge_window::send_status_attempt_3: return 3;
        default: return 1;
    }
}

// Read A on channel 0 with the board's send plan; its result. Its reply
// comes after every window of the send, so that no announcement of it ends
// the acknowledgement window early.
std::uint16_t read_a(rig& r, const sim::send_plan& plan) {
    r.run_board();
    r.board.set_loopback(0, BYTES_A);
    r.board.plan_send(plan);
    sim::reply_fault late;
    late.delay_us = 5'000'000;
    r.board.fault_next_reply(late);
    r.align_to_millisecond();
    return channel_read(&channel_records[0], USER_A, 4, "", "", on_read);
}

edge find_request_edge(edge_window w) {
    rig r;
    r.time_first_text();
    sim::send_plan plan;
    int const k = attempt_of(w);
    if (w == edge_window::send_ack) {
        plan.ack = std::nullopt;
        read_a(r, plan);
        return {ms_floor(r.first_text_us.value_or(0)), r.command_time(CMD_END, 1)};
    }
    plan.silent_attempts = sim::SEND_NEVER;
    read_a(r, plan);
    return {ms_floor(r.command_time(CMD_END, k)), r.command_time(CMD_MSG_WRITTEN, k)};
}

signature run_request_edge(edge_window w, const edge& e, int offset_us) {
    rig r;
    sim::send_plan plan;
    auto const delay = static_cast<std::uint32_t>(static_cast<std::int64_t>(e.end_us) + offset_us -
                                                  static_cast<std::int64_t>(e.from_us));
    if (w == edge_window::send_ack) {
        plan.ack_delay_us = delay;
    } else {
        plan.silent_attempts = attempt_of(w) - 1;
        plan.status_delay_us = delay;
    }
    std::uint16_t const result_a = read_a(r, plan);
    signature const s = signature_of(r.board, 0);

    // Read B on channel 1, which may be handed A's tag; then the host polls.
    r.board.set_loopback(1, BYTES_B);
    EXPECT_EQ(channel_read(&channel_records[1], USER_B, 4, "", "", on_read), 0);
    r.poll_until([] { return completions_of(USER_B) > 0 && every_tag_free(); }, 10000);

    auto const frames = r.board.frames_received();
    EXPECT_FALSE(frames.empty());
    bool const a_delivered = !frames.empty() && frames[0].delivered;
    EXPECT_EQ(result_a == 0, a_delivered) << "read A returned " << result_a << " while the board "
                                          << (a_delivered ? "has" : "lacks") << " it";
    EXPECT_EQ(completions_of(USER_A), result_a == 0 ? 1 : 0);
    EXPECT_EQ(completions_of(USER_B), 1);
    for (const completion& c : completions)
        EXPECT_EQ(c.data, c.user == USER_A ? BYTES_A : BYTES_B) << "read " << c.user << "'s reply";
    EXPECT_TRUE(every_tag_free());
    return s;
}

// ---- Receives and the poll: a reply whose close, or whose successor, lands at the edge

// Writes A (tag 1) and B (tag 2) pending, the board's own replies held back;
// then A's reply with its close delay_us after CMD_MSG_READ, and B's behind
// it. For the poll's window, A's callback takes the host CALLBACK_US, so that
// B's reply is announced by the time the poll decides on its next pass.
void offer_two_replies(rig& r, edge_window w, std::uint32_t close_delay_us) {
    r.run_board();
    if (w == edge_window::poll_window) callback_clock = &r.board;
    sim::reply_fault never;
    never.never = true;
    r.board.fault_next_reply(never);
    EXPECT_EQ(channel_write(&channel_records[0], USER_A, 4, BYTES_A.data(), on_write), 0);
    r.board.fault_next_reply(never);
    EXPECT_EQ(channel_write(&channel_records[1], USER_B, 4, BYTES_B.data(), on_write), 0);
    sim::board_frame first = sim::make_frame(0x81, {wire::REQ_WRITE, 0, 0, 0});
    first.read_reply_delay_us = close_delay_us;
    r.board.queue_frame(first);
    r.board.queue_frame(sim::make_frame(0x82, {wire::REQ_WRITE, 1, 0, 0}));
    r.align_to_millisecond();
}

constexpr std::uint32_t NEVER_IN_THE_WINDOW_US = 10'000'000;

edge find_receive_edge(edge_window w) {
    rig r;
    r.time_first_text();
    offer_two_replies(r, w, NEVER_IN_THE_WINDOW_US);
    std::uint64_t const poll_start = r.board.now_us();
    device_poll(nullptr);
    std::uint64_t const read_at = r.command_time(CMD_MSG_READ, 1);
    if (w == edge_window::poll_window)
        return {poll_start + 1000 * US_PER_MS, read_at + CALLBACK_US};
    return {ms_floor(r.first_text_us.value_or(0)), read_at};
}

signature run_receive_edge(edge_window w, const edge& e, int offset_us) {
    rig r;
    auto const delay = static_cast<std::uint32_t>(static_cast<std::int64_t>(e.end_us) + offset_us -
                                                  static_cast<std::int64_t>(e.from_us));
    offer_two_replies(r, w, delay);
    EXPECT_EQ(device_poll(nullptr), 1);
    signature const s = signature_of(r.board, static_cast<int>(completions.size()));
    // A host that only polls gets every reply.
    r.poll_until([] { return completions.size() >= 2 && every_tag_free(); }, 20000);
    EXPECT_EQ(completions_of(USER_A), 1);
    EXPECT_EQ(completions_of(USER_B), 1);
    EXPECT_TRUE(every_tag_free());
    return s;
}

// ---- The boot: its first attention, and a file block's acknowledgement ------------------

std::uint16_t init(rig& r) {
    static const char* const argv[] = {"KORVID", "0", "2A0", "0"};
    const ::driver_table* table = nullptr;
    auto const accept = [](std::int32_t, channel_record*, void*) -> std::int32_t { return 1; };
    std::uint16_t const result = device_init(nullptr, 4, argv, &table, accept, 0);
    EXPECT_EQ(result == 1, table != nullptr);
    EXPECT_EQ(result == 1, r.board.running()) << "the driver and the board disagree on the boot";
    return result;
}

edge find_boot_wait_edge() {
    rig r;
    r.align_to_millisecond();
    std::uint64_t const start = r.board.now_us();
    r.board.set_boot_script(sim::boot_script{}.silence_forever());
    init(r);
    return {ms_floor(r.command_time(CMD_RESET, 1)), start + r.board.config().reaction_us};
}

signature run_boot_wait_edge(const edge& e, int offset_us) {
    rig r;
    r.align_to_millisecond();
    auto const silence = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(e.end_us) + offset_us - static_cast<std::int64_t>(e.from_us));
    // Too late for the first attempt, the board answers the second at once.
    r.board.set_boot_scripts(
        {sim::boot_script{}.silence_us(silence).done(), sim::boot_script::quick()});
    EXPECT_EQ(init(r), 1);
    EXPECT_LE(r.board.resets(), 1);
    return signature_of(r.board, r.board.resets());
}

// A file of three blocks whose first block's acknowledgement lands at the
// edge: the board has the block either way, so the file goes down whole and
// the board boots in the same attempt.
class file_dir {
public:
    file_dir() {
        std::string t = (fs::temp_directory_path() / "korvid-edges-XXXXXX").string();
        EXPECT_NE(mkdtemp(t.data()), nullptr);
        root_ = t;
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<std::uint8_t>(i * 7 + 1);
        std::ofstream(root_ / "edge.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
    }
    ~file_dir() { fs::remove_all(root_); }
    file_dir(const file_dir&) = delete;
    file_dir& operator=(const file_dir&) = delete;
    std::string prefix() const { return root_.string() + "/"; }

    bytes content = bytes(2500);

private:
    fs::path root_;
};

std::uint16_t boot_with_file(rig& r, const file_dir& files, const sim::send_plan& first_block) {
    host_set_prefix(files.prefix());
    sim::boot_script const script = sim::boot_script{}.file_a("edge.bin").done();
    r.board.set_boot_scripts({script, script});
    r.board.plan_send(first_block);
    r.align_to_millisecond();
    return init(r);
}

edge find_block_ack_edge(const file_dir& files) {
    rig r;
    r.time_first_text();
    sim::send_plan plan;
    plan.ack = std::nullopt;
    boot_with_file(r, files, plan);
    return {ms_floor(r.first_text_us.value_or(0)), r.command_time(CMD_END, 2)};
}

signature run_block_ack_edge(const file_dir& files, const edge& e, int offset_us) {
    rig r;
    sim::send_plan plan;
    plan.ack_delay_us = static_cast<std::uint32_t>(static_cast<std::int64_t>(e.end_us) + offset_us -
                                                   static_cast<std::int64_t>(e.from_us));
    EXPECT_EQ(boot_with_file(r, files, plan), 1);
    EXPECT_EQ(r.board.resets(), 0) << "the board had every block; its boot must not fail";
    std::optional<sim::downloaded_file> const got = r.board.download("edge.bin");
    EXPECT_TRUE(got && got->complete && got->bytes == files.content);
    return signature_of(r.board, 0);
}

// ---- The sweep ------------------------------------------------------------------------------

class window_edge : public ::testing::TestWithParam<cases::window_edge_row> {};

TEST_P(window_edge, every_offset_keeps_the_invariants) {
    edge_window const w = GetParam().window;
    file_dir files;
    edge e;
    switch (w) {
        case edge_window::receive_idle:
        case edge_window::poll_window: e = find_receive_edge(w); break;
        case edge_window::boot_wait: e = find_boot_wait_edge(); break;
        case edge_window::boot_block_ack: e = find_block_ack_edge(files); break;
        default: e = find_request_edge(w); break;
    }
    ASSERT_GT(e.end_us, e.from_us) << "the calibration run found no window end";

    std::vector<signature> seen;
    for (int offset = cases::EDGE_FIRST_OFFSET_US; offset <= cases::EDGE_LAST_OFFSET_US; ++offset) {
        SCOPED_TRACE("board answers " + std::to_string(offset) + " us from the window's end");
        switch (w) {
            case edge_window::receive_idle:
            case edge_window::poll_window: seen.push_back(run_receive_edge(w, e, offset)); break;
            case edge_window::boot_wait: seen.push_back(run_boot_wait_edge(e, offset)); break;
            case edge_window::boot_block_ack:
                seen.push_back(run_block_ack_edge(files, e, offset));
                break;
            default: seen.push_back(run_request_edge(w, e, offset)); break;
        }
        if (HasFailure()) break;
    }
    EXPECT_NE(seen.front(), seen.back()) << "the answer never crossed the window's end";
}

INSTANTIATE_TEST_SUITE_P(windows, window_edge, ::testing::ValuesIn(cases::WINDOW_EDGE_ROWS),
                         cases::row_name{});

}  // namespace
}  // namespace korvid::test
