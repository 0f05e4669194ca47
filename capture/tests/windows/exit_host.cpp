// A host author's program recorded by korvid-capture.dll against the kit's
// simulated board, for the ends and bounds the other hosts leave out:
//
//     exit_host.exe MODE CAPTURE FIRMWARE_DIR
//
//   bound           writes 65535, 65536 and 65537 bytes to units 0, 1 and 2
//                   (the kit board's loopback holds 64 KiB a channel), reads
//                   each back and checks what came: all of it up to the
//                   bound, nothing past it; then says what korvid_capture_stop
//                   returned ("stop 1": the whole capture was written)
//   exit_process    a write and a read on every unit, then ExitProcess
//                   straight away: no FreeLibrary, no korvid_capture_stop
//   exit_busy       one thread stays inside its read_done callback for good,
//                   five threads poll without end (inside the board and
//                   the recorder most of the time), and the main thread
//                   calls ExitProcess: the process must still exit
//   recorder_fault  a write from a source the process can't read: the
//                   recorder's copy of it faults, before the module is called
//
// Exit status 0 when the mode did what it says, 1 when it did not.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/tests/windows/recorded_host.h"

namespace {

using korvid::recorded_host::units;

const driver_table* table = nullptr;
std::atomic<int> completions{0};
std::vector<std::uint8_t> received[6];

void KORVID_CALL read_done(std::uint32_t unit, std::uint16_t count, const std::uint8_t* bytes) {
    if (bytes != nullptr) received[unit % 6].insert(received[unit % 6].end(), bytes, bytes + count);
    completions.fetch_add(1);
}
void KORVID_CALL write_done(std::uint32_t, std::int32_t, std::int32_t) { completions.fetch_add(1); }

bool poll_for(int goal) {
    for (long i = 0; i < 200000 && completions.load() < goal; ++i) table->device_poll(nullptr);
    return completions.load() >= goal;
}

std::uint8_t pattern(std::size_t i, std::uint32_t unit) {
    return static_cast<std::uint8_t>(i * 31 + i / 251 + unit);
}

// ---- bound -------------------------------------------------------------------------------
constexpr std::size_t LOOPBACK_MAX = 65536;
constexpr std::size_t WRITE_MAX = 500;   // what one write sends
constexpr std::int32_t READ_MAX = 1000;  // within what one reply brings

// Writes n bytes to the unit, 500 at a time, then reads until a read brings
// nothing; true when what came back is the first min(n, 64 KiB) bytes.
bool fill_and_drain(std::uint32_t unit, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = pattern(i, unit);
    for (std::size_t at = 0; at < n; at += WRITE_MAX) {
        auto const part = static_cast<std::int32_t>(std::min(WRITE_MAX, n - at));
        int const goal = completions.load() + 1;
        if (table->channel_write(units[unit], unit, part, bytes.data() + at, write_done) != 0 ||
            !poll_for(goal))
            return false;
    }
    for (;;) {
        std::size_t const before = received[unit].size();
        int const goal = completions.load() + 1;
        if (table->channel_read(units[unit], unit, READ_MAX, "", "", read_done) != 0 ||
            !poll_for(goal))
            return false;
        if (received[unit].size() == before) break;
    }
    std::size_t const kept = std::min(n, LOOPBACK_MAX);
    bool const whole = received[unit].size() == kept &&
                       std::equal(received[unit].begin(), received[unit].end(), bytes.begin());
    std::printf("exit_host bound: %zu bytes written to unit %u, %zu read back%s\n", n, unit,
                received[unit].size(), whole ? "" : ", not the ones written");
    return whole;
}

// ---- exit_busy ---------------------------------------------------------------------------
std::atomic<bool> held{false};
std::atomic<long> polls{0};

void KORVID_CALL read_done_for_good(std::uint32_t, std::uint16_t, const std::uint8_t*) {
    held.store(true);
    for (;;) Sleep(1000);
}

void held_thread() {
    if (table->channel_read(units[5], 5, 16, "", "", read_done_for_good) != 0) return;
    for (;;) table->device_poll(nullptr);
}

void poller() {
    for (;;) {
        table->device_poll(nullptr);
        polls.fetch_add(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: exit_host bound|exit_process|exit_busy|recorder_fault "
                     "CAPTURE FIRMWARE_DIR\n");
        return 2;
    }
    std::string const mode = argv[1];
    // Errors of recorder_fault go to standard error, not to a dialog.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    korvid_sim_config config;
    korvid_sim_defaults(&config);
    config.reply_us = 20;
    korvid::recorded_host::recorded_module module;
    if (!korvid::recorded_host::start(argv[2], argv[3], config, module)) return 1;
    if (korvid::recorded_host::boot(module, table, 0) != 1 || table == nullptr) return 1;

    if (mode == "bound") {
        bool ok = true;
        std::size_t const sizes[] = {LOOPBACK_MAX - 1, LOOPBACK_MAX, LOOPBACK_MAX + 1};
        for (std::uint32_t unit = 0; unit < 3; ++unit) ok = fill_and_drain(unit, sizes[unit]) && ok;
        FreeLibrary(module.korvid);
        int const stopped = korvid_capture_stop();
        korvid_sim_detach();
        hostsvc_bind(nullptr);
        std::printf("exit_host bound: stop %d\n", stopped);
        return ok ? 0 : 1;
    }
    if (mode == "recorder_fault") {
        // Ten bytes from an address no process may read.
        const void* const nowhere = reinterpret_cast<const void*>(std::uintptr_t{0x10});
        table->channel_write(units[1], 1, 10, nowhere, write_done);
        std::printf("exit_host recorder_fault: the write was recorded\n");
        return 1;
    }
    if (mode == "exit_process") {
        static const char line[] = "before ExitProcess";
        for (std::uint32_t unit = 0; unit < 6; ++unit) {
            int const goal = completions.load() + 2;
            table->channel_write(units[unit], unit, sizeof line - 1, line, write_done);
            table->channel_read(units[unit], unit, 64, "", "", read_done);
            if (!poll_for(goal)) return 1;
        }
        std::printf("exit_host exit_process: 12 requests\n");
        std::fflush(stdout);
        ExitProcess(0);
    }
    if (mode == "exit_busy") {
        std::thread(held_thread).detach();
        for (int i = 0; i < 5; ++i) std::thread(poller).detach();
        for (int i = 0; i < 10000 && (!held.load() || polls.load() < 3000); ++i) Sleep(1);
        std::printf("exit_host exit_busy: %s, %ld polls\n",
                    held.load() ? "a thread inside read_done" : "no thread inside read_done",
                    polls.load());
        std::fflush(stdout);
        ExitProcess(held.load() ? 0 : 1);
    }
    std::fprintf(stderr, "exit_host: unknown mode '%s'\n", mode.c_str());
    return 2;
}
