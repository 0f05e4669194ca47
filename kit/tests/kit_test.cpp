// korvid-sim.dll under Wine, used as a host author uses it: the shipped
// KORVID.dll, the board attached through korvid_sim.h, a boot, the six
// units, a write and a read through a channel's loopback, each named fault,
// the unload's reset, the lifetimes of attach and detach, and the trace.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "kit/tests/kit_session.h"
#include "tests/cases/row_name.h"
#include "winhost/import_patch.h"

#include <windows.h>

namespace korvid::kittest {
namespace {

constexpr std::uint64_t MS = 1000;

// Writes `text` on channel 2 and reads it back.
void write_and_read(kit_session& s, const std::string& text) {
    channel_record* const r = s.records.at(2);
    EXPECT_EQ(s.table->channel_write(r, 7, static_cast<std::int32_t>(text.size()), text.data(),
                                     record_write),
              0);
    s.poll_until(1);
    EXPECT_EQ(s.table->channel_read(r, 8, 64, "first", "second", record_read), 0);
    s.poll_until(2);
}

// The defaults boot at once, six units, a write and a read loop back.
TEST(kit_boot, defaults_boot_at_once_and_a_channel_loops_back) {
    kit_session s(defaults());
    ASSERT_TRUE(s.ready());
    ASSERT_EQ(s.boot(), 1);
    EXPECT_TRUE(s.said("68k board detected @2A0"));
    EXPECT_EQ(s.records.size(), std::size_t{6});
    write_and_read(s, "hello, board");
    ASSERT_EQ(s.completions.size(), std::size_t{2});
    EXPECT_TRUE(!s.completions[0].read);
    EXPECT_EQ(s.completions[0].user, 7u);
    EXPECT_TRUE(s.completions[1].read);
    EXPECT_EQ(s.completions[1].user, 8u);
    EXPECT_EQ(s.completions[1].bytes, std::string("hello, board"));

    korvid_sim_counters const c = s.counters();
    EXPECT_EQ(c.boots, 1u);
    EXPECT_EQ(c.resets, 0u);
    // The answer to the query, kernel.bin (13 blocks and the end), channels.bin
    // (3 and the end), the write and the read.
    EXPECT_EQ(c.messages_to_board, std::uint64_t{1 + 14 + 4 + 2});
    // Hello is a status, not a frame: the query, the two file requests, done
    // and the two replies.
    EXPECT_EQ(c.messages_from_board, std::uint64_t{6});
    EXPECT_TRUE(c.bytes_to_board > 12345u + 2500u);
    EXPECT_TRUE(c.port_reads > 0 && c.port_writes > 0);
    // The boot's closing pause of 2000 ms passed on the board's clock.
    EXPECT_TRUE(c.board_time_us >= 2000 * MS);
}

// FreeLibrary resets the board through the attached slots.
TEST(kit_unload, resets_the_board_through_the_attached_slots) {
    kit_session s(defaults());
    ASSERT_TRUE(s.ready());
    ASSERT_EQ(s.boot(), 1);
    s.unload();
    EXPECT_EQ(s.counters().resets, 1u);
    EXPECT_EQ(korvid_sim_detach(), KORVID_SIM_OK);
    EXPECT_EQ(korvid_sim_detach(), KORVID_SIM_ERR_NOT_ATTACHED);
}

struct fault_case {
    const char* name;
    std::uint32_t fault;
    std::uint32_t fault_after;
    std::uint16_t boot_result;
    const char* text;      // a text the module reports, or nullptr
    std::uint32_t resets;  // before the unload, which adds one whatever the fault
};

void PrintTo(const fault_case& f, std::ostream* os) { cases::print_row_name(f, os); }

const fault_case FAULTS[] = {
    // Three attempts, three resets.
    {.name = "no_board",
     .fault = KORVID_SIM_FAULT_NO_BOARD,
     .fault_after = 0,
     .boot_result = 0,
     .text = "68k not found at addr = 2A0",
     .resets = 3},
    // The error status, then three failed attempts.
    {.name = "a_refused_file",
     .fault = KORVID_SIM_FAULT_REFUSE_FILE,
     .fault_after = 0,
     .boot_result = 0,
     .text = "ERROR Returned: 2",
     .resets = 3},
    {.name = "replies_that_never_come",
     .fault = KORVID_SIM_FAULT_NO_REPLIES,
     .fault_after = 0,
     .boot_result = 1,
     .text = nullptr,
     .resets = 0},
    {.name = "a_board_that_stops_answering_after_one_request",
     .fault = KORVID_SIM_FAULT_STOPS_ANSWERING,
     .fault_after = 1,
     .boot_result = 1,
     .text = "time-out waiting for status",
     .resets = 0},
};

// Each named fault, as the host sees it.
class kit_faults : public ::testing::TestWithParam<fault_case> {};

TEST_P(kit_faults, as_the_host_sees_it) {
    const fault_case& f = GetParam();
    korvid_sim_config c = defaults();
    c.fault = f.fault;
    c.fault_after = f.fault_after;
    kit_session s(c);
    ASSERT_TRUE(s.ready());
    EXPECT_EQ(s.boot(), f.boot_result);
    if (f.boot_result == 1) {
        channel_record* const r = s.records.at(1);
        std::uint16_t const wrote = s.table->channel_write(r, 1, 3, "abc", record_write);
        s.poll_until(1, 5000);
        std::uint16_t const read = s.table->channel_read(r, 2, 3, "", "", record_read);
        s.poll_until(2, 5000);
        EXPECT_EQ(wrote, 0);
        if (f.fault == KORVID_SIM_FAULT_NO_REPLIES) {
            EXPECT_EQ(read, 0);
            EXPECT_EQ(s.completions.size(), std::size_t{0});
        } else {
            // The write went through and completed; the read's send timed out.
            EXPECT_EQ(read, ERR_REQUEST);
            EXPECT_EQ(s.completions.size(), std::size_t{1});
        }
    } else {
        EXPECT_EQ(s.records.size(), std::size_t{0});
        EXPECT_EQ(s.counters().boots, 0u);
    }
    if (f.text != nullptr) {
        EXPECT_TRUE(s.said(f.text)) << f.text;
    }
    EXPECT_EQ(s.counters().resets, f.resets);
    // The unload's reset reaches the board, silent or not, and is counted.
    s.unload();
    EXPECT_EQ(s.counters().resets, f.resets + 1);
}

INSTANTIATE_TEST_SUITE_P(kit, kit_faults, ::testing::ValuesIn(FAULTS), cases::row_name{});

// Virtual time makes a failed boot fast; real time follows the PC.
TEST(kit_clock, virtual_time_is_fast_and_real_time_follows_the_pc) {
    korvid_sim_config c = defaults();
    c.fault = KORVID_SIM_FAULT_NO_BOARD;
    {
        kit_session s(c);
        ASSERT_TRUE(s.ready());
        EXPECT_EQ(s.boot(), 0);
        // Three 1000 ms windows and three 8000 ms pauses on the board's clock.
        EXPECT_TRUE(s.counters().board_time_us >= 27000 * MS);
    }
    c = defaults();
    c.clock = KORVID_SIM_CLOCK_REAL;
    kit_session s(c);
    ASSERT_TRUE(s.ready());
    DWORD const before = GetTickCount();
    EXPECT_EQ(s.boot(), 1);
    DWORD const after = GetTickCount();
    std::uint64_t const board_us = s.counters().board_time_us;
    // The boot's 2000 ms pause is a real one; the board's clock kept up with it.
    EXPECT_TRUE(after - before >= 2000);
    EXPECT_TRUE(board_us >= 2000 * MS);
    write_and_read(s, "paced");
    s.poll_until(2, 100000);
    EXPECT_EQ(s.completions.size(), std::size_t{2});
}

// Attach once, detach after the unload, attach again.
TEST(kit_lifetime, attach_once_detach_after_the_unload_attach_again) {
    korvid_sim_config const c = defaults();
    std::string const path = test_folder() + "KORVID.dll";
    HMODULE const module = LoadLibraryA(path.c_str());
    ASSERT_TRUE(module != nullptr);
    EXPECT_EQ(korvid_sim_detach(), KORVID_SIM_ERR_NOT_ATTACHED);
    ASSERT_EQ(korvid_sim_attach(module, &c), KORVID_SIM_OK);
    EXPECT_EQ(korvid_sim_attach(module, &c), KORVID_SIM_ERR_ATTACHED);
    // Nothing touched the board yet: the detach gives the module its real
    // imports back, and a new board can come.
    EXPECT_EQ(korvid_sim_detach(), KORVID_SIM_OK);
    ASSERT_EQ(korvid_sim_attach(module, &c), KORVID_SIM_OK);
    using device_init_fn = decltype(&::device_init);
    auto const entry = reinterpret_cast<device_init_fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "device_init")));
    const char* const argv[] = {"KORVID", "0", "2A0", "0"};
    const driver_table* table = nullptr;
    // No services bound: the hook and texts go nowhere, the prefix is empty,
    // so the files are not found and the board waits for them.
    EXPECT_EQ(entry(
                  nullptr, 4, argv, &table,
                  [](std::int32_t, channel_record*, void*) -> std::int32_t { return 1; }, 0),
              0);
    // The module's unload would reset the board: it must stay.
    EXPECT_EQ(korvid_sim_detach(), KORVID_SIM_ERR_IN_USE);
    FreeLibrary(module);
    korvid_sim_counters counters{};
    EXPECT_EQ(korvid_sim_read_counters(&counters), KORVID_SIM_OK);
    EXPECT_EQ(counters.resets, 4u);  // three failed attempts and the unload
    EXPECT_EQ(korvid_sim_detach(), KORVID_SIM_OK);
    EXPECT_EQ(korvid_sim_read_counters(&counters), KORVID_SIM_ERR_NOT_ATTACHED);
}

