// Reading and rewriting KORVID.dll's import slots, and the recording
// functions that go into them.
#include "capture/windows/import_recorder.h"

#include <array>
#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <vector>

#include "capture/recording_machine.h"
#include "capture/writer.h"
#include "winhost/import_patch.h"
#include "winhost/import_redirect.h"

#include <windows.h>

namespace korvid::capture {
namespace {

using inp_fn = int(__cdecl*)(unsigned short);
using outp_fn = int(__cdecl*)(unsigned short, int);
using tick_fn = DWORD(WINAPI*)();
using sleep_fn = VOID(WINAPI*)(DWORD);
using section_fn = VOID(WINAPI*)(LPCRITICAL_SECTION);
using signal_fn = void(__cdecl*)(int);
using signal_install_fn = signal_fn(__cdecl*)(int, signal_fn);
using onexit_fn = int(__cdecl*)();
using onexit_install_fn = onexit_fn(__cdecl*)(onexit_fn);

// The board's four imports and the module's lock: the slots the recorder sits in.
constexpr std::size_t SLOTS = 6;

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
    std::string path;
    std::array<windows::import_patch, SLOTS> patches;
    slot_machine real;
    section_fn enter = nullptr;
    section_fn leave = nullptr;
    std::unique_ptr<capture_writer> writer;
    std::unique_ptr<recording_machine> recorder;
    clock_fn clock;
};

// The capture installed, if any. It is published before its stand-ins go
// into the slots and taken back after they are out of them, and never
// freed, not even at the process's end: a thread that entered a stand-in
// just then still finds it whole, and no destructor at the exit waits on a
// thread or a lock that ExitProcess stopped.
std::atomic<installed*> current{nullptr};

// What the slots held when the last capture was put in: a stand-in that a
// thread entered while no capture was installed calls on these.
slot_machine fallback;
std::atomic<section_fn> fallback_enter{nullptr};
std::atomic<section_fn> fallback_leave{nullptr};

int __cdecl rec_inp(unsigned short port) {
    installed* const s = current.load();
    return s != nullptr ? s->recorder->port_in(port) : fallback.inp(port);
}
int __cdecl rec_outp(unsigned short port, int value) {
    if (installed* const s = current.load())
        s->recorder->port_out(port, static_cast<std::uint8_t>(value));
    else
        fallback.outp(port, value);
    return value;
}
DWORD WINAPI rec_tick() {
    installed* const s = current.load();
    return s != nullptr ? s->recorder->tick_ms() : fallback.tick();
}
VOID WINAPI rec_sleep(DWORD ms) {
    if (installed* const s = current.load())
        s->recorder->sleep_ms(ms);
    else
        fallback.pause(ms);
}
// The lock is written once taken and before it is left.
VOID WINAPI rec_enter(LPCRITICAL_SECTION section) {
    installed* const s = current.load();
    if (s == nullptr) return fallback_enter.load()(section);
    s->enter(section);
    s->recorder->lock_entered(section);
}
VOID WINAPI rec_leave(LPCRITICAL_SECTION section) {
    installed* const s = current.load();
    if (s == nullptr) return fallback_leave.load()(section);
    s->recorder->lock_leaving(section);
    s->leave(section);
}

// ---- A process that goes without closing the capture ------------------------------------
// An unhandled exception, abort, and an exit (with the module loaded or
// not) each end the capture with a record of how; the process then goes on
// dying as it would have.
LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
signal_fn previous_abort = nullptr;
bool hooks_installed = false;

void end_capture(const capture_ending& how, bool others_alive) {
    installed* const s = current.load();
    if (s != nullptr && s->writer) s->writer->close_as(how, others_alive);
}

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* info) {
    capture_ending how;
    how.kind = end_kind::exception;
    if (info != nullptr && info->ExceptionRecord != nullptr) {
        how.code = static_cast<std::uint32_t>(info->ExceptionRecord->ExceptionCode);
        how.address = reinterpret_cast<std::uintptr_t>(info->ExceptionRecord->ExceptionAddress);
    }
    // Copying a call's arguments, the recorder is the one that faulted: the
    // call itself never reached the module.
    if (std::optional<call_id> const copying = call_being_copied()) {
        how.kind = end_kind::recorder_exception;
        how.call = *copying;
    }
    how.on_calling_thread = true;
    end_capture(how, true);
    return previous_filter != nullptr ? previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void __cdecl on_abort(int signal_number) {
    capture_ending how;
    how.kind = end_kind::aborted;
    end_capture(how, true);
    if (previous_abort != nullptr && previous_abort != SIG_DFL && previous_abort != SIG_IGN)
        previous_abort(signal_number);
}

void end_by_exit(bool others_alive) {
    capture_ending how;
    how.kind = end_kind::exited;
    if (installed* const s = current.load()) how.code = windows::module_loaded(s->module) ? 1 : 0;
    end_capture(how, others_alive);
}

int __cdecl on_exit_of_process() {
    end_by_exit(true);
    return 0;
}

// Once: the filter on top of the process's, the abort handler in the C
// runtime the host shares (msvcrt, and the universal one when it is
// loaded), and the exit handler in the process's own list, which exit()
// runs while every thread is still there.
void install_end_hooks() {
    if (hooks_installed) return;
    hooks_installed = true;
    previous_filter = SetUnhandledExceptionFilter(on_unhandled);
    previous_abort = std::signal(SIGABRT, on_abort);
    if (HMODULE const ucrt = GetModuleHandleA("ucrtbase.dll")) {
        if (auto const install = reinterpret_cast<signal_install_fn>(
                reinterpret_cast<void (*)()>(GetProcAddress(ucrt, "signal"))))
            install(SIGABRT, on_abort);
    }
    if (HMODULE const crt = GetModuleHandleA("msvcrt.dll")) {
        if (auto const onexit = reinterpret_cast<onexit_install_fn>(
                reinterpret_cast<void (*)()>(GetProcAddress(crt, "_onexit"))))
            onexit(on_exit_of_process);
    }
#ifdef KORVID_BUILDING_CAPTURE_DLL
    // The recorder stays loaded until the process ends, so that no slot and
    // no handler ever points into freed code.
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCSTR>(&install_end_hooks), &self);
#endif
}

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
    if (current.load() != nullptr) return "a capture is already running";
    if (module == nullptr) return "no module to record";
    auto s = std::make_unique<installed>();
    s->module = static_cast<HMODULE>(module);
    s->path = path;
    auto const board = windows::board_import_patches({rec_inp, rec_outp, rec_tick, rec_sleep});
    std::copy(board.begin(), board.end(), s->patches.begin());
    s->patches[4] = {"kernel32.dll", "EnterCriticalSection", reinterpret_cast<void*>(rec_enter)};
    s->patches[5] = {"kernel32.dll", "LeaveCriticalSection", reinterpret_cast<void*>(rec_leave)};
    bool const own_clock = static_cast<bool>(clock);
    s->clock = own_clock ? std::move(clock) : counter_clock();

    // Whatever the slots hold is what the recorder calls on. Another thread
    // may be inside the module (a capture begun mid-call): the recorder is
    // made whole and published before its stand-ins go into the slots.
    std::vector<std::string> const missing = windows::find_imports(s->module, s->patches);
    if (!missing.empty()) {
        std::string text;
        for (const std::string& m : missing) text += (text.empty() ? "" : ", ") + m;
        return "the module has no import of " + text;
    }
    s->real.inp = reinterpret_cast<inp_fn>(s->patches[0].previous);
    s->real.outp = reinterpret_cast<outp_fn>(s->patches[1].previous);
    s->real.tick = reinterpret_cast<tick_fn>(s->patches[2].previous);
    s->real.pause = reinterpret_cast<sleep_fn>(s->patches[3].previous);
    s->enter = reinterpret_cast<section_fn>(s->patches[4].previous);
    s->leave = reinterpret_cast<section_fn>(s->patches[5].previous);
    fallback.inp = s->real.inp;
    fallback.outp = s->real.outp;
    fallback.tick = s->real.tick;
    fallback.pause = s->real.pause;
    fallback_enter.store(s->enter);
    fallback_leave.store(s->leave);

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
    if (!s->writer) return error;
    s->recorder = std::make_unique<recording_machine>(s->real, *s->writer, s->clock);
    current.store(s.get());
    if (std::vector<std::string> const refused = windows::patch_imports(s->module, s->patches);
        !refused.empty()) {
        current.store(nullptr);
        s->writer->close();
        static_cast<void>(s.release());  // kept whole for a thread inside a stand-in
        std::string text;
        for (const std::string& m : refused) text += (text.empty() ? "" : ", ") + m;
        return "the module's imports can't be replaced: " + text;
    }
    static_cast<void>(s.release());  // never freed: see current
    install_end_hooks();
    return {};
}

