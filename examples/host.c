/*
 * host.c: the reference host for KORVID.dll. It loads the module, attaches
 * the kit's simulated board when run with --sim, boots the board, registers
 * the six units, writes a line on channel 1 and reads it back, polls until
 * both complete, prints what it sees, and unloads the module.
 *
 *   host.exe --sim    against korvid-sim.dll's board, on Windows or Wine
 *   host.exe          against the board at port 2A0 (needs port access)
 *   ... --capture FILE  also records the run with korvid-capture.dll, for
 *                       korvid-host --replay and --decode (docs/capture.md)
 *
 * The options go in any order; any other argument prints the usage line and
 * exits with 2 before the module is loaded.
 */
#include <stdio.h>
#include <string.h>

#include <windows.h>

#include "korvid.h"
#include "korvid_capture.h"
#include "korvid_sim.h"

static channel_record* units[6];
static int writes_done, reads_done;

/* context is what main gave device_init as its first argument. */
static int32_t KORVID_CALL register_unit(int32_t unit, channel_record* record, void* context) {
    printf("%s: unit %d is channel %d, accepted\n", (const char*)context, (int)unit,
           (int)record->channel_index);
    units[record->channel_index] = record;
    return 1; /* nonzero accepts the unit */
}

/* Completions run inside device_poll, on the thread that polls. */
static void KORVID_CALL write_done(uint32_t user, int32_t zero, int32_t five_hundred) {
    printf("write %lu done (%d, %d)\n", (unsigned long)user, (int)zero, (int)five_hundred);
    ++writes_done;
}

/* bytes is good only until this returns: copy what you keep. */
static void KORVID_CALL read_done(uint32_t user, uint16_t count, const uint8_t* bytes) {
    printf("read %lu done: %u bytes \"%.*s\"\n", (unsigned long)user, (unsigned)count, (int)count,
           (const char*)bytes);
    ++reads_done;
}

static const char usage[] = "usage: host.exe [--sim] [--capture FILE]\n";

int main(int argc, char** argv) {
    static const char* const words[] = {"KORVID", "0", "2A0", "0"};
    static const char line[] = "hello, board";
    int sim = 0;
    const char* capture = NULL;
    const driver_table* table = NULL;
    device_init_fn device_init_entry;
    HMODULE korvid;
    long polls;
    int status = 1;
    int i;

    setvbuf(stdout, NULL, _IONBF, 0); /* in order with the module's texts on stderr */
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--sim") == 0) {
            sim = 1;
        } else if (strcmp(argv[i], "--capture") == 0 && i + 1 < argc && capture == NULL) {
            capture = argv[++i];
        } else if (strcmp(argv[i], "--help") == 0) {
            printf("%s", usage);
            return 0;
        } else {
            fprintf(stderr, "host.exe: unexpected argument '%s'\n%s", argv[i], usage);
            return 2;
        }
    }
    korvid = LoadLibraryA("KORVID.dll");
    if (korvid == NULL) {
        fprintf(stderr, "can't load KORVID.dll (error %lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    if (sim) {
        korvid_sim_config config;
        int result;
        korvid_sim_defaults(&config); /* port 2A0, kernel.bin and channels.bin */
        result = korvid_sim_attach(korvid, &config);
        if (result != KORVID_SIM_OK) {
            fprintf(stderr, "korvid_sim_attach: %s\n", korvid_sim_result_text(result));
            FreeLibrary(korvid);
            return 1;
        }
        printf("simulated board attached to KORVID.dll\n");
    }
    /* The recorder goes into the module's imports after the board's, and calls on it. */
    if (capture != NULL && korvid_capture_start(korvid, capture, 0x2A0) != 0) {
        fprintf(stderr, "can't capture to %s\n", capture);
        FreeLibrary(korvid);
        return 1;
    }
    device_init_entry = (device_init_fn)(void (*)(void))GetProcAddress(korvid, "device_init");
    if (capture != NULL && device_init_entry != NULL)
        device_init_entry = korvid_capture_calls(device_init_entry);
    if (device_init_entry == NULL) {
        fprintf(stderr, "KORVID.dll exports no device_init\n");
    } else if (device_init_entry((void*)"host", 4, words, &table, register_unit, OPT_VERBOSE) !=
               1) {
        fprintf(stderr, "the board did not boot\n");
    } else if (units[1] == NULL) {
        fprintf(stderr, "unit 1 was not offered\n");
    } else if (table->channel_write(units[1], 1, (int32_t)strlen(line), line, write_done) != 0 ||
               table->channel_read(units[1], 2, 64, "first", "second", read_done) != 0) {
        fprintf(stderr, "a request was not issued (ERR_REQUEST)\n");
    } else {
        printf("booted, write 1 and read 2 issued on unit 1\n");
        /* Call device_poll often: replies are read, and completions made, only then. */
        for (polls = 0; polls < 1000000L && (writes_done == 0 || reads_done == 0); ++polls)
            table->device_poll(NULL);
        printf("%ld polls\n", polls);
        status = writes_done == 1 && reads_done == 1 ? 0 : 1;
    }

    FreeLibrary(korvid); /* resets the board, even after a failed boot */
    /* After FreeLibrary: with the reset. 0: the capture could not be written whole. */
    if (capture != NULL && !korvid_capture_stop()) {
        fprintf(stderr, "the capture %s could not be written whole\n", capture);
        status = 1;
    }
    if (sim) {
        korvid_sim_counters c;
        if (korvid_sim_read_counters(&c) == KORVID_SIM_OK)
            printf(
                "board: boots %lu, resets %lu, messages %lu to it and %lu from it, "
                "board time %lu ms\n",
                (unsigned long)c.boots, (unsigned long)c.resets, (unsigned long)c.messages_to_board,
                (unsigned long)c.messages_from_board, (unsigned long)(c.board_time_us / 1000));
        korvid_sim_detach();
    }
    return status;
}
