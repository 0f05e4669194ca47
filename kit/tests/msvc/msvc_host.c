/*
 * A host built as a Visual Studio user builds one: compiled with clang-cl in
 * MSVC mode for i686, linked with lld-link against the kit's MSVC import
 * libraries (lib/korvid-sim.lib, lib/korvid-capture.lib), with no C runtime:
 * its entry attaches the simulated board to KORVID.dll and the recorder,
 * boots the board, writes two bytes through channel 1 and reads them back.
 */
#include "korvid.h"
#include "korvid_capture.h"
#include "korvid_sim.h"
#include "msvc_kernel32.h"

static channel_record* unit1;
static int units, writes_done, reads_done;

static int32_t KORVID_CALL register_unit(int32_t unit, channel_record* record, void* context) {
    (void)context;
    ++units;
    if (unit == 1) unit1 = record;
    return 1;
}

static void KORVID_CALL write_done(uint32_t user, int32_t zero, int32_t five_hundred) {
    (void)user;
    (void)zero;
    (void)five_hundred;
    ++writes_done;
}

static void KORVID_CALL read_done(uint32_t user, uint16_t count, const uint8_t* bytes) {
    (void)user;
    if (count == 2 && bytes[0] == 'o' && bytes[1] == 'k') ++reads_done;
}

static unsigned int run(void) {
    static const char* const words[] = {"KORVID", "0", "2A0", "0"};
    const driver_table* table = 0;
    korvid_sim_config config;
    device_init_fn init;
    long polls;
    void* const korvid = LoadLibraryA("KORVID.dll");
    if (korvid == 0) return 10;
    korvid_sim_defaults(&config);
    if (korvid_sim_attach(korvid, &config) != KORVID_SIM_OK) return 11;
    say("msvc host: simulated board attached\n");
    /* The recorder after the board, as examples/host.c does. */
    if (korvid_capture_start(korvid, "msvc_host.kcap", 0x2A0) != 0) return 18;
    init = (device_init_fn)GetProcAddress(korvid, "device_init");
    if (init == 0) return 12;
    init = korvid_capture_calls(init);
    if (init((void*)0, 4, words, &table, register_unit, 0) != 1) return 13;
    if (units != 6 || unit1 == 0) return 14;
    say("msvc host: booted, six units\n");
    if (table->channel_write(unit1, 1, 2, "ok", write_done) != 0 ||
        table->channel_read(unit1, 2, 64, "", "", read_done) != 0)
        return 15;
    for (polls = 0; polls < 1000000L && (writes_done == 0 || reads_done == 0); ++polls)
        table->device_poll(0);
    if (writes_done != 1 || reads_done != 1) return 16;
    say("msvc host: write and read done\n");
    FreeLibrary(korvid);
    if (!korvid_capture_stop()) return 19;
    return korvid_sim_detach() == KORVID_SIM_OK ? 0 : 17;
}

void __cdecl host_entry(void) { ExitProcess(run()); }
