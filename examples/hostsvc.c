/*
 * hostsvc.c: the host's services library, which KORVID.dll imports by
 * ordinal. korvid_hostsvc.h declares the three services and what the module
 * expects of each; the kit's host/hostsvc.def exports them under ordinals
 * 12, 20 and 44 and names the library hostsvc.dll. KORVID.dll calls them on
 * the thread that called into it.
 */
#include <stdio.h>
#include <string.h>

#include <windows.h>

#include "korvid_hostsvc.h"

static char prefix[MAX_PATH + 16];

/*
 * Ordinal 12: the module reads each file the board asks for from this text
 * followed directly by the file's name. Here: the "firmware" folder beside
 * the program, ending in a backslash.
 */
const char* KORVID_CALL host_file_prefix(void) {
    if (prefix[0] == '\0') {
        DWORD n = GetModuleFileNameA(NULL, prefix, MAX_PATH);
        while (n > 0 && prefix[n - 1] != '\\' && prefix[n - 1] != '/') --n;
        strcpy(prefix + n, "firmware\\");
    }
    return prefix;
}

/* Ordinal 20: one line of text from the module; source is "KORVID". */
void KORVID_CALL host_message(const char* source, const char* text) {
    fprintf(stderr, "%s: %s\n", source, text);
    fflush(stderr);
}

/* Ordinal 44: called first in every procedure of the module, often while it
 * holds its board lock. Keep it short; never call the module from here. */
void KORVID_CALL host_entry_hook(void) {}
