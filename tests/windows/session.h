// One test session: the simulated board on its virtual clock, KORVID.dll
// loaded against it, and what a host keeps: the operation table, the records
// that the registration callback (written in C) was given, and the
// completions that the module called back.
//
//     session s;
//     ASSERT_TRUE(s.module.loaded());
//     ASSERT_NO_FATAL_FAILURE(s.boot_quickly());
//     EXPECT_EQ(s.table->channel_request_3d(s.record(0)), 0);
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "korvid.h"
#include "sim/board.h"
#include "tests/support/fault_machine.h"
#include "tests/windows/module.h"
#include "tests/windows/public_header_c.h"

namespace korvid::wintest {

inline constexpr std::uint16_t BASE = wire::DEFAULT_BASE;
inline constexpr std::uint16_t CMD_STATUS_PORT = BASE + wire::PORT_CMD_STATUS;

struct read_completion {
    std::uint32_t user;
    std::uint16_t count;
    std::vector<std::uint8_t> bytes;
    bool operator==(const read_completion&) const = default;
};

struct write_completion {
    std::uint32_t user;
    std::int32_t zero;
    std::int32_t five_hundred;
    bool operator==(const write_completion&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const read_completion& c) {
    out << "read_done(" << c.user << ", " << c.count << ", {" << std::hex;
    for (std::uint8_t b : c.bytes) out << " " << unsigned{b};
    return out << std::dec << " })";
}
inline std::ostream& operator<<(std::ostream& out, const write_completion& c) {
    return out << "write_done(" << c.user << ", " << c.zero << ", " << c.five_hundred << ")";
}

// The completion callbacks, as a host hands them to channel_read and
// channel_write; they record every call.
std::vector<read_completion>& reads_completed();
std::vector<write_completion>& writes_completed();
void KORVID_CALL record_read_done(std::uint32_t user, std::uint16_t count,
                                  const std::uint8_t* bytes);
void KORVID_CALL record_write_done(std::uint32_t user, std::int32_t zero,
                                   std::int32_t five_hundred);

struct session {
    sim::board board;
    // Between the module and the board: passes every access through unless a
    // test spoils it or holds back the board's attention.
    test::fault_machine bus{board};
    loaded_module module{bus};
    const driver_table* table = nullptr;
    std::int32_t accept_mask = 0x3F;  // bit k accepts channel k

    explicit session(const sim::board_config& config = {}) : board(config) {
        reads_completed().clear();
        writes_completed().clear();
    }

    static sim::board_config config_at(std::uint16_t base) {
        sim::board_config config;
        config.base = base;
        return config;
    }

    // device_init with the words "first_unit", "2A0", "0".
    std::uint16_t init(std::int32_t first_unit = 0, std::uint32_t options = OPT_VERBOSE) {
        return module.device_init(&accept_mask, {std::to_string(first_unit), "2A0", "0"}, &table,
                                  c_host_register_unit(), options);
    }

    // A board that boots at once; a fatal failure unless the module comes up.
    void boot_quickly();

    // The texts of the host messages, in order.
    std::vector<std::string> texts();

    // The record that the module offered for channel k.
    channel_record* record(int k) const { return c_host_record(k); }
};

// A folder of the test program's own, emptied, for the files the board asks
// for; ends in a backslash, as host_file_prefix's text is used.
std::string file_folder(const std::string& name);
[[nodiscard]] bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace korvid::wintest