struct bad_config {
    const char* name;
    void (*spoil)(korvid_sim_config&);
};

void PrintTo(const bad_config& b, std::ostream* os) { cases::print_row_name(b, os); }

const bad_config BAD_CONFIGS[] = {
    {.name = "size_not_set", .spoil = [](korvid_sim_config& c) { c.size = 0; }},
    {.name = "port_base_0", .spoil = [](korvid_sim_config& c) { c.port_base = 0; }},
    // device_init refuses a base below 0x100, so a board there could never boot.
    {.name = "port_base_ff", .spoil = [](korvid_sim_config& c) { c.port_base = 0xFF; }},
    {.name = "port_block_past_ffff", .spoil = [](korvid_sim_config& c) { c.port_base = 0xFFFD; }},
    {.name = "query_number_above_255", .spoil = [](korvid_sim_config& c) { c.query_mnum = 0x100; }},
    {.name = "unknown_clock", .spoil = [](korvid_sim_config& c) { c.clock = 2; }},
    {.name = "unknown_fault", .spoil = [](korvid_sim_config& c) { c.fault = 5; }},
    {.name = "a_refused_file_the_board_never_asks_for",
     .spoil =
         [](korvid_sim_config& c) {
             c.fault = KORVID_SIM_FAULT_REFUSE_FILE;
             c.fault_file = "other.bin";
         }},
    {.name = "an_empty_trace_path", .spoil = [](korvid_sim_config& c) { c.trace_path = ""; }},
};

