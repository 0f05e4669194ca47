// The kit test host.
#include "kit/tests/kit_session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "winhost/hostsvc_bind.h"

#include <windows.h>

namespace korvid::kittest {
namespace {

// Runs one KORVID.dll against a simulated board and records what it calls back. The callbacks
// receive no session pointer, so they find the live kit_session through current, which allows one
// session at a time. The constructor loads and attaches, boot() fills table and records, and
// poll_until() drives device_poll until enough completions have been recorded.
kit_session* current = nullptr;

const char* KORVID_CALL on_prefix() { return KORVID_FIRMWARE_DIR "/"; }
void KORVID_CALL on_hook() {}
void KORVID_CALL on_message(const char*, const char* text) {
    if (current != nullptr) current->messages.emplace_back(text);
}
constexpr hostsvc_handlers HANDLERS = {on_hook, on_prefix, on_message};

std::int32_t KORVID_CALL on_register(std::int32_t, channel_record* record, void*) {
    current->records.push_back(record);
    return 1;
}

using device_init_fn = decltype(&::device_init);

}  // namespace

void KORVID_CALL record_read(std::uint32_t user, std::uint16_t count, const std::uint8_t* bytes) {
    current->completions.push_back({true, user, count, std::string(bytes, bytes + count)});
}

void KORVID_CALL record_write(std::uint32_t user, std::int32_t, std::int32_t) {
    current->completions.push_back({false, user, 0, {}});
}

korvid_sim_config defaults() {
    korvid_sim_config c;
    korvid_sim_defaults(&c);
    return c;
}

std::string test_folder() {
    char path[MAX_PATH];
    DWORD const n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string const p(path, n);
    // For "C:\kit\t.exe" the last separator is at 6, so the first 7 characters remain. With no
    // separator, npos + 1 wraps to 0 and the result is empty.
    return p.substr(0, p.find_last_of("\\/") + 1);
}

kit_session::kit_session(const korvid_sim_config& config) {
    current = this;
    // Bound before the load, so that service calls from then on reach the recorder.
    hostsvc_bind(&HANDLERS);
    std::string const path = test_folder() + "KORVID.dll";
    module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        ADD_FAILURE() << "LoadLibrary(" << path << ") failed, error " << GetLastError();
        return;
    }
    int const attached = korvid_sim_attach(module, &config);
    if (attached != KORVID_SIM_OK) {
        FreeLibrary(static_cast<HMODULE>(module));
        // Makes ready() false and keeps the destructor from freeing the module twice.
        module = nullptr;
        ADD_FAILURE() << "korvid_sim_attach: " << korvid_sim_result_text(attached);
    }
}

kit_session::~kit_session() {
    // The unload comes first: it resets a booted board through the attached slots, and until then
    // korvid_sim_detach answers KORVID_SIM_ERR_IN_USE.
    unload();
    korvid_sim_detach();
    hostsvc_bind(nullptr);
    current = nullptr;
}

std::uint16_t kit_session::boot() {
    auto const entry = reinterpret_cast<device_init_fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(module), "device_init")));
    if (entry == nullptr) {
        ADD_FAILURE() << "KORVID.dll exports no device_init";
        return 0;
    }
    const char* const argv[] = {"KORVID", "0", "2A0", "0"};
    return entry(nullptr, 4, argv, &table, on_register, OPT_VERBOSE);
}

void kit_session::poll_until(std::size_t done, int polls) {
    // done is a total for the session, not a number of new completions: after one write, waiting
    // for a read takes 2.
    for (int i = 0; i < polls && completions.size() < done; ++i) table->device_poll(nullptr);
}

void kit_session::unload() {
    if (module == nullptr) return;
    FreeLibrary(static_cast<HMODULE>(module));
    module = nullptr;
}

korvid_sim_counters kit_session::counters() const {
    korvid_sim_counters c{};
    EXPECT_EQ(korvid_sim_read_counters(&c), KORVID_SIM_OK);
    return c;
}

bool kit_session::said(const std::string& text) const {
    // Matches a whole message, not a part of one.
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

}  // namespace korvid::kittest
