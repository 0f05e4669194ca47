// Rewriting slots of a loaded module's import address table.
#include "winhost/import_patch.h"

#include <cstring>

#include <windows.h>

namespace korvid::windows {
namespace {

// The slot of `module` through which it calls `name` from `dll`; nullptr when
// the module imports no such name.
void** find_slot(HMODULE module, const char* dll, const char* name) {
    auto* const base = reinterpret_cast<BYTE*>(module);
    auto const* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto const* const nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY const& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return nullptr;
    for (auto const* d =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
        if (d->OriginalFirstThunk == 0) continue;
        // The lookup table keeps the names; the address table holds what the
        // loader bound, and is what the module's calls go through.
        auto const* names =
            reinterpret_cast<const IMAGE_THUNK_DATA32*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL32(names->u1.Ordinal)) continue;
            auto const* by_name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) == 0)
                return reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    return nullptr;
}

// Stores value in the slot, making its page writable for the moment.
bool write_slot(void** slot, void* value) {
    DWORD old_protection = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old_protection)) return false;
    *slot = value;
    VirtualProtect(slot, sizeof *slot, old_protection, &old_protection);
    return true;
}

}  // namespace

bool module_loaded(void* module) {
    if (module == nullptr) return false;
    HMODULE found = nullptr;
    // The module that holds the address of its own header, without touching
    // its reference count: the same handle only while it is still loaded.
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(module), &found))
        return false;
    return found == static_cast<HMODULE>(module);
}

std::vector<std::string> find_imports(void* module, std::span<import_patch> patches) {
    std::vector<std::string> missing;
    if (!module_loaded(module)) {
        for (const import_patch& p : patches)
            missing.push_back(std::string(p.name) + " from " + p.dll);
        return missing;
    }
    auto const handle = static_cast<HMODULE>(module);
    for (import_patch& p : patches) {
        p.slot = find_slot(handle, p.dll, p.name);
        if (p.slot == nullptr)
            missing.push_back(std::string(p.name) + " from " + p.dll);
        else
            p.previous = *p.slot;
    }
    return missing;
}

std::vector<std::string> patch_imports(void* module, std::span<import_patch> patches) {
    std::vector<std::string> missing = find_imports(module, patches);
    if (!missing.empty()) return missing;
    std::size_t done = 0;
    for (; done < patches.size(); ++done) {
        import_patch& p = patches[done];
        p.previous = *p.slot;
        if (!write_slot(p.slot, p.replacement)) {
            missing.push_back(std::string(p.name) + " from " + p.dll + " (slot not writable)");
            break;
        }
    }
    if (!missing.empty()) restore_imports(module, patches.first(done));
    return missing;
}

int restore_imports(void* module, std::span<const import_patch> patches) {
    if (!module_loaded(module)) return 0;
    int restored = 0;
    for (auto it = patches.rbegin(); it != patches.rend(); ++it) {
        if (it->slot == nullptr || *it->slot != it->replacement) continue;
        if (write_slot(it->slot, it->previous)) ++restored;
    }
    return restored;
}

}  // namespace korvid::windows
