// Asking ntdll whether the process is exiting.
#include "winhost/process_exit.h"

#include <windows.h>

namespace korvid::windows {

bool process_exiting() {
    using probe_fn = BOOLEAN(NTAPI*)();
    static probe_fn const probe = [] {
        HMODULE const ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll != nullptr ? reinterpret_cast<probe_fn>(reinterpret_cast<void (*)()>(
                                      GetProcAddress(ntdll, "RtlDllShutdownInProgress")))
                                : nullptr;
    }();
    return probe != nullptr && probe() != 0;
}

}  // namespace korvid::windows
