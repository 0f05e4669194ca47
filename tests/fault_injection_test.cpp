// Systematic fault injection. A clean run (a boot with a file and a query,
// then a write, a read, a fire-and-forget request and the polls that
// complete them) makes K port operations. For every operation N of it, and
// each of three faults (the board goes silent from N on; the attention flag
// reads inverted at the first flag read from N on; the first status read
// from N on shows a wrong code), the run is made again with the fault:
//  * every driver call ends within its bound of board time;
//  * the boot succeeds (on a later attempt if need be) or fails cleanly,
//    ending with "68k not found at addr = 2A0", and every text is one of
//    the driver's, reported with the priorities undone;
//  * afterwards the link is free and works: another thread, on a healthy
//    board, completes a write;
//  * every priority raise was undone, in order, with none nested.
//
// A flipped flag or a wrong status only lands on a flag or status read, so
// the N between two such reads make the same run: each distinct run is made
// once. Silence is tried at every N outside long runs of data-port bytes
// (the drain, file blocks), and at every 16th inside them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "channels/channels.h"
#include "korvid.h"
#include "link/board_link.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "startup/startup.h"
#include "tests/support/driver_texts.h"
#include "tests/support/fault_machine.h"
#include "tests/support/recording_host.h"

namespace korvid::test {
namespace {

constexpr std::uint64_t MS = 1000;

// ---- Bounds of board time, per call ----------------------------------------
constexpr std::uint64_t SEND_MAX_MS = SEND_ATTEMPTS * SEND_STATUS_WINDOW_MS +
                                      (SEND_ATTEMPTS - 1) * SEND_RETRY_PAUSE_MS +
                                      SEND_ACK_WINDOW_MS;
// A wrong status can show one ST_MSG_READY, which opens one fresh window.
constexpr std::uint64_t REQUEST_BOUND_MS = SEND_MAX_MS + SEND_STATUS_WINDOW_MS;
// A pass may begin just before the poll's window closes and receive.
constexpr std::uint64_t POLL_BOUND_MS = POLL_WINDOW_MS + RECEIVE_IDLE_WINDOW_MS + 1;
// One boot attempt of the clean run's script: five board events (hello,
// drain, file request, query, done), each after a wait; three receives and
// four sends (two file blocks, the end of file, the answer). A fault may add
// one wait and one receive of a message that is not there.
constexpr std::uint64_t BOOT_EVENTS = 5;
constexpr std::uint64_t BOOT_RECEIVES = 3;
constexpr std::uint64_t BOOT_SENDS = 4;
constexpr std::uint64_t ATTEMPT_BOUND_MS = (BOOT_EVENTS + 2) * BOOT_WAIT_MS +
                                           (BOOT_RECEIVES + 1) * RECEIVE_IDLE_WINDOW_MS +
                                           BOOT_SENDS * REQUEST_BOUND_MS + BOOT_FAILED_PAUSE_MS;
constexpr std::uint64_t INIT_BOUND_MS = BOOT_ATTEMPTS * ATTEMPT_BOUND_MS + INIT_CLOSING_PAUSE_MS;
// How long the session waits for a reply, polling every 100 us.
constexpr std::uint64_t REPLY_WAIT_MS = 20;

constexpr std::size_t FILE_SIZE = 1500;  // two blocks and the end of file
constexpr std::uint64_t SILENT_STRIDE_IN_DATA = 16;

// The folder with the file the board asks for, made once and removed when
// the program ends.
class file_folder {
public:
    file_folder()
        : dir_(std::filesystem::temp_directory_path() /
               ("korvid-fault-injection-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        std::ofstream out(dir_ / "fw.bin", std::ios::binary);
        for (std::size_t i = 0; i < FILE_SIZE; ++i) out.put(static_cast<char>(i * 7));
    }
    ~file_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    file_folder(const file_folder&) = delete;
    file_folder& operator=(const file_folder&) = delete;

    std::string prefix() const { return dir_.string() + "/"; }

private:
    std::filesystem::path dir_;
};

const std::string& file_prefix() {
    static const file_folder folder;
    static const std::string prefix = folder.prefix();
    return prefix;
}

// What one run did, for the checks and for the figures.
struct run_record {
    std::uint16_t init = 0;
    bool wrote = false;
    bool read = false;
    std::uint64_t operations = 0;
    std::uint64_t board_ms = 0;
    std::vector<std::string> over_bound;  // calls that took longer than their bound
    std::vector<port_op> ops;             // the clean run's only
};

int writes_done = 0;
int reads_done = 0;

void KORVID_CALL on_write(std::uint32_t, std::int32_t, std::int32_t) { ++writes_done; }
void KORVID_CALL on_read(std::uint32_t, std::uint16_t, const std::uint8_t*) { ++reads_done; }

// The module and a board with the clean run's script, behind the fault
// machine; torn down at the end of the scope.
class rig {
public:
    explicit rig(fault f) : faults_(board_) {
        host_reset();
        host_set_prefix(file_prefix());
        korvid::module_load();
        board_.set_boot_script(sim::boot_script::standard({"fw.bin"}));
        faults_.inject(f);
        platform::attach_machine(&faults_);
        platform::priority_log_clear();
    }
    ~rig() {
        korvid::module_unload();
        platform::attach_machine(nullptr);
    }
    rig(const rig&) = delete;
    rig& operator=(const rig&) = delete;

