// KORVID.dll's start-up under Wine against the simulated board: a boot with
// file downloads read through msvcrt's _open/_read, a board that is not
// found, the configuration words as msvcrt's sscanf reads them, and the
// reset that unloading writes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/windows/check.h"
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

TEST_CASE("boot.with_files") {
    session s;
    std::string const folder = file_folder("boot");
    std::vector<std::uint8_t> const kernel = pattern(2500, 1);    // 1000 + 1000 + 500
    std::vector<std::uint8_t> const channels = pattern(1000, 2);  // one full block
    write_file(folder + "kernel.bin", kernel);
    write_file(folder + "channels.bin", channels);
    write_file(folder + "empty.bin", {});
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

    REQUIRE_EQ(s.init(10), 1);
    s.module.sample_priorities(false);

    CHECK(s.table != nullptr);
    std::vector<std::uint8_t> const commands = s.board.commands();
    CHECK_EQ(std::vector<std::uint8_t>(commands.begin(), commands.begin() + 3),
             (std::vector<std::uint8_t>{0x55, 0x50, 0x5A}));
    CHECK_EQ(s.board.drains(), std::vector<int>{1024});

    // The files arrive byte for byte: opened as raw bytes, no line-end or
    // end-of-file translation.
    auto const k = s.board.download("kernel.bin");
    auto const c = s.board.download("channels.bin");
    auto const e = s.board.download("empty.bin");
    REQUIRE(k && c && e);
    CHECK(k->complete && c->complete && e->complete);
    CHECK(k->bytes == kernel);
    CHECK_EQ(block_lengths(*k), (std::vector<std::uint16_t>{1004, 1004, 504}));
    CHECK_EQ(block_numbers(*k), (std::vector<std::uint8_t>{0, 1, 2}));
    CHECK(c->bytes == channels);
    CHECK_EQ(block_lengths(*c), std::vector<std::uint16_t>{1004});
    CHECK(e->bytes.empty() && e->blocks.empty());
    // The file that can't be opened: requested, nothing sent for it.
    auto const m = s.board.download("missing.bin");
    CHECK(m && m->blocks.empty() && !m->complete);
    CHECK_EQ(s.module.host().prefix_calls, 4u);

    REQUIRE_EQ(s.board.query_answers().size(), 1u);
    sim::received_frame const answer = s.board.query_answers()[0];
    CHECK_EQ(answer.mnum(), 0x85);
    CHECK_EQ(answer.data, std::vector<std::uint8_t>{0x01});

    CHECK_EQ(s.module.host().messages,
             (std::vector<host_message_line>{{"KORVID", "can't open file 'missing.bin'"},
                                             {"KORVID", "68k board detected @2A0"}}));
    CHECK(s.module.host().hook_calls > 0);

    // Registration through the C callback: it found each record's
    // channel_index where the header puts it; accepted records got their unit.
    CHECK_EQ(c_host_accepted_units(), 3);
    CHECK_EQ(c_host_last_unit(), 15);
    for (int ch = 0; ch < 6; ++ch) {
        REQUIRE(s.record(ch) != nullptr);
        CHECK_EQ(s.record(ch)->unit, (s.accept_mask >> ch) & 1 ? 10 + ch : 0);
    }
    CHECK_EQ(s.module.bus().sleeps, std::vector<std::uint32_t>{2000});

    // Every frame byte went out with the process in the high priority class
    // and the thread above normal; afterwards both are back.
    std::size_t data_writes = 0;
    std::size_t raised = 0;
    for (const access_priority& p : s.module.bus().priorities) {
        if (!p.out || p.port != BASE + sim::PORT_DATA) continue;
        ++data_writes;
        if (p.raised) ++raised;
    }
    CHECK(data_writes > kernel.size() + channels.size());
    CHECK_EQ(raised, data_writes);
    CHECK(priorities_normal());
    CHECK(s.board.protocol_errors().empty());

    // Unloading resets the board.
    int const resets = s.board.resets();
    s.module.unload();
    CHECK_EQ(s.board.resets(), resets + 1);
    CHECK_EQ(s.board.commands().back(), sim::CMD_RESET);
}

