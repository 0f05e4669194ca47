// The sweep of the windows' edges against the native driver: every row of
// tests/cases/window_edges.h, which the Wine tests run against KORVID.dll
// too. Each run loads the module afresh against a board of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "korvid.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "sim/board.h"
#include "tests/cases/window_edges.h"
#include "tests/support/recording_host.h"

namespace korvid::test {
namespace {

namespace fs = std::filesystem;

// Hands the shared sweep a driver running in this process on a simulated board. The loaded module
// and the attached machine belong to the whole process, so one host must be destroyed before the
// next is built.
class native_host final : public cases::edge_host {
public:
    explicit native_host(const sim::board_config& config) : board_(config) {
        host_reset();
        module_load();
        platform::attach_machine(&board_);
    }
    // The module unloads while its board is still attached, and the board is detached before
    // board_ is destroyed, so the platform never keeps a pointer to a dead board.
    ~native_host() override {
        module_unload();
        platform::attach_machine(nullptr);
        if (!folder_.empty()) fs::remove_all(folder_);
    }
    native_host(const native_host&) = delete;
    native_host& operator=(const native_host&) = delete;

    sim::board& board() override { return board_; }

    std::uint16_t init() override {
        static const char* const argv[] = {"KORVID", "0", "2A0", "0"};
        // A second init would otherwise append to the old list, and record(0) would still return a
        // unit of the earlier run.
        records_.clear();
        // The lambda captures nothing, so that it can convert to a plain callback pointer; the
        // host comes back through context, which is the first argument of device_init.
        auto const accept = [](std::int32_t, channel_record* record,
                               void* context) -> std::int32_t {
            static_cast<native_host*>(context)->records_.push_back(record);
            return 1;
        };
        return device_init(this, 4, argv, &table_, accept, 0);
    }
    const ::driver_table* table() override { return table_; }
    channel_record* record(int k) override {
        // A negative k turns into a huge size_t, so -1 gives nullptr just as an index past the end
        // does.
        return static_cast<std::size_t>(k) < records_.size() ? records_[k] : nullptr;
    }

    void set_file_prefix(const std::string& prefix) override { host_set_prefix(prefix); }
    std::string file_folder() override {
        std::string t = (fs::temp_directory_path() / "korvid-edges-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so t holds the real name only from here on; folder_
        // keeps it for the destructor to remove.
        EXPECT_NE(mkdtemp(t.data()), nullptr);
        folder_ = t;
        return t + "/";
    }
    bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) override {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // A failed open leaves the stream in a failed state and the write does nothing, so this
        // one test reports either failure.
        return static_cast<bool>(out);
    }

private:
    sim::board board_;
    const ::driver_table* table_ = nullptr;
    std::vector<channel_record*> records_;
    fs::path folder_;
};

std::unique_ptr<cases::edge_host> make_native_host(const sim::board_config& config) {
    return std::make_unique<native_host>(config);
}

class window_edge : public ::testing::TestWithParam<cases::window_edge_row> {};

TEST_P(window_edge, every_offset_keeps_the_invariants) {
    // The sweep gets the factory and not a host, so it can build a new one whenever it needs a
    // fresh driver and board.
    cases::sweep_window_edge(make_native_host, GetParam().window);
}

INSTANTIATE_TEST_SUITE_P(windows, window_edge, ::testing::ValuesIn(cases::WINDOW_EDGE_ROWS),
                         cases::row_name{});

}  // namespace
}  // namespace korvid::test