    sim::board& board() { return board_; }
    fault_machine& faults() { return faults_; }

private:
    static sim::board_config config() {
        sim::board_config c;
        c.record_accesses = false;
        c.start_tick_ms = 0xFFFFF000;  // the wrap comes 4 s in
        return c;
    }

    sim::board board_{config()};
    fault_machine faults_;
};

// Runs one driver call and notes it if it took longer than bound_ms.
template <typename Call>
auto timed(rig& r, run_record& rec, const char* what, std::uint64_t bound_ms, Call call) {
    std::uint64_t const start = r.board().now_us();
    auto const result = call();
    std::uint64_t const took_ms = (r.board().now_us() - start) / MS;
    if (took_ms > bound_ms)
        rec.over_bound.push_back(std::string(what) + " took " + std::to_string(took_ms) + " ms");
    return result;
}

void poll_for_reply(rig& r, run_record& rec, const ::driver_table* table, const int& counter) {
    std::uint64_t const start = r.board().now_us();
    int const before = counter;
    while (counter == before && r.board().now_us() - start < REPLY_WAIT_MS * MS) {
        timed(r, rec, "device_poll", POLL_BOUND_MS, [&] { return table->device_poll(nullptr); });
        r.board().advance_us(100);
    }
}

// The clean run's calls, each timed against its bound.
run_record run_scenario(rig& r) {
    run_record rec;
    writes_done = 0;
    reads_done = 0;
    const ::driver_table* table = nullptr;
    const char* const argv[] = {"KORVID", "0", "2A0", "0"};
    auto const accept = [](std::int32_t, channel_record*, void*) -> std::int32_t { return 1; };
    rec.init = timed(r, rec, "device_init", INIT_BOUND_MS,
                     [&] { return device_init(nullptr, 4, argv, &table, accept, OPT_VERBOSE); });
    if (rec.init == 1) {
        channel_record* const unit = &channel_records[0];
        std::uint8_t const bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        timed(r, rec, "channel_write", REQUEST_BOUND_MS,
              [&] { return table->channel_write(unit, 1, 16, bytes, on_write); });
        poll_for_reply(r, rec, table, writes_done);
        timed(r, rec, "channel_read", REQUEST_BOUND_MS,
              [&] { return table->channel_read(unit, 2, 16, "in", "", on_read); });
        poll_for_reply(r, rec, table, reads_done);
        timed(r, rec, "channel_request_30", REQUEST_BOUND_MS,
              [&] { return table->channel_request_30(unit, 1, 2, 3, 4); });
        timed(r, rec, "device_poll", POLL_BOUND_MS, [&] { return table->device_poll(nullptr); });
    }
    rec.wrote = writes_done == 1;
    rec.read = reads_done == 1;
    rec.operations = r.faults().operations();
    rec.board_ms = r.board().now_us() / MS;
    return rec;
}

// Raise and undo alternate on one thread: HIGH and ABOVE_NORMAL, then the
// saved values, which are the normal ones since nothing else raised them.
std::string priority_fault() {
    std::size_t const n = platform::priority_event_count();
    if (platform::current_priority_class() != platform::NORMAL_PRIORITY_CLASS)
        return "priority class left raised";
    if (platform::current_thread_priority() != 0) return "thread priority left raised";
    if (n > platform::PRIORITY_LOG_CAPACITY) return {};
    if (n % 4 != 0) return "raises and undos do not pair up";
    for (std::size_t i = 0; i < n; i += 4) {
        auto const e = [&](std::size_t k) { return platform::priority_event_at(i + k); };
        if (e(0).value != static_cast<std::int32_t>(platform::HIGH_PRIORITY_CLASS) ||
            e(1).value != platform::THREAD_PRIORITY_ABOVE_NORMAL ||
            e(2).value != static_cast<std::int32_t>(platform::NORMAL_PRIORITY_CLASS) ||
            e(3).value != 0)
            return "priority events " + std::to_string(i) + ".. are not one raise and its undo";
    }
    return {};
}

// From another thread, on a fresh board in running mode: a write that
// completes. Fails (instead of hanging) when the link stays held.
std::string later_exchange_fault() {
    sim::board healthy;
    healthy.start_running();
    platform::attach_machine(&healthy);
    auto exchange = std::async(std::launch::async, [&healthy] {
        writes_done = 0;
        std::uint8_t const byte = 0x42;
        if (channel_write(&channel_records[1], 9, 1, &byte, on_write) != 0)
            return std::string("the later write was not issued");
        for (int i = 0; i < 100 && writes_done == 0; ++i) {
            device_poll(nullptr);
            healthy.advance_us(100);
        }
        return writes_done == 1 ? std::string() : std::string("the later write did not complete");
    });
    if (exchange.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "the link stayed held: a later exchange could not begin\n");
        std::_Exit(1);
    }
    std::string const fault = exchange.get();
    platform::attach_machine(nullptr);
    return fault;
}

// Everything a faulted run must satisfy; empty when it does.
std::vector<std::string> run_faults(const run_record& rec) {
    std::vector<std::string> faults = rec.over_bound;
    std::vector<host_text> const texts = host_messages();
    for (const host_text& m : texts) {
        if (!is_driver_text(m.text)) faults.push_back("unknown text '" + m.text + "'");
        if (m.priority_class != platform::NORMAL_PRIORITY_CLASS || m.thread_priority != 0)
            faults.push_back("text '" + m.text + "' reported while raised");
    }
    bool const detected = !texts.empty() && [&] {
        for (const host_text& m : texts)
            if (m.text == "68k board detected @2A0") return true;
        return false;
    }();
    if (rec.init == 1 && !detected) faults.push_back("boot succeeded without its text");
    if (rec.init == 0 && (texts.empty() || texts.back().text != "68k not found at addr = 2A0"))
        faults.push_back("boot failed without ending on 68k not found");
    if (rec.init > 1) faults.push_back("device_init returned " + std::to_string(rec.init));
    if (std::string const p = priority_fault(); !p.empty()) faults.push_back(p);
    if (std::string const l = later_exchange_fault(); !l.empty()) faults.push_back(l);
    return faults;
}

bool is_data(const port_op& op) { return op.offset == wire::PORT_DATA; }

// The operation numbers at which a fault of this kind makes a run of its own.
std::vector<std::uint64_t> injection_points(fault_kind kind, const std::vector<port_op>& ops) {
    std::vector<std::uint64_t> points;
    for (std::uint64_t n = 1; n <= ops.size(); ++n) {
        const port_op& op = ops[n - 1];
        switch (kind) {
            case fault_kind::flip_attention:
                if (op.read && op.offset == wire::PORT_FLAGS) points.push_back(n);
                break;
            case fault_kind::wrong_status:
                if (op.read && op.offset == wire::PORT_CMD_STATUS) points.push_back(n);
                break;
            default: {
                bool const inside_data = n >= 2 && is_data(op) && is_data(ops[n - 2]);
                if (!inside_data || n % SILENT_STRIDE_IN_DATA == 0) points.push_back(n);
                break;
            }
        }
    }
    return points;
}

TEST(fault_injection, every_fault_at_every_operation_ends_within_bounds) {
    run_record clean;
    {
        rig r(fault{});
        r.faults().record_ops(true);
        clean = run_scenario(r);
        clean.ops = r.faults().ops();
        ASSERT_EQ(clean.init, 1);
        ASSERT_TRUE(clean.wrote);
        ASSERT_TRUE(clean.read);
        ASSERT_TRUE(run_faults(clean).empty());
    }
    std::uint64_t const k = clean.operations;
    ASSERT_EQ(clean.ops.size(), k);

    constexpr fault_kind KINDS[] = {fault_kind::silent, fault_kind::flip_attention,
                                    fault_kind::wrong_status};
    std::size_t runs = 0;
    std::size_t booted = 0;
    std::uint64_t longest_ms = 0;
    for (fault_kind kind : KINDS) {
        std::vector<std::uint64_t> const points = injection_points(kind, clean.ops);
        std::printf("%s: %zu runs\n", fault_name(kind), points.size());
        for (std::uint64_t n : points) {
            rig r(fault{kind, n});
            run_record const rec = run_scenario(r);
            std::vector<std::string> const faults = run_faults(rec);
            ++runs;
            booted += rec.init == 1 ? 1 : 0;
            longest_ms = std::max(longest_ms, rec.board_ms);
            EXPECT_TRUE(faults.empty()) << fault_name(kind) << " at operation " << n << " of " << k
                                        << ": " << faults.front();
            if (!faults.empty()) return;
        }
    }
    std::printf(
        "clean run: %llu port operations; %zu faulted runs (%zu booted), "
        "longest %llu ms of board time\n",
        static_cast<unsigned long long>(k), runs, booted,
        static_cast<unsigned long long>(longest_ms));
}

}  // namespace
}  // namespace korvid::test
