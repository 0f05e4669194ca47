// Reading and rewriting KORVID.dll's import slots, and the recording
// functions that go into them.
#include "capture/windows/import_recorder.h"

#include <array>
#include <memory>
#include <vector>

#include "capture/recording_machine.h"
#include "capture/writer.h"
#include "winhost/import_redirect.h"

#include <windows.h>

namespace korvid::capture {
namespace {

using inp_fn = int(__cdecl*)(unsigned short);
using outp_fn = int(__cdecl*)(unsigned short, int);
using tick_fn = DWORD(WINAPI*)();
using sleep_fn = VOID(WINAPI*)(DWORD);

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
    std::array<windows::import_patch, 4> patches;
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

// The version resource of a module or of a file loaded as data: resource
// type 16 (RT_VERSION), name 1 (VS_VERSION_INFO).
constexpr WORD VERSION_TYPE = 16;
constexpr WORD VERSION_NAME = 1;

void read_version_of(HMODULE module, module_identity& id) {
    HRSRC const found =
        FindResourceA(module, MAKEINTRESOURCEA(VERSION_NAME), MAKEINTRESOURCEA(VERSION_TYPE));
    if (found == nullptr) return;
    DWORD const size = SizeofResource(module, found);
    HGLOBAL const loaded = LoadResource(module, found);
    auto const* const bytes = static_cast<const std::uint8_t*>(LockResource(loaded));
    if (bytes != nullptr) read_version_resource({bytes, size}, id);
}

}  // namespace

module_identity identify_loaded_module(void* module) {
    module_identity id;
    char path[MAX_PATH] = "";
    DWORD const n = GetModuleFileNameA(static_cast<HMODULE>(module), path, sizeof path);
    if (n > 0 && n < sizeof path) identify_file(path, id);
    read_version_of(static_cast<HMODULE>(module), id);
    return id;
}

module_identity identify_module_file(const std::string& path) {
    module_identity id;
    identify_file(path, id);
    HMODULE const data = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (data != nullptr) {
        read_version_of(data, id);
        FreeLibrary(data);
    }
    return id;
}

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
    s->patches = windows::board_import_patches({rec_inp, rec_outp, rec_tick, rec_sleep});
    bool const own_clock = static_cast<bool>(clock);
    s->clock = own_clock ? std::move(clock) : counter_clock();

    // Whatever the slots held is what the recorder calls on. Nothing calls
    // the module while it is installed, right after LoadLibrary.
    std::vector<std::string> const missing = windows::patch_imports(s->module, s->patches);
    if (!missing.empty()) {
        std::string text;
        for (const std::string& m : missing) text += (text.empty() ? "" : ", ") + m;
        return "the module has no import of " + text;
    }
    s->real.inp = reinterpret_cast<inp_fn>(s->patches[0].previous);
    s->real.outp = reinterpret_cast<outp_fn>(s->patches[1].previous);
    s->real.tick = reinterpret_cast<tick_fn>(s->patches[2].previous);
    s->real.pause = reinterpret_cast<sleep_fn>(s->patches[3].previous);

    capture_info info;
    info.port_base = port_base;
    info.driver = driver;
    info.host = host;
    info.start_tick = s->real.tick();
    info.clock =
        own_clock ? "microseconds of the host's clock" : "microseconds of the performance counter";
    add_identity_keys(info, identify_loaded_module(module));
    std::string error;
    s->writer = capture_writer::create(path, info, error);
    if (!s->writer) {
        windows::restore_imports(s->module, s->patches);
        return error;
    }
    s->recorder = std::make_unique<recording_machine>(s->real, *s->writer, s->clock);
    current = s.release();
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
    // Put back only while the module is loaded: a capture stopped after
    // FreeLibrary has recorded the unload's reset too.
    windows::restore_imports(current->module, current->patches);
    current->writer->close();
    delete current;
    current = nullptr;
}

}  // namespace korvid::capture

extern "C" {

KORVID_CAPTURE_API int KORVID_CALL korvid_capture_start(void* module, const char* path,
                                                        unsigned short port_base) {
    return korvid::capture::start_import_recorder(
               module, path != nullptr ? path : "", port_base,
               korvid::capture::module_description(module),
               korvid::capture::host_description("a host author's program"))
                   .empty()
               ? 0
               : -1;
}

KORVID_CAPTURE_API device_init_fn KORVID_CALL korvid_capture_calls(device_init_fn real) {
    return korvid::capture::record_import_calls(real);
}

KORVID_CAPTURE_API void KORVID_CALL korvid_capture_stop(void) {
    korvid::capture::stop_import_recorder();
}
}
