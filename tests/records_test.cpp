// The six channel records, the request tags and the operation table: the
// records' load values and layout, tag order, reuse and exhaustion, the two
// operations that only touch a record, the fixed slots and the slot order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "channels/channels.h"
#include "link/board_link.h"
#include "module/module.h"
#include "tests/support/recording_host.h"

namespace korvid::test {
namespace {

// Empty on purpose: only the addresses matter. busy_record stores them, so a callback field that
// gets cleared or overwritten shows up in a comparison.
void KORVID_CALL some_read_done(std::uint32_t, std::uint16_t, const std::uint8_t*) {}
void KORVID_CALL some_write_done(std::uint32_t, std::int32_t, std::int32_t) {}

// Ties references to all ten fields, so two records compare member by member and padding bytes
// play no part. A field added to channel_record must be added here too, or the comparisons below
// will miss a change to it. The record has to outlive the returned tuple.
auto fields(const channel_record& r) {
    return std::tie(r.channel_index, r.unit, r.read_param, r.read_user, r.read_tag, r.read_done,
                    r.write_param, r.write_user, r.write_tag, r.write_done);
}

// A record with every field set to something other than its load value.
channel_record busy_record(std::int32_t channel_index) {
    // The numbers differ from one another, so a value written to the wrong field shows as well as
    // one that was cleared.
    return channel_record{.channel_index = channel_index,
                          .unit = 41,
                          .read_param = 42,
                          .read_user = 43,
                          .read_tag = 44,
                          .read_done = some_read_done,
                          .write_param = 45,
                          .write_user = 46,
                          .write_tag = 47,
                          .write_done = some_write_done};
}

// Copies the table by value, so a later comparison catches a change in any entry. A std::array
// compares element by element, which the raw array would not do.
std::array<channel_record*, TAG_COUNT> table_copy() {
    std::array<channel_record*, TAG_COUNT> copy{};
    std::copy(std::begin(tag_table), std::end(tag_table), copy.begin());
    return copy;
}

// Loads the module afresh for each test, so records and tags left by one test cannot decide the
// tags the next one is given.
class records : public ::testing::Test {
protected:
    void SetUp() override {
        host_reset();
        module_load();
    }
    void TearDown() override { module_unload(); }
};

// ---- Records -------------------------------------------------------------------------------

TEST_F(records, load_numbers_the_channels_and_clears_everything_else) {
    // Dirties the records and one tag entry first; otherwise zeros already in memory could pass
    // for the work of the load. Index 9 is no channel's number, so the numbering has to be written
    // again too.
    for (int k = 0; k < CHANNEL_COUNT; ++k) channel_records[k] = busy_record(9);
    tag_table[0] = &channel_records[0];
    // SetUp has already loaded the module, so it is unloaded before the second load; TearDown then
    // pairs with that second load.
    module_unload();
    module_load();
    for (int k = 0; k < CHANNEL_COUNT; ++k) {
        channel_record expected{};
        expected.channel_index = k;
        EXPECT_EQ(fields(channel_records[k]), fields(expected)) << "channel " << k;
    }
    EXPECT_EQ(table_copy(), (std::array<channel_record*, TAG_COUNT>{}));
}

struct field_layout {
    const char* name;
    std::size_t offset;
    std::size_t size;
    std::size_t align;
};

// Size and alignment follow from the member's type, but the offset cannot, so the caller passes it
// from offsetof.
template <typename T>
constexpr field_layout layout_of(const char* name, std::size_t offset) {
    return {name, offset, sizeof(T), alignof(T)};
}

// Offsets are computed from the fields' own sizes instead of being written as numbers, so the test
// holds for 4-byte and 8-byte pointers alike. The standard-layout assertion matters because
// offsetof is only guaranteed for such types.
TEST(record_layout, fields_lie_in_their_order_with_natural_alignment) {
    static_assert(std::is_same_v<decltype(channel_record::channel_index), std::int32_t>);
    static_assert(std::is_same_v<decltype(channel_record::read_tag), std::uint8_t>);
    static_assert(std::is_same_v<decltype(channel_record::write_tag), std::uint8_t>);
    static_assert(std::is_same_v<decltype(channel_record::read_user), std::uint32_t>);
    static_assert(std::is_standard_layout_v<channel_record>);
    using R = channel_record;
    const field_layout in_order[] = {
        layout_of<decltype(R::channel_index)>("channel_index", offsetof(R, channel_index)),
        layout_of<decltype(R::unit)>("unit", offsetof(R, unit)),
        layout_of<decltype(R::read_param)>("read_param", offsetof(R, read_param)),
        layout_of<decltype(R::read_user)>("read_user", offsetof(R, read_user)),
        layout_of<decltype(R::read_tag)>("read_tag", offsetof(R, read_tag)),
        layout_of<decltype(R::read_done)>("read_done", offsetof(R, read_done)),
        layout_of<decltype(R::write_param)>("write_param", offsetof(R, write_param)),
        layout_of<decltype(R::write_user)>("write_user", offsetof(R, write_user)),
        layout_of<decltype(R::write_tag)>("write_tag", offsetof(R, write_tag)),
        layout_of<decltype(R::write_done)>("write_done", offsetof(R, write_done)),
    };
    // Rounds up to the next multiple of align. A one-byte field ending at 17 puts a following
    // 8-byte pointer at (17 + 7) / 8 * 8 = 24, and a 4-byte one at (17 + 3) / 4 * 4 = 20.
    auto const align_up = [](std::size_t at, std::size_t align) {
        return (at + align - 1) / align * align;
    };
    // First byte past the previous field. Any padding beyond what the next field's alignment needs
    // makes the offset check fail.
    std::size_t end = 0;
    std::size_t widest = 1;
    for (const field_layout& f : in_order) {
        EXPECT_EQ(f.offset, align_up(end, f.align)) << f.name;
        end = f.offset + f.size;
        widest = std::max(widest, f.align);
    }
    // The size is rounded up to the widest alignment, so that neighbouring records in an array
    // stay aligned.
    EXPECT_EQ(sizeof(channel_record), align_up(end, widest));
}

// ---- Tags ------------------------------------------------------------------------------------

TEST_F(records, tags_go_lowest_first_and_a_freed_tag_comes_back_at_once) {
    channel_record* const a = &channel_records[0];
    channel_record* const b = &channel_records[3];
    // Counted from here, so the test does not depend on what the load added to the hook count.
    std::size_t const hooks = host_hook_calls();
    EXPECT_EQ(tag_alloc(a), 1);
    EXPECT_EQ(host_hook_calls(), hooks + 1);  // one entry hook per tag taken
    EXPECT_EQ(tag_alloc(b), 2);
    EXPECT_EQ(tag_table[0], a);
    EXPECT_EQ(tag_table[1], b);

    tag_free(1);
    EXPECT_EQ(host_hook_calls(), hooks + 2);  // releasing makes no hook call
    EXPECT_EQ(tag_table[0], nullptr);
    EXPECT_EQ(tag_table[1], b);
    // Tag 2 is still taken, so the lowest free tag is 1 and record b now holds two tags at once.
    // The next request therefore gets 3.
    EXPECT_EQ(tag_alloc(b), 1);
    EXPECT_EQ(tag_table[0], b);
    EXPECT_EQ(tag_alloc(a), 3);
}

TEST_F(records, all_tags_taken_gives_ff_and_changes_nothing) {
    for (int t = 1; t <= TAG_COUNT; ++t)
        ASSERT_EQ(tag_alloc(&channel_records[t % CHANNEL_COUNT]), t);
    auto const full = table_copy();
    EXPECT_EQ(tag_alloc(&channel_records[0]), TAG_NONE);
    EXPECT_EQ(table_copy(), full);

    // Zero stands for no request in a record's tag field, so releasing it must do nothing. Tag t
    // lives at index t - 1, and tag 0 would fall just before the table.
    tag_free(0);
    EXPECT_EQ(table_copy(), full);

    tag_free(TAG_COUNT);
    EXPECT_EQ(tag_table[TAG_COUNT - 1], nullptr);
    EXPECT_EQ(tag_alloc(&channel_records[5]), TAG_COUNT);
}

// A record field that names a free tag names nothing (its request was
// forgotten); handing the tag out clears it, in whichever record, so that the
// new request's reply cannot match it. Fields naming other tags stay.
TEST_F(records, handing_out_a_tag_clears_every_field_that_still_names_it) {
    // Tag 9 fills every field as a bystander. Tag 1 is then planted in a read field of another
    // record and in a write field of the very record that receives the tag.
    for (int k = 0; k < CHANNEL_COUNT; ++k) {
        channel_records[k] = busy_record(k);
        channel_records[k].read_tag = 9;
        channel_records[k].write_tag = 9;
    }
    channel_records[0].read_tag = 1;
    channel_records[3].write_tag = 1;
    channel_records[5].read_tag = 2;
    EXPECT_EQ(tag_alloc(&channel_records[3]), 1);
    EXPECT_EQ(channel_records[0].read_tag, 0);
    // tag_alloc leaves the new holder's own field at 0 as well; it returns the tag without storing
    // it in read_tag or write_tag.
    EXPECT_EQ(channel_records[3].write_tag, 0);
    EXPECT_EQ(channel_records[5].read_tag, 2);
    for (int k = 0; k < CHANNEL_COUNT; ++k) {
        channel_record expected = busy_record(k);
        expected.read_tag = k == 0 ? 0 : k == 5 ? 2 : 9;
        expected.write_tag = k == 3 ? 0 : 9;
        EXPECT_EQ(fields(channel_records[k]), fields(expected)) << k;
    }
}

// A board's number names at most tag 127, and 0x80 names tag 0: neither may
// reach past the table. Every record and every entry is made non-null, so a
// read just before or after the table would find something.
TEST_F(records, only_tags_1_to_127_have_a_holder) {
    for (int k = 0; k < CHANNEL_COUNT; ++k) channel_records[k] = busy_record(k);
    for (int t = 1; t <= TAG_COUNT; ++t)
        ASSERT_EQ(tag_alloc(&channel_records[t % CHANNEL_COUNT]), t);
    // The lookups run with the link lock held. The checks inside are EXPECT, not ASSERT, so a
    // failure cannot return early and skip the leave.
    link_lock_enter();
    EXPECT_EQ(tag_holder(1), &channel_records[1]);
    EXPECT_EQ(tag_holder(127), &channel_records[127 % CHANNEL_COUNT]);
    // Index t - 1 would be -1, 127 and 254 for these, each outside the 127 entries.
    for (int outside : {0, 128, 0xFF}) {
        EXPECT_EQ(tag_holder(static_cast<std::uint8_t>(outside)), nullptr) << outside;
    }
    link_lock_leave();
}

// ---- channel_cancel and channel_set_param ---------------------------------------------------

TEST_F(records, cancel_forgets_the_pending_tags_but_keeps_their_entries) {
    channel_record& r = channel_records[2];
    r = busy_record(2);
    r.read_tag = 5;
    r.write_tag = 9;
    // Entries are set by hand at index tag - 1, so tag 5 is entry 4 and tag 9 is entry 8.
    tag_table[4] = &r;
    tag_table[8] = &r;

    EXPECT_EQ(korvid::driver_table.channel_cancel(&r), 0);
    channel_record expected = busy_record(2);
    expected.read_tag = 0;
    expected.write_tag = 0;
    EXPECT_EQ(fields(r), fields(expected));
    // The entries stay taken because the board may still answer. The poll then finds the record,
    // sees that neither field names the tag, and frees it without a callback.
    EXPECT_EQ(tag_table[4], &r);
    EXPECT_EQ(tag_table[8], &r);
    // Neither tag is handed out again while its entry is taken.
    for (std::uint8_t t = tag_alloc(&r); t != TAG_NONE; t = tag_alloc(&r)) {
        EXPECT_NE(t, 5);
        EXPECT_NE(t, 9);
    }

    // On a record with nothing pending it changes nothing.
    channel_record& idle = channel_records[4];
    idle = busy_record(4);
    idle.read_tag = 0;
    idle.write_tag = 0;
    channel_record const before = idle;
    EXPECT_EQ(korvid::driver_table.channel_cancel(&idle), 0);
    EXPECT_EQ(fields(idle), fields(before));
}

struct param_case {
    std::int32_t selector;
    std::int32_t value;
    bool goes_to_read;
};

// Selector 0x101 has 1 in its low byte, so it shows that the whole selector is compared and not
// just that byte.
const param_case PARAM_CASES[] = {
    {1, 0x12345678, true},  {1, -5, true},   {0, 0x12345678, false},
    {2, 0x12345678, false}, {-1, -5, false}, {INT32_MIN, 0x7FFFFFFF, false},
    {0x101, 7, false},
};

TEST_F(records, set_param_selector_one_sets_read_param_and_any_other_write_param) {
    for (const param_case& c : PARAM_CASES) {
        channel_record& r = channel_records[1];
        r = busy_record(1);
        // The value comes before the selector; both are integers, so swapping them would still
        // compile.
        EXPECT_EQ(korvid::driver_table.channel_set_param(&r, c.value, c.selector), 0);
        channel_record expected = busy_record(1);
        (c.goes_to_read ? expected.read_param : expected.write_param) = c.value;
        EXPECT_EQ(fields(r), fields(expected)) << "selector " << c.selector;
    }
}

// ---- The operation table ------------------------------------------------------------------

TEST(operation_table, fixed_slots_return_their_constants) {
    // No fixture resets the host here, and the hook count at the end is absolute: one call for
    // each of the three slots.
    host_reset();
    EXPECT_EQ(korvid::driver_table.driver_slot_2(), 0);
    EXPECT_EQ(korvid::driver_table.driver_slot_5(), 0);
    std::int32_t const slot_6 = korvid::driver_table.driver_slot_6();
    EXPECT_EQ(slot_6, -1);
    EXPECT_EQ(slot_6 & 0xFFFF, 0xFFFF);
    EXPECT_EQ(host_hook_calls(), 3u);
}

// Turns functions of different types into plain integers, so they fit in one array.
template <typename F>
std::uintptr_t address_of(F* f) {
    return reinterpret_cast<std::uintptr_t>(f);
}

TEST(operation_table, twelve_slots_in_table_order) {
    const std::uintptr_t expected[] = {
        address_of(device_poll),        address_of(channel_request_30), address_of(driver_slot_2),
        address_of(channel_cancel),     address_of(channel_set_param),  address_of(driver_slot_5),
        address_of(driver_slot_6),      address_of(channel_request_3d), address_of(channel_read),
        address_of(channel_request_3f), address_of(channel_request_36), address_of(channel_write),
    };
    // Rules out padding or an extra slot, so the copy below covers exactly the twelve pointers.
    static_assert(sizeof(::driver_table) == sizeof expected);
    std::uintptr_t slots[12];
    std::memcpy(slots, &korvid::driver_table, sizeof slots);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(slots[i], expected[i]) << "slot " << i;
}

}  // namespace
}  // namespace korvid::test
