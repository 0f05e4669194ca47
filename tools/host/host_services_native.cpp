// The three host services, defined by this program for the driver that is
// linked into it.
#include "host/host_services.h"
#include "tools/host/host_runtime.h"

extern "C" {

void KORVID_CALL host_entry_hook(void) { korvid::host::runtime().entry(); }

const char* KORVID_CALL host_file_prefix(void) { return korvid::host::runtime().file_prefix(); }

void KORVID_CALL host_message(const char* source, const char* text) {
    korvid::host::runtime().message(source, text);
}
}
