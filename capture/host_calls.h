// Records the host's calls into the module and the module's calls back, so
// that a replay can make the same calls without the program that made them.
//
// The host calls the function that record_calls returns instead of the
// module's device_init; it hands out a table of its own whose slots record
// each call and its result and then call the module's slot. Channel records
// are written as their channel index, so a replay maps them to its own.
// Completion callbacks pass through per-channel stand-ins that record them.
// One recorder per process: the stand-ins are plain C functions.
#pragma once

#include <cstdint>
#include <optional>

#include "capture/recording_machine.h"
#include "capture/writer.h"
#include "korvid.h"

namespace korvid::capture {

using device_init_fn = ::device_init_fn;

// Starts recording into out; returns the function to call in place of real.
device_init_fn record_calls(device_init_fn real, capture_writer& out, clock_fn clock);
// Records the host loading and unloading the module (call them just before).
void record_module_load();
void record_module_unload();
// Stops recording: the stand-ins then only pass calls on.
void stop_recording_calls();
// Whether the calling thread is inside a recorded call into the module. The
// module's lock is recorded there only: outside, the C runtime inside the
// module takes locks of its own as threads come and go.
bool in_recorded_call();
// The call whose arguments the calling thread is copying into the capture
// (a host's text or bytes, a reply's bytes), if it is: an exception then is
// the recorder's own, in that call.
std::optional<call_id> call_being_copied();

// The largest read_done payload kept: what one reply can bring.
inline constexpr std::size_t READ_DONE_BYTES_MAX = 1014;

}  // namespace korvid::capture
