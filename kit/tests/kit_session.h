// A host as the kit's users write one: KORVID.dll loaded, korvid-sim.dll's
// board attached through korvid_sim.h alone, the services library bound to
// a recorder, and the completions the module called back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/sim/korvid_sim.h"
#include "korvid.h"

namespace korvid::kittest {

struct completion {
    bool read = false;
    std::uint32_t user = 0;
    std::uint16_t count = 0;
    std::string bytes;  // of a read
};

class kit_session {
public:
    // Loads KORVID.dll from the test's folder and attaches a board with
    // `config`. When either step fails, the test fails and ready() is false:
    // check it before booting.
    explicit kit_session(const korvid_sim_config& config);
    ~kit_session();  // FreeLibrary, then korvid_sim_detach
    kit_session(const kit_session&) = delete;
    kit_session& operator=(const kit_session&) = delete;

    bool ready() const { return module != nullptr; }

    // device_init with "0", "2A0", "0" and OPT_VERBOSE; the files come from
    // the source tree's firmware folder.
    std::uint16_t boot();
    // Calls device_poll until `done` completions arrived or `polls` calls
    // were made. Each call moves the board's clock by at least one port access
    // (1 us), more when the board is idle, so a 1 ms reply takes up to 1000 calls.
    void poll_until(std::size_t done, int polls = 10000);
    void unload();  // FreeLibrary
    korvid_sim_counters counters() const;
    bool said(const std::string& text) const;  // a host_message with that text

    void* module = nullptr;  // the HMODULE
    const driver_table* table = nullptr;
    std::vector<channel_record*> records;  // as register_unit received them
    std::vector<std::string> messages;
    std::vector<completion> completions;
};

// Completion callbacks that record into the current session.
void KORVID_CALL record_read(std::uint32_t user, std::uint16_t count, const std::uint8_t* bytes);
void KORVID_CALL record_write(std::uint32_t user, std::int32_t zero, std::int32_t five_hundred);

korvid_sim_config defaults();
std::string test_folder();  // the test program's folder, ending in a backslash

}  // namespace korvid::kittest
