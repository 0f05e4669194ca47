/*
 * korvid_sim: the simulated 68k board of the KORVID kit.
 *
 * A host program loads KORVID.dll, attaches the board to it, and from then
 * on the module's port reads and writes, its millisecond tick and its
 * sleeps go to the board instead of the PC's ports and clock:
 *
 *     HMODULE korvid = LoadLibraryA("KORVID.dll");
 *     korvid_sim_config config;
 *     korvid_sim_defaults(&config);
 *     if (korvid_sim_attach(korvid, &config) != KORVID_SIM_OK) ...
 *     ... device_init, the operation table, device_poll ...
 *     FreeLibrary(korvid);   the unload's reset still reaches the board
 *     korvid_sim_detach();
 *
 * The module itself is not changed: the attach rewrites the four entries of
 * its import address table through which it calls _inp, _outp, GetTickCount
 * and Sleep. The board answers as the real one does: the start-up handshake,
 * the file requests, a query, and six channels that loop back what is
 * written to them (a read returns what the channel's earlier writes left,
 * up to the read's count).
 *
 * Plain C (C89 and later, C++98 and later). Every function uses the C
 * calling convention and may be called from any thread.
 */
#ifndef KORVID_SIM_H
#define KORVID_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "korvid.h"

#if defined(_WIN32) && defined(KORVID_SIM_BUILDING)
#define KORVID_SIM_API __declspec(dllexport)
#elif defined(_WIN32)
#define KORVID_SIM_API __declspec(dllimport)
#else
#define KORVID_SIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ---------------------------------------------------------------- */
#define KORVID_SIM_OK 0
#define KORVID_SIM_ERR_ARGUMENT 1     /* a null pointer, a wrong size, a value out of range */
#define KORVID_SIM_ERR_NOT_KORVID 2   /* not a loaded module that imports the four functions */
#define KORVID_SIM_ERR_ATTACHED 3     /* a board is attached already */
#define KORVID_SIM_ERR_NOT_ATTACHED 4 /* no board is attached */
#define KORVID_SIM_ERR_IN_USE 5       /* the module is still loaded and has used the board */
#define KORVID_SIM_ERR_TRACE 6        /* the trace file can't be created or written */

/* ---- Clock ---------------------------------------------------------------------- */
/* Virtual: the board's clock moves with the module's port accesses and sleeps
 * only, so every wait and time-out of the module takes microseconds of real
 * time (a failed boot: milliseconds instead of 27 seconds). */
#define KORVID_SIM_CLOCK_VIRTUAL 0
/* Real: the board's clock follows the PC's, for a host that paces itself
 * with its own Sleep or timers. */
#define KORVID_SIM_CLOCK_REAL 1

/* ---- Faults ------------------------------------------------------------------------- */
#define KORVID_SIM_FAULT_NONE 0
/* No board at the port block: the flag port never shows attention; every boot
 * attempt times out and device_init returns 0. */
#define KORVID_SIM_FAULT_NO_BOARD 1
/* The board answers every block and the end of one file (fault_file) with
 * error status 2: the module reports "ERROR Returned: 2" and the frame, the
 * board waits for the file for good, and after three attempts device_init
 * returns 0. */
#define KORVID_SIM_FAULT_REFUSE_FILE 2
/* Requests are taken but never answered: reads and writes stay pending. */
#define KORVID_SIM_FAULT_NO_REPLIES 3
/* After fault_after channel requests the board falls silent: no attention
 * any more, so the next request times out ("time-out waiting for status")
 * and replies still owed never come. */
#define KORVID_SIM_FAULT_STOPS_ANSWERING 4

/* Longest file name the board asks for (configuration). */
#define KORVID_SIM_NAME_MAX 255

/* ---- Configuration ------------------------------------------------------------------- */
typedef struct korvid_sim_config {
    uint32_t size;          /* sizeof(korvid_sim_config); korvid_sim_defaults sets it */
    uint16_t port_base;     /* the board's port block, as device_init's argv[2]: 0x2A0;
                               0x100 to 0xFFFC, the bases device_init takes */
    uint16_t query_mnum;    /* message number of the boot's query (1 to 255): 0x05; 0: none */
    const char* file_a;     /* asked for with the first file request: "kernel.bin" */
    const char* file_b;     /* asked for with the second: "channels.bin"; NULL or "": none */
    uint32_t reaction_us;   /* latency of each handshake reaction: 20 */
    uint32_t reply_us;      /* latency of a channel's reply after its request: 1000 */
    uint32_t clock;         /* KORVID_SIM_CLOCK_VIRTUAL */
    uint32_t fault;         /* KORVID_SIM_FAULT_NONE */
    const char* fault_file; /* REFUSE_FILE: the file refused; NULL: file_b (or file_a) */
    uint32_t fault_after;   /* STOPS_ANSWERING: channel requests taken first: 0 */
    const char* trace_path; /* the port traffic, one line per event, written at
                               korvid_sim_detach; NULL: no trace */
} korvid_sim_config;

/* What the board has seen since it was attached. */
typedef struct korvid_sim_counters {
    uint64_t port_reads;          /* every _inp of the module */
    uint64_t port_writes;         /* every _outp */
    uint64_t messages_to_board;   /* frames the module wrote (file blocks and requests included) */
    uint64_t messages_from_board; /* frames the module read */
    uint64_t bytes_to_board;      /* frame bytes written to the data port, headers included */
    uint64_t bytes_from_board;    /* frame bytes read from the data port (not the boot's drain) */
    uint32_t boots;               /* boots completed: the board reached its running state */
    uint32_t resets;              /* reset commands received (0xFE) */
    uint64_t board_time_us;       /* the board's clock */
} korvid_sim_counters;

/* Fills config with the defaults above: a board that boots at once. */
KORVID_SIM_API void KORVID_CALL korvid_sim_defaults(korvid_sim_config* config);

/*
 * Attaches a new board to korvid_module (the HMODULE of a loaded KORVID.dll),
 * before device_init. One board at a time: while one is attached this
 * returns KORVID_SIM_ERR_ATTACHED and changes nothing. The configuration is
 * copied; its texts need not outlive the call.
 */
KORVID_SIM_API int KORVID_CALL korvid_sim_attach(void* korvid_module,
                                                 const korvid_sim_config* config);

/*
 * Ends the board: writes the trace file, if one was asked for, and frees the
 * board. Call it after FreeLibrary of the module, whose unload sends the
 * board its reset. While the module is still loaded it succeeds only if the
 * module has not touched the board yet (its imports then go back to the real
 * functions); otherwise it returns KORVID_SIM_ERR_IN_USE and changes nothing.
 * KORVID_SIM_ERR_TRACE: the trace could not be written; the board is freed
 * all the same. After a detach a new board can be attached.
 */
KORVID_SIM_API int KORVID_CALL korvid_sim_detach(void);

/* Copies the attached board's counters. */
KORVID_SIM_API int KORVID_CALL korvid_sim_read_counters(korvid_sim_counters* counters);

/* A short text for a result code, such as "a board is attached already". */
KORVID_SIM_API const char* KORVID_CALL korvid_sim_result_text(int result);

#ifdef __cplusplus
}
#endif

#endif
