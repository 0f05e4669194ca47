/*
 * The few kernel32 functions that the hosts built with clang-cl in MSVC mode
 * call, declared here: the test has no Windows SDK, and links against an
 * import library made from kernel32.def beside this file.
 */
#ifndef KORVID_MSVC_KERNEL32_H
#define KORVID_MSVC_KERNEL32_H

#define KERNEL32_API __declspec(dllimport)
#define STD_OUTPUT_HANDLE ((unsigned long)-11)

KERNEL32_API void* __stdcall LoadLibraryA(const char* name);
KERNEL32_API void* __stdcall GetProcAddress(void* module, const char* name);
KERNEL32_API int __stdcall FreeLibrary(void* module);
KERNEL32_API void* __stdcall GetStdHandle(unsigned long which);
KERNEL32_API int __stdcall WriteFile(void* file, const void* bytes, unsigned long count,
                                     unsigned long* written, void* overlapped);
KERNEL32_API unsigned long __stdcall GetModuleFileNameA(void* module, char* path,
                                                        unsigned long size);
KERNEL32_API __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

/* One text on standard output. */
static void say(const char* text) {
    unsigned long n = 0, written;
    while (text[n] != '\0') ++n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, n, &written, 0);
}

#endif
