// Null pointers from the host, run by the native tests
// (tests/null_pointers_test.cpp) and by the Wine tests of the shipped
// KORVID.dll (tests/windows/channel_test.cpp): a device_init whose argv, a
// configuration word, table_out or register_unit is null returns 0 before
// any port is touched and stores nothing (not the options, not the port
// block, not the table); a slot that takes a record and is given none
// returns ERR_REQUEST, touches no port and takes no tag.
#pragma once

#include <cstdint>
#include <ostream>

#include "korvid.h"
#include "tests/cases/row_name.h"

namespace korvid::cases {

// Which of device_init's pointers is null; the others are good.
enum class null_init_argument : std::uint8_t {
    argv,
    word_1,
    word_2,
    word_3,
    table_out,
    register_unit,
};

struct null_init_row {
    const char* name;
    null_init_argument null;
};

inline void PrintTo(const null_init_row& r, std::ostream* os) { print_row_name(r, os); }

inline const null_init_row NULL_INIT_ROWS[] = {
    {"argv", null_init_argument::argv},
    {"first_word", null_init_argument::word_1},
    {"port_word", null_init_argument::word_2},
    {"third_word", null_init_argument::word_3},
    {"table_out", null_init_argument::table_out},
    {"register_unit", null_init_argument::register_unit},
};

// A slot that takes a record, called with none.
struct null_record_row {
    const char* name;
    std::uint32_t (*call)(const ::driver_table& t);
};

inline void PrintTo(const null_record_row& r, std::ostream* os) { print_row_name(r, os); }

inline void KORVID_CALL ignore_read(std::uint32_t, std::uint16_t, const std::uint8_t*) {}
inline void KORVID_CALL ignore_write(std::uint32_t, std::int32_t, std::int32_t) {}
inline const std::uint8_t NULL_ROW_SOURCE[8] = {1, 2, 3, 4, 5, 6, 7, 8};

inline const null_record_row NULL_RECORD_ROWS[] = {
    {"slot_1_r30",
     [](const ::driver_table& t) -> std::uint32_t {
         return t.channel_request_30(nullptr, 1, 2, 3, 4);
     }},
    {"slot_3_cancel",
     [](const ::driver_table& t) -> std::uint32_t { return t.channel_cancel(nullptr); }},
    {"slot_4_set_param",
     [](const ::driver_table& t) -> std::uint32_t { return t.channel_set_param(nullptr, 5, 1); }},
    {"slot_7_r3d",
     [](const ::driver_table& t) -> std::uint32_t { return t.channel_request_3d(nullptr); }},
    {"slot_8_read",
     [](const ::driver_table& t) -> std::uint32_t {
         return t.channel_read(nullptr, 1, 8, "a", "b", ignore_read);
     }},
    {"slot_9_r3f",
     [](const ::driver_table& t) -> std::uint32_t { return t.channel_request_3f(nullptr, 1, 2); }},
    {"slot_10_r36",
     [](const ::driver_table& t) -> std::uint32_t { return t.channel_request_36(nullptr, 1); }},
    {"slot_11_write",
     [](const ::driver_table& t) -> std::uint32_t {
         return t.channel_write(nullptr, 1, 8, NULL_ROW_SOURCE, ignore_write);
     }},
};

}  // namespace korvid::cases
