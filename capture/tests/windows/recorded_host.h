// What the recorder's Wine hosts (author_host.cpp, threads_host.cpp) do
// before and after their own work, as a host author's program does: bind
// the services library's handlers, load the KORVID.dll beside the program,
// attach the kit's board, start the capture and wrap device_init; at the end
// unload the module, stop the capture, detach the board and unbind.
#pragma once

#include <cstdio>
#include <string>

#include "capture/windows/korvid_capture.h"
#include "kit/sim/korvid_sim.h"
#include "winhost/hostsvc_bind.h"

#include <windows.h>

namespace korvid::recorded_host {

inline std::string prefix;
inline void KORVID_CALL on_hook() {}
inline const char* KORVID_CALL on_prefix() { return prefix.c_str(); }
inline void KORVID_CALL on_message(const char* source, const char* text) {
    std::fprintf(stderr, "%s: %s\n", source, text);
}
inline constexpr hostsvc_handlers HANDLERS = {on_hook, on_prefix, on_message};

// The records of the six units, as register_unit offered them.
inline channel_record* units[6] = {};
inline std::int32_t KORVID_CALL accept(std::int32_t, channel_record* record, void*) {
    units[record->channel_index] = record;
    return 1;
}

// The module, recorded: its handle and the wrapped device_init.
struct recorded_module {
    HMODULE korvid = nullptr;
    device_init_fn init = nullptr;
};

// Binds the services (the board's files under firmware_dir), loads the
// KORVID.dll beside this program with the kit's board attached, and starts
// recording into capture; false when any step fails.
inline bool start(const char* capture, const std::string& firmware_dir,
                  const korvid_sim_config& config, recorded_module& out) {
    prefix = firmware_dir + "/";
    hostsvc_bind(&HANDLERS);
    char path[MAX_PATH];
    DWORD const n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string dir(path, n);
    dir = dir.substr(0, dir.find_last_of("\\/") + 1);
    out.korvid = LoadLibraryA((dir + "KORVID.dll").c_str());
    if (out.korvid == nullptr || korvid_sim_attach(out.korvid, &config) != KORVID_SIM_OK)
        return false;
    // What the kit asks of a host author: these two calls.
    if (korvid_capture_start(out.korvid, capture, 0x2A0) != 0) return false;
    out.init = korvid_capture_calls(reinterpret_cast<device_init_fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(out.korvid, "device_init"))));
    return out.init != nullptr;
}

// device_init with the words 0, 2A0, 0: its result; the table in table.
inline std::uint16_t boot(const recorded_module& m, const driver_table*& table,
                          std::uint32_t options) {
    const char* const words[] = {"KORVID", "0", "2A0", "0"};
    return m.init(nullptr, 4, words, &table, accept, options);
}

// The module unloaded (its reset reaches the board), the capture closed,
// the board detached, the services unbound.
inline void stop(recorded_module& m) {
    FreeLibrary(m.korvid);
    korvid_capture_stop();
    korvid_sim_detach();
    hostsvc_bind(nullptr);
}

}  // namespace korvid::recorded_host
