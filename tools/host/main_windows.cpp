// korvid-host.exe: KORVID.dll loaded as a host loads it, its services from
// the build's services library bound to this program's runtime, and the
// simulated board behind the module's redirected port, tick and sleep
// imports.
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "capture/windows/import_recorder.h"
#include "tools/firmware_dir.h"
#include "tools/host/capture_commands.h"
#include "tools/host/host_app.h"
#include "tools/host/host_runtime.h"
#include "tools/host/report_command.h"
#include "tools/host/sim_board.h"
#include "winhost/hostsvc_bind.h"
#include "winhost/import_redirect.h"

// After the project's headers: windows.h defines the priority names that
// platform/native/machine.h declares as constants.
#include <windows.h>

namespace {

using korvid::host::device_init_fn;

// ---- The board behind the redirected imports -----------------------------------
// Set before device_init can run and cleared only after the module is freed,
// so the module never finds it empty.
korvid::platform::machine* bus = nullptr;

int __cdecl bus_inp(unsigned short port) { return bus->port_in(port); }

int __cdecl bus_outp(unsigned short port, int value) {
    bus->port_out(port, static_cast<std::uint8_t>(value));
    return value;
}

DWORD WINAPI bus_tick() { return bus->tick_ms(); }

VOID WINAPI bus_sleep(DWORD ms) { bus->sleep_ms(ms); }

// The module's lock passes the machine too: a replay lets each hold of it
// happen in its recorded turn, the board has no use for it.
VOID WINAPI bus_enter(LPCRITICAL_SECTION section) {
    bus->lock_entering(section);
    EnterCriticalSection(section);
    bus->lock_entered(section);
}

VOID WINAPI bus_leave(LPCRITICAL_SECTION section) {
    bus->lock_leaving(section);
    LeaveCriticalSection(section);
}

// The simulated board, described as what the module reaches through its imports.
class redirected_board final : public korvid::host::board_view {
public:
    explicit redirected_board(korvid::host::sim_board_view& board) : board_(board) {}
    std::string description() const override {
        return board_.description() + "; KORVID.dll reaches it through its _inp, _outp, " +
               "GetTickCount and Sleep imports";
    }
    std::uint64_t now_us() const override { return board_.now_us(); }
    void observe(korvid::host::access_sink* sink) override { board_.observe(sink); }
    void drop_records() override { board_.drop_records(); }
    void limit_boot(std::uint64_t until_us) override { board_.limit_boot(until_us); }
    bool boot_stopped() const override { return board_.boot_stopped(); }

private:
    korvid::host::sim_board_view& board_;
};

// The board on this machine's ports, reached through the module's own
// imports: nothing of it is known but the time that passes.
class real_board final : public korvid::host::board_view {
public:
    explicit real_board(std::uint16_t base) : base_(base), start_(GetTickCount()) {}
    std::string description() const override {
        char text[96];
        std::snprintf(text, sizeof text,
                      "the board on this machine's ports at %X, through KORVID.dll's own imports",
                      base_);
        return text;
    }
    std::uint64_t now_us() const override {
        return static_cast<std::uint64_t>(GetTickCount() - start_) * 1000;
    }
    void observe(korvid::host::access_sink*) override {}
    void drop_records() override {}

private:
    std::uint16_t base_;
    DWORD start_;
};

// ---- The services, as the services library forwards them ------------------------
void KORVID_CALL on_hook() { korvid::host::runtime().entry(); }
const char* KORVID_CALL on_prefix() { return korvid::host::runtime().file_prefix(); }
void KORVID_CALL on_message(const char* source, const char* text) {
    korvid::host::runtime().message(source, text);
}
constexpr hostsvc_handlers HANDLERS = {on_hook, on_prefix, on_message};

// ---- KORVID.dll ----------------------------------------------------------------------
HMODULE module = nullptr;
device_init_fn module_entry = nullptr;

std::string program_directory() {
    char path[MAX_PATH];
    DWORD const n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string const dir(path, n);
    return dir.substr(0, dir.find_last_of("\\/") + 1);
}

// The capture flags: the real ports instead of the simulated board, and the
// recorder put into the module's import slots once it is loaded.
bool real_ports = false;
std::string capture_file;
std::uint16_t capture_base = 0;
korvid::capture::clock_fn capture_clock;
// Why the capture was not written whole, once it is stopped; empty when it was.
std::string capture_failure;

// The module to load: --module's file, else the KORVID.dll beside this program.
std::string module_path;

// LoadLibrary, the redirect and the export; the reason when one fails.
std::string load_module() {
    std::string const path = module_path.empty() ? program_directory() + "KORVID.dll" : module_path;
    module = LoadLibraryA(path.c_str());
    if (module == nullptr)
        return "can't load " + path + " (error " + std::to_string(GetLastError()) + ")";
    std::string failure;
    if (!real_ports) {
        for (const std::string& m : korvid::windows::redirect_board_imports(
                 module, {bus_inp, bus_outp, bus_tick, bus_sleep}))
            failure += (failure.empty() ? "" : ", ") + m;
        std::array<korvid::windows::import_patch, 2> lock = {{
            {"kernel32.dll", "EnterCriticalSection", reinterpret_cast<void*>(bus_enter)},
            {"kernel32.dll", "LeaveCriticalSection", reinterpret_cast<void*>(bus_leave)},
        }};
        if (failure.empty())
            for (const std::string& m : korvid::windows::patch_imports(module, lock))
                failure += (failure.empty() ? "" : ", ") + m;
    }
    if (!failure.empty())
        failure = path + " has no import of " + failure + " to put the simulated board behind";
    if (failure.empty() && !capture_file.empty())
        failure = korvid::capture::start_import_recorder(
            module, capture_file, capture_base, korvid::capture::module_description(module),
            korvid::capture::host_description("korvid-host.exe"), capture_clock);
    if (failure.empty()) {
        // Through a plain function pointer type: FARPROC's own type has
        // nothing in common with the export's.
        module_entry = reinterpret_cast<device_init_fn>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "device_init")));
        if (module_entry == nullptr) failure = path + " exports no device_init";
    }
    if (!failure.empty()) {
        // No device_init ran, so the unload touches no port.
        FreeLibrary(module);
        module = nullptr;
    }
    return failure;
}

