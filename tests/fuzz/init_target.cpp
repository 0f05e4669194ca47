// Fuzz target: a whole device_init against a board made of the input.
//
// Every status, flag and data byte the boot reads comes from the input, so
// the fuzzer plays every board event in any order: handshakes, drains, file
// requests with any name (the files are in files()), queries, unknown codes,
// over-long and truncated frames, attention that comes and goes. The board's
// referee checks every wait, pause and count as it happens. The run must end
// within its bound of board time, report only the driver's own texts, send
// a file only whole (every block accepted before the end of file, the bytes
// those of the file the board named, never a file from outside the prefix),
// and leave the link free with the priorities undone.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "korvid.h"
#include "link/board_link.h"
#include "startup/startup.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/frame_tap.h"
#include "tests/support/recording_host.h"
#include "wire/protocol.h"

namespace korvid::fuzz {
namespace {

// Pauses that do not depend on the input: a reset pause after each of three
// failed attempts, or the closing pause of a boot.
constexpr std::uint64_t FIXED_MS = BOOT_ATTEMPTS * BOOT_FAILED_PAUSE_MS + INIT_CLOSING_PAUSE_MS;
// What may follow once the input is used up and the board is silent: the
// receive under way runs out its idle window; the message it brought asks
// for one more send (a file's block or end of file, or a query's answer),
// which runs out every attempt (a refused block ends the attempt); then each
// attempt's wait for the board runs out. Silent frames cost a microsecond
// per byte: a whole receive, a block and a drain.
constexpr std::uint64_t SILENT_ACCESS_MS =
    (2 * wire::HEADER_SIZE + RX_DATA_MAX + FILE_BYTES_AT + FILE_BLOCK_MAX + DRAIN_READS) / 1000 + 1;
constexpr std::uint64_t TAIL_MS =
    RECEIVE_IDLE_WINDOW_MS + SILENT_SEND_MS + BOOT_ATTEMPTS * BOOT_WAIT_MS + SILENT_ACCESS_MS;

int units_offered = 0;

std::int32_t KORVID_CALL accept(std::int32_t, channel_record*, void*) {
    ++units_offered;
    return 1;
}

// The frames of a run, in the order of the link's holds: what the board
// asked for and what the driver sent.
struct frame_log {
    struct entry {
        bool written;
        std::size_t send;  // written frames: which send, counted from 0
        std::vector<std::uint8_t> bytes;
    };
    std::vector<entry> frames;
    std::size_t written = 0;
};

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every end of file closes a download whose blocks the board all accepted,
// numbered from 0, whose bytes are the file the board named, read whole.
void expect_whole_files(const frame_log& log, const byte_board& board) {
    const std::vector<board_referee::send_outcome>& sends = board.referee().sends();
    std::string name;
    bool named = false;
    std::vector<std::uint8_t> sent;
    std::size_t blocks = 0;
    bool refused = false;
    for (const frame_log::entry& f : log.frames) {
        const std::vector<std::uint8_t>& b = f.bytes;
        if (!f.written) {
            if (b.size() <= wire::HEADER_SIZE + BOOT_CODE_AT) continue;
            std::uint8_t const code = b[wire::HEADER_SIZE + BOOT_CODE_AT];
            if (code != MSG_FILE_REQ_A && code != MSG_FILE_REQ_B) continue;
            name.clear();
            for (std::size_t i = wire::HEADER_SIZE + FILE_NAME_AT; i < b.size() && b[i] != 0; ++i)
                name.push_back(static_cast<char>(b[i]));
            named = true;
            sent.clear();
            blocks = 0;
            refused = false;
            continue;
        }
        if (b.size() <= wire::HEADER_SIZE + FILE_KIND_AT || b[0] != 0 ||
            b[wire::HEADER_SIZE + FILE_MARK_AT] != MSG_FILE_DATA)
            continue;
        if (!named) fail("a file message without a file request");
        if (refused) fail("the download of '%s' went on after a block was refused", name.c_str());
        if (f.send >= sends.size()) fail("a file message whose send never ended");
        if (b[wire::HEADER_SIZE + FILE_KIND_AT] == FILE_KIND_BLOCK) {
            if (b.size() <= wire::HEADER_SIZE + FILE_BYTES_AT)
                fail("a block of '%s' without bytes", name.c_str());
            if (b[wire::HEADER_SIZE + FILE_BLOCK_NUMBER_AT] != static_cast<std::uint8_t>(blocks))
                fail("block %zu of '%s' numbered %u", blocks, name.c_str(),
                     b[wire::HEADER_SIZE + FILE_BLOCK_NUMBER_AT]);
            sent.insert(sent.end(), b.begin() + wire::HEADER_SIZE + FILE_BYTES_AT, b.end());
            ++blocks;
            refused = !sends[f.send].accepted();
            continue;
        }
        // The end of file.
        std::filesystem::path const path = files().prefix + name;
        std::error_code ignored;
        if (!std::filesystem::is_regular_file(path, ignored))
            fail("an end of file for '%s', which is no file that can be read", name.c_str());
        if (file_bytes(path) != sent)
            fail("the end of file for '%s' after %zu bytes that are not the file's", name.c_str(),
                 sent.size());
        named = false;
    }
}

run_outcome run_init(const std::uint8_t* data, std::size_t size, bool fast) {
    byte_board board({}, data, size, START_TICK_MS, FIXED_MS + TAIL_MS + MS_PER_INPUT_BYTE * size);
    board.set_fast_forward(fast);
    frame_log log;
    test::frame_tap tap;
    tap.on_written([&log](const test::tapped_frame& f) {
        log.frames.push_back({true, log.written++, f.bytes});
    });
    tap.on_read([&log](const test::tapped_frame& f) { log.frames.push_back({false, 0, f.bytes}); });
    board.set_tap(&tap);
    module_run run(board);
    const char* const argv[] = {"KORVID", "0", "2A0", "0"};
    const ::driver_table* table = nullptr;
    units_offered = 0;
    board.begin_host_call(board_referee::call::boot);
    std::uint16_t const result = device_init(nullptr, 4, argv, &table, accept, OPT_VERBOSE);
    board.end_host_call();

    if (result == 1 && (table != &korvid::driver_table || units_offered != CHANNEL_COUNT))
        fail("a boot that succeeded handed over %p and offered %d units",
             static_cast<const void*>(table), units_offered);
    if (result == 0 && (table != nullptr || units_offered != 0))
        fail("a boot that failed handed over a table or offered units");
    if (result > 1) fail("device_init returned %u", result);
    if ((result == 1) != board.referee().closed_boot())
        fail("device_init returned %u %s its closing pause", result,
             board.referee().closed_boot() ? "after" : "without");
    std::vector<std::string> const texts = test::host_texts();
    const char* const verdict =
        result == 1 ? "68k board detected @2A0" : "68k not found at addr = 2A0";
    if (texts.empty() || texts.back() != verdict) fail("the boot did not end with '%s'", verdict);
    trace_run("device_init %u after %llu ms, %zu of %zu bytes", result,
              static_cast<unsigned long long>(board.now_us() / 1000), board.consumed(), size);
    trace_board(board);
    expect_priorities_restored();
    expect_texts_well_formed();
    expect_no_secret(board);
    expect_whole_files(log, board);
    expect_within(board, FIXED_MS + TAIL_MS + MS_PER_INPUT_BYTE * board.consumed());
    expect_link_free();
    board.set_tap(nullptr);
    return outcome_of(board, "device_init " + std::to_string(result));
}

}  // namespace
}  // namespace korvid::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvid::fuzz::run_target([&](bool fast) { return korvid::fuzz::run_init(data, size, fast); });
    return 0;
}
