// A capture started while another thread is inside a call into the module:
// that call is marked as begun before the capture, the file reads whole, and
// the replay starts that thread after the call's return.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/host_calls.h"
#include "capture/reader.h"
#include "capture/recording_machine.h"
#include "capture/tests/capture_session.h"
#include "capture/writer.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "tests/support/recording_host.h"

namespace korvid::capture {
namespace {

// The poller's write_done waits inside the module's poll until the test has
// started the second capture.
struct inside_poll {
    std::mutex m;
    std::condition_variable changed;
    bool inside = false;
    bool go = false;
    bool done = false;
} gate;

void KORVID_CALL held_write_done(std::uint32_t, std::int32_t, std::int32_t) {
    std::unique_lock lock(gate.m);
    gate.inside = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [] { return gate.go; });
    gate.done = true;
}

channel_record* units[6] = {};
std::int32_t KORVID_CALL take_unit(std::int32_t, channel_record* record, void*) {
    units[record->channel_index] = record;
    return 1;
}

capture_info info_for(sim::board& board, const char* what) {
    capture_info info;
    info.port_base = 0x2A0;
    info.driver = "native test build";
    info.host = std::string("korvid_capture_tests, ") + what;
    info.start_tick = board.tick_ms();
    info.clock = "board time, us";
    return info;
}

// The first capture boots the module and hands the host the recording
// table; a second thread polls until a write completes, and inside its
// write_done the second capture starts. That one is closed once the poll
// has returned, before the module is unloaded.
void record_begun(const std::string& first_path, const std::string& second_path) {
    korvid::test::host_reset();
    korvid::test::host_set_prefix(std::string(KORVID_SOURCE_DIR) + "/firmware/");
    gate.inside = gate.go = gate.done = false;
    sim::board board;
    test::demo_board(board);
    auto const clock = [&board] { return board.now_us(); };
    std::string error;
    auto first = capture_writer::create(first_path, info_for(board, "before"), error);
    ASSERT_TRUE(first) << error;
    auto recorder = std::make_unique<recording_machine>(board, *first, clock);
    platform::attach_machine(recorder.get());
    device_init_fn const init = record_calls(::device_init, *first, clock);
    module_load();
    const driver_table* table = nullptr;
    const char* const argv[] = {"KORVID", "0", "2A0", "0", nullptr};
    ASSERT_EQ(init(nullptr, 4, argv, &table, take_unit, 0), 1);
    static const char line[] = "a line";
    ASSERT_EQ(table->channel_write(units[0], 1, 6, line, held_write_done), 0);

    std::thread poller([&] {
        for (int i = 0; i < 100000 && !gate.done; ++i) {
            table->device_poll(nullptr);
            if (!gate.done) board.advance_us(100);
        }
    });
    std::unique_ptr<capture_writer> second;
    std::unique_ptr<recording_machine> second_recorder;
    {
        std::unique_lock lock(gate.m);
        gate.changed.wait(lock, [] { return gate.inside; });
        stop_recording_calls();
        first->close();
        second = capture_writer::create(second_path, info_for(board, "begun inside a poll"), error);
        second_recorder = std::make_unique<recording_machine>(board, *second, clock);
        platform::attach_machine(second_recorder.get());
        record_calls(::device_init, *second, clock);
        gate.go = true;
        gate.changed.notify_all();
    }
    poller.join();
    stop_recording_calls();
    second->close();
    EXPECT_TRUE(second->ok());
    platform::attach_machine(&board);
    module_unload();
    platform::attach_machine(nullptr);
}

TEST(begun_call, reads_back_marked_and_replays_from_the_call_s_return) {
    std::string const first = test::temp_capture("first");
    std::string const second = test::temp_capture("second");
    record_begun(first, second);

    // The poll and the write_done inside it, begun on the poller's thread
    // (thread 1: the first the capture names), then their returns.
    std::string error;
    auto r = capture_reader::open(second, error);
    ASSERT_TRUE(r) << error;
    std::vector<element> calls;
    std::uint64_t accesses = 0;
    element e;
    while (r->next(e)) {
        if (e.kind == element_kind::call || e.kind == element_kind::ret) calls.push_back(e);
        if (e.is_machine()) ++accesses;
    }
    EXPECT_EQ(r->error(), "");
    ASSERT_EQ(calls.size(), 4u);
    struct expected {
        element_kind kind;
        call_id id;
        bool begun;
    };
    expected const want[] = {{element_kind::call, call_id::slot_0, true},
                             {element_kind::call, call_id::write_done, true},
                             {element_kind::ret, call_id::write_done, false},
                             {element_kind::ret, call_id::slot_0, false}};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].kind, want[i].kind) << i;
        EXPECT_EQ(calls[i].id, want[i].id) << i;
        EXPECT_EQ(calls[i].begun, want[i].begun) << i;
        EXPECT_EQ(calls[i].thread, 0) << i;
        EXPECT_TRUE(calls[i].payload.empty()) << i;
    }
    EXPECT_GT(accesses, 0u);  // the rest of the poll, after write_done

    // The begun poll is not made again: its accesses are handed out, and
    // the replay is identical, saying what it left out.
    replay_outcome const out = test::replay(second);
    std::string report;
    for (const std::string& l : out.lines) report += l + "\n";
    EXPECT_TRUE(out.identical) << report;
    EXPECT_EQ(out.accesses, 0u) << report;
    EXPECT_NE(report.find("begun before the capture, and not made again: slot 0 (device_poll) on "
                          "thread 1, write_done on thread 1; each thread started after the "
                          "call's return, and the " +
                          std::to_string(accesses) + " accesses before it were not replayed"),
              std::string::npos)
        << report;

#ifdef KORVID_HOST_PROGRAM
    // --decode names them as begun.
    std::string decoded;
    if (std::FILE* const decode = ::popen(
            (std::string(KORVID_HOST_PROGRAM) + " --decode '" + second + "'").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, decode) != nullptr) decoded += buffer;
        EXPECT_EQ(::pclose(decode), 0) << decoded;
    }
    EXPECT_NE(decoded.find("\n  begun before the capture (only their returns are in it): slot 0 "
                           "(device_poll) on thread 1, write_done on thread 1\n"),
              std::string::npos)
        << decoded;
#endif

    // The first capture ends inside the poll, and still reads whole.
    auto before = capture_reader::open(first, error);
    ASSERT_TRUE(before) << error;
    while (before->next(e)) {
    }
    EXPECT_EQ(before->error(), "");
}

}  // namespace
}  // namespace korvid::capture
