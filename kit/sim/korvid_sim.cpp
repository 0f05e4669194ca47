// korvid-sim.dll: the kit's board behind a loaded KORVID.dll's imports of
// _inp, _outp, GetTickCount and Sleep, and the plain C functions of
// korvid_sim.h around it.
#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>  // std::shared_lock

#include "kit/sim/kit_board.h"
#include "kit/sim/korvid_sim.h"
#include "winhost/import_redirect.h"

// After the project's headers: windows.h defines the priority names that
// platform/native/machine.h declares as constants.
#include <windows.h>

namespace {

using korvid::kit::kit_board;

// A reader-writer lock of the system's own (SRWLOCK), whose tries never
// wait: the C++ library's shared_mutex here takes a spin lock of the
// threads library on every call, try or not, and a thread that the
// process's exit stopped inside one leaves every later call spinning.
class system_lock {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    void lock_shared() { AcquireSRWLockShared(&lock_); }
    bool try_lock_shared() { return TryAcquireSRWLockShared(&lock_) != 0; }
    void unlock_shared() { ReleaseSRWLockShared(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

// The attached board. The module's redirected imports hold the lock shared
// for the length of one call; attach and detach hold it alone, so a board is
// never freed under a call that uses it. The lock is never destroyed: a
// module still loaded when the process ends sends its reset through these
// imports after this library's own statics may have gone.
system_lock& attach_lock = *new system_lock;
kit_board* attached = nullptr;
void* attached_module = nullptr;
std::array<korvid::windows::import_patch, 4> patches{};

// ---- What the module's imports call instead of the PC's ports and clock ----------------
// With no board attached (a layer patched over these slots and outlived the
// board), the ports read 0 and the tick and the sleep are the PC's own. So
// too while the process exits and a thread stopped in an attach or a detach
// holds the lock alone.
std::shared_lock<system_lock> use_board() {
    std::shared_lock<system_lock> guard(attach_lock, std::try_to_lock);
    if (!guard.owns_lock() && !korvid::kit::process_exiting()) guard.lock();
    return guard;
}

kit_board* board_of(const std::shared_lock<system_lock>& guard) {
    return guard.owns_lock() ? attached : nullptr;
}

int __cdecl sim_inp(unsigned short port) {
    auto const guard = use_board();
    kit_board* const b = board_of(guard);
    return b != nullptr ? b->port_in(port) : 0;
}

int __cdecl sim_outp(unsigned short port, int value) {
    auto const guard = use_board();
    if (kit_board* const b = board_of(guard)) b->port_out(port, static_cast<std::uint8_t>(value));
    return value;
}

unsigned long __stdcall sim_tick() {
    auto const guard = use_board();
    kit_board* const b = board_of(guard);
    return b != nullptr ? b->tick_ms() : GetTickCount();
}

void __stdcall sim_sleep(unsigned long ms) {
    auto const guard = use_board();
    if (kit_board* const b = board_of(guard))
        b->sleep_ms(ms);
    else
        Sleep(ms);
}

// Once its functions sit in a module's import slots, this library must stay
// loaded for as long as the process runs, whatever FreeLibrary the host does.
void pin_this_library() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&sim_inp), &self);
}

// Whether the attached module is still loaded and still calls this board.
bool module_routes_here() {
    if (!korvid::windows::module_loaded(attached_module)) return false;
    for (const korvid::windows::import_patch& p : patches)
        if (p.slot != nullptr && *p.slot == p.replacement) return true;
    return false;
}

}  // namespace

extern "C" {

KORVID_SIM_API void KORVID_CALL korvid_sim_defaults(korvid_sim_config* config) {
    if (config == nullptr) return;
    *config = korvid_sim_config{};
    config->size = sizeof(korvid_sim_config);
    config->port_base = 0x2A0;
    config->query_mnum = 0x05;
    config->file_a = "kernel.bin";
    config->file_b = "channels.bin";
    config->reaction_us = 20;
    config->reply_us = 1000;
    config->clock = KORVID_SIM_CLOCK_VIRTUAL;
    config->fault = KORVID_SIM_FAULT_NONE;
    config->fault_file = nullptr;
    config->fault_after = 0;
    config->trace_path = nullptr;
}

KORVID_SIM_API int KORVID_CALL korvid_sim_attach(void* korvid_module,
                                                 const korvid_sim_config* config) {
    if (korvid_module == nullptr || config == nullptr) return KORVID_SIM_ERR_ARGUMENT;
    if (int const checked = korvid::kit::check_config(*config); checked != KORVID_SIM_OK)
        return checked;
    std::unique_lock<system_lock> guard(attach_lock);
    if (attached != nullptr) return KORVID_SIM_ERR_ATTACHED;
    auto board = std::make_unique<kit_board>(*config);
    if (!board->trace_opened()) return KORVID_SIM_ERR_TRACE;
    std::array<korvid::windows::import_patch, 4> fresh =
        korvid::windows::board_import_patches({sim_inp, sim_outp, sim_tick, sim_sleep});
    if (!korvid::windows::patch_imports(korvid_module, fresh).empty())
        return KORVID_SIM_ERR_NOT_KORVID;
    pin_this_library();
    patches = fresh;
    attached = board.release();
    attached_module = korvid_module;
    return KORVID_SIM_OK;
}

KORVID_SIM_API int KORVID_CALL korvid_sim_detach(void) {
    std::unique_lock<system_lock> guard(attach_lock);
    if (attached == nullptr) return KORVID_SIM_ERR_NOT_ATTACHED;
    if (module_routes_here()) {
        // The module's unload would send its reset to the PC's real ports.
        if (attached->used()) return KORVID_SIM_ERR_IN_USE;
        korvid::windows::restore_imports(attached_module, patches);
    }
    bool const trace_written = attached->write_trace();
    delete attached;
    attached = nullptr;
    attached_module = nullptr;
    patches = {};
    return trace_written ? KORVID_SIM_OK : KORVID_SIM_ERR_TRACE;
}

KORVID_SIM_API int KORVID_CALL korvid_sim_read_counters(korvid_sim_counters* counters) {
    if (counters == nullptr) return KORVID_SIM_ERR_ARGUMENT;
    std::shared_lock<system_lock> guard(attach_lock);
    if (attached == nullptr) return KORVID_SIM_ERR_NOT_ATTACHED;
    *counters = attached->counters();
    return KORVID_SIM_OK;
}

KORVID_SIM_API const char* KORVID_CALL korvid_sim_result_text(int result) {
    switch (result) {
        case KORVID_SIM_OK: return "done";
        case KORVID_SIM_ERR_ARGUMENT: return "a null pointer, a wrong size or a value out of range";
        case KORVID_SIM_ERR_NOT_KORVID:
            return "not a loaded module that imports _inp, _outp, GetTickCount and Sleep";
        case KORVID_SIM_ERR_ATTACHED: return "a board is attached already";
        case KORVID_SIM_ERR_NOT_ATTACHED: return "no board is attached";
        case KORVID_SIM_ERR_IN_USE:
            return "the module is still loaded and has used the board: FreeLibrary it first";
        case KORVID_SIM_ERR_TRACE: return "the trace file can't be created or written";
        default: return "unknown result";
    }
}
}
