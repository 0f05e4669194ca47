// Null pointers from the host: device_init's and the slots'. The rows are
// in tests/cases/null_pointers.h, which the Wine tests run too.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "korvid.h"
#include "sim/board.h"
#include "tests/cases/null_pointers.h"
#include "tests/support/board_fixture.h"
#include "tests/support/recording_host.h"

// After the fixture: these declare korvid::driver_table, the table object.
#include "channels/channels.h"
#include "link/board_link.h"
#include "startup/startup.h"

namespace korvid::test {
namespace {

using cases::null_init_argument;

const ::driver_table UNTOUCHED_TABLE{};

std::int32_t KORVID_CALL accept(std::int32_t, channel_record*, void*) { return 1; }

class null_init : public board_fixture,
                  public ::testing::WithParamInterface<cases::null_init_row> {};

TEST_P(null_init, returns_0_touching_no_port_and_storing_nothing) {
    board().set_boot_script(sim::boot_script::quick());
    // What an earlier device_init left: these must stay.
    korvid::options = 0x0042;
    port_base = 0x300;
    std::vector<const char*> argv{"KORVID", "0", "2A0", "0"};
    const ::driver_table* table = &UNTOUCHED_TABLE;
    null_init_argument const null = GetParam().null;
    if (null == null_init_argument::word_1) argv[1] = nullptr;
    if (null == null_init_argument::word_2) argv[2] = nullptr;
    if (null == null_init_argument::word_3) argv[3] = nullptr;
    std::uint16_t const result =
        device_init(this, 4, null == null_init_argument::argv ? nullptr : argv.data(),
                    null == null_init_argument::table_out ? nullptr : &table,
                    null == null_init_argument::register_unit ? nullptr : accept, OPT_VERBOSE);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(board().access_count(), 0u);
    EXPECT_EQ(korvid::options, 0x0042);
    EXPECT_EQ(port_base, 0x300);
    EXPECT_EQ(table, &UNTOUCHED_TABLE);
    EXPECT_TRUE(host_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(pointers, null_init, ::testing::ValuesIn(cases::NULL_INIT_ROWS),
                         cases::row_name{});

class null_record : public board_fixture,
                    public ::testing::WithParamInterface<cases::null_record_row> {};

TEST_P(null_record, is_refused_touching_no_port_and_taking_no_tag) {
    board().set_boot_script(sim::boot_script::quick());
    ASSERT_EQ(init(), 1);
    board().clear_records();
    EXPECT_EQ(GetParam().call(*table()), ERR_REQUEST);
    EXPECT_EQ(board().access_count(), 0u);
    for (const channel_record* entry : tag_table) EXPECT_EQ(entry, nullptr);
    // The table still works: the next request takes tag 1.
    EXPECT_EQ(table()->channel_request_3d(units()[0]), 0);
    ASSERT_EQ(board().frames_received().size(), 1u);
    EXPECT_EQ(board().frames_received()[0].mnum(), 1);
}

INSTANTIATE_TEST_SUITE_P(pointers, null_record, ::testing::ValuesIn(cases::NULL_RECORD_ROWS),
                         cases::row_name{});

}  // namespace
}  // namespace korvid::test
