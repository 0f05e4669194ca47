// Fuzz target: a capture file, damaged in any way, replayed against the
// driver as korvid-host --replay does it (capture/replay.h).
//
// The input is a capture file with its CRCs set (capture_input.h). The
// replay answers the driver's reads from it and checks its writes, tick
// reads, sleeps and calls back; whatever the file holds, the replay must
// come to its report: a first line that is the verdict ("replayed ...",
// or "replay: ..." for a divergence or a file it cannot read), every line
// printable, "identical" only for a capture that was read to its clean end.
// Around it, the driver must report only its own texts, with the priorities
// undone, and leave the link free at each unload. A run that never ends is stopped by the
// fuzzer's time-out; the replay's work is bounded by the capture's
// elements, so one that holds more than REPLAY_CAP is not replayed.
#include <cstdint>
#include <string>

#include "capture/replay.h"
#include "korvid.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "platform/platform.h"
#include "tests/fuzz/capture_input.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/recording_host.h"

namespace korvid::fuzz {
namespace {

constexpr std::uint64_t REPLAY_CAP = 1u << 16;

void run_capture_replay(const std::uint8_t* data, std::size_t size) {
    const std::string& path = capture_file_of(data, size);
    read_pass const pass = read_whole(path, REPLAY_CAP);
    if (pass.capped) return;

    test::host_reset();
    test::host_set_prefix(files().prefix);
    capture::driver_entry const driver{[] {
                                           korvid::module_load();
                                           platform::priority_log_clear();
                                       },
                                       [] {
                                           // The driver has returned: the
                                           // link must be free before the
                                           // unload destroys its lock.
                                           expect_link_free();
                                           korvid::module_unload();
                                       },
                                       ::device_init};
    capture::replay_outcome const r = capture::replay_capture(
        path, driver, [](platform::machine* m) { platform::attach_machine(m); });

    for (const std::string& line : r.lines) trace_line("report", line);
    if (r.opened != pass.opened)
        capture_fail("the replay opened what the reader did not, or not what it did");
    if (r.lines.empty()) capture_fail("a replay without a report");
    const std::string& verdict = r.lines.front();
    bool const replayed = verdict.rfind("replayed ", 0) == 0;
    if (!replayed && verdict.rfind("replay: ", 0) != 0)
        capture_fail("a report that does not begin with its verdict: %s", verdict.c_str());
    if (!r.opened && replayed) capture_fail("a file that could not be read was replayed");
    if (r.identical && (!replayed || !pass.error.empty()))
        capture_fail("a damaged capture replayed as identical");
    for (const std::string& line : r.lines)
        if (!printable(line)) capture_fail("a report line with control bytes: %s", line.c_str());
    if (r.accesses > pass.elements)
        capture_fail("%llu accesses replayed of a capture of %llu elements",
                     static_cast<unsigned long long>(r.accesses),
                     static_cast<unsigned long long>(pass.elements));
    expect_priorities_restored();
    expect_texts_well_formed();
    test::host_reset();
}

}  // namespace
}  // namespace korvid::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvid::fuzz::run_capture_replay(data, size);
    return 0;
}
