/*
 * The public header as a host author's C compiler sees it: compiled as C on
 * the 32-bit build, where its layout checks run. The callbacks below have the
 * header's types and are handed to the module by the test host, so a host
 * written in C is what the module calls back.
 */
#include "korvid.h"

#include "tests/windows/public_header_c.h"

static int32_t accepted_units;
static int32_t last_unit;
static channel_record* records[6];

static int32_t KORVID_CALL c_register_unit(int32_t unit, channel_record* record, void* context) {
    const int32_t* accept_mask = (const int32_t*)context;
    int32_t const index = record->channel_index;
    if (index >= 0 && index < 6) records[index] = record;
    last_unit = unit;
    if ((*accept_mask >> index) & 1) {
        ++accepted_units;
        return 1;
    }
    return 0;
}

register_unit_fn c_host_register_unit(void) {
    accepted_units = 0;
    last_unit = -1;
    for (int i = 0; i < 6; ++i) records[i] = NULL;
    return c_register_unit;
}

int32_t c_host_accepted_units(void) { return accepted_units; }
int32_t c_host_last_unit(void) { return last_unit; }
channel_record* c_host_record(int32_t index) { return records[index]; }
