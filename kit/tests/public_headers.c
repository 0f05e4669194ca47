/*
 * The kit's public headers as a host author's compiler sees them: this file
 * is compiled as C89, C99 and C11 and as C++98 to C++20, with every warning
 * an error, natively and for 32-bit Windows, where the layout checks run and
 * it is compiled once more with stdcall as the default convention (-mrtd).
 * Every header compiles off Windows too: none of them may use a Windows-only
 * attribute there.
 */
#include "korvid.h"
#include "korvid_capture.h"
#include "korvid_hostsvc.h"
#include "korvid_sim.h"

int korvid_public_headers_compile(const driver_table* table, channel_record* record);

/*
 * Every function of the headers, through a pointer whose type names the C
 * calling convention. Where the compiler's default is stdcall (-mrtd, /Gz),
 * a function declared without KORVID_CALL has another type, and its
 * assignment here fails.
 */
typedef void(KORVID_CALL* sim_defaults_ptr)(korvid_sim_config* config);
typedef int(KORVID_CALL* sim_attach_ptr)(void* module, const korvid_sim_config* config);
typedef int(KORVID_CALL* sim_detach_ptr)(void);
typedef int(KORVID_CALL* sim_read_counters_ptr)(korvid_sim_counters* counters);
typedef const char*(KORVID_CALL* sim_result_text_ptr)(int result);
typedef int(KORVID_CALL* capture_start_ptr)(void* module, const char* path,
                                            unsigned short port_base);
typedef device_init_fn(KORVID_CALL* capture_calls_ptr)(device_init_fn real);
typedef int(KORVID_CALL* capture_stop_ptr)(void);

int korvid_public_headers_compile(const driver_table* table, channel_record* record) {
    korvid_sim_config config;
    korvid_sim_counters counters;
    device_init_fn const init = device_init;
    sim_defaults_ptr const defaults = korvid_sim_defaults;
    sim_attach_ptr const attach = korvid_sim_attach;
    sim_detach_ptr const detach = korvid_sim_detach;
    sim_read_counters_ptr const read_counters = korvid_sim_read_counters;
    sim_result_text_ptr const result_text = korvid_sim_result_text;
    host_file_prefix_fn const file_prefix = host_file_prefix;
    host_message_fn const message = host_message;
    host_entry_hook_fn const entry_hook = host_entry_hook;
    capture_start_ptr const capture_start = korvid_capture_start;
    capture_calls_ptr const capture_calls = korvid_capture_calls;
    capture_stop_ptr const capture_stop = korvid_capture_stop;
    (void)capture_start;
    (void)capture_calls;
    (void)capture_stop;
    (void)file_prefix;
    (void)message;
    (void)entry_hook;
    (void)init;
    (void)defaults;
    (void)attach;
    (void)detach;
    (void)read_counters;
    (void)result_text;
    config.size = (uint32_t)sizeof config;
    counters.boots = 0;
    if (table == NULL || record == NULL) return (int)config.size + (int)counters.boots;
    return (int)table->channel_cancel(record) + (int)ERR_REQUEST + (int)OPT_VERBOSE +
           KORVID_SIM_FAULT_STOPS_ANSWERING + HOST_ORDINAL_ENTRY_HOOK + KORVID_VERSION_NUMBER;
}
