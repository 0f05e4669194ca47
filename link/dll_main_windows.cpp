// The module's load and unload notification on Windows: the loader calls
// DllMain, which creates the link lock on process attach and resets a
// configured board and destroys the lock on process detach.
#include <windows.h>

#include "link/board_link.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH: korvid::module_load(); break;
        case DLL_PROCESS_DETACH: korvid::module_unload(); break;
        default: break;  // thread attach and detach: nothing
    }
    return TRUE;
}
