// korvid-sim.dll under Wine, used as a host author uses it: the shipped
// KORVID.dll, the board attached through korvid_sim.h, a boot, the six
// units, a write and a read through a channel's loopback, each named fault,
// the unload's reset, the lifetimes of attach and detach, and the trace.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kit/tests/kit_session.h"
#include "kit/windows/import_patch.h"
#include "tests/windows/check.h"

#include <windows.h>

namespace korvid::kittest {
namespace {

constexpr std::uint64_t MS = 1000;

// Writes `text` on channel 2 and reads it back.
void write_and_read(kit_session& s, const std::string& text) {
    channel_record* const r = s.records.at(2);
    CHECK_EQ(s.table->channel_write(r, 7, static_cast<std::int32_t>(text.size()), text.data(),
                                    record_write),
             0);
    s.poll_until(1);
    CHECK_EQ(s.table->channel_read(r, 8, 64, "first", "second", record_read), 0);
    s.poll_until(2);
}

TEST_CASE("kit.boot: the defaults boot at once, six units, a write and a read loop back") {
    kit_session s(defaults());
    REQUIRE_EQ(s.boot(), 1);
    CHECK(s.said("68k board detected @2A0"));
    CHECK_EQ(s.records.size(), std::size_t{6});
    write_and_read(s, "hello, board");
    REQUIRE_EQ(s.completions.size(), std::size_t{2});
    CHECK(!s.completions[0].read);
    CHECK_EQ(s.completions[0].user, 7u);
    CHECK(s.completions[1].read);
    CHECK_EQ(s.completions[1].user, 8u);
    CHECK_EQ(s.completions[1].bytes, std::string("hello, board"));

    korvid_sim_counters const c = s.counters();
    CHECK_EQ(c.boots, 1u);
    CHECK_EQ(c.resets, 0u);
    // The answer to the query, kernel.bin (13 blocks and the end), channels.bin
    // (3 and the end), the write and the read.
    CHECK_EQ(c.messages_to_board, std::uint64_t{1 + 14 + 4 + 2});
    // Hello is a status, not a frame: the query, the two file requests, done
    // and the two replies.
    CHECK_EQ(c.messages_from_board, std::uint64_t{6});
    CHECK(c.bytes_to_board > 12345u + 2500u);
    CHECK(c.port_reads > 0 && c.port_writes > 0);
    // The boot's closing pause of 2000 ms passed on the board's clock.
    CHECK(c.board_time_us >= 2000 * MS);
}

TEST_CASE("kit.unload: FreeLibrary resets the board through the attached slots") {
    kit_session s(defaults());
    REQUIRE_EQ(s.boot(), 1);
    s.unload();
    CHECK_EQ(s.counters().resets, 1u);
    CHECK_EQ(korvid_sim_detach(), KORVID_SIM_OK);
    CHECK_EQ(korvid_sim_detach(), KORVID_SIM_ERR_NOT_ATTACHED);
}

struct fault_case {
    const char* what;
    std::uint32_t fault;
    std::uint32_t fault_after;
    std::uint16_t boot_result;
    const char* text;  // a text the module reports, or nullptr
    std::uint32_t resets;
};

const fault_case FAULTS[] = {
    {"no board: three attempts, three resets", KORVID_SIM_FAULT_NO_BOARD, 0, 0,
     "68k not found at addr = 2A0", 3},
    {"a refused file: the error status, then three failed attempts", KORVID_SIM_FAULT_REFUSE_FILE,
     0, 0, "ERROR Returned: 2", 3},
    {"replies that never come", KORVID_SIM_FAULT_NO_REPLIES, 0, 1, nullptr, 0},
    {"a board that stops answering after one request", KORVID_SIM_FAULT_STOPS_ANSWERING, 1, 1,
     "time-out waiting for status", 0},
};

TEST_CASE("kit.faults: each named fault, as the host sees it") {
    for (const fault_case& f : FAULTS) {
        std::printf("  %s\n", f.what);
        korvid_sim_config c = defaults();
        c.fault = f.fault;
        c.fault_after = f.fault_after;
        kit_session s(c);
        CHECK_EQ(s.boot(), f.boot_result);
        if (f.boot_result == 1) {
            channel_record* const r = s.records.at(1);
            std::uint16_t const wrote = s.table->channel_write(r, 1, 3, "abc", record_write);
            s.poll_until(1, 5000);
            std::uint16_t const read = s.table->channel_read(r, 2, 3, "", "", record_read);
            s.poll_until(2, 5000);
            CHECK_EQ(wrote, 0);
            if (f.fault == KORVID_SIM_FAULT_NO_REPLIES) {
                CHECK_EQ(read, 0);
                CHECK_EQ(s.completions.size(), std::size_t{0});
            } else {
                // The write went through and completed; the read's send timed out.
                CHECK_EQ(read, ERR_REQUEST);
                CHECK_EQ(s.completions.size(), std::size_t{1});
            }
        } else {
            CHECK_EQ(s.records.size(), std::size_t{0});
            CHECK_EQ(s.counters().boots, 0u);
        }
        if (f.text != nullptr) CHECK(s.said(f.text));
        CHECK_EQ(s.counters().resets, f.resets);
    }
}

TEST_CASE("kit.clock: virtual time makes a failed boot fast; real time follows the PC") {
    korvid_sim_config c = defaults();
    c.fault = KORVID_SIM_FAULT_NO_BOARD;
    {
        kit_session s(c);
        CHECK_EQ(s.boot(), 0);
        // Three 1000 ms windows and three 8000 ms pauses on the board's clock.
        CHECK(s.counters().board_time_us >= 27000 * MS);
    }
    c = defaults();
    c.clock = KORVID_SIM_CLOCK_REAL;
    kit_session s(c);
    DWORD const before = GetTickCount();
    CHECK_EQ(s.boot(), 1);
    DWORD const after = GetTickCount();
    std::uint64_t const board_us = s.counters().board_time_us;
    // The boot's 2000 ms pause is a real one; the board's clock kept up with it.
    CHECK(after - before >= 2000);
    CHECK(board_us >= 2000 * MS);
    write_and_read(s, "paced");
    s.poll_until(2, 100000);
    CHECK_EQ(s.completions.size(), std::size_t{2});
}

TEST_CASE("kit.lifetime: attach once, detach after the unload, attach again") {
    korvid_sim_config const c = defaults();
    std::string const path = test_folder() + "KORVID.dll";
    HMODULE const module = LoadLibraryA(path.c_str());
    REQUIRE(module != nullptr);
    CHECK_EQ(korvid_sim_detach(), KORVID_SIM_ERR_NOT_ATTACHED);
    REQUIRE_EQ(korvid_sim_attach(module, &c), KORVID_SIM_OK);
    CHECK_EQ(korvid_sim_attach(module, &c), KORVID_SIM_ERR_ATTACHED);
    // Nothing touched the board yet: the detach gives the module its real
    // imports back, and a new board can come.
    CHECK_EQ(korvid_sim_detach(), KORVID_SIM_OK);
    REQUIRE_EQ(korvid_sim_attach(module, &c), KORVID_SIM_OK);
    using device_init_fn = decltype(&::device_init);
    auto const entry = reinterpret_cast<device_init_fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "device_init")));
    const char* const argv[] = {"KORVID", "0", "2A0", "0"};
    const driver_table* table = nullptr;
    // No services bound: the hook and texts go nowhere, the prefix is empty,
    // so the files are not found and the board waits for them.
    CHECK_EQ(entry(
                 nullptr, 4, argv, &table,
                 [](std::int32_t, channel_record*, void*) -> std::int32_t { return 1; }, 0),
             0);
    // The module's unload would reset the board: it must stay.
    CHECK_EQ(korvid_sim_detach(), KORVID_SIM_ERR_IN_USE);
    FreeLibrary(module);
    korvid_sim_counters counters{};
    CHECK_EQ(korvid_sim_read_counters(&counters), KORVID_SIM_OK);
    CHECK_EQ(counters.resets, 4u);  // three failed attempts and the unload
    CHECK_EQ(korvid_sim_detach(), KORVID_SIM_OK);
    CHECK_EQ(korvid_sim_read_counters(&counters), KORVID_SIM_ERR_NOT_ATTACHED);
}

