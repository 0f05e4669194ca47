// Points a loaded KORVID.dll's imports of the port, tick and sleep functions
// at replacements in the program that loaded it, by rewriting the module's
// import address table (winhost/import_patch.h). Wine's own _inp and
// _outp abort when called, so this is how the shipped module runs against
// the simulated board.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "winhost/import_patch.h"

namespace korvid::windows {

// The replacements, each with the calling convention and types of the
// function it stands in for (msvcrt's _inp and _outp, kernel32's
// GetTickCount and Sleep; DWORD is unsigned long).
struct board_imports {
    int(__cdecl* inp)(unsigned short port);
    int(__cdecl* outp)(unsigned short port, int value);
    unsigned long(__stdcall* tick)();
    void(__stdcall* sleep)(unsigned long ms);
};

// The four patches, in that order, ready for patch_imports.
std::array<import_patch, 4> board_import_patches(const board_imports& imports);

// Rewrites the four slots of `module` (an HMODULE), all or none. Returns what
// could not be redirected, one "NAME from DLL" each; empty when all four now
// go to imports.
std::vector<std::string> redirect_board_imports(void* module, const board_imports& imports);

}  // namespace korvid::windows
