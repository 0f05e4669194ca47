// A host author's program with several threads, recorded by
// korvid-capture.dll against the kit's simulated board: the arrangement the
// reference describes (one thread issues requests, another polls), a stress
// of six issuing threads and two polling threads, and hosts that end
// without closing the capture.
//
//     threads_host.exe MODE CAPTURE FIRMWARE_DIR
//
//   two     this thread writes a line on each unit and reads it back, 40
//           times over, waiting for each completion; another thread polls
//   stress  six threads, one per unit, 400 round trips each (a write, then a
//           read of it); two threads poll
//   crash   as two, and after 300 requests the issuing thread writes
//           through a null pointer
//   abort   as two, and after 300 requests the host calls abort
//   exit    as two, then exits without FreeLibrary or korvid_capture_stop
//   idle    boots, then polls an idle board 100 000 times from one thread
//   begun   boots into CAPTURE.before.kcap; another thread polls until a
//           write completes, and inside its write_done this thread stops
//           that capture and starts CAPTURE: the poll is begun before it
//   restart boots into CAPTURE; two threads poll without pause while this
//           one stops the capture and starts it again 20 times, so that
//           the recorder goes into the slots and out of them while the
//           pollers are inside the module
//
// Exit status 0 when every request completed, 1 when one did not; the
// crash, abort and exit hosts end as they say.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/tests/windows/recorded_host.h"

