/* A registration callback written in C (public_header.c), for the test host. */
#ifndef KORVID_TESTS_PUBLIC_HEADER_C_H
#define KORVID_TESTS_PUBLIC_HEADER_C_H

#include "korvid.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Resets the record and returns the callback. Its context is the address of
 * an int32_t whose bit k accepts channel k; it keeps each record by the
 * channel_index that it reads from it.
 */
register_unit_fn c_host_register_unit(void);
int32_t c_host_accepted_units(void);
int32_t c_host_last_unit(void);
channel_record* c_host_record(int32_t index);

#ifdef __cplusplus
}
#endif

#endif
