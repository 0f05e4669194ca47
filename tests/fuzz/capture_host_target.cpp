// Fuzz target: the recorder against everything a host may do. A boot, then
// a series of host calls with arbitrary arguments (counts across all 32
// bits, null records, strings, sources and callbacks, sources just as long
// as the driver reads of them), each made on one of several host threads,
// against a board made of the input; all of it recorded as korvid-host
// --capture records a run. The capture is then replayed against the same
// driver, which must say "identical": the recorder neither crashes a host
// the driver serves, nor accuses the driver of a divergence it did not make.
//
// The input's first byte gives the number of calls; each call takes eight
// bytes (the slot, the thread, the record, a flags byte, a 32-bit count);
// every byte the board shows after the fixed boot comes from the rest.
// A source is allocated exactly as long as the driver reads of it (the
// count's low 16 bits, at most 500), so that a read one byte past it shows
// under AddressSanitizer.
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/host_calls.h"
#include "capture/recording_machine.h"
#include "capture/replay.h"
#include "capture/slots.h"
#include "capture/writer.h"
#include "korvid.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "startup/startup.h"
#include "tests/fuzz/capture_input.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/recording_host.h"
#include "wire/protocol.h"

namespace korvid::fuzz {
namespace {

// The board's side of a boot that ends at once (as the session target's).
const std::vector<std::uint8_t> QUICK_BOOT = {0x10, 0x04, 0x00, 0x14, 0xF0, 0xAD,
                                              0x00, 0x01, 0x14, 0x10, 0x05};
constexpr std::size_t MAX_CALLS = 24;
constexpr std::size_t CALL_BYTES = 8;
constexpr int HOST_THREADS = 3;
// A call's board time at most: a send with every window run out.
constexpr std::uint64_t MS_PER_CALL = SILENT_SEND_MS + SEND_ACK_WINDOW_MS;
constexpr std::uint16_t COUNT_MAX = 500;  // what the driver sends of a write at most

// Flags of a call: which of its pointers are null.
constexpr std::uint8_t NULL_RECORD = 0x01;
constexpr std::uint8_t NULL_FIRST = 0x02;
constexpr std::uint8_t NULL_SECOND = 0x04;
constexpr std::uint8_t NULL_SOURCE = 0x08;
constexpr std::uint8_t NULL_CALLBACK = 0x10;

std::vector<channel_record*> units;
std::int32_t KORVID_CALL accept(std::int32_t, channel_record* record, void*) {
    units.push_back(record);
    return 1;
}
void KORVID_CALL on_read(std::uint32_t, std::uint16_t, const std::uint8_t*) {}
void KORVID_CALL on_write(std::uint32_t, std::int32_t, std::int32_t) {}

struct call {
    std::uint8_t slot = 0;
    std::uint8_t thread = 0;
    std::uint8_t record = 0;
    std::uint8_t flags = 0;
    std::uint32_t count = 0;
};

call call_at(const std::uint8_t* p) {
    call c;
    c.slot = static_cast<std::uint8_t>(p[0] % KORVID_TABLE_SLOTS);
    c.thread = static_cast<std::uint8_t>(p[1] % HOST_THREADS);
    c.record = static_cast<std::uint8_t>(p[2] % KORVID_CHANNELS);
    c.flags = p[3];
    std::memcpy(&c.count, p + 4, sizeof c.count);
    return c;
}

// The slots by their names in the one description of them.
using capture::slot_index;

board_referee::call referee_call(std::uint8_t slot) {
    switch (slot) {
        case slot_index("device_poll"): return board_referee::call::poll;
        case slot_index("driver_slot_2"):
        case slot_index("channel_cancel"):
        case slot_index("channel_set_param"):
        case slot_index("driver_slot_5"):
        case slot_index("driver_slot_6"): return board_referee::call::quiet;
        default: return board_referee::call::request;
    }
}

// One call through the recorder's table.
void make(const ::driver_table& t, const call& c) {
    channel_record* const r = (c.flags & NULL_RECORD) != 0 ? nullptr : units[c.record];
    auto const count = static_cast<std::int32_t>(c.count);
    const char* const first = (c.flags & NULL_FIRST) != 0 ? nullptr : "first";
    const char* const second = (c.flags & NULL_SECOND) != 0 ? nullptr : "a second, longer string";
    bool const no_callback = (c.flags & NULL_CALLBACK) != 0;
    switch (c.slot) {
        case slot_index("device_poll"): t.device_poll(nullptr); break;
        case slot_index("channel_request_30"):
            t.channel_request_30(r, count, count >> 8, count >> 16, count >> 24);
            break;
        case slot_index("driver_slot_2"): t.driver_slot_2(); break;
        case slot_index("channel_cancel"): t.channel_cancel(r); break;
        case slot_index("channel_set_param"): t.channel_set_param(r, count, c.flags >> 5); break;
        case slot_index("driver_slot_5"): t.driver_slot_5(); break;
        case slot_index("driver_slot_6"): t.driver_slot_6(); break;
        case slot_index("channel_request_3d"): t.channel_request_3d(r); break;
        case slot_index("channel_read"):
            t.channel_read(r, c.count, count, first, second, no_callback ? nullptr : on_read);
            break;
        case slot_index("channel_request_3f"): t.channel_request_3f(r, count, count >> 16); break;
        case slot_index("channel_request_36"): t.channel_request_36(r, count); break;
        case slot_index("channel_write"): {
            // Just as long as the driver reads of it.
            std::uint16_t const low = static_cast<std::uint16_t>(c.count & 0xFFFF);
            std::size_t const n = low > COUNT_MAX ? COUNT_MAX : low;
            std::unique_ptr<std::uint8_t[]> const source(
                (c.flags & NULL_SOURCE) != 0 ? nullptr : new std::uint8_t[n == 0 ? 1 : n]);
            if (source) std::memset(source.get(), 0x5A, n == 0 ? 1 : n);
            t.channel_write(r, c.count, count, source.get(), no_callback ? nullptr : on_write);
            break;
        }
        default: break;
    }
}

// A host thread of its own that makes the calls handed to it, one at a time,
// while the handing thread waits: the run stays in one order, and each
// thread keeps its identity for the whole run, as a host's threads do.
class host_thread {
public:
    host_thread() : thread_([this] { serve(); }) {}
    ~host_thread() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    host_thread(const host_thread&) = delete;
    host_thread& operator=(const host_thread&) = delete;

