// Reading and rewriting KORVID.dll's import slots, and the recording
// functions that go into them.
#include "capture/windows/import_recorder.h"

#include <cstring>
#include <memory>

#include "capture/host_commands.h"
#include "capture/recording_machine.h"
#include "capture/writer.h"

#include <windows.h>

namespace korvid::capture {
namespace {

using inp_fn = int(__cdecl*)(unsigned short);
using outp_fn = int(__cdecl*)(unsigned short, int);
using tick_fn = DWORD(WINAPI*)();
using sleep_fn = VOID(WINAPI*)(DWORD);

// The address table slot of one named import, or nullptr.
DWORD* import_slot(HMODULE module, const char* dll, const char* name) {
    auto* const base = reinterpret_cast<BYTE*>(module);
    auto const* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    auto const* const nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY const& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return nullptr;
    for (auto const* d =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
        auto const* names =
            reinterpret_cast<const IMAGE_THUNK_DATA32*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL32(names->u1.Ordinal)) continue;
            auto const* by_name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) == 0)
                return reinterpret_cast<DWORD*>(&slots->u1.Function);
        }
    }
    return nullptr;
}

void set_slot(DWORD* slot, DWORD value) {
    DWORD old = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return;
    *slot = value;
    VirtualProtect(slot, sizeof *slot, old, &old);
}

// What the slots held: the functions the recorder calls on.
class slot_machine final : public platform::machine {
public:
    inp_fn inp = nullptr;
    outp_fn outp = nullptr;
    tick_fn tick = nullptr;
    sleep_fn pause = nullptr;

    std::uint8_t port_in(std::uint16_t port) override {
        return static_cast<std::uint8_t>(inp(port));
    }
    void port_out(std::uint16_t port, std::uint8_t value) override { outp(port, value); }
    std::uint32_t tick_ms() override { return tick(); }
    void sleep_ms(std::uint32_t ms) override { pause(ms); }
};

struct installed {
    HMODULE module = nullptr;
    DWORD* slots[4] = {};
    DWORD saved[4] = {};
    slot_machine real;
    std::unique_ptr<capture_writer> writer;
    std::unique_ptr<recording_machine> recorder;
    clock_fn clock;
};

installed* current = nullptr;

int __cdecl rec_inp(unsigned short port) { return current->recorder->port_in(port); }
int __cdecl rec_outp(unsigned short port, int value) {
    current->recorder->port_out(port, static_cast<std::uint8_t>(value));
    return value;
}
DWORD WINAPI rec_tick() { return current->recorder->tick_ms(); }
VOID WINAPI rec_sleep(DWORD ms) { current->recorder->sleep_ms(ms); }

clock_fn counter_clock() {
    LARGE_INTEGER freq{}, start{};
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&start);
    return [f = freq.QuadPart, s = start.QuadPart]() -> std::uint64_t {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        auto const ticks = static_cast<std::uint64_t>(now.QuadPart - s);
        return f > 0 ? ticks / static_cast<std::uint64_t>(f) * 1000000u +
                           ticks % static_cast<std::uint64_t>(f) * 1000000u /
                               static_cast<std::uint64_t>(f)
                     : 0;
    };
}

}  // namespace

std::string module_description(void* module) {
    char path[MAX_PATH] = "";
    GetModuleFileNameA(static_cast<HMODULE>(module), path, sizeof path);
    auto* const base = static_cast<const BYTE*>(module);
    auto const* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto const* const nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    char text[MAX_PATH + 64];
    std::snprintf(text, sizeof text, "%s, link time stamp %08lX, image size %lu", path,
                  static_cast<unsigned long>(nt->FileHeader.TimeDateStamp),
                  static_cast<unsigned long>(nt->OptionalHeader.SizeOfImage));
    return text;
}

std::string start_import_recorder(void* module, const std::string& path, std::uint16_t port_base,
                                  const std::string& driver, const std::string& host,
                                  clock_fn clock) {
    if (current != nullptr) return "a capture is already running";
    if (module == nullptr) return "no module to record";
    auto s = std::make_unique<installed>();
    s->module = static_cast<HMODULE>(module);
    const char* const dlls[4] = {"msvcrt.dll", "msvcrt.dll", "kernel32.dll", "kernel32.dll"};
    const char* const names[4] = {"_inp", "_outp", "GetTickCount", "Sleep"};
    std::string missing;
    for (int i = 0; i < 4; ++i) {
        s->slots[i] = import_slot(s->module, dlls[i], names[i]);
        if (s->slots[i] == nullptr)
            missing += (missing.empty() ? "" : ", ") + std::string(names[i]) + " from " + dlls[i];
        else
            s->saved[i] = *s->slots[i];
    }
    if (!missing.empty()) return "the module has no import of " + missing;
    s->real.inp = reinterpret_cast<inp_fn>(s->saved[0]);
    s->real.outp = reinterpret_cast<outp_fn>(s->saved[1]);
    s->real.tick = reinterpret_cast<tick_fn>(s->saved[2]);
    s->real.pause = reinterpret_cast<sleep_fn>(s->saved[3]);
    s->clock = clock ? std::move(clock) : counter_clock();

    capture_info info;
    info.port_base = port_base;
    info.driver = driver;
    info.host = host;
    info.start_tick = s->real.tick();
    info.clock =
        clock ? "microseconds of the host's clock" : "microseconds of the performance counter";
    std::string error;
    s->writer = capture_writer::create(path, info, error);
    if (!s->writer) return error;
    s->recorder = std::make_unique<recording_machine>(s->real, *s->writer, s->clock);
    current = s.release();
    set_slot(current->slots[0], reinterpret_cast<DWORD>(rec_inp));
    set_slot(current->slots[1], reinterpret_cast<DWORD>(rec_outp));
    set_slot(current->slots[2], reinterpret_cast<DWORD>(rec_tick));
    set_slot(current->slots[3], reinterpret_cast<DWORD>(rec_sleep));
    return {};
}

device_init_fn record_import_calls(device_init_fn real) {
    if (current == nullptr) return real;
    return record_calls(real, *current->writer, current->clock);
}

void record_import_unload() {
    if (current != nullptr) record_module_unload();
}

void stop_import_recorder() {
    if (current == nullptr) return;
    stop_recording_calls();
    // The module may be gone already (stopped after FreeLibrary): its slots
    // are put back only while it is loaded.
    HMODULE holder = nullptr;
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(current->slots[0]), &holder) &&
        holder == current->module)
        for (int i = 0; i < 4; ++i) set_slot(current->slots[i], current->saved[i]);
    current->writer->close();
    delete current;
    current = nullptr;
}

}  // namespace korvid::capture

extern "C" {

KORVID_CAPTURE_API int korvid_capture_start(void* module, const char* path,
                                            unsigned short port_base) {
    return korvid::capture::start_import_recorder(
               module, path != nullptr ? path : "", port_base,
               korvid::capture::module_description(module),
               korvid::capture::host_description("a host author's program"))
                   .empty()
               ? 0
               : -1;
}

KORVID_CAPTURE_API korvid_device_init_fn korvid_capture_calls(korvid_device_init_fn real) {
    return korvid::capture::record_import_calls(real);
}

KORVID_CAPTURE_API void korvid_capture_stop(void) { korvid::capture::stop_import_recorder(); }
}