void unload_module() {
    if (module == nullptr) return;
    if (!capture_file.empty()) korvid::capture::record_import_unload();
    FreeLibrary(module);
    // After FreeLibrary, so that the unload's reset is in the capture too.
    if (!capture_file.empty()) capture_failure = korvid::capture::stop_import_recorder();
    module = nullptr;
    module_entry = nullptr;
}

// The session calls this; the binding is made before the module is loaded.
std::uint16_t KORVID_CALL module_device_init(void* context, std::int32_t argc,
                                             const char* const* argv,
                                             const driver_table** table_out,
                                             register_unit_fn register_unit,
                                             std::uint32_t options) {
    auto const entry =
        capture_file.empty() ? module_entry : korvid::capture::record_import_calls(module_entry);
    if (entry == nullptr) return 0;  // the module could not be loaded: no board, as it answers
    return entry(context, argc, argv, table_out, register_unit, options);
}

// Whether the progress line can be drawn on standard error: a terminal that
// takes the wipe sequence. A Windows console needs virtual-terminal mode for
// it; under Wine a Unix terminal is no console and takes it as it is.
bool progress_possible() {
    if (!korvid::host::stderr_is_terminal()) return false;
    HANDLE const err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(err, &mode)) return true;
    return SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

static int host_main(int argc, char** argv) {
    using namespace korvid::host;
    auto started =
        start_from_command_line(argc, argv, program_directory() + DEFAULT_FIRMWARE_FOLDER + "\\");
    if (auto* status = std::get_if<int>(&started)) return *status;
    prepared_run& run = std::get<prepared_run>(started);

    const host_options& o = run.options;
    if (!o.decode.empty()) return korvid::host::decode_with_report(o, stdout, stderr);
    std::FILE* const lines = run.lines_to_stderr() ? stderr : stdout;
    console out(lines, stderr, progress_possible());
    hostsvc_bind(&HANDLERS);
    if (!o.replay.empty()) {
        runtime().set_console(&out);
        runtime().set_firmware_folder(o.firmware);
        module_path = o.module.empty() ? program_directory() + "KORVID.dll" : o.module;
        // A --module that Windows can't take for a module at all ends here.
        if (!o.module.empty()) {
            HMODULE const data =
                LoadLibraryExA(module_path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
            if (data == nullptr) {
                std::fprintf(
                    stderr,
                    "korvid-host: --module '%s' is no module Windows can load (error %lu)\n",
                    module_path.c_str(), static_cast<unsigned long>(GetLastError()));
                hostsvc_bind(nullptr);
                return EXIT_USAGE;
            }
            FreeLibrary(data);
        }
        // The replay's machine sits behind the redirected imports.
        auto const load = [] {
            if (std::string const failure = load_module(); !failure.empty())
                std::fprintf(stderr, "korvid-host: %s\n", failure.c_str());
        };
        int const status = korvid::host::replay_command(
            o.replay, {load, unload_module, module_device_init},
            [](korvid::platform::machine* m) { bus = m; },
            korvid::capture::identify_module_file(module_path), stdout, stderr, o.module);
        hostsvc_bind(nullptr);
        return status;
    }
    sim_board_view board(run.options.port);
    redirected_board view(board);
    real_board real(run.options.port);
    bus = &board.machine();
    real_ports = o.real_ports;
    capture_file = o.capture;
    capture_base = o.port;
    if (!real_ports) capture_clock = [&board] { return board.now_us(); };
    driver_binding const driver{load_module, unload_module, module_device_init};
    int status = run_host(run, driver, real_ports ? static_cast<board_view&>(real) : view, out);
    hostsvc_bind(nullptr);
    bus = nullptr;
    if (!capture_failure.empty()) {
        std::fprintf(stderr, "korvid-host: %s; the capture is incomplete\n",
                     capture_failure.c_str());
        status = EXIT_FAILED;
    }
    return status;
}

int main(int argc, char** argv) { return korvid::host::run_guarded(host_main, argc, argv); }
