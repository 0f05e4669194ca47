// The services library. Its ordinals come from host/hostsvc.def, as any
// host's library would have them; hostsvc_bind is the one named export.
#include "winhost/hostsvc_bind.h"

namespace {

void KORVID_CALL ignore_hook() {}
const char* KORVID_CALL empty_prefix() { return ""; }
void KORVID_CALL ignore_message(const char*, const char*) {}

constexpr hostsvc_handlers DEFAULTS = {ignore_hook, empty_prefix, ignore_message};
hostsvc_handlers handlers = DEFAULTS;

}  // namespace

extern "C" {

// Exported by ordinal only (12, 20, 44): see host/hostsvc.def.
const char* KORVID_CALL host_file_prefix(void) { return handlers.file_prefix(); }
void KORVID_CALL host_message(const char* source, const char* text) {
    handlers.message(source, text);
}
void KORVID_CALL host_entry_hook(void) { handlers.entry_hook(); }

void KORVID_CALL hostsvc_bind(const hostsvc_handlers* bound) {
    handlers = bound != nullptr ? *bound : DEFAULTS;
}
}