namespace {

using korvid::recorded_host::units;

// Completions per unit, counted on the polling threads.
std::atomic<int> done[6];
void KORVID_CALL read_done(std::uint32_t unit, std::uint16_t, const std::uint8_t*) {
    done[unit % 6].fetch_add(1);
}
void KORVID_CALL write_done(std::uint32_t unit, std::int32_t, std::int32_t) {
    done[unit % 6].fetch_add(1);
}

const driver_table* table = nullptr;
std::atomic<bool> stop{false};
std::atomic<bool> polling{false};
std::atomic<long> polls{0};
std::atomic<int> requests{0};
std::atomic<bool> failed{false};
enum class ending { normally, crash, abort, exit } end_as = ending::normally;
constexpr int END_AFTER = 300;

// begun: the poller's write_done waits inside the poll until the second
// capture has started.
std::mutex gate;
std::condition_variable gate_changed;
bool inside = false;
bool go = false;
void KORVID_CALL held_write_done(std::uint32_t, std::int32_t, std::int32_t) {
    std::unique_lock lock(gate);
    inside = true;
    gate_changed.notify_all();
    gate_changed.wait(lock, [] { return go; });
    stop.store(true);
}

void poller() {
    polling.store(true);
    while (!stop.load()) {
        table->device_poll(nullptr);
        polls.fetch_add(1);
    }
    polling.store(false);
}

// Waits, on the board's clock that the polling threads move, until the
// unit has seen goal completions; bounded in real time.
bool wait_for(int unit, int goal) {
    DWORD const start = GetTickCount();
    while (done[unit].load() < goal) {
        if (GetTickCount() - start > 10000) return false;
        std::this_thread::yield();
    }
    return true;
}

void issue(int unit, int rounds) {
    char line[32];
    int goal = done[unit].load();
    for (int r = 0; r < rounds && !failed.load(); ++r) {
        int const n = std::snprintf(line, sizeof line, "unit %d round %d", unit, r);
        if (table->channel_write(units[unit], static_cast<std::uint32_t>(unit), n, line,
                                 write_done) != 0 ||
            !wait_for(unit, ++goal) ||
            table->channel_read(units[unit], static_cast<std::uint32_t>(unit), 32, "", "",
                                read_done) != 0 ||
            !wait_for(unit, ++goal)) {
            failed.store(true);
            return;
        }
        if (requests.fetch_add(2) + 2 >= END_AFTER) {
            if (end_as == ending::crash) {
                volatile int* nowhere = nullptr;
                *nowhere = 1;
            }
            if (end_as == ending::abort) {
                // The exit that follows abort stops every thread where it is
                // and then unloads the module, whose reset reaches the kit's
                // board: no thread may hold the board's lock then.
                stop.store(true);
                while (polling.load()) std::this_thread::yield();
                std::abort();
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: threads_host two|stress|crash|abort|exit|idle|begun|restart CAPTURE "
                     "FIRMWARE_DIR\n");
        return 2;
    }
    std::string const mode = argv[1];
    if (mode == "crash") end_as = ending::crash;
    if (mode == "abort") end_as = ending::abort;
    if (mode == "exit") end_as = ending::exit;
    // Errors of the crash mode go to standard error, not to a dialog.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);

    korvid_sim_config config;
    korvid_sim_defaults(&config);
    config.reply_us = 20;  // replies as quick as the handshakes: few polls each
    korvid::recorded_host::recorded_module module;
    std::string const first = mode == "begun" ? std::string(argv[2]) + ".before.kcap" : argv[2];
    if (!korvid::recorded_host::start(first.c_str(), argv[3], config, module)) return 1;
    if (korvid::recorded_host::boot(module, table, 0) != 1 || table == nullptr) return 1;

    if (mode == "idle") {
        for (int i = 0; i < 100000; ++i) table->device_poll(nullptr);
    } else if (mode == "begun") {
        static const char line[] = "a line";
        if (table->channel_write(units[0], 0, 6, line, held_write_done) != 0) return 1;
        std::thread polling(poller);
        {
            std::unique_lock lock(gate);
            gate_changed.wait(lock, [] { return inside; });
            korvid_capture_stop();
            if (korvid_capture_start(module.korvid, argv[2], 0x2A0) != 0) return 1;
            korvid_capture_calls(reinterpret_cast<device_init_fn>(
                reinterpret_cast<void (*)()>(GetProcAddress(module.korvid, "device_init"))));
            go = true;
            gate_changed.notify_all();
        }
        polling.join();
        requests.store(1);
        // The second capture closes before the unload: it holds the poll's
        // return and nothing after it.
        korvid_capture_stop();
    } else if (mode == "restart") {
        std::thread poller_a(poller), poller_b(poller);
        while (polls.load() < 100) std::this_thread::yield();
        auto const device_init = reinterpret_cast<device_init_fn>(
            reinterpret_cast<void (*)()>(GetProcAddress(module.korvid, "device_init")));
        for (int i = 0; i < 20 && !failed.load(); ++i) {
            long const seen = polls.load();
            if (korvid_capture_stop() != 1 ||
                korvid_capture_start(module.korvid, argv[2], 0x2A0) != 0)
                failed.store(true);
            korvid_capture_calls(device_init);
            while (polls.load() < seen + 50) std::this_thread::yield();
        }
        stop.store(true);
        poller_a.join();
        poller_b.join();
        requests.store(20);
    } else if (mode == "stress") {
        std::vector<std::thread> threads;
        threads.emplace_back(poller);
        threads.emplace_back(poller);
        std::vector<std::thread> issuers;
        for (int unit = 0; unit < 6; ++unit) issuers.emplace_back(issue, unit, 400);
        for (std::thread& t : issuers) t.join();
        stop.store(true);
        for (std::thread& t : threads) t.join();
    } else {
        std::thread polling(poller);
        // The first request once the poller is under way: the capture then
        // has both threads from the start.
        while (polls.load() == 0) std::this_thread::yield();
        for (int round = 0; round < 40 && !failed.load(); ++round)
            for (int unit = 0; unit < 6; ++unit) issue(unit, 1);
        stop.store(true);
        polling.join();
    }
    if (end_as == ending::exit) std::exit(failed.load() ? 1 : 0);
    korvid::recorded_host::stop(module);
    std::printf("threads_host %s: %d requests%s\n", mode.c_str(), requests.load(),
                failed.load() ? ", one did not complete" : "");
    return failed.load() ? 1 : 0;
}
