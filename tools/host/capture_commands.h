// What korvid-host's capture flags do, kept here so that the program needs
// one call per flag: --capture FILE records the run, --replay FILE replays a
// capture against the driver, --decode FILE writes the trace, the timeline
// and the pcapng file of a capture, and --pcap FILE writes pcapng for a live
// run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "capture/host_calls.h"
#include "capture/module_identity.h"
#include "capture/recording_machine.h"
#include "capture/replay.h"
#include "capture/writer.h"
#include "wire/trace_decoder.h"

namespace korvid::host {

using capture::attach_fn;
using capture::capture_writer;
using capture::clock_fn;
using capture::driver_entry;
using capture::recording_machine;

// A capture of the whole run: the machine to attach in place of the board,
// and the recording stand-in of device_init.
class live_capture {
public:
    // Opens the file; nullptr and the reason in error when it can't.
    // module: the file that holds the driver, for the header's module keys.
    static std::unique_ptr<live_capture> start(const std::string& path, std::uint16_t base,
                                               const std::string& driver, const std::string& host,
                                               const capture::module_identity& module,
                                               platform::machine& inner, clock_fn clock,
                                               std::string& error, bool* opened = nullptr);
    ~live_capture();

    platform::machine& machine() { return recorder_; }
    capture::device_init_fn wrap(capture::device_init_fn real);
    void loading() { capture::record_module_load(); }
    void unloading() { capture::record_module_unload(); }
    // Stops recording and closes the file; false when a write failed, and
    // then error() says what and why.
    bool finish();
    std::string error() const;

private:
    live_capture(std::unique_ptr<capture_writer> w, platform::machine& inner, clock_fn clock);
    std::unique_ptr<capture_writer> writer_;
    std::string path_;
    clock_fn clock_;
    recording_machine recorder_;
    bool finished_ = false;
};

// The exit statuses: 0 done (identical); 1 a divergence, a damaged capture
// or an output that could not be written; 2 a capture that can't be read
// (missing, a folder, no capture) or an output that can't be opened.
int decode_command(const std::string& capture, const std::string& trace,
                   const std::string& timeline, const std::string& pcap, std::FILE* out,
                   std::FILE* err);
// replaying is the module the replay runs, compared with the capture's
// before the replay starts; module_path, when given (--module), is the file
// it was loaded from, named in the report after the comparison.
int replay_command(const std::string& capture, const driver_entry& driver, const attach_fn& attach,
                   const capture::module_identity& replaying, std::FILE* out, std::FILE* err,
                   const std::string& module_path = {});

// Writes the pcapng file of a run's accesses; the error text, or "".
std::string write_pcap_file(const std::string& path, std::uint16_t base,
                            std::span<const wire::port_access> accesses);

}  // namespace korvid::host