struct bad_config {
    const char* what;
    void (*spoil)(korvid_sim_config&);
};

const bad_config BAD_CONFIGS[] = {
    {"size not set", [](korvid_sim_config& c) { c.size = 0; }},
    {"port base 0", [](korvid_sim_config& c) { c.port_base = 0; }},
    {"port block past 0xFFFF", [](korvid_sim_config& c) { c.port_base = 0xFFFD; }},
    {"query number above 255", [](korvid_sim_config& c) { c.query_mnum = 0x100; }},
    {"unknown clock", [](korvid_sim_config& c) { c.clock = 2; }},
    {"unknown fault", [](korvid_sim_config& c) { c.fault = 5; }},
    {"a refused file the board never asks for",
     [](korvid_sim_config& c) {
         c.fault = KORVID_SIM_FAULT_REFUSE_FILE;
         c.fault_file = "other.bin";
     }},
    {"an empty trace path", [](korvid_sim_config& c) { c.trace_path = ""; }},
};

TEST_CASE("kit.arguments: a configuration or module the board can't take is refused") {
    std::string const path = test_folder() + "KORVID.dll";
    HMODULE const module = LoadLibraryA(path.c_str());
    REQUIRE(module != nullptr);
    for (const bad_config& b : BAD_CONFIGS) {
        korvid_sim_config c = defaults();
        b.spoil(c);
        if (!CHECK_EQ(korvid_sim_attach(module, &c), KORVID_SIM_ERR_ARGUMENT))
            std::printf("  %s\n", b.what);
    }
    korvid_sim_config c = defaults();
    CHECK_EQ(korvid_sim_attach(nullptr, &c), KORVID_SIM_ERR_ARGUMENT);
    CHECK_EQ(korvid_sim_attach(module, nullptr), KORVID_SIM_ERR_ARGUMENT);
    // kernel32.dll imports no _inp.
    CHECK_EQ(korvid_sim_attach(GetModuleHandleA("kernel32.dll"), &c), KORVID_SIM_ERR_NOT_KORVID);
    c.trace_path = "Z:\\no\\such\\folder\\trace.txt";
    CHECK_EQ(korvid_sim_attach(module, &c), KORVID_SIM_ERR_TRACE);
    // Nothing was attached by any of these.
    CHECK_EQ(korvid_sim_detach(), KORVID_SIM_ERR_NOT_ATTACHED);
    FreeLibrary(module);
}

