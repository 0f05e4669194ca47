// The recorded host and its replay.
#include "capture/tests/capture_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "capture/host_calls.h"
#include "capture/recording_machine.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "tests/support/recording_host.h"

namespace korvid::capture::test {
namespace {

// Runs a scenario against the simulated board with a recorder between driver and board, and
// replays the resulting capture against the same driver. record() builds the board, attaches the
// recorder in front of it, loads and boots the driver, runs the scenario's work, then unloads and
// detaches. The two callbacks add to this one counter, which record() sets to zero at its start
// and poll_for() measures its progress by. The counter and the attached machine are shared by the
// runs, so one run must end before the next begins.
int completed = 0;

void KORVID_CALL on_read(std::uint32_t, std::uint16_t, const std::uint8_t*) { ++completed; }
void KORVID_CALL on_write(std::uint32_t, std::int32_t, std::int32_t) { ++completed; }

std::int32_t KORVID_CALL accept_unit(std::int32_t, channel_record* record, void* context) {
    auto* host = static_cast<host_view*>(context);
    // The index is not checked against the array, so a record must carry a channel index from 0 to
    // 5.
    host->units[static_cast<std::size_t>(record->channel_index)] = record;
    return 1;
}

}  // namespace

int completions() { return completed; }

void PrintTo(const scenario& s, std::ostream* out) { *out << s.name; }

scenario make_scenario(std::string name, std::function<void(sim::board&)> set_up,
                       std::function<void(host_view&)> work, bool record_calls) {
    scenario s;
    s.name = std::move(name);
    s.set_up = std::move(set_up);
    s.work = std::move(work);
    s.record_calls = record_calls;
    return s;
}

bool host_view::poll_for(int n, std::uint32_t max_ms) {
    // Counts from the present total: with 6 already completed and n = 6 the goal is 12, so earlier
    // completions do not satisfy a later wait.
    int const goal = completed + n;
    // Widened to 64 bits before the multiplication, which would wrap in 32 bits from 4,294,968 ms
    // on.
    std::uint64_t const until = board->now_us() + std::uint64_t{max_ms} * 1000;
    while (completed < goal && board->now_us() < until) {
        table->device_poll(nullptr);
        if (completed < goal) board->advance_us(100);
    }
    return completed >= goal;
}

void demo_board(sim::board& board) {
    board.set_boot_script(sim::boot_script::standard({"kernel.bin", "channels.bin"}));
}

void demo_work(host_view& host) {
    for (std::uint32_t ch = 0; ch < 6; ++ch) {
        std::string const line = "line on channel " + std::to_string(ch);
        host.table->channel_write(host.units[ch], ch + 1, static_cast<std::int32_t>(line.size()),
                                  line.data(), on_write);
    }
    host.poll_for(6);
    for (std::uint32_t ch = 0; ch < 6; ++ch)
        host.table->channel_read(host.units[ch], 100 + ch, 64, "first", "second", on_read);
    host.poll_for(6);
}

std::string temp_capture(const std::string& name) {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = t != nullptr ? std::string(t->test_suite_name()) + "." + t->name() : "x";
    // Parameterized tests have slashes in their names, which would otherwise be read as folders.
    for (char& c : test)
        if (c == '/') c = '_';
    std::filesystem::path const dir = KORVID_CAPTURE_TEST_DIR;
    std::filesystem::create_directories(dir);
    return (dir / (test + "." + name + ".kcap")).string();
}

std::uint16_t record(const scenario& s, const std::string& path) {
    korvid::test::host_reset();
    korvid::test::host_set_prefix(std::string(KORVID_SOURCE_DIR) + "/firmware/");
    completed = 0;
    sim::board board(s.config);
    if (s.set_up) s.set_up(board);
    std::unique_ptr<korvid::test::fault_machine> faults;
    platform::machine* inner = &board;
    if (s.with_faults) {
        faults = std::make_unique<korvid::test::fault_machine>(board);
        inner = faults.get();
    }
    capture_info info;
    info.port_base = 0x2A0;
    info.driver = "native test build";
    info.host = "korvid_capture_tests, scenario " + s.name;
    info.start_tick = board.tick_ms();
    info.clock = "board time, us";
    std::string error;
    auto writer = capture_writer::create(path, info, error);
    EXPECT_TRUE(writer) << error;
    if (!writer) return 0;
    auto const clock = [&board] { return board.now_us(); };
    recording_machine recorder(*inner, *writer, clock);
    platform::attach_machine(&recorder);

    device_init_fn init = ::device_init;
    if (s.record_calls) {
        init = record_calls(::device_init, *writer, clock);
        record_module_load();
    }
    module_load();
    host_view host;
    host.board = &board;
    host.faults = faults.get();
    std::vector<const char*> argv = {"KORVID"};
    for (const std::string& w : s.words) argv.push_back(w.c_str());
    std::uint16_t const booted = init(&host, static_cast<std::int32_t>(argv.size()), argv.data(),
                                      &host.table, accept_unit, 0);
    if (booted == 1 && s.work) s.work(host);
    if (s.record_calls) record_module_unload();
    module_unload();
    stop_recording_calls();
    platform::attach_machine(nullptr);
    writer->close();
    EXPECT_TRUE(writer->ok());
    if (s.after) s.after(board);
    return booted;
}

replay_outcome replay(const std::string& path, const replay_options& options) {
    korvid::test::host_reset();
    korvid::test::host_set_prefix(std::string(KORVID_SOURCE_DIR) + "/firmware/");
    driver_entry const driver{module_load, module_unload, ::device_init};
    return replay_capture(path, driver, platform::attach_machine, {}, options);
}

}  // namespace korvid::capture::test
