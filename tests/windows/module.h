// KORVID.dll as a host loads it, with its port, tick and sleep imports
// redirected to a bus on a virtual clock, and a record of what the module
// asked of the host's services library.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "korvid.h"
#include "platform/native/machine.h"

namespace korvid::wintest {

// What the services library saw, in order.
struct host_message_line {
    std::string source;
    std::string text;
    bool operator==(const host_message_line&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const host_message_line& m) {
    return out << "[" << m.source << "] " << m.text;
}

struct host_record {
    std::uint64_t hook_calls = 0;
    std::uint64_t prefix_calls = 0;
    std::vector<host_message_line> messages;
    std::string file_prefix;  // what host_file_prefix returns
};

// The bus's view of the process while the module touched a port: whether
// the process ran in HIGH_PRIORITY_CLASS and the thread above normal.
struct access_priority {
    std::uint16_t port;
    bool out;
    bool raised;
};

struct bus_record {
    std::vector<std::uint32_t> sleeps;        // every Sleep, in milliseconds
    std::vector<access_priority> priorities;  // when sampling is on
};

class loaded_module {
public:
    // Loads KORVID.dll (next to the test program) and points its imports of
    // _inp, _outp, GetTickCount and Sleep at bus. When the module doesn't
    // load or one of the four imports is missing, the test fails and
    // loaded() is false: check it before calling device_init.
    explicit loaded_module(platform::machine& bus);
    ~loaded_module();
    loaded_module(const loaded_module&) = delete;
    loaded_module& operator=(const loaded_module&) = delete;

    // FreeLibrary: the module's unload notification runs.
    void unload();
    bool loaded() const { return module_ != nullptr; }

    // The module's one export, called as a host calls it.
    std::uint16_t device_init(void* context, const std::vector<std::string>& words,
                              const driver_table** table_out, register_unit_fn register_unit,
                              std::uint32_t options);
    // With the host's own arguments as they are, null pointers included.
    std::uint16_t device_init_raw(void* context, std::int32_t argc, const char* const* argv,
                                  const driver_table** table_out, register_unit_fn register_unit,
                                  std::uint32_t options);

    host_record& host();
    bus_record& bus();
    // Records the priorities at every port access from now on.
    void sample_priorities(bool on);

private:
    void* module_ = nullptr;  // the HMODULE
};

// The directory of the running test program, ending in a backslash.
std::string program_directory();

}  // namespace korvid::wintest