TEST_CASE("kit.trace: the port traffic in korvid-host's trace format") {
    std::string const path = test_folder() + "kit_trace.txt";
    korvid_sim_config c = defaults();
    c.trace_path = path.c_str();
    {
        kit_session s(c);
        REQUIRE_EQ(s.boot(), 1);
        write_and_read(s, "traced");
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string const t = text.str();
    CHECK(t.find("C Si:2A3 BOOT_HELLO") != std::string::npos);
    CHECK(t.find("S Co:2A3 BOOT_HELLO") != std::string::npos);
    CHECK(t.find("end of file") != std::string::npos);
    CHECK(t.find("read reply ch 2 tag 1: 6 bytes") != std::string::npos);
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

TEST_CASE("kit.layers: a patch over the board's slot calls on to the board") {
    kit_session s(defaults());
    korvid::windows::import_patch recorder[] = {
        {"MSVCRT.DLL", "_inp", reinterpret_cast<void*>(recording_inp)}};
    REQUIRE(korvid::windows::patch_imports(s.module, recorder).empty());
    board_inp = reinterpret_cast<int(__cdecl*)(unsigned short)>(recorder[0].previous);
    recorded_reads = 0;
    REQUIRE_EQ(s.boot(), 1);
    CHECK_EQ(recorded_reads, s.counters().port_reads);
    CHECK_EQ(korvid::windows::restore_imports(s.module, recorder), 1);
    std::uint64_t const before = recorded_reads;
    s.table->device_poll(nullptr);
    CHECK_EQ(recorded_reads, before);  // the board again, directly
    // A patch that names a missing import changes nothing.
    korvid::windows::import_patch missing[] = {
        {"msvcrt.dll", "_inp", reinterpret_cast<void*>(recording_inp)},
        {"msvcrt.dll", "no_such_import", reinterpret_cast<void*>(recording_inp)}};
    CHECK_EQ(korvid::windows::patch_imports(s.module, missing).size(), std::size_t{1});
    s.table->device_poll(nullptr);
    CHECK_EQ(recorded_reads, before);
}

std::atomic<int> threaded_completions{0};
void KORVID_CALL count_read(std::uint32_t, std::uint16_t count, const std::uint8_t* bytes) {
    if (count == 4 && std::string(bytes, bytes + 4) == "ping") ++threaded_completions;
}
void KORVID_CALL count_write(std::uint32_t, std::int32_t, std::int32_t) { ++threaded_completions; }

TEST_CASE("kit.threads: one thread polls while another writes and reads") {
    kit_session s(defaults());
    REQUIRE_EQ(s.boot(), 1);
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
    CHECK_EQ(refused, 0);
    CHECK_EQ(threaded_completions.load(), 12);
}

}  // namespace
}  // namespace korvid::kittest