TEST_CASE("boot.board_not_found") {
    session s;  // no boot script: the board never raises attention
    s.module.sample_priorities(true);
    const driver_table* const untouched = reinterpret_cast<const driver_table*>(0x1234);
    s.table = untouched;

    CHECK_EQ(s.init(0, OPT_VERBOSE), 0);
    s.module.sample_priorities(false);

    CHECK(s.table == untouched);
    CHECK_EQ(c_host_last_unit(), -1);  // no unit offered
    // Three attempts: a 1000 ms wait for attention, a reset and an 8000 ms
    // pause each, on virtual time.
    std::vector<std::uint64_t> reset_ms;
    for (const sim::timed_byte& cmd : s.board.command_log()) {
        CHECK_EQ(cmd.value, sim::CMD_RESET);
        reset_ms.push_back(cmd.time_us / 1000);
    }
    CHECK_EQ(reset_ms, (std::vector<std::uint64_t>{1000, 10000, 19000}));
    CHECK_EQ(s.module.bus().sleeps, (std::vector<std::uint32_t>{8000, 8000, 8000}));
    CHECK_EQ(s.board.now_us() / 1000, 27000u);
    CHECK_EQ(s.module.host().messages,
             (std::vector<host_message_line>{{"KORVID", "68k not found at addr = 2A0"}}));

    // The waits ran with the priorities raised.
    std::size_t flag_reads = 0;
    std::size_t raised = 0;
    for (const access_priority& p : s.module.bus().priorities) {
        if (p.out || p.port != BASE + sim::PORT_FLAGS) continue;
        ++flag_reads;
        if (p.raised) ++raised;
    }
    CHECK(flag_reads >= 3000);
    CHECK_EQ(raised, flag_reads);
    CHECK(priorities_normal());

    // The failed call left port_base set: unloading resets that block.
    s.module.unload();
    CHECK_EQ(s.board.command_log().size(), 4u);
    CHECK_EQ(s.board.commands().back(), sim::CMD_RESET);
}

DWORD WINAPI idle_thread(LPVOID) { return 0; }

// The loader's thread attach and detach notifications are entries into the
// module too: each calls the host's entry hook, and touches no port.
TEST_CASE("unload.thread_notifications_call_the_entry_hook") {
    session s;
    std::uint64_t const before = s.module.host().hook_calls;
    HANDLE const thread = CreateThread(nullptr, 0, idle_thread, nullptr, 0, nullptr);
    REQUIRE(thread != nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CHECK_EQ(s.module.host().hook_calls, before + 2);
    CHECK_EQ(s.board.access_count(), 0u);
}

TEST_CASE("unload.before_device_init_touches_no_port") {
    session s;
    s.module.unload();
    CHECK_EQ(s.board.access_count(), 0u);
}

// The words go through msvcrt's sscanf: "%d", "%hX", "%d", leading white
// space skipped, trailing text ignored, the port base kept once it parsed.
struct config_case {
    const char* what;
    std::uint16_t board_base;
    std::vector<std::string> words;
    std::uint16_t result;
    std::int32_t first_unit;          // of channel 0, when the boot succeeds
    std::uint16_t unload_reset_port;  // 0: the unload touches no port
};

const config_case CONFIG_CASES[] = {
    {"argc of 3", BASE, {"0", "2A0"}, 0, 0, 0},
    {"word 1 not a number", BASE, {"x", "2A0", "0"}, 0, 0, 0},
    {"word 2 not a number", BASE, {"0", "zz", "0"}, 0, 0, 0},
    {"word 3 not a number: port base kept", BASE, {"0", "2A0", "x"}, 0, 0, 0x2A3},
    {"white space, lower case, trailing text", BASE, {" -7", "\t2a0junk", "3 "}, 1, -7, 0x2A3},
    {"another block", 0x3F8, {"100", "3f8", "1"}, 1, 100, 0x3FB},
    // The system board's own ports, below 0x100, are refused: no port is
    // touched, and there is nothing for the unload to reset.
    {"port base 0 refused", BASE, {"0", "0", "0"}, 0, 0, 0},
    {"port base FF refused", BASE, {"0", "ff", "0"}, 0, 0, 0},
    {"port base 100, the lowest accepted", 0x100, {"0", "100", "0"}, 1, 0, 0x103},
};

TEST_CASE("config.words") {
    for (const config_case& c : CONFIG_CASES) {
        session s(c.board_base);
        s.board.set_boot_script(sim::boot_script::quick());
        std::uint16_t const result =
            s.module.device_init(&s.accept_mask, c.words, &s.table, c_host_register_unit(), 0);
        bool ok = CHECK_EQ(result, c.result);
        if (result == 1) ok &= CHECK_EQ(s.record(0)->unit, c.first_unit);
        if (result == 0) ok &= CHECK_EQ(s.board.access_count(), 0u);
        ok &= CHECK(s.module.host().messages.empty());  // OPT_VERBOSE clear
        std::size_t const before = s.board.access_log().size();
        s.module.unload();
        std::vector<sim::port_access> const log = s.board.access_log();
        std::vector<std::uint16_t> unload_ports;
        for (std::size_t i = before; i < log.size(); ++i) unload_ports.push_back(log[i].port);
        ok &= CHECK_EQ(unload_ports, c.unload_reset_port
                                         ? std::vector<std::uint16_t>{c.unload_reset_port}
                                         : std::vector<std::uint16_t>{});
        if (!ok) std::fprintf(stderr, "  in case: %s\n", c.what);
    }
}

}  // namespace
}  // namespace korvid::wintest
