// Points named import slots of a loaded module at other functions and puts
// them back. A slot is the module's entry in its import address table: every
// call the module makes to that import goes through it, so whatever the slot
// holds is what the module calls. Patching hands back what each slot held
// before, so a layer put in front (a recorder, a simulated board) can call
// on to the function it replaced.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace korvid::windows {

// One import to redirect: `name` as the module imports it from `dll` (the
// DLL's name is compared without regard to case). find_imports and
// patch_imports fill in `slot` and `previous`; restore_imports reads them.
struct import_patch {
    const char* dll = nullptr;
    const char* name = nullptr;
    void* replacement = nullptr;
    void** slot = nullptr;     // the slot's address inside the module
    void* previous = nullptr;  // what the slot held before the patch
};

// Finds every slot and what it holds, changing nothing: the result names
// what is missing, as patch_imports does. So a layer can be made ready to
// call on to what it will replace before any call reaches it.
std::vector<std::string> find_imports(void* module, std::span<import_patch> patches);

// Points every slot at its replacement, all or none: when one import is
// missing (or its slot can't be made writable) nothing is changed, and the
// result names what is missing, one "NAME from DLL" each. Empty on success.
std::vector<std::string> patch_imports(void* module, std::span<import_patch> patches);

// Puts `previous` back into each slot that still holds its replacement, in
// reverse order, as long as `module` is still loaded at the same address.
// A slot that holds something else (another layer patched it since) is left
// alone. Returns the number of slots restored.
int restore_imports(void* module, std::span<const import_patch> patches);

// Whether `module` is a module of this process that is still loaded.
bool module_loaded(void* module);

}  // namespace korvid::windows
