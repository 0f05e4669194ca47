/*
 * The kit's public headers as a host author's compiler sees them: this file
 * is compiled as C89, C99 and C11 and as C++98 to C++20, with every warning
 * an error, natively and for 32-bit Windows, where the layout checks run.
 */
#include "korvid.h"
#include "korvid_sim.h"

int korvid_public_headers_compile(const driver_table* table, channel_record* record);

int korvid_public_headers_compile(const driver_table* table, channel_record* record) {
    korvid_sim_config config;
    korvid_sim_counters counters;
    config.size = (uint32_t)sizeof config;
    counters.boots = 0;
    if (table == NULL || record == NULL) return (int)config.size + (int)counters.boots;
    return (int)table->channel_cancel(record) + (int)ERR_REQUEST + (int)OPT_VERBOSE +
           KORVID_SIM_FAULT_STOPS_ANSWERING + HOST_ORDINAL_ENTRY_HOOK;
}
