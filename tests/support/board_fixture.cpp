// The board fixture: module and board set up and torn down around each test.
#include "tests/support/board_fixture.h"

#include "link/board_link.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "tests/support/recording_host.h"

namespace korvid::test {

// Sets up and tears down the world one test runs in, and gives tests short ways to drive the
// module. SetUp clears the host's records, loads the module and attaches a new board. Tests then
// call init to obtain the driver table, which poll_until needs, since it calls through that table.
void board_fixture::SetUp() {
    host_reset();
    korvid::module_load();
    board_ = std::make_unique<sim::board>(board_config());
    platform::attach_machine(board_.get());
    platform::priority_log_clear();
}

void board_fixture::TearDown() {
    // No text may reach the host while the driver holds its lock.
    for (const host_text& m : host_messages())
        EXPECT_EQ(m.locks_held, 0) << "\"" << m.text << "\" reported with the lock held";
    korvid::module_unload();
    // Detached only after the unload, which still needs the board; the attached pointer does not
    // own the board, which dies with the fixture.
    platform::attach_machine(nullptr);
}

std::uint16_t board_fixture::init(std::vector<std::string> words, std::uint32_t options) {
    // The pointers in argv borrow from words, a by-value parameter that lives until device_init
    // has returned.
    std::vector<const char*> argv{"KORVID"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    units_.clear();
    auto const accept = [](std::int32_t, channel_record* record, void* context) -> std::int32_t {
        static_cast<board_fixture*>(context)->units_.push_back(record);
        return 1;
    };
    return device_init(this, static_cast<std::int32_t>(argv.size()), argv.data(), &table_, accept,
                       options);
}

bool board_fixture::poll_until(const std::function<bool()>& done, std::uint32_t max_ms) {
    std::uint64_t const start = board_->now_us();
    // A condition that already holds costs no poll, and max_ms 0 polls nothing. done runs several
    // times per round, so it must bear repeated calls.
    while (!done() && board_->now_us() - start < std::uint64_t{max_ms} * 1000) {
        table_->device_poll(nullptr);
        if (!done()) board_->advance_us(100);
    }
    return done();
}

void board_fixture::never_reply() {
    board().set_reply_policy([](const sim::channel_request&) {
        sim::reply_fault f;
        f.never = true;
        return f;
    });
}

}  // namespace korvid::test
