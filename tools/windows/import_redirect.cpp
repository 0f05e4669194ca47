// Rewriting the import address table of a loaded module.
#include "tools/windows/import_redirect.h"

#include <cstring>

#include <windows.h>

namespace korvid::windows {
namespace {

// Points the module's import of `name` from `dll` at `replacement`; false when
// the module imports no such name or the slot can't be made writable.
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

}  // namespace

std::vector<std::string> redirect_board_imports(void* module, const board_imports& imports) {
    struct redirect {
        const char* dll;
        const char* name;
        void* replacement;
    };
    redirect const redirects[] = {
        {"msvcrt.dll", "_inp", reinterpret_cast<void*>(imports.inp)},
        {"msvcrt.dll", "_outp", reinterpret_cast<void*>(imports.outp)},
        {"kernel32.dll", "GetTickCount", reinterpret_cast<void*>(imports.tick)},
        {"kernel32.dll", "Sleep", reinterpret_cast<void*>(imports.sleep)},
    };
    std::vector<std::string> missing;
    for (redirect const& r : redirects) {
        if (!redirect_import(static_cast<HMODULE>(module), r.dll, r.name, r.replacement))
            missing.push_back(std::string(r.name) + " from " + r.dll);
    }
    return missing;
}

}  // namespace korvid::windows