// KORVID.dll loaded, with no board attached; freed at the end of the test.
class kit_arguments : public ::testing::Test {
protected:
    void SetUp() override {
        std::string const path = test_folder() + "KORVID.dll";
        module_ = LoadLibraryA(path.c_str());
        ASSERT_NE(module_, nullptr) << path;
    }
    void TearDown() override {
        // Nothing was attached by any of the refused calls.
        EXPECT_EQ(korvid_sim_detach(), KORVID_SIM_ERR_NOT_ATTACHED);
        if (module_ != nullptr) FreeLibrary(module_);
    }
    HMODULE module_ = nullptr;
};

class kit_bad_config : public kit_arguments, public ::testing::WithParamInterface<bad_config> {};

// A configuration the board can't take is refused.
TEST_P(kit_bad_config, is_refused) {
    korvid_sim_config c = defaults();
    GetParam().spoil(c);
    EXPECT_EQ(korvid_sim_attach(module_, &c), KORVID_SIM_ERR_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(kit_arguments, kit_bad_config, ::testing::ValuesIn(BAD_CONFIGS),
                         cases::row_name{});

// The ends of the port-base range are taken: the lowest base, 0x100, and
// the highest, 0xFFFC, whose block ends at 0xFFFF (the bases one past each
// end are refused above).
class kit_port_base_ends : public kit_arguments,
                           public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(kit_port_base_ends, are_taken) {
    korvid_sim_config c = defaults();
    c.port_base = GetParam();
    EXPECT_EQ(korvid_sim_attach(module_, &c), KORVID_SIM_OK) << std::hex << GetParam();
    EXPECT_EQ(korvid_sim_detach(), KORVID_SIM_OK);
}

INSTANTIATE_TEST_SUITE_P(kit_arguments, kit_port_base_ends,
                         ::testing::Values(std::uint16_t{0x100}, std::uint16_t{0xFFFC}),
                         [](const auto& p) { return p.param == 0x100 ? "lowest" : "highest"; });

// No module, no configuration, a module that is not KORVID.dll, a trace that
// can't be written: each refused.
TEST_F(kit_arguments, missing_or_foreign_module_and_unwritable_trace_are_refused) {
    korvid_sim_config c = defaults();
    EXPECT_EQ(korvid_sim_attach(nullptr, &c), KORVID_SIM_ERR_ARGUMENT);
    EXPECT_EQ(korvid_sim_attach(module_, nullptr), KORVID_SIM_ERR_ARGUMENT);
    // kernel32.dll imports no _inp.
    EXPECT_EQ(korvid_sim_attach(GetModuleHandleA("kernel32.dll"), &c), KORVID_SIM_ERR_NOT_KORVID);
    c.trace_path = "Z:\\no\\such\\folder\\trace.txt";
    EXPECT_EQ(korvid_sim_attach(module_, &c), KORVID_SIM_ERR_TRACE);
}

// The port traffic in korvid-host's trace format.
TEST(kit_trace, port_traffic_in_the_hosts_trace_format) {
    std::string const path = test_folder() + "kit_trace.txt";
    korvid_sim_config c = defaults();
    c.trace_path = path.c_str();
    {
        kit_session s(c);
        ASSERT_TRUE(s.ready());
        ASSERT_EQ(s.boot(), 1);
        write_and_read(s, "traced");
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string const t = text.str();
    EXPECT_TRUE(t.find("C Si:2A3 BOOT_HELLO") != std::string::npos);
    EXPECT_TRUE(t.find("S Co:2A3 BOOT_HELLO") != std::string::npos);
    EXPECT_TRUE(t.find("end of file") != std::string::npos);
    EXPECT_TRUE(t.find("read reply ch 2 tag 1: 6 bytes") != std::string::npos);
    std::remove(path.c_str());
}

// A recorder put in front of the board in the same slot, as a capture layer
// will be: it counts the module's port reads and calls on to what it replaced.
int(__cdecl* board_inp)(unsigned short) = nullptr;
std::uint64_t recorded_reads = 0;
int __cdecl recording_inp(unsigned short port) {
    ++recorded_reads;
    return board_inp(port);
}

// A patch over the board's slot calls on to the board.
TEST(kit_layers, a_patch_over_the_boards_slot_calls_on_to_the_board) {
    kit_session s(defaults());
    ASSERT_TRUE(s.ready());
    korvid::windows::import_patch recorder[] = {
        {"MSVCRT.DLL", "_inp", reinterpret_cast<void*>(recording_inp)}};
    ASSERT_TRUE(korvid::windows::patch_imports(s.module, recorder).empty());
    board_inp = reinterpret_cast<int(__cdecl*)(unsigned short)>(recorder[0].previous);
    recorded_reads = 0;
    ASSERT_EQ(s.boot(), 1);
    EXPECT_EQ(recorded_reads, s.counters().port_reads);
    EXPECT_EQ(korvid::windows::restore_imports(s.module, recorder), 1);
    std::uint64_t const before = recorded_reads;
    s.table->device_poll(nullptr);
    EXPECT_EQ(recorded_reads, before);  // the board again, directly
    // A patch that names a missing import changes nothing.
    korvid::windows::import_patch missing[] = {
        {"msvcrt.dll", "_inp", reinterpret_cast<void*>(recording_inp)},
        {"msvcrt.dll", "no_such_import", reinterpret_cast<void*>(recording_inp)}};
    EXPECT_EQ(korvid::windows::patch_imports(s.module, missing).size(), std::size_t{1});
    s.table->device_poll(nullptr);
    EXPECT_EQ(recorded_reads, before);
}

std::atomic<int> threaded_completions{0};
void KORVID_CALL count_read(std::uint32_t, std::uint16_t count, const std::uint8_t* bytes) {
    if (count == 4 && std::string(bytes, bytes + 4) == "ping") ++threaded_completions;
}
void KORVID_CALL count_write(std::uint32_t, std::int32_t, std::int32_t) { ++threaded_completions; }

// One thread polls while another writes and reads.
TEST(kit_threads, one_polls_while_another_writes_and_reads) {
    kit_session s(defaults());
    ASSERT_TRUE(s.ready());
    ASSERT_EQ(s.boot(), 1);
    threaded_completions = 0;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop) s.table->device_poll(nullptr);
    });
    int refused = 0;
    for (int i = 0; i < 6; ++i) {
        channel_record* const r = s.records.at(static_cast<std::size_t>(i));
        if (s.table->channel_write(r, 1, 4, "ping", count_write) != 0) ++refused;
        if (s.table->channel_read(r, 2, 4, "", "", count_read) != 0) ++refused;
    }
    // The poller's flag reads move the board's clock, so the replies come;
    // the bound only keeps a broken build from hanging.
    for (int i = 0; i < 10000 && threaded_completions < 12; ++i) Sleep(1);
    stop = true;
    poller.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(threaded_completions.load(), 12);
}

}  // namespace
}  // namespace korvid::kittest
