// A host author's program as the kit's text describes it: KORVID.dll loaded
// with LoadLibrary, the kit's simulated board attached (with one of its named
// faults) where a real machine has its ports, the recorder of
// korvid-capture.dll installed on top with one call, device_init called
// through the recording wrapper, a write and a read on every channel,
// FreeLibrary. The recorder calls on whatever the slots held, so what it
// records is what is tested. Exit status 0 once the capture is written,
// whatever the board did. host_calls: no fault, and after the demo's calls
// the ones a host author may make that the recorder must copy no further
// than the driver reads and hand on as they were: counts past 500 from a
// 500-byte buffer that ends at an unreadable page, null callbacks, null
// texts, and a write the driver refuses (bytes from a null source).
// shared_rows: no fault, and after the demo's calls the request of every
// row of the shared table of requests (tests/cases/request_bytes.h), each
// completed before the next.
//
//     author_host.exe CAPTURE FIRMWARE_DIR
//                     [none|no_board|refuse_file|no_replies|stops_answering|host_calls|
//                      shared_rows]
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/tests/windows/recorded_host.h"
#include "tests/cases/request_bytes.h"

namespace {

using korvid::recorded_host::units;

int completions = 0;
constexpr long POLLS_MAX = 20000;

void KORVID_CALL read_done(std::uint32_t, std::uint16_t, const std::uint8_t*) { ++completions; }
void KORVID_CALL write_done(std::uint32_t, std::int32_t, std::int32_t) { ++completions; }

void poll_for(const driver_table* table, int goal) {
    for (long i = 0; i < POLLS_MAX && completions < goal; ++i) table->device_poll(nullptr);
}

struct fault_name {
    const char* name;
    std::uint32_t fault;
};
constexpr fault_name FAULTS[] = {
    {"none", KORVID_SIM_FAULT_NONE},
    {"no_board", KORVID_SIM_FAULT_NO_BOARD},
    {"refuse_file", KORVID_SIM_FAULT_REFUSE_FILE},
    {"no_replies", KORVID_SIM_FAULT_NO_REPLIES},
    {"stops_answering", KORVID_SIM_FAULT_STOPS_ANSWERING},
    {"host_calls", KORVID_SIM_FAULT_NONE},
    {"shared_rows", KORVID_SIM_FAULT_NONE},
};

// 500 bytes that end where a page the process may not read begins.
const std::uint8_t* bytes_at_a_guard_page() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    std::size_t const page = info.dwPageSize;
    auto* const base = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (base == nullptr) return nullptr;
    for (std::size_t i = 0; i < page; ++i) base[i] = static_cast<std::uint8_t>(i * 7);
    DWORD before = 0;
    VirtualProtect(base + page, page, PAGE_NOACCESS, &before);
    return base + page - 500;
}

// The calls of host_calls, each completed before the next.
void host_author_calls(const driver_table* table) {
    const std::uint8_t* const source = bytes_at_a_guard_page();
    if (source == nullptr) return;
    for (std::int32_t const count : {-1, 1000, 65541}) {
        table->channel_write(units[1], 1, count, source, write_done);
        poll_for(table, completions + 1);
    }
    table->channel_write(units[2], 2, 11, source, nullptr);
    table->channel_read(units[2], 3, 64, nullptr, nullptr, nullptr);
    for (int i = 0; i < 200; ++i) table->device_poll(nullptr);
    // Refused: bytes to send and no source. Nothing goes to the board.
    if (table->channel_write(units[3], 4, 1, nullptr, write_done) != ERR_REQUEST)
        std::fprintf(stderr, "author_host: a write from a null source was not refused\n");
    table->channel_read(units[3], 5, 16, nullptr, "second", read_done);
    poll_for(table, completions + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: author_host CAPTURE FIRMWARE_DIR [FAULT]\n");
        return 2;
    }
    korvid_sim_config config;
    korvid_sim_defaults(&config);
    bool known = argc < 4;
    for (const fault_name& f : FAULTS)
        if (argc >= 4 && std::strcmp(argv[3], f.name) == 0) {
            config.fault = f.fault;
            known = true;
        }
    bool const odd_calls = argc >= 4 && std::strcmp(argv[3], "host_calls") == 0;
    bool const shared_rows = argc >= 4 && std::strcmp(argv[3], "shared_rows") == 0;
    if (!known) {
        std::fprintf(stderr, "author_host: unknown fault '%s'\n", argv[3]);
        return 2;
    }
    config.fault_after = 3;
    korvid::recorded_host::recorded_module module;
    if (!korvid::recorded_host::start(argv[1], argv[2], config, module)) return 1;

    const driver_table* table = nullptr;
    std::uint16_t const booted = korvid::recorded_host::boot(module, table, OPT_VERBOSE);
    if (booted == 1 && table != nullptr) {
        static const char line[] = "from the author's host";
        for (std::uint32_t ch = 0; ch < 6; ++ch)
            table->channel_write(units[ch], ch, sizeof line - 1, line, write_done);
        poll_for(table, 6);
        for (std::uint32_t ch = 0; ch < 6; ++ch)
            table->channel_read(units[ch], 10 + ch, 64, "", "", read_done);
        poll_for(table, 12);
        if (odd_calls) host_author_calls(table);
        if (shared_rows) {
            for (const korvid::cases::wire_case& c : korvid::cases::WIRE_CASES) {
                c.issue(*table, units[c.channel]);
                for (int i = 0; i < 2000; ++i) table->device_poll(nullptr);
            }
        }
    }
    korvid::recorded_host::stop(module);
    std::printf("author_host: device_init %u, %d completions\n", booted, completions);
    return 0;
}