device_init_fn record_import_calls(device_init_fn real) {
    installed* const s = current.load();
    if (s == nullptr) return real;
    return record_calls(real, *s->writer, s->clock);
}

void record_import_unload() {
    if (current.load() != nullptr) record_module_unload();
}

std::string stop_import_recorder() {
    installed* const s = current.load();
    if (s == nullptr) return "no capture is running";
    stop_recording_calls();
    // Put back only while the module is loaded: a capture stopped after
    // FreeLibrary has recorded the unload's reset too.
    windows::restore_imports(s->module, s->patches);
    // A thread that entered a stand-in before the slots were put back may
    // still be in it: the capture stays whole (never freed), and records what
    // such a thread does until it is closed.
    current.store(nullptr);
    s->writer->close();
    if (s->writer->ok()) return {};
    std::string const reason = s->writer->failure();
    return "can't write the capture to '" + s->path + "'" + (reason.empty() ? "" : ": " + reason);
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

KORVID_CAPTURE_API int KORVID_CALL korvid_capture_stop(void) {
    return korvid::capture::stop_import_recorder().empty() ? 1 : 0;
}
}

#ifdef KORVID_BUILDING_CAPTURE_DLL
// ExitProcess without exit() (or a host whose C runtime runs no msvcrt exit
// handlers): the other threads are stopped already, so the writer does their
// work here.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) korvid::capture::end_by_exit(false);
    return TRUE;
}
#endif
