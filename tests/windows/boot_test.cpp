// KORVID.dll's start-up under Wine against the simulated board: a boot with
// file downloads read through msvcrt's _open/_read, a board that is not
// found, the configuration words as msvcrt's sscanf reads them, and the
// reset that unloading writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cases/config_words.h"
#include "tests/cases/row_name.h"
#include "tests/windows/session.h"

// After the project's headers: windows.h defines the priority names that
// platform/native/machine.h declares as constants.
#include <windows.h>

namespace korvid::wintest {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    // Line ends and Ctrl-Z first: a file opened in text mode would lose them.
    std::vector<std::uint8_t> bytes{'\r', '\n', 0x1A, '\n', '\r'};
    for (std::size_t i = bytes.size(); i < size; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i * 7 + seed));
    bytes.resize(size);
    return bytes;
}

std::vector<std::uint16_t> block_lengths(const sim::downloaded_file& f) {
    std::vector<std::uint16_t> lens;
    for (const sim::file_block& b : f.blocks) lens.push_back(b.len);
    return lens;
}

std::vector<std::uint8_t> block_numbers(const sim::downloaded_file& f) {
    std::vector<std::uint8_t> numbers;
    for (const sim::file_block& b : f.blocks) numbers.push_back(b.number);
    return numbers;
}

bool priorities_normal() {
    return GetPriorityClass(GetCurrentProcess()) == NORMAL_PRIORITY_CLASS &&
           GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_NORMAL;
}

