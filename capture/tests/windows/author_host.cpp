// A host author's program as the kit's text describes it: KORVID.dll loaded
// with LoadLibrary, the recorder of korvid-capture.dll installed with one
// call, device_init called through the recording wrapper, a write and a read
// on every channel, FreeLibrary. The simulated board stands behind the
// module's imports where a real machine has its ports: the recorder calls on
// whatever the slots held, so what it records is what is tested.
//
//     author_host.exe CAPTURE FIRMWARE_DIR
#include <cstdio>
#include <string>

#include "capture/windows/korvid_capture.h"
#include "sim/board.h"
#include "kit/windows/hostsvc_bind.h"
#include "kit/windows/import_redirect.h"

#include <windows.h>

namespace {

korvid::sim::board* board = nullptr;
std::string prefix;
int completions = 0;

int __cdecl bus_inp(unsigned short port) { return board->port_in(port); }
int __cdecl bus_outp(unsigned short port, int value) {
    board->port_out(port, static_cast<std::uint8_t>(value));
    return value;
}
DWORD WINAPI bus_tick() { return board->tick_ms(); }
VOID WINAPI bus_sleep(DWORD ms) { board->sleep_ms(ms); }

void KORVID_CALL on_hook() {}
const char* KORVID_CALL on_prefix() { return prefix.c_str(); }
void KORVID_CALL on_message(const char* source, const char* text) {
    std::fprintf(stderr, "%s: %s\n", source, text);
}
constexpr hostsvc_handlers HANDLERS = {on_hook, on_prefix, on_message};

channel_record* units[6] = {};
std::int32_t KORVID_CALL accept(std::int32_t, channel_record* record, void*) {
    units[record->channel_index] = record;
    return 1;
}
void KORVID_CALL read_done(std::uint32_t, std::uint16_t, const std::uint8_t*) { ++completions; }
void KORVID_CALL write_done(std::uint32_t, std::int32_t, std::int32_t) { ++completions; }

void poll_for(const driver_table* table, int goal) {
    for (int i = 0; i < 100000 && completions < goal; ++i) {
        table->device_poll(nullptr);
        board->advance_us(100);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: author_host CAPTURE FIRMWARE_DIR\n");
        return 2;
    }
    korvid::sim::board sim;
    sim.set_boot_script(korvid::sim::boot_script::standard({"kernel.bin", "channels.bin"}));
    board = &sim;
    prefix = std::string(argv[2]) + "/";
    hostsvc_bind(&HANDLERS);

    char path[MAX_PATH];
    DWORD const n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string dir(path, n);
    dir = dir.substr(0, dir.find_last_of("\\/") + 1);
    HMODULE korvid = LoadLibraryA((dir + "KORVID.dll").c_str());
    if (korvid == nullptr) return 1;
    if (!korvid::windows::redirect_board_imports(korvid, {bus_inp, bus_outp, bus_tick, bus_sleep})
             .empty())
        return 1;

    // What the kit asks of a host author: these two lines.
    if (korvid_capture_start(korvid, argv[1], 0x2A0) != 0) return 1;
    korvid_device_init_fn const init = korvid_capture_calls(reinterpret_cast<korvid_device_init_fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(korvid, "device_init"))));

    const char* const words[] = {"KORVID", "0", "2A0", "0"};
    const driver_table* table = nullptr;
    int status = 1;
    if (init(nullptr, 4, words, &table, accept, OPT_VERBOSE) == 1 && table != nullptr) {
        static const char line[] = "from the author's host";
        for (std::uint32_t ch = 0; ch < 6; ++ch)
            table->channel_write(units[ch], ch, sizeof line - 1, line, write_done);
        poll_for(table, 6);
        for (std::uint32_t ch = 0; ch < 6; ++ch)
            table->channel_read(units[ch], 10 + ch, 64, "", "", read_done);
        poll_for(table, 12);
        status = completions == 12 ? 0 : 1;
    }
    FreeLibrary(korvid);
    korvid_capture_stop();
    hostsvc_bind(nullptr);
    std::printf("author_host: %d completions\n", completions);
    return status;
}
