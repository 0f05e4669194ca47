/*
 * korvid_hostsvc.h: the three services that the host's services library
 * exports for KORVID.dll.
 *
 * KORVID.dll imports them from hostsvc.dll by ordinal only, never by name:
 *
 *     ordinal 12 (HOST_ORDINAL_FILE_PREFIX)   host_file_prefix
 *     ordinal 20 (HOST_ORDINAL_MESSAGE)       host_message
 *     ordinal 44 (HOST_ORDINAL_ENTRY_HOOK)    host_entry_hook
 *
 * Define the three functions in your services library, include this header
 * so that the compiler checks them against these declarations, and link the
 * library with the kit's host/hostsvc.def, which exports each under its
 * ordinal and names the library. A library that exports them by name only
 * does not work: the loader asks for the ordinals.
 *
 * Each uses the C calling convention in which the caller removes the
 * arguments (KORVID_CALL), whatever the compiler's default is. The module
 * calls them on the thread that called into it, during that call.
 *
 * Plain C (C89 and later, C++98 and later).
 */
#ifndef KORVID_HOSTSVC_H
#define KORVID_HOSTSVC_H

#include "korvid.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Ordinal 12: the prefix of the files the board asks for. Called once for
 * each file, during device_init. The module opens the returned text followed
 * directly by the file's name ("kernel.bin"), with nothing added between: end
 * the prefix with a backslash. Prefix and name hold at most 255 characters
 * together. The text is read at once and neither kept nor freed (a static
 * buffer is fine); NULL makes every file unreadable ("can't open file").
 */
const char* KORVID_CALL host_file_prefix(void);

/*
 * Ordinal 20: one text that the module reports. source is always "KORVID";
 * text is one line without a line end, good only during the call. Never
 * called while the module holds its board lock, so it may take locks of its
 * own, write to a console or a file, or call the module.
 */
void KORVID_CALL host_message(const char* source, const char* text);

/*
 * Ordinal 44: called first in every procedure of the module, its load and
 * unload included, on every thread that calls it, often while it holds its
 * board lock. Keep it short and safe for several threads at once; never call
 * the module from it. KORVID.dll's load already calls it, so the loader must
 * find the library when the module is loaded (beside the host program).
 */
void KORVID_CALL host_entry_hook(void);

/* The three services' types, for a host that looks them up by ordinal. */
typedef const char*(KORVID_CALL* host_file_prefix_fn)(void);
typedef void(KORVID_CALL* host_message_fn)(const char* source, const char* text);
typedef void(KORVID_CALL* host_entry_hook_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
