// What the benchmarks make the driver do: load the module and boot it against
// a board, issue requests on the six channels, and poll for their replies.
#pragma once

#include <cstdint>

#include "korvid.h"
#include "platform/native/machine.h"

namespace korvid::bench {

// The configuration words of device_init, for the port block at 0x2A0.
inline constexpr std::uint16_t BOARD_BASE = 0x2A0;

// The six requests, in the order a round of the request workload takes them.
enum class request_type : std::uint8_t { r30, r3d, r3f, r36, read, write };
inline constexpr int REQUEST_TYPES = 6;
inline constexpr int CHANNELS = 6;
inline constexpr std::int32_t TRANSFER_COUNT = 500;  // bytes of each read and write

// A loaded module with a machine attached. Loading, booting and unloading
// happen here; the driver calls between are the workload's.
class driver_session {
public:
    explicit driver_session(platform::machine& m);
    ~driver_session();
    driver_session(const driver_session&) = delete;
    driver_session& operator=(const driver_session&) = delete;

    // device_init with the standard configuration; true when the board booted.
    bool boot();
    const driver_table& table() const { return *table_; }

private:
    const driver_table* table_ = nullptr;
};

// Issues one request of the given type on a channel; the result as the slot
// returns it.
std::uint16_t issue(const driver_table& t, request_type type, channel_record* record);

// Issues count requests in rounds of six, one per channel, the rounds taking
// the six types in turn; after each round of reads or writes one poll
// collects the six replies. With arm set, the allocation hook is armed around
// each driver call.
void run_requests(const driver_table& t, std::uint64_t count, bool arm);

// How many of run_requests' first count requests are reads or writes.
std::uint64_t pending_requests_in(std::uint64_t count);

// A poll call, with the allocation hook armed around it when arm is set.
std::int32_t poll(const driver_table& t, bool arm);

}  // namespace korvid::bench
