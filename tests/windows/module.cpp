// Loading KORVID.dll and rewriting its import address table. Wine's own
// _inp and _outp abort when called, so the module can only run against the
// simulated board once those slots, and the tick and sleep, point here.
#include "tests/windows/module.h"

#include <cstdio>
#include <cstring>

#include "tests/windows/check.h"
#include "tests/windows/hostsvc_test.h"

// After the project's headers: windows.h defines the priority names that
// platform/native/machine.h declares as constants.
#include <windows.h>

namespace korvid::wintest {
namespace {

// ---- The bus behind the redirected imports -------------------------------------
platform::machine* bus_machine = nullptr;
bus_record bus_log;
bool sampling = false;

[[noreturn]] void no_bus(const char* what) {
    std::fprintf(stderr, "FATAL: KORVID.dll called %s with no bus attached\n", what);
    std::fflush(stderr);
    ExitProcess(3);
}

void sample(std::uint16_t port, bool out) {
    if (!sampling) return;
    bool const raised = GetPriorityClass(GetCurrentProcess()) == HIGH_PRIORITY_CLASS &&
                        GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_ABOVE_NORMAL;
    bus_log.priorities.push_back({port, out, raised});
}

int __cdecl bus_inp(unsigned short port) {
    if (bus_machine == nullptr) no_bus("_inp");
    sample(port, false);
    return bus_machine->port_in(port);
}

int __cdecl bus_outp(unsigned short port, int value) {
    if (bus_machine == nullptr) no_bus("_outp");
    sample(port, true);
    bus_machine->port_out(port, static_cast<std::uint8_t>(value));
    return value;
}

DWORD WINAPI bus_tick() {
    if (bus_machine == nullptr) no_bus("GetTickCount");
    return bus_machine->tick_ms();
}

VOID WINAPI bus_sleep(DWORD ms) {
    if (bus_machine == nullptr) no_bus("Sleep");
    bus_log.sleeps.push_back(ms);
    bus_machine->sleep_ms(ms);
}

// ---- The host's services, as the test's services library forwards them ----------
host_record host_log;

void KORVID_CALL on_hook() { ++host_log.hook_calls; }
const char* KORVID_CALL on_prefix() {
    ++host_log.prefix_calls;
    return host_log.file_prefix.c_str();
}
void KORVID_CALL on_message(const char* source, const char* text) {
    host_log.messages.push_back({source, text});
}
constexpr hostsvc_handlers HANDLERS = {on_hook, on_prefix, on_message};

// ---- Import address table ---------------------------------------------------------
// Points the module's import of `name` from `dll` at `replacement`; false when
// the module imports no such name.
bool redirect_import(HMODULE module, const char* dll, const char* name, void* replacement) {
    auto* const base = reinterpret_cast<BYTE*>(module);
    auto const* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto const* const nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY const& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return false;
    for (auto const* d =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
        // The lookup table keeps the names; the address table holds what the
        // loader bound, and is what the module's calls go through.
        auto const* names =
            reinterpret_cast<const IMAGE_THUNK_DATA32*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL32(names->u1.Ordinal)) continue;
            auto const* by_name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) != 0) continue;
            DWORD old_protection = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                                &old_protection))
                return false;
            slots->u1.Function = reinterpret_cast<DWORD>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old_protection,
                           &old_protection);
            return true;
        }
    }
    return false;
}

struct redirect {
    const char* dll;
    const char* name;
    void* replacement;
};

}  // namespace

std::string program_directory() {
    char path[MAX_PATH];
    DWORD const n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string dir(path, n);
    return dir.substr(0, dir.find_last_of("\\/") + 1);
}

loaded_module::loaded_module(platform::machine& bus) {
    host_log = host_record{};
    bus_log = bus_record{};
    sampling = false;
    hostsvc_test_bind(&HANDLERS);

    std::string const path = program_directory() + "KORVID.dll";
    HMODULE const module = LoadLibraryA(path.c_str());
    module_ = module;
    if (module == nullptr) {
        record_failure(__FILE__, __LINE__,
                       "LoadLibrary(" + path + ") failed, error " + std::to_string(GetLastError()));
        throw case_aborted{};
    }
    redirect const redirects[] = {
        {"msvcrt.dll", "_inp", reinterpret_cast<void*>(bus_inp)},
        {"msvcrt.dll", "_outp", reinterpret_cast<void*>(bus_outp)},
        {"kernel32.dll", "GetTickCount", reinterpret_cast<void*>(bus_tick)},
        {"kernel32.dll", "Sleep", reinterpret_cast<void*>(bus_sleep)},
    };
    bool all = true;
    for (redirect const& r : redirects) {
        if (redirect_import(module, r.dll, r.name, r.replacement)) continue;
        std::fprintf(stderr,
                     "FATAL: KORVID.dll has no import of %s from %s; the test cannot put the "
                     "simulated board behind it\n",
                     r.name, r.dll);
        all = false;
    }
    if (!all) {
        // Unloading is safe: no device_init ran, so the unload touches no port.
        FreeLibrary(module);
        module_ = nullptr;
        record_failure(__FILE__, __LINE__, "an import to redirect is missing");
        throw case_aborted{};
    }
    bus_machine = &bus;
}

loaded_module::~loaded_module() {
    unload();
    bus_machine = nullptr;
    hostsvc_test_bind(nullptr);
}

void loaded_module::unload() {
    if (module_ == nullptr) return;
    FreeLibrary(static_cast<HMODULE>(module_));
    module_ = nullptr;
}

std::uint16_t loaded_module::device_init(void* context, const std::vector<std::string>& words,
                                         const driver_table** table_out,
                                         register_unit_fn register_unit, std::uint32_t options) {
    using device_init_fn = decltype(&::device_init);
    // Through a plain function pointer type: FARPROC's own type has nothing
    // in common with the export's.
    auto const entry = reinterpret_cast<device_init_fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(module_), "device_init")));
    if (entry == nullptr) {
        record_failure(__FILE__, __LINE__, "KORVID.dll exports no device_init");
        throw case_aborted{};
    }
    std::vector<const char*> argv{"KORVID"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    return entry(context, static_cast<std::int32_t>(argv.size()), argv.data(), table_out,
                 register_unit, options);
}

host_record& loaded_module::host() { return host_log; }
bus_record& loaded_module::bus() { return bus_log; }
void loaded_module::sample_priorities(bool on) { sampling = on; }

}  // namespace korvid::wintest
