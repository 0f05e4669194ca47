// Loading KORVID.dll with its port, tick and sleep imports pointed here (the
// rewrite of the import address table is winhost/import_redirect). Wine's
// own _inp and _outp abort when called, so the module can only run against the
// simulated board once those slots point at the bus.
#include "tests/windows/module.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "winhost/hostsvc_bind.h"
#include "winhost/import_redirect.h"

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

// ---- The host's services, as the services library forwards them ---------------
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
    hostsvc_bind(&HANDLERS);

    std::string const path = program_directory() + "KORVID.dll";
    HMODULE const module = LoadLibraryA(path.c_str());
    module_ = module;
    if (module == nullptr) {
        ADD_FAILURE() << "LoadLibrary(" << path << ") failed, error " << GetLastError();
        return;
    }
    std::vector<std::string> const missing =
        windows::redirect_board_imports(module, {bus_inp, bus_outp, bus_tick, bus_sleep});
    for (const std::string& m : missing) {
        std::fprintf(stderr,
                     "FATAL: KORVID.dll has no import of %s; the test cannot put the simulated "
                     "board behind it\n",
                     m.c_str());
    }
    bool const all = missing.empty();
    if (!all) {
        // Unloading is safe: no device_init ran, so the unload touches no port.
        FreeLibrary(module);
        module_ = nullptr;
        ADD_FAILURE() << "an import to redirect is missing";
        return;
    }
    bus_machine = &bus;
}

loaded_module::~loaded_module() {
    unload();
    bus_machine = nullptr;
    hostsvc_bind(nullptr);
}

void loaded_module::unload() {
    if (module_ == nullptr) return;
    FreeLibrary(static_cast<HMODULE>(module_));
    module_ = nullptr;
}

std::uint16_t loaded_module::device_init(void* context, const std::vector<std::string>& words,
                                         const driver_table** table_out,
                                         register_unit_fn register_unit, std::uint32_t options) {
    std::vector<const char*> argv{"KORVID"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    return device_init_raw(context, static_cast<std::int32_t>(argv.size()), argv.data(), table_out,
                           register_unit, options);
}

std::uint16_t loaded_module::device_init_raw(void* context, std::int32_t argc,
                                             const char* const* argv,
                                             const driver_table** table_out,
                                             register_unit_fn register_unit,
                                             std::uint32_t options) {
    if (module_ == nullptr) {
        ADD_FAILURE() << "device_init called with KORVID.dll not loaded";
        return 0;
    }
    using device_init_fn = decltype(&::device_init);
    // Through a plain function pointer type: FARPROC's own type has nothing
    // in common with the export's.
    auto const entry = reinterpret_cast<device_init_fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(module_), "device_init")));
    if (entry == nullptr) {
        ADD_FAILURE() << "KORVID.dll exports no device_init";
        return 0;
    }
    return entry(context, argc, argv, table_out, register_unit, options);
}

host_record& loaded_module::host() { return host_log; }
bus_record& loaded_module::bus() { return bus_log; }
void loaded_module::sample_priorities(bool on) { sampling = on; }

}  // namespace korvid::wintest