    void run(std::function<void()> job) {
        std::unique_lock<std::mutex> hold(mutex_);
        job_ = std::move(job);
        wake_.notify_all();
        wake_.wait(hold, [this] { return !job_; });
    }

private:
    void serve() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            wake_.wait(hold, [this] { return stop_ || job_; });
            if (stop_) return;
            job_();
            job_ = nullptr;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> job_;
    bool stop_ = false;
    std::thread thread_;
};

std::string capture_path() {
    return (std::filesystem::temp_directory_path() /
            ("korvid-capture-host-" + std::to_string(::getpid()) + ".kcap"))
        .string();
}

void run_capture_host(const std::uint8_t* data, std::size_t size) {
    std::size_t calls = size == 0 ? 0 : data[0] % (MAX_CALLS + 1);
    if (size < 1 + CALL_BYTES * calls) calls = size <= 1 ? 0 : (size - 1) / CALL_BYTES;
    const std::uint8_t* const script = data + (size == 0 ? 0 : 1);
    const std::uint8_t* const port_bytes = script + CALL_BYTES * calls;
    std::size_t const port_size = size - static_cast<std::size_t>(port_bytes - data);

    std::string const path = capture_path();
    {
        byte_board board(
            QUICK_BOOT, port_bytes, port_size, START_TICK_MS,
            INIT_CLOSING_PAUSE_MS + (calls + 1) * MS_PER_CALL + MS_PER_INPUT_BYTE * port_size);
        capture::capture_info info;
        info.port_base = BOARD_BASE;
        info.driver = "the driver linked into the capture_host fuzz target";
        info.host = "capture_host";
        info.start_tick = START_TICK_MS;
        info.clock = "microseconds of board time";
        std::string error;
        std::unique_ptr<capture::capture_writer> writer =
            capture::capture_writer::create(path, info, error);
        if (!writer) fail("the capture can't be made: %s", error.c_str());
        auto const clock = [&board] { return board.now_us(); };
        capture::recording_machine recorder(board, *writer, clock);

        test::host_reset();
        test::host_set_prefix(files().prefix);
        capture::record_module_load();
        korvid::module_load();
        platform::attach_machine(&recorder);
        device_init_fn const init = capture::record_calls(::device_init, *writer, clock);
        units.clear();
        const char* const argv[] = {"KORVID", "0", "2A0", "0"};
        const ::driver_table* table = nullptr;
        board.begin_host_call(board_referee::call::boot);
        std::uint16_t const booted = init(nullptr, 4, argv, &table, accept, 0);
        board.end_host_call();
        if (booted != 1 || table == nullptr || units.size() != KORVID_CHANNELS)
            fail("the fixed boot did not succeed");
        {
            // The other host threads: the capture names each, and the
            // replay gives each its turn.
            host_thread others[HOST_THREADS - 1];
            for (std::size_t i = 0; i < calls; ++i) {
                call const c = call_at(script + CALL_BYTES * i);
                board.begin_host_call(referee_call(c.slot));
                if (c.thread == 0)
                    make(*table, c);
                else
                    others[c.thread - 1].run([&] { make(*table, c); });
                board.end_host_call();
            }
        }
        capture::record_module_unload();
        board.begin_host_call(board_referee::call::unload);
        korvid::module_unload();
        board.end_host_call();
        capture::stop_recording_calls();
        platform::attach_machine(nullptr);
        writer->close();
        if (!writer->ok()) fail("the capture was not written: %s", writer->failure().c_str());
    }

    test::host_reset();
    test::host_set_prefix(files().prefix);
    capture::driver_entry const driver{[] { korvid::module_load(); },
                                       [] { korvid::module_unload(); }, ::device_init};
    capture::replay_outcome const r = capture::replay_capture(
        path, driver, [](platform::machine* m) { platform::attach_machine(m); });
    test::host_reset();
    std::filesystem::remove(path);
    for (const std::string& line : r.lines) trace_line("report", line);
    if (!r.identical) {
        std::string report;
        for (const std::string& line : r.lines) report += "\n  " + line;
        fail("the replay of a recorded run is no identical one:%s",
             report.empty() ? " (no report)" : report.c_str());
    }
}

}  // namespace
}  // namespace korvid::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvid::fuzz::run_capture_host(data, size);
    return 0;
}
