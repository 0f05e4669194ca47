/*
 * korvid-capture.dll: records what KORVID.dll and the board say to each other
 * in a host author's own program, for the KORVID developers to replay and
 * decode. Plain C; every function uses the C calling convention (KORVID_CALL),
 * whatever the host's default is.
 *
 *     HMODULE korvid = LoadLibraryA("KORVID.dll");
 *     korvid_capture_start(korvid, "board.kcap", 0x2A0);
 *     init = korvid_capture_calls((device_init_fn)GetProcAddress(korvid, "device_init"));
 *     ... init(...), then the table it hands out, as usual ...
 *     FreeLibrary(korvid);
 *     if (!korvid_capture_stop()) ... the capture is incomplete ...
 */
#ifndef KORVID_CAPTURE_H
#define KORVID_CAPTURE_H

#include "korvid.h"

#if defined(_WIN32) && defined(KORVID_BUILDING_CAPTURE_DLL)
#define KORVID_CAPTURE_API __declspec(dllexport)
#elif defined(_WIN32) && !defined(KORVID_CAPTURE_STATIC)
#define KORVID_CAPTURE_API __declspec(dllimport)
#else
#define KORVID_CAPTURE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Puts the recorder into the loaded module's import slots of _inp, _outp,
 * GetTickCount, Sleep, EnterCriticalSection and LeaveCriticalSection and
 * starts writing the capture file at path. It calls on whatever the slots
 * held. port_base is the board's port block, as the host passes it to
 * device_init. Returns 0, or -1 (nothing changed) when the file can't be
 * written or the module lacks one of the imports. From then on an unhandled
 * exception, abort or an exit without korvid_capture_stop ends the capture
 * with a record of how, and korvid-capture.dll stays loaded until the
 * process ends. Other threads may be inside the module meanwhile, here and
 * in korvid_capture_stop.
 */
KORVID_CAPTURE_API int KORVID_CALL korvid_capture_start(void* module, const char* path,
                                                        unsigned short port_base);

/*
 * A device_init that records the host's calls into the module (device_init,
 * the table's slots) and the module's calls back (register_unit, read_done,
 * write_done) and hands the call on to real. Call it instead of the module's
 * device_init: the capture then replays without the host program.
 */
KORVID_CAPTURE_API device_init_fn KORVID_CALL korvid_capture_calls(device_init_fn real);

/*
 * Closes the capture file. After FreeLibrary, the unload's reset is in it
 * too. Returns 1 when the whole capture was written, 0 when it was not: a
 * write failed (a full disk, a file size limit), a record was dropped, or
 * no capture was running. The file keeps what was written before.
 */
KORVID_CAPTURE_API int KORVID_CALL korvid_capture_stop(void);

#ifdef __cplusplus
}
#endif

#endif
