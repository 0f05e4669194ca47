// The workloads, written so that nothing but driver calls runs while the
// allocation hook is armed.
#include "bench/workloads.h"

#include <stdexcept>

#include "bench/alloc_hook.h"
#include "bench/host.h"
#include "link/board_link.h"
#include "module/module.h"

namespace korvid::bench {
namespace {

// A session attaches a machine and loads the module, and its boot obtains the function table
// through which issue and poll reach the driver. run_requests steps through the channels one
// request at a time, changes type after each full round, and polls after reads and writes. The
// allocation hook is armed by a scoped guard around single driver calls.
constexpr const char* CONFIG_WORDS[] = {"korvid", "0", "2A0", "0"};
constexpr std::int32_t CONFIG_COUNT = 4;

const char FIRST_NAME[] = "bench-first";
const char SECOND_NAME[] = "bench-second";

// Static, so the bytes are still there if a write is completed by a later poll.
std::uint8_t write_source[TRANSFER_COUNT];

// Arms the hook for one call when asked to.
class maybe_armed {
public:
    explicit maybe_armed(bool arm) : arm_(arm) {
        if (arm_) arm_allocation_hook();
    }
    ~maybe_armed() {
        if (arm_) disarm_allocation_hook();
    }
    // A copy would disarm the hook a second time, at the end of its own scope.
    maybe_armed(const maybe_armed&) = delete;
    maybe_armed& operator=(const maybe_armed&) = delete;

private:
    bool arm_;
};

}  // namespace

driver_session::driver_session(platform::machine& m) {
    // Attached before the load and detached after the unload, so the module's code has a machine
    // throughout. The session does not own it.
    platform::attach_machine(&m);
    module_load();
}

driver_session::~driver_session() {
    module_unload();
    platform::attach_machine(nullptr);
}

bool driver_session::boot() {
    const driver_table* out = nullptr;
    std::uint16_t const booted =
        device_init(nullptr, CONFIG_COUNT, CONFIG_WORDS, &out, accept_unit, 0);
    // Stored even when the boot fails, so table() may be used only after boot has returned true.
    table_ = out;
    return booted == 1 && out != nullptr;
}

std::uint16_t issue(const driver_table& t, request_type type, channel_record* record) {
    switch (type) {
        case request_type::r30: return t.channel_request_30(record, 1, 2, 3, 4);
        case request_type::r3d: return t.channel_request_3d(record);
        case request_type::r3f: return t.channel_request_3f(record, 0x102, 0x304);
        case request_type::r36: return t.channel_request_36(record, 0x102);
        case request_type::read:
            return t.channel_read(record, 1, TRANSFER_COUNT, FIRST_NAME, SECOND_NAME, count_read);
        case request_type::write:
            return t.channel_write(record, 2, TRANSFER_COUNT, write_source, count_write);
    }
    return ERR_REQUEST;
}

std::uint64_t pending_requests_in(std::uint64_t count) {
    std::uint64_t pending = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The same formula as in run_requests; change both together. Of 36 requests, rounds 4 and
        // 5 are reads and writes, which gives 12; of 27, only requests 24 to 26 count, which gives
        // 3.
        auto const type = static_cast<request_type>((i / CHANNELS) % REQUEST_TYPES);
        if (type == request_type::read || type == request_type::write) ++pending;
    }
    return pending;
}

std::int32_t poll(const driver_table& t, bool arm) {
    maybe_armed const armed(arm);
    return t.device_poll(nullptr);
}

void run_requests(const driver_table& t, std::uint64_t count, bool arm) {
    channel_record* records[CHANNELS];
    // Looked up ahead of the loop, outside the armed stretch.
    for (int k = 0; k < CHANNELS; ++k) records[k] = accepted_record(k);
    for (std::uint64_t i = 0; i < count; ++i) {
        auto const type = static_cast<request_type>((i / CHANNELS) % REQUEST_TYPES);
        std::uint16_t result;
        {
            // The inner block disarms the hook before the result is checked, so building the
            // exception is not seen by it.
            maybe_armed const armed(arm);
            result = issue(t, type, records[i % CHANNELS]);
        }
        if (result != 0) throw std::runtime_error("a request was refused");
        // The second test closes a round cut short: with a count of 27 the last three reads are
        // still polled for at i = 26.
        bool const round_done = i % CHANNELS == CHANNELS - 1 || i + 1 == count;
        if (round_done && (type == request_type::read || type == request_type::write)) poll(t, arm);
    }
}

}  // namespace korvid::bench