TEST(boot, with_files) {
    session s;
    ASSERT_TRUE(s.module.loaded());
    std::string const folder = file_folder("boot");
    std::vector<std::uint8_t> const kernel = pattern(2500, 1);    // 1000 + 1000 + 500
    std::vector<std::uint8_t> const channels = pattern(1000, 2);  // one full block
    ASSERT_TRUE(write_file(folder + "kernel.bin", kernel));
    ASSERT_TRUE(write_file(folder + "channels.bin", channels));
    ASSERT_TRUE(write_file(folder + "empty.bin", {}));
    s.module.host().file_prefix = folder;
    s.board.set_boot_script(sim::boot_script{}
                                .hello()
                                .drain()
                                .file_a("kernel.bin")
                                .file_b("channels.bin")
                                .file_a("empty.bin")
                                .file_a("missing.bin", false)
                                .query(0x05)
                                .done());
    s.accept_mask = 0b010101;  // channels 0, 2 and 4
    s.module.sample_priorities(true);

    ASSERT_EQ(s.init(10), 1);
    s.module.sample_priorities(false);

    EXPECT_NE(s.table, nullptr);
    std::vector<std::uint8_t> const commands = s.board.commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(commands.begin(), commands.begin() + 3),
              (std::vector<std::uint8_t>{0x55, 0x50, 0x5A}));
    EXPECT_EQ(s.board.drains(), std::vector<int>{1024});

    // The files arrive byte for byte: opened as raw bytes, no line-end or
    // end-of-file translation.
    auto const k = s.board.download("kernel.bin");
    auto const c = s.board.download("channels.bin");
    auto const e = s.board.download("empty.bin");
    ASSERT_TRUE(k && c && e);
    EXPECT_TRUE(k->complete && c->complete && e->complete);
    EXPECT_TRUE(k->bytes == kernel);
    EXPECT_EQ(block_lengths(*k), (std::vector<std::uint16_t>{1004, 1004, 504}));
    EXPECT_EQ(block_numbers(*k), (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_TRUE(c->bytes == channels);
    EXPECT_EQ(block_lengths(*c), std::vector<std::uint16_t>{1004});
    EXPECT_TRUE(e->bytes.empty() && e->blocks.empty());
    // The file that can't be opened: requested, nothing sent for it.
    auto const m = s.board.download("missing.bin");
    EXPECT_TRUE(m && m->blocks.empty() && !m->complete);
    EXPECT_EQ(s.module.host().prefix_calls, 4u);

    ASSERT_EQ(s.board.query_answers().size(), 1u);
    sim::received_frame const answer = s.board.query_answers()[0];
    EXPECT_EQ(answer.mnum(), 0x85);
    EXPECT_EQ(answer.data, std::vector<std::uint8_t>{0x01});

    EXPECT_EQ(s.module.host().messages,
              (std::vector<host_message_line>{{"KORVID", "can't open file 'missing.bin'"},
                                              {"KORVID", "68k board detected @2A0"}}));
    EXPECT_GT(s.module.host().hook_calls, 0u);

    // Registration through the C callback: it found each record's
    // channel_index where the header puts it; accepted records got their unit.
    EXPECT_EQ(c_host_accepted_units(), 3);
    EXPECT_EQ(c_host_last_unit(), 15);
    for (int ch = 0; ch < 6; ++ch) {
        ASSERT_NE(s.record(ch), nullptr);
        EXPECT_EQ(s.record(ch)->unit, (s.accept_mask >> ch) & 1 ? 10 + ch : 0);
    }
    EXPECT_EQ(s.module.bus().sleeps, std::vector<std::uint32_t>{2000});

    // Every frame byte went out with the process in the high priority class
    // and the thread above normal; afterwards both are back.
    std::size_t data_writes = 0;
    std::size_t raised = 0;
    for (const access_priority& p : s.module.bus().priorities) {
        if (!p.out || p.port != BASE + wire::PORT_DATA) continue;
        ++data_writes;
        if (p.raised) ++raised;
    }
    EXPECT_GT(data_writes, kernel.size() + channels.size());
    EXPECT_EQ(raised, data_writes);
    EXPECT_TRUE(priorities_normal());
    EXPECT_TRUE(s.board.protocol_errors().empty());

    // Unloading resets the board.
    int const resets = s.board.resets();
    s.module.unload();
    EXPECT_EQ(s.board.resets(), resets + 1);
    EXPECT_EQ(s.board.commands().back(), wire::CMD_RESET);
}

TEST(boot, board_not_found) {
    session s;  // no boot script: the board never raises attention
    ASSERT_TRUE(s.module.loaded());
    s.module.sample_priorities(true);
    const driver_table* const untouched = reinterpret_cast<const driver_table*>(0x1234);
    s.table = untouched;

    EXPECT_EQ(s.init(0, OPT_VERBOSE), 0);
    s.module.sample_priorities(false);

    EXPECT_TRUE(s.table == untouched);
    EXPECT_EQ(c_host_last_unit(), -1);  // no unit offered
    // Three attempts: a 1000 ms wait for attention, a reset and an 8000 ms
    // pause each, on virtual time.
    std::vector<std::uint64_t> reset_ms;
    for (const sim::timed_byte& cmd : s.board.command_log()) {
        EXPECT_EQ(cmd.value, wire::CMD_RESET);
        reset_ms.push_back(cmd.time_us / 1000);
    }
    EXPECT_EQ(reset_ms, (std::vector<std::uint64_t>{1000, 10000, 19000}));
    EXPECT_EQ(s.module.bus().sleeps, (std::vector<std::uint32_t>{8000, 8000, 8000}));
    EXPECT_EQ(s.board.now_us() / 1000, 27000u);
    EXPECT_EQ(s.module.host().messages,
              (std::vector<host_message_line>{{"KORVID", "68k not found at addr = 2A0"}}));

    // The waits ran with the priorities raised.
    std::size_t flag_reads = 0;
    std::size_t raised = 0;
    for (const access_priority& p : s.module.bus().priorities) {
        if (p.out || p.port != BASE + wire::PORT_FLAGS) continue;
        ++flag_reads;
        if (p.raised) ++raised;
    }
    EXPECT_GE(flag_reads, 3000u);
    EXPECT_EQ(raised, flag_reads);
    EXPECT_TRUE(priorities_normal());

    // The failed call left port_base set: unloading resets that block.
    s.module.unload();
    EXPECT_EQ(s.board.command_log().size(), 4u);
    EXPECT_EQ(s.board.commands().back(), wire::CMD_RESET);
}

// A board may send each boot event any number of times: 10 000 notes and
// then MSG_BOOT_DONE boot in the first attempt. A board that never completes
// is stopped by board time: each attempt fails 10 s after it began, as a
// silent board does, with a reset and a pause after each.
TEST(boot, board_that_keeps_talking_boots_or_fails_each_attempt_by_time) {
    constexpr int NOTES = 10000;
    for (bool const done : {true, false}) {
        SCOPED_TRACE(done);
        sim::board_config config;
        if (!done) config.reaction_us = 2000;  // the script outlasts an attempt
        session s(config);
        ASSERT_TRUE(s.module.loaded());
        sim::boot_script script;
        for (int i = 0; i < NOTES; ++i) script.note();
        s.board.set_boot_script(done ? script.done() : script);
        EXPECT_EQ(s.init(0, OPT_VERBOSE), done ? 1 : 0);
        EXPECT_EQ(s.board.resets(), done ? 0 : 3);
        if (done) {
            EXPECT_EQ(s.board.frames_served().size(), static_cast<std::size_t>(NOTES) + 1);
        }
        std::vector<std::uint32_t> const pauses =
            done ? std::vector<std::uint32_t>{2000} : std::vector<std::uint32_t>{8000, 8000, 8000};
        EXPECT_EQ(s.module.bus().sleeps, pauses);
        if (!done) {
            // Three attempts of 10 s and the exchange under way, three pauses.
            EXPECT_GE(s.board.now_us(), 3u * 18'000'000 - 3000);
            EXPECT_LT(s.board.now_us(), 3u * 18'100'000);
        }
        std::string const verdict =
            done ? "68k board detected @2A0" : "68k not found at addr = 2A0";
        EXPECT_EQ(s.texts(), std::vector<std::string>{verdict});
    }
}

DWORD WINAPI idle_thread(LPVOID) { return 0; }

// The loader's thread attach and detach notifications are entries into the
// module too: each calls the host's entry hook, and touches no port.
TEST(unload, thread_notifications_call_the_entry_hook) {
    session s;
    ASSERT_TRUE(s.module.loaded());
    std::uint64_t const before = s.module.host().hook_calls;
    HANDLE const thread = CreateThread(nullptr, 0, idle_thread, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(s.module.host().hook_calls, before + 2);
    EXPECT_EQ(s.board.access_count(), 0u);
}

TEST(unload, before_device_init_touches_no_port) {
    session s;
    ASSERT_TRUE(s.module.loaded());
    s.module.unload();
    EXPECT_EQ(s.board.access_count(), 0u);
}

// ---- Registration ----------------------------------------------------------------------

// What a host that restarts the board knows when the units are offered again:
// the table slot and the records of the first boot.
struct second_offer {
    const driver_table** table;
    channel_record* offered_first;
    channel_record* read_on;
    channel_record* param_on;
};

std::int32_t KORVID_CALL use_later_records(std::int32_t, channel_record* record, void* context) {
    auto* const c = static_cast<second_offer*>(context);
    if (record == c->offered_first) {
        const driver_table& t = **c->table;
        EXPECT_EQ(t.channel_read(c->read_on, 0xCD, 4, "", "", record_read_done), 0);
        EXPECT_EQ(t.channel_set_param(c->param_on, 0x77, 1), 0);
    }
    return 1;
}

// Whatever the host does inside any register_unit call, on any record, holds:
// a read on channel 1 and channel 2's read parameter, made while unit 0 is
// offered, survive the acceptance of units 1 and 2, and the read completes.
TEST(registration, requests_inside_one_offer_on_later_records_hold) {
    session s;
    ASSERT_TRUE(s.module.loaded());
    ASSERT_NO_FATAL_FAILURE(s.boot_quickly());
    second_offer offer{&s.table, s.record(0), s.record(1), s.record(2)};
    s.board.set_boot_script(sim::boot_script::quick());
    ASSERT_EQ(s.module.device_init(&offer, {"0", "2A0", "0"}, &s.table, use_later_records, 0), 1);
    EXPECT_EQ(s.record(1)->read_tag, 1);
    EXPECT_EQ(s.record(2)->read_param, 0x77);
    for (int i = 0; i < 100 && reads_completed().empty(); ++i) {
        EXPECT_EQ(s.table->device_poll(nullptr), 1);
        s.board.advance_us(1000);
    }
    ASSERT_EQ(reads_completed().size(), 1u);
    EXPECT_EQ(reads_completed()[0].user, 0xCDu);
    EXPECT_EQ(s.record(1)->read_tag, 0);
}

// The words as msvcrt's sscanf reads them, from the table the native tests
// run too; the unload resets the block they configured, or touches no port.
class config_words : public ::testing::TestWithParam<cases::config_words_row> {};

TEST_P(config_words, parse_as_msvcrt_reads_them) {
    const cases::config_words_row& c = GetParam();
    session s(session::config_at(c.port_base != 0 ? c.port_base : BASE));
    ASSERT_TRUE(s.module.loaded());
    s.board.set_boot_script(sim::boot_script::quick());
    std::uint16_t const result =
        s.module.device_init(&s.accept_mask, c.words, &s.table, c_host_register_unit(), 0);
    EXPECT_EQ(result, c.result);
    if (result == 1) {
        EXPECT_EQ(s.record(0)->unit, c.first_unit);
    }
    if (result == 0) {
        EXPECT_EQ(s.board.access_count(), 0u);
    }
    EXPECT_TRUE(s.module.host().messages.empty());  // OPT_VERBOSE clear
    std::size_t const before = s.board.access_log().size();
    s.module.unload();
    std::vector<sim::port_access> const log = s.board.access_log();
    std::vector<std::uint16_t> unload_ports;
    for (std::size_t i = before; i < log.size(); ++i) unload_ports.push_back(log[i].port);
    EXPECT_EQ(unload_ports,
              c.port_base != 0
                  ? std::vector<std::uint16_t>{static_cast<std::uint16_t>(c.port_base + 3)}
                  : std::vector<std::uint16_t>{});
}

INSTANTIATE_TEST_SUITE_P(config, config_words, ::testing::ValuesIn(cases::CONFIG_WORDS),
                         cases::row_name{});

}  // namespace
}  // namespace korvid::wintest
