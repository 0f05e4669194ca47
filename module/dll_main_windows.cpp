// The module's load and unload notification on Windows: the loader calls
// DllMain, which creates the link lock on process attach and resets a
// configured board and destroys the lock on process detach. Every
// notification is an entry into the module and calls the host's entry hook
// first: load and unload through module_load and module_unload, thread
// attach and detach here, with nothing else to do.
#include <windows.h>

#include "host/host_services.h"
#include "module/module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH: korvid::module_load(); break;
        case DLL_PROCESS_DETACH: korvid::module_unload(); break;
        default: host_entry_hook(); break;  // thread attach and detach
    }
    return TRUE;
}
