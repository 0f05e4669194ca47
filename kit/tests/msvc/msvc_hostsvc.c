/*
 * The three services, as a host built with the MSVC toolchain writes them:
 * compiled with clang-cl in MSVC mode, no C runtime, linked with lld-link
 * and the kit's host/hostsvc.def (exports by ordinal only).
 */
#include "korvid_hostsvc.h"
#include "msvc_kernel32.h"

static char prefix[300];

const char* KORVID_CALL host_file_prefix(void) {
    if (prefix[0] == '\0') {
        unsigned long n = GetModuleFileNameA(0, prefix, 260);
        const char* const folder = "firmware\\";
        unsigned long i;
        while (n > 0 && prefix[n - 1] != '\\' && prefix[n - 1] != '/') --n;
        for (i = 0; folder[i] != '\0'; ++i) prefix[n + i] = folder[i];
        prefix[n + i] = '\0';
    }
    return prefix;
}

void KORVID_CALL host_message(const char* source, const char* text) {
    say(source);
    say(": ");
    say(text);
    say("\n");
}

void KORVID_CALL host_entry_hook(void) {}
