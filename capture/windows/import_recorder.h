// The recorder a host author installs in their own program: one call after
// LoadLibrary("KORVID.dll") puts it in the module's import slots of _inp,
// _outp, GetTickCount and Sleep. Whatever those slots held is what it calls
// on: the real functions on a machine with the board, or whatever a test put
// there (the simulated board under Wine). KORVID.dll itself is unchanged.
//
//     HMODULE korvid = LoadLibraryA("KORVID.dll");
//     korvid_capture_start(korvid, "board.kcap", 0x2A0);
//     device_init_fn init = korvid_capture_calls(
//         (device_init_fn)GetProcAddress(korvid, "device_init"));  // optional
//     ... init(...) and the table as usual ...
//     FreeLibrary(korvid);
//     korvid_capture_stop();   // after FreeLibrary: the unload's reset is recorded too;
//                              // 1 when the whole capture was written
#pragma once

#include <cstdint>
#include <string>

#include "capture/host_calls.h"
#include "capture/module_identity.h"
#include "capture/windows/korvid_capture.h"

namespace korvid::capture {

// Starts recording the module's port, tick and sleep imports into path. The
// clock gives the records' times (microseconds); by default the
// performance counter. An empty result on success, else what went wrong
// (nothing is changed then).
std::string start_import_recorder(void* module, const std::string& path, std::uint16_t port_base,
                                  const std::string& driver, const std::string& host,
                                  clock_fn clock = {});
// Which driver build: the module's path, link time stamp and image size.
std::string module_description(void* module);
// The identity of a loaded module: its file read by its path, its version
// resource from the mapped image. The recorder writes it into the header.
module_identity identify_loaded_module(void* module);
// The same of the module file at path, loaded as data for its resources.
module_identity identify_module_file(const std::string& path);
// The recording stand-in of device_init, for the calls into the module.
device_init_fn record_import_calls(device_init_fn real);
void record_import_unload();
// Puts the slots back and closes the file. An empty result when the whole
// capture is in the file, else what went wrong ("can't write the capture to
// 'PATH': the system's reason"; "no capture is running").
std::string stop_import_recorder();

}  // namespace korvid::capture

// The same for a C host: capture/windows/korvid_capture.h.
