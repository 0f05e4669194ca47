// The services library of the Windows build (hostsvc.dll unless configured
// otherwise). It exports the three host services under their ordinals, as a
// host's library must, and forwards each call to the handlers that the
// program loading KORVID.dll binds through the one named export below: the
// Wine tests bind recorders, korvid-host.exe binds its own runtime.
#pragma once

#include "korvid.h"

extern "C" {

struct hostsvc_handlers {
    void(KORVID_CALL* entry_hook)(void);
    const char*(KORVID_CALL* file_prefix)(void);
    void(KORVID_CALL* message)(const char* source, const char* text);
};

#ifdef KORVID_BUILDING_HOSTSVC
#define HOSTSVC_API __declspec(dllexport)
#else
#define HOSTSVC_API __declspec(dllimport)
#endif

// Installs the handlers; nullptr puts back the defaults (hook and messages
// ignored, an empty prefix).
HOSTSVC_API void KORVID_CALL hostsvc_bind(const hostsvc_handlers* handlers);
}
