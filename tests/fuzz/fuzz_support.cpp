// The fuzz targets' shared files, run scope and end-of-run checks.
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <thread>

#include "link/board_link.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "platform/platform.h"
#include "tests/support/driver_texts.h"
#include "tests/support/recording_host.h"

namespace korvid::fuzz {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
    return bytes;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::filesystem::path place_root;

void remove_place() {
    std::error_code ignored;
    std::filesystem::remove_all(place_root, ignored);
}

file_place make_place() {
    char root[] = "/tmp/korvid-fuzz-XXXXXX";
    if (::mkdtemp(root) == nullptr) fail("cannot make a folder for the board's files");
    place_root = root;
    std::atexit(remove_place);
    // Short names the fuzzer can find: "a", "fw" (three blocks and a part),
    // "sub/b" (exactly one block), "e" (empty); "sub" is a folder, which
    // opens and fails its first read.
    write_file(place_root / "files" / "a", pattern(16, 1));
    write_file(place_root / "files" / "fw", pattern(2500, 2));
    write_file(place_root / "files" / "sub" / "b", pattern(1000, 3));
    write_file(place_root / "files" / "e", {});
    // The names korvid-host's simulated board asks for, so that its captures
    // (the capture_replay target's seeds) replay against these files.
    write_file(place_root / "files" / "kernel.bin", pattern(40, 4));
    write_file(place_root / "files" / "channels.bin", pattern(7, 5));
    std::string const marker = "KORVID-SECRET-BYTES-OUTSIDE-THE-PREFIX";
    std::vector<std::uint8_t> secret(marker.begin(), marker.end());
    write_file(place_root / "secret", secret);
    return file_place{(place_root / "files").string() + "/", secret};
}

bool tracing() {
    static bool const on = std::getenv("KORVID_FUZZ_TRACE") != nullptr;
    return on;
}

}  // namespace

const file_place& files() {
    static const file_place place = make_place();
    return place;
}

void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("fuzz check failed: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

void trace_run(const char* format, ...) {
    if (!tracing()) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    for (const test::host_text& m : test::host_messages())
        std::fprintf(stderr, "  text: %s\n", m.text.c_str());
}

void trace_board(const byte_board& board) {
    if (!tracing()) return;
    std::fprintf(stderr, "  board: %llu accesses, %llu silent flag reads, %llu jumps\n",
                 static_cast<unsigned long long>(board.accesses()),
                 static_cast<unsigned long long>(board.silent_flag_reads()),
                 static_cast<unsigned long long>(board.jumps()));
}

module_run::module_run(byte_board& board) : board_(board) {
    test::host_reset();
    test::host_set_prefix(files().prefix);
    korvid::module_load();
    platform::attach_machine(&board);
    platform::priority_log_clear();
}

// The texts and the prefix are let go here rather than at the next run's
// start, so that each run frees what it allocated and libFuzzer's leak
// check has no cause to replay it.
module_run::~module_run() {
    board_.begin_host_call(board_referee::call::unload);
    korvid::module_unload();
    board_.end_host_call();
    platform::attach_machine(nullptr);
    test::host_reset();
}

run_outcome outcome_of(const byte_board& board, std::string verdict) {
    return run_outcome{std::move(verdict), board.now_us(), board.consumed(), test::host_texts(),
                       board.data_written()};
}

void expect_same_outcome(const run_outcome& stepped, const run_outcome& fast) {
    if (stepped.verdict != fast.verdict)
        fail("stepped clock: %s; fast clock: %s", stepped.verdict.c_str(), fast.verdict.c_str());
    if (stepped.board_us != fast.board_us)
        fail("board time %llu us with the stepped clock, %llu us with the fast one",
             static_cast<unsigned long long>(stepped.board_us),
             static_cast<unsigned long long>(fast.board_us));
    if (stepped.consumed != fast.consumed) fail("input consumed differs between the clocks");
    if (stepped.texts != fast.texts) fail("texts differ between the clocks");
    if (stepped.written != fast.written) fail("data written differs between the clocks");
}

void expect_priorities_restored() {
    if (platform::current_priority_class() != platform::NORMAL_PRIORITY_CLASS)
        fail("process priority class left at %#x", platform::current_priority_class());
    if (platform::current_thread_priority() != 0)
        fail("thread priority left at %d", platform::current_thread_priority());
    std::size_t const events =
        std::min(platform::priority_event_count(), platform::PRIORITY_LOG_CAPACITY);
    // Raise and undo alternate: HIGH, ABOVE_NORMAL, then the saved values.
    for (std::size_t i = 0; i + 1 < events; i += 4) {
        platform::priority_event const raise = platform::priority_event_at(i);
        if (raise.op != platform::priority_op::set_class ||
            raise.value != static_cast<std::int32_t>(platform::HIGH_PRIORITY_CLASS))
            fail("priority event %zu is not a raise", i);
        if (i + 2 < events && platform::priority_event_at(i + 2).value !=
                                  static_cast<std::int32_t>(platform::NORMAL_PRIORITY_CLASS))
            fail("priority event %zu does not undo the raise", i + 2);
    }
}

void expect_texts_well_formed() {
    for (const test::host_text& m : test::host_messages()) {
        if (m.source != "KORVID") fail("text from source '%s'", m.source.c_str());
        if (m.text.empty() || m.text.size() > 255) fail("text of %zu characters", m.text.size());
        for (char c : m.text)
            if (static_cast<unsigned char>(c) < 0x20) fail("control byte in a text");
        if (!test::is_driver_text(m.text)) fail("unknown text '%s'", m.text.c_str());
        if (m.priority_class != platform::NORMAL_PRIORITY_CLASS || m.thread_priority != 0)
            fail("text '%s' reported while the link was raised", m.text.c_str());
    }
}

namespace {

// The other thread of expect_link_free: made once, it takes and leaves the
// link's mutual exclusion each time it is asked to, and says when it has.
// Starting a thread for every run would cost more than the run itself.
class link_prober {
public:
    link_prober() : thread_([this] { serve(); }) { thread_.detach(); }

    void probe() {
        asked_.release();
        done_.acquire();
    }

private:
    [[noreturn]] void serve() {
        for (;;) {
            asked_.acquire();
            korvid::link_lock_enter();
            korvid::link_lock_leave();
            done_.release();
        }
    }

    std::binary_semaphore asked_{0};
    std::binary_semaphore done_{0};
    std::thread thread_;
};

}  // namespace

// Another thread takes and leaves the link's mutual exclusion; a hold left
// behind by the run would stop it there, and the fuzzer's time-out reports it.
void expect_link_free() {
    static link_prober* const prober = new link_prober;
    prober->probe();
}

void expect_no_secret(const byte_board& board) {
    const std::vector<std::uint8_t>& sent = board.data_written();
    const std::vector<std::uint8_t>& secret = files().secret;
    if (std::search(sent.begin(), sent.end(), secret.begin(), secret.end()) != sent.end())
        fail("a file outside the prefix went to the board");
}

void expect_within(const byte_board& board, std::uint64_t bound_ms) {
    std::uint64_t const elapsed_ms = board.now_us() / 1000;
    if (elapsed_ms > bound_ms)
        fail("%llu ms of board time for %zu input bytes; the bound is %llu ms",
             static_cast<unsigned long long>(elapsed_ms), board.consumed(),
             static_cast<unsigned long long>(bound_ms));
}

}  // namespace korvid::fuzz
