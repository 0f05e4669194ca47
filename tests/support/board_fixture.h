// A gtest fixture with the module loaded, a fresh simulated board attached
// and the recording host reset:
//
//     class my_test : public korvid::test::board_fixture {};
//     TEST_F(my_test, boots) {
//         board().set_boot_script(sim::boot_script::quick());
//         ASSERT_EQ(init(), 1);
//         ... table()->channel_write(...) ...
//     }
//
// SetUp: host_reset, module_load, a new board from board_config(), attached;
// the priority log cleared. TearDown: module_unload (which resets a
// configured board), then the board is detached.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvid.h"
#include "sim/board.h"

namespace korvid::test {

class board_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The board's configuration; override to change it for a whole fixture.
    virtual sim::board_config board_config() const { return {}; }

    sim::board& board() { return *board_; }

    // device_init with argv {"KORVID", words...}; the table it hands over is
    // kept for table(). Default words: first unit 0, port 2A0, 0.
    std::uint16_t init(std::vector<std::string> words = {"0", "2A0", "0"},
                       std::uint32_t options = 0);
    const ::driver_table* table() const { return table_; }
    // Units that init's register_unit accepted, in call order.
    const std::vector<channel_record*>& units() const { return units_; }

    // Calls the table's device_poll until done() holds, letting 100 us of
    // virtual time pass between calls (the host idles); gives up after
    // max_ms of virtual time. Returns done().
    bool poll_until(const std::function<bool()>& done, std::uint32_t max_ms = 5000);

    // The board takes every request from now on and never replies to one.
    void never_reply();

private:
    std::unique_ptr<sim::board> board_;
    const ::driver_table* table_ = nullptr;
    std::vector<channel_record*> units_;
};

}  // namespace korvid::test
