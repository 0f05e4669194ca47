// Fuzz target: a whole device_init against a board made of the input.
//
// Every status, flag and data byte the boot reads comes from the input, so
// the fuzzer plays every board event in any order: handshakes, drains, file
// requests with any name (the files are in files()), queries, unknown codes,
// over-long and truncated frames, attention that comes and goes. The run must
// end within its bound of board time, report only the driver's own texts,
// never send a file from outside the prefix, and leave the link free with the
// priorities undone.
#include <cstdint>
#include <string>

#include "channels/channels.h"
#include "korvid.h"
#include "link/board_link.h"
#include "startup/startup.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/recording_host.h"

namespace korvid::fuzz {
namespace {

// Pauses that do not depend on the input: a reset pause after each of three
// failed attempts, or the closing pause of a boot.
constexpr std::uint64_t FIXED_MS = BOOT_ATTEMPTS * BOOT_FAILED_PAUSE_MS + INIT_CLOSING_PAUSE_MS;
// What may follow once the input is used up and the board is silent: the
// exchange under way (a send's three windows, two pauses and its ack
// window; or a receive's idle window), the rest of the largest file's
// download (three blocks and the end of file, each a silent send of 8 s),
// and the boot's three waits.
constexpr std::uint64_t SILENT_SEND_MS =
    SEND_ATTEMPTS * SEND_STATUS_WINDOW_MS + (SEND_ATTEMPTS - 1) * SEND_RETRY_PAUSE_MS;
constexpr std::uint64_t LARGEST_FILE_SENDS = 4;
constexpr std::uint64_t TAIL_MS = (SILENT_SEND_MS + SEND_ACK_WINDOW_MS) + RECEIVE_IDLE_WINDOW_MS +
                                  LARGEST_FILE_SENDS * SILENT_SEND_MS +
                                  BOOT_ATTEMPTS * BOOT_WAIT_MS;

int units_offered = 0;

std::int32_t KORVID_CALL accept(std::int32_t, channel_record*, void*) {
    ++units_offered;
    return 1;
}

run_outcome run_init(const std::uint8_t* data, std::size_t size, bool fast) {
    byte_board board({}, data, size, START_TICK_MS, FIXED_MS + TAIL_MS + MS_PER_INPUT_BYTE * size);
    board.set_fast_forward(fast);
    module_run run(board);
    const char* const argv[] = {"KORVID", "0", "2A0", "0"};
    const ::driver_table* table = nullptr;
    units_offered = 0;
    std::uint16_t const result = device_init(nullptr, 4, argv, &table, accept, OPT_VERBOSE);

    if (result == 1 && (table != &korvid::driver_table || units_offered != CHANNEL_COUNT))
        fail("a boot that succeeded handed over %p and offered %d units",
             static_cast<const void*>(table), units_offered);
    if (result == 0 && (table != nullptr || units_offered != 0))
        fail("a boot that failed handed over a table or offered units");
    if (result > 1) fail("device_init returned %u", result);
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
    expect_within(board, FIXED_MS + TAIL_MS + MS_PER_INPUT_BYTE * board.consumed());
    expect_link_free();
    return outcome_of(board, "device_init " + std::to_string(result));
}

}  // namespace
}  // namespace korvid::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvid::fuzz::run_target([&](bool fast) { return korvid::fuzz::run_init(data, size, fast); });
    return 0;
}
