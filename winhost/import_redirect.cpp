// The board's four imports, redirected through the import patch.
#include "winhost/import_redirect.h"

#include <iterator>

#include "winhost/import_patch.h"

namespace korvid::windows {

// Lists the four msvcrt and kernel32 imports with their replacements and passes the list to
// patch_imports, which fills in each entry's slot and previous value.
std::array<import_patch, 4> board_import_patches(const board_imports& imports) {
    std::array<import_patch, 4> patches{};
    patches[0] = {"msvcrt.dll", "_inp", reinterpret_cast<void*>(imports.inp)};
    patches[1] = {"msvcrt.dll", "_outp", reinterpret_cast<void*>(imports.outp)};
    patches[2] = {"kernel32.dll", "GetTickCount", reinterpret_cast<void*>(imports.tick)};
    patches[3] = {"kernel32.dll", "Sleep", reinterpret_cast<void*>(imports.sleep)};
    return patches;
}

std::vector<std::string> redirect_board_imports(void* module, const board_imports& imports) {
    // The list is local, so the previous values are gone on return; a caller that means to use
    // restore_imports must keep its own list from board_import_patches.
    std::array<import_patch, 4> patches = board_import_patches(imports);
    return patch_imports(module, patches);
}

}  // namespace korvid::windows
