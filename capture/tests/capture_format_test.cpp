// The capture file on its own: what is written is read back element for
// element, runs fold, and a damaged or cut-off file says what is wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>

#include "capture/decode.h"
#include "capture/reader.h"
#include "capture/tests/capture_session.h"
#include "capture/tests/crafted_chunks.h"
#include "capture/writer.h"

namespace korvid::capture {
namespace {

element in(std::uint16_t port, std::uint8_t v, std::uint64_t t) {
    element e;
    e.kind = element_kind::port_in;
    e.port = port;
    e.value = v;
    e.time_us = t;
    return e;
}
element out(std::uint16_t port, std::uint8_t v, std::uint64_t t) {
    element e = in(port, v, t);
    e.kind = element_kind::port_out;
    return e;
}
element tick(std::uint32_t v, std::uint64_t t) {
    element e;
    e.kind = element_kind::tick;
    e.value = v;
    e.time_us = t;
    return e;
}
element sleep(std::uint32_t ms, std::uint64_t t) {
    element e;
    e.kind = element_kind::sleep;
    e.value = ms;
    e.time_us = t;
    return e;
}
element call(call_id id, std::vector<std::uint8_t> payload, std::uint64_t t) {
    element e;
    e.kind = element_kind::call;
    e.id = id;
    e.payload = std::move(payload);
    e.time_us = t;
    return e;
}
element ret(call_id id, std::int64_t r, std::uint64_t t) {
    element e;
    e.kind = element_kind::ret;
    e.id = id;
    e.result = r;
    e.time_us = t;
    return e;
}

capture_info info_at(std::uint16_t base, std::uint32_t start_tick = 0) {
    capture_info i;
    i.port_base = base;
    i.driver = "test";
    i.host = "format test";
    i.start_tick = start_tick;
    i.clock = "test, us";
    i.extra = {{"note", "kept in order"}};
    return i;
}

void write_all(const std::string& path, const capture_info& info, const std::vector<element>& es,
               bool close = true) {
    std::string error;
    auto w = capture_writer::create(path, info, error);
    ASSERT_TRUE(w) << error;
    for (const element& e : es) w->write(e);
    if (close) w->close();
}

std::vector<element> read_all(const std::string& path, std::string& error) {
    std::vector<element> es;
    auto r = capture_reader::open(path, error);
    if (!r) return es;
    element e;
    while (r->next(e)) es.push_back(e);
    error = r->error();
    return es;
}

std::vector<element> repeated(std::vector<element> cycle, int times, std::uint64_t& t) {
    std::vector<element> es;
    for (int i = 0; i < times; ++i)
        for (element e : cycle) {
            e.time_us = t++;
            es.push_back(e);
        }
    return es;
}

struct round_trip_case {
    const char* name;
    std::uint16_t base;
    std::uint32_t start_tick;
    std::vector<element> elements;
};

void PrintTo(const round_trip_case& c, std::ostream* out) { *out << c.name; }

std::vector<round_trip_case> round_trip_cases() {
    std::vector<round_trip_case> cases;
    cases.push_back({"each_kind",
                     0x2A0,
                     0,
                     {in(0x2A2, 0x10, 1), out(0x2A3, 0x04, 2), tick(5, 3), sleep(1000, 1003000),
                      call(call_id::slot_0, {}, 1003001), ret(call_id::slot_0, 1, 1003002),
                      in(0x2A0, 0xFF, 1003003)}});
    // A port outside the block, and the unused one.
    cases.push_back(
        {"ports_outside", 0x300, 0, {in(0x2A2, 0, 1), out(0x1234, 7, 2), in(0x301, 0xFF, 3)}});
    // The tick wraps, and goes backwards.
    cases.push_back(
        {"tick_wraps",
         0x2A0,
         0xFFFFFFF0u,
         {tick(0xFFFFFFFEu, 1), tick(0xFFFFFFFFu, 2), tick(0, 3), tick(3, 4), tick(1, 5)}});
    std::uint64_t t = 10;
    std::vector<element> runs = repeated({in(0x2A2, 0, 0)}, 300, t);       // period 1
    auto two = repeated({tick(7, 0), in(0x2A2, 0, 0)}, 200, t);            // period 2
    auto three = repeated({call(call_id::slot_0, {}, 0), in(0x2A2, 0, 0),  // a poll
                           ret(call_id::slot_0, 1, 0)},
                          100, t);
    auto four = repeated({out(0x2A0, 1, 0), out(0x2A0, 2, 0), out(0x2A0, 3, 0), tick(8, 0)}, 50, t);
    runs.insert(runs.end(), two.begin(), two.end());
    runs.insert(runs.end(), three.begin(), three.end());
    runs.insert(runs.end(), four.begin(), four.end());
    runs.push_back(in(0x2A2, 0x10, t++));
    cases.push_back({"runs_of_each_period", 0x2A0, 0, runs});
    // Runs broken after one and two elements, and a call between alike accesses.
    cases.push_back({"broken_runs",
                     0x2A0,
                     0,
                     {in(0x2A2, 0, 1), in(0x2A2, 0, 2), in(0x2A2, 0x10, 3), tick(1, 4), tick(2, 5),
                      tick(1, 6), tick(2, 7), tick(3, 8), call(call_id::device_init, {1, 2, 3}, 9),
                      tick(3, 10), ret(call_id::device_init, -1, 11), tick(3, 12)}});
    // Frame bytes: a block longer than one record holds, blocks of one,
    // a change of direction, identical bytes inside a block.
    std::vector<element> data;
    t = 1;
    for (int i = 0; i < 5000; ++i)
        data.push_back(out(0x2A0, static_cast<std::uint8_t>(i * 7), t++));
    data.push_back(in(0x2A0, 1, t++));
    data.push_back(in(0x2A2, 0x10, t++));
    data.push_back(in(0x2A0, 2, t++));
    data.push_back(in(0x2A0, 2, t++));
    data.push_back(in(0x2A0, 2, t++));
    data.push_back(out(0x2A0, 3, t++));
    data.push_back(in(0x2A0, 4, t++));
    data.push_back(out(0x2A3, 1, t++));
    cases.push_back({"data_blocks", 0x2A0, 0, data});
    return cases;
}

class round_trip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(round_trip, reads_back_what_was_written) {
    const round_trip_case& c = GetParam();
    std::string const path = test::temp_capture(c.name);
    write_all(path, info_at(c.base, c.start_tick), c.elements);
    std::string error;
    std::vector<element> const got = read_all(path, error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(got.size(), c.elements.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i].same_as(c.elements[i]))
            << "element " << i << ": " << describe(got[i], c.base) << " instead of "
            << describe(c.elements[i], c.base);
        // Times never run backwards.
        if (i > 0) {
            EXPECT_GE(got[i].time_us, got[i - 1].time_us);
        }
    }
    EXPECT_EQ(got.back().time_us, c.elements.back().time_us);
}

INSTANTIATE_TEST_SUITE_P(capture, round_trip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(capture_header, keeps_what_describes_the_run) {
    std::string const path = test::temp_capture("header");
    write_all(path, info_at(0x2A8, 1234), {in(0x2A8, 1, 1)});
    std::string error;
    auto r = capture_reader::open(path, error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->version(), FORMAT_VERSION);
    EXPECT_EQ(r->info().port_base, 0x2A8);
    EXPECT_EQ(r->info().driver, "test");
    EXPECT_EQ(r->info().host, "format test");
    EXPECT_EQ(r->info().start_tick, 1234u);
    EXPECT_EQ(r->info().clock, "test, us");
    ASSERT_EQ(r->info().extra.size(), 1u);
    EXPECT_EQ(r->info().extra[0].second, "kept in order");
}

TEST(capture_size, an_idle_wait_costs_a_few_bytes_a_millisecond) {
    // A wait: tick and flag read in turn, the tick moving on each ms.
    std::string const path = test::temp_capture("wait");
    std::vector<element> es;
    std::uint64_t t = 0;
    for (std::uint32_t ms = 0; ms < 1000; ++ms)
        for (int i = 0; i < 500; ++i) {
            es.push_back(tick(ms, t++));
            es.push_back(in(0x2A2, 0, t++));
        }
    write_all(path, info_at(0x2A0), es);
    // 1,000,000 accesses in under 24 bytes per millisecond of waiting.
    EXPECT_LT(std::filesystem::file_size(path), 24000u);
}

TEST(capture_size, an_hour_of_idle_polls_takes_a_few_kilobytes) {
    // A host that polls an idle board once a millisecond of the tick for an
    // hour: each poll its call, the tick, the lock, a flag read without
    // attention, the lock left and the return.
    std::string const path = test::temp_capture("idle-hour");
    std::string error;
    auto w = capture_writer::create(path, info_at(0x2A0), error);
    ASSERT_TRUE(w) << error;
    int const lock = 0;
    std::uint64_t t = 0;
    for (std::uint32_t ms = 0; ms < 3'600'000; ++ms) {
        t = std::uint64_t{ms} * 1000;
        w->call(t, call_id::slot_0, {});
        w->tick(t + 1, ms);
        w->lock(t + 2, &lock, true);
        w->port_in(t + 3, 0x2A2, 0x00);
        w->lock(t + 4, &lock, false);
        w->ret(t + 5, call_id::slot_0, 1);
    }
    w->close();
    EXPECT_LT(std::filesystem::file_size(path), 16384u);
    // Read back whole: the last poll's tick is the hour's last millisecond.
    auto r = capture_reader::open(path, error);
    ASSERT_TRUE(r) << error;
    element e;
    std::uint64_t n = 0;
    std::uint32_t last_tick = 0;
    while (r->next(e)) {
        ++n;
        if (e.kind == element_kind::tick) {
            EXPECT_GE(e.value, last_tick);
            last_tick = e.value;
        }
    }
    EXPECT_EQ(r->error(), "");
    EXPECT_EQ(n, 6u * 3'600'000u);
    EXPECT_EQ(last_tick, 3'599'999u);
}

TEST(capture_version_1, is_still_read_whole) {
    // The demo as the first version of the format recorded it.
    std::string error;
    auto r = capture_reader::open(
        std::string(KORVID_SOURCE_DIR) + "/capture/tests/files/demo_version_1.kcap", error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->version(), 1);
    EXPECT_EQ(r->info().port_base, 0x2A0);
    element e;
    std::uint64_t machine = 0, calls = 0;
    while (r->next(e)) (e.is_machine() ? machine : calls) += 1;
    EXPECT_EQ(r->error(), "");
    EXPECT_EQ(machine, 22203u);
    EXPECT_EQ(calls, 1628u);
    EXPECT_EQ(r->threads().size(), 1u);
}

// ---- Damage ------------------------------------------------------------------------------------

std::vector<char> bytes_of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void put_bytes(const std::string& path, const std::vector<char>& b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(b.data(), static_cast<std::streamsize>(b.size()));
}

struct damage_case {
    const char* name;
    std::function<void(std::vector<char>&)> spoil;
    bool opens;            // the header survives
    const char* message;   // part of the error
    std::size_t min_read;  // elements still read before the fault
};

void PrintTo(const damage_case& c, std::ostream* out) { *out << c.name; }

std::size_t header_end(const std::vector<char>& b) {
    auto const text = static_cast<std::size_t>(static_cast<unsigned char>(b[12]) |
                                               static_cast<unsigned char>(b[13]) << 8);
    return FILE_PREFIX_SIZE + text;
}

std::vector<damage_case> damage_cases() {
    return {
        {"not_a_capture", [](auto& b) { b[0] = 'X'; }, false, "is not a KORVID capture", 0},
        {"newer_version", [](auto& b) { b[8] = 9; }, false, "format version 9", 0},
        {"cut_in_header", [](auto& b) { b.resize(30); }, false, "ends inside its header", 0},
        {"header_flipped", [](auto& b) { b[FILE_PREFIX_SIZE + 3] ^= 1; }, false,
         "header fails its CRC check", 0},
        {"chunk_flipped", [](auto& b) { b[header_end(b) + CHUNK_PREFIX_SIZE + 2] ^= 0x40; }, true,
         "chunk 1 at byte", 0},
        {"last_chunk_cut", [](auto& b) { b.resize(std::max<std::size_t>(b.size(), 3) - 3); }, true,
         "is cut off after", 100},
        {"chunk_length_wild",
         [](auto& b) {
             std::size_t const at = header_end(b);
             b[at + 3] = 0x7F;
         },
         true, "claims", 0},
        // Nothing may follow the end record: the end of the file must.
        {"trailing_garbage",
         [](auto& b) {
             b.insert(b.end(), {'j', 'u', 'n', 'k'});
         },
         true, "4 bytes follow the recorder's end record", 200},
        {"trailing_zeros", [](auto& b) { b.resize(b.size() + 65536, 0); }, true,
         "65536 bytes follow the recorder's end record", 200},
        {"two_captures_joined",
         [](auto& b) {
             std::vector<char> const first = b;
             b.insert(b.end(), first.begin(), first.end());
         },
         true, "a second capture begins at byte", 200},
        {"prefix_flags", [](auto& b) { b[10] = 1; }, false, "its flags are 0001", 0},
        // A chunk of nothing before the first: its prefix claims no bytes.
        {"empty_chunk",
         [](auto& b) {
             b.insert(b.begin() + static_cast<std::ptrdiff_t>(header_end(b)), CHUNK_PREFIX_SIZE,
                      '\0');
         },
         true, "claims 0 bytes for 0", 0},
        {"no_format_line",
         [](auto& b) {
             // The first line renamed, the header's CRC made right again.
             std::size_t const end = header_end(b);
             b[FILE_PREFIX_SIZE] = 'F';
             std::uint32_t const crc =
                 crc32({reinterpret_cast<const std::uint8_t*>(b.data()) + FILE_PREFIX_SIZE,
                        end - FILE_PREFIX_SIZE});
             for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<char>(crc >> (8 * i));
         },
         false, "does not begin with the line 'format: KORVID capture 3'", 0},
    };
}

class damaged_capture : public ::testing::TestWithParam<damage_case> {};

TEST_P(damaged_capture, says_what_is_wrong_and_keeps_what_came_before) {
    const damage_case& c = GetParam();
    std::string const path = test::temp_capture(c.name);
    // 15 ms apart: three chunks, each a second of capture time.
    std::vector<element> es;
    std::uint64_t t = 0;
    for (int i = 0; i < 200; ++i) {
        es.push_back(out(0x2A3, static_cast<std::uint8_t>(i), t));
        t += 15000;
    }
    write_all(path, info_at(0x2A0), es);
    std::vector<char> b = bytes_of(path);
    c.spoil(b);
    put_bytes(path, b);

    std::string error;
    auto r = capture_reader::open(path, error);
    ASSERT_EQ(r != nullptr, c.opens) << error;
    if (!r) {
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        return;
    }
    element e;
    std::size_t n = 0;
    while (r->next(e)) {
        ASSERT_EQ(e.value, n % 256) << "a wrong element was handed out before the fault";
        ++n;
    }
    EXPECT_NE(r->error().find(c.message), std::string::npos) << r->error();
    EXPECT_GE(n, c.min_read);
}

INSTANTIATE_TEST_SUITE_P(capture, damaged_capture, ::testing::ValuesIn(damage_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Crafted records -------------------------------------------------------------------------
// One chunk of records made by hand, for what the writer never writes.

std::vector<char> crafted_chunks(const std::vector<std::vector<std::uint8_t>>& chunks) {
    std::vector<std::uint8_t> const f = test::crafted_chunks(info_at(0x2A0), chunks);
    return {f.begin(), f.end()};
}

std::vector<char> crafted_file(const std::vector<std::uint8_t>& records) {
    return crafted_chunks({records});
}

struct crafted_case {
    const char* name;
    std::vector<std::uint8_t> records;
    const char* message;  // part of the error; "" for none
    std::size_t read;     // elements handed out before it
};

void PrintTo(const crafted_case& c, std::ostream* out) { *out << c.name; }

// Thread 0 named; a write of base + 3; the end, closed.
constexpr std::uint8_t THREAD_0[] = {0x0B, 0x00, 0x01};
constexpr std::uint8_t WRITE[] = {0x32, 0x00, 0x05};

// The write repeated RUN_MAX (2^20) elements long, at the same time.
const std::vector<std::uint8_t> RUN_OF_RUN_MAX = {0x05, 0x00, 0x01, 0x80, 0x80, 0x40};

std::vector<std::uint8_t> records_of(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> r;
    for (std::uint8_t const b : THREAD_0) r.push_back(b);
    for (std::uint8_t const b : WRITE) r.push_back(b);
    for (const auto& p : parts)
        for (std::uint8_t const b : p) r.push_back(b);
    return r;
}

std::vector<crafted_case> crafted_cases() {
    return {
        {"a_call_and_its_return",
         records_of({{0x06, 0x00, 0x03, 0x00}, {0x07, 0x00, 0x03, 0x00}, {0x08}}), "", 3},
        {"end_early_in_the_chunk", records_of({{0x08}, {0x32, 0x00, 0x06}}),
         "3 bytes follow the recorder's end record in chunk 1", 1},
        {"end_op_high_bits", records_of({{0x98}}), "an unknown kind of ending", 1},
        // An exception inside the recorder: its code, address and the call
        // it was copying (slot 11); a call id the format lacks, or none, is damage.
        {"recorder_exception_end", records_of({{0x48, 0x85, 0x80, 0x80, 0x80, 0x0C, 0x10, 0x0B}}),
         "", 1},
        {"recorder_exception_unknown_call",
         records_of({{0x48, 0x85, 0x80, 0x80, 0x80, 0x0C, 0x10, 0x55}}), "names call id 0x55", 1},
        {"recorder_exception_cut_short", records_of({{0x48, 0x85, 0x80, 0x80, 0x80, 0x0C, 0x10}}),
         "an end record is cut short", 1},
        {"unknown_call_id", records_of({{0x06, 0x00, 0x55, 0x00}, {0x08}}), "names call id 0x55",
         1},
        {"unknown_return_id", records_of({{0x07, 0x00, 0x13, 0x00}, {0x08}}), "names call id 0x13",
         1},
        {"return_without_call", records_of({{0x07, 0x00, 0x03, 0x00}, {0x08}}),
         "a return from slot 3", 1},
        // A run of the format's longest, one longer, and a chunk whose runs
        // pass what a chunk may expand to (after the write, three runs of
        // RUN_MAX are within it, a fourth is not).
        {"run_of_run_max", records_of({RUN_OF_RUN_MAX, {0x08}}), "", 1 + RUN_MAX},
        {"run_past_run_max", records_of({{0x05, 0x00, 0x01, 0x81, 0x80, 0x40}, {0x08}}),
         "a repeat record of 1048577 elements", 1},
        {"chunk_past_its_elements",
         records_of({RUN_OF_RUN_MAX, RUN_OF_RUN_MAX, RUN_OF_RUN_MAX, RUN_OF_RUN_MAX, {0x08}}),
         "the records expand to more than 4194304 elements", 1 + 3 * RUN_MAX},
        // A repeat of no elements and one of more than came before it.
        {"run_of_period_0", records_of({{0x05, 0x00, 0x00, 0x02}, {0x08}}),
         "a repeat record does not fit what came before it", 1},
        {"run_of_a_longer_period", records_of({{0x05, 0x00, 0x03, 0x02}, {0x08}}),
         "a repeat record does not fit what came before it", 1},
        // Runs of calls and returns: one whose returns run out part-way
        // (handed out up to the fault), one that returns before it calls
        // with one call open before it, and one that opens more than it
        // closes.
        {"run_whose_returns_run_out",
         records_of({{0x06, 0x00, 0x03, 0x00},
                     {0x06, 0x00, 0x03, 0x00},
                     {0x07, 0x00, 0x03, 0x00},
                     {0x05, 0x00, 0x01, 0x04},
                     {0x08}}),
         "a return from slot 3", 5},
        {"run_returning_before_it_calls",
         records_of({{0x06, 0x00, 0x03, 0x00},
                     {0x07, 0x00, 0x03, 0x00},
                     {0x06, 0x00, 0x03, 0x00},
                     {0x05, 0x00, 0x02, 0x08},
                     {0x07, 0x00, 0x03, 0x00},
                     {0x08}}),
         "", 13},
        {"run_opening_more_than_it_closes",
         records_of({{0x06, 0x00, 0x03, 0x00},
                     {0x06, 0x00, 0x03, 0x00},
                     {0x07, 0x00, 0x03, 0x00},
                     {0x05, 0x00, 0x03, 0x06},
                     {0x07, 0x00, 0x03, 0x00},
                     {0x07, 0x00, 0x03, 0x00},
                     {0x07, 0x00, 0x03, 0x00},
                     {0x08}}),
         "", 13},
        {"return_on_another_thread",
         records_of(
             {{0x06, 0x00, 0x03, 0x00}, {0x0B, 0x01, 0x02}, {0x07, 0x00, 0x03, 0x00}, {0x08}}),
         "on thread 1 follows no call of it", 2},
    };
}

class crafted_capture : public ::testing::TestWithParam<crafted_case> {};

TEST(capture_end, an_exception_inside_the_recorder_names_the_recorder_and_its_call) {
    std::string const path = test::temp_capture("recorder_exception_text");
    put_bytes(path, crafted_file(records_of({{0x48, 0x85, 0x80, 0x80, 0x80, 0x0C, 0x10, 0x0B}})));
    std::string error;
    auto r = capture_reader::open(path, error);
    ASSERT_TRUE(r) << error;
    element e;
    while (r->next(e)) {
    }
    ASSERT_EQ(r->error(), "");
    EXPECT_EQ(ending_text(r->ending()),
              "the host process died of exception C0000005 (access violation) at 00000010 inside "
              "the recorder, while it copied the arguments of slot 11 (channel_write)");
}

TEST_P(crafted_capture, is_read_to_its_fault) {
    const crafted_case& c = GetParam();
    std::string const path = test::temp_capture(c.name);
    put_bytes(path, crafted_file(c.records));
    std::string error;
    auto r = capture_reader::open(path, error);
    ASSERT_TRUE(r) << error;
    element e;
    std::size_t n = 0;
    while (r->next(e)) ++n;
    EXPECT_EQ(n, c.read);
    if (*c.message == '\0')
        EXPECT_EQ(r->error(), "");
    else
        EXPECT_NE(r->error().find(c.message), std::string::npos) << r->error();
    // Read again with the runs whole: the same elements and the same fault.
    auto folded = capture_reader::open(path, error);
    ASSERT_TRUE(folded) << error;
    const element_run* run = nullptr;
    std::size_t m = 0;
    while (folded->next_folded(e, run)) m += run != nullptr ? run->count : 1;
    EXPECT_EQ(m, c.read);
    EXPECT_EQ(folded->count(), r->count());
    EXPECT_EQ(folded->error(), r->error());
}

INSTANTIATE_TEST_SUITE_P(capture, crafted_capture, ::testing::ValuesIn(crafted_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Work in proportion to the file -----------------------------------------------------
// A capture of many chunks, each of four repeat runs of RUN_MAX elements
// (what a chunk may expand to), over a cycle the first chunk names: a few
// kilobytes that stand for some 10^8 elements. The decode takes each run
// whole: its steps (records, runs and the accesses it hands on one by one)
// stay in proportion to the file's bytes, whatever the runs stand for.

struct proportion_case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> cycle;  // records of one element each
    std::uint64_t port_accesses;                   // in one cycle
    bool decoded_whole;  // a flag read alone, folded; else past the budget, counted
};

void PrintTo(const proportion_case& c, std::ostream* out) { *out << c.name; }

constexpr std::size_t PROPORTION_CHUNKS = 100;

std::vector<proportion_case> proportion_cases() {
    std::vector<std::uint8_t> const flag_read = {0x21, 0x00, 0x00};
    return {
        {"flag_reads", {flag_read}, 1, true},
        {"idle_polls",
         {{0x06, 0x00, 0x00, 0x00}, {0x03, 0x00, 0x00}, flag_read, {0x07, 0x00, 0x00, 0x00}},
         1,
         true},
        {"status_and_flag_reads", {{0x31, 0x00, 0x00}, {0x21, 0x00, 0x10}}, 2, false},
    };
}

class decode_work : public ::testing::TestWithParam<proportion_case> {};

TEST_P(decode_work, is_in_proportion_to_the_file) {
    const proportion_case& c = GetParam();
    auto const chunks = test::chunks_of_runs(c.cycle, PROPORTION_CHUNKS);
    std::vector<char> const file = crafted_chunks(chunks);
    std::string const path = test::temp_capture(c.name);
    put_bytes(path, file);

    std::uint64_t const runs = 4 * PROPORTION_CHUNKS - 1;
    std::uint64_t const elements = c.cycle.size() + runs * RUN_MAX;
    std::uint64_t const accesses = elements / c.cycle.size() * c.port_accesses;
    std::uint64_t handed = 0;
    bool opened = false;
    decoded_capture const d =
        stream_capture(path, opened, [&](const wire::port_access& a) { handed += a.repeat; });
    ASSERT_TRUE(opened);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.elements + d.calls + d.locks, elements);
    EXPECT_EQ(handed + d.not_decoded, accesses);
    if (c.decoded_whole) {
        EXPECT_EQ(d.not_decoded, 0u);
        EXPECT_LE(d.steps, file.size());
    } else {
        EXPECT_GT(d.not_decoded, 0u);
        EXPECT_LE(d.steps,
                  file.size() + REPEATED_DECODED_MAX + runs * RUN_CYCLES_DECODED * c.port_accesses);
    }
}

INSTANTIATE_TEST_SUITE_P(capture, decode_work, ::testing::ValuesIn(proportion_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(capture_version_1, bytes_after_its_end_record_are_damage) {
    std::string const path = test::temp_capture("v1-trailing");
    std::vector<char> b =
        bytes_of(std::string(KORVID_SOURCE_DIR) + "/capture/tests/files/demo_version_1.kcap");
    b.push_back(0);
    put_bytes(path, b);
    std::string error;
    std::vector<element> const got = read_all(path, error);
    EXPECT_EQ(got.size(), 22203u + 1628u);
    EXPECT_NE(error.find("1 bytes follow the recorder's end record"), std::string::npos) << error;
}

TEST(capture_writer, a_process_killed_loses_at_most_the_open_chunk) {
    // A record each millisecond of capture time for 2.5 s: chunks close at
    // each second, so a process killed now leaves the first two seconds.
    std::string const path = test::temp_capture("killed");
    std::string error;
    auto w = capture_writer::create(path, info_at(0x2A0), error);
    ASSERT_TRUE(w) << error;
    for (int i = 0; i < 2500; ++i)
        w->port_out(static_cast<std::uint64_t>(i) * 1000, 0x2A3, static_cast<std::uint8_t>(i));
    w->wait_written();
    std::string const left = test::temp_capture("killed-left");
    std::filesystem::copy_file(path, left, std::filesystem::copy_options::overwrite_existing);
    w->close();

    auto r = capture_reader::open(left, error);
    ASSERT_TRUE(r) << error;
    element e;
    std::size_t n = 0;
    while (r->next(e)) ++n;
    EXPECT_GE(n, 2000u);
    EXPECT_LT(n, 2500u);
    EXPECT_NE(r->error().find("ends without the recorder's end record"), std::string::npos)
        << r->error();
}

TEST(capture_writer, a_missing_folder_is_a_clear_error) {
    std::string error;
    auto w = capture_writer::create("/nonexistent-folder/x.kcap", info_at(0x2A0), error);
    EXPECT_FALSE(w);
    EXPECT_EQ(error,
              "can't create the capture '/nonexistent-folder/x.kcap': No such file or directory");
}

// ---- The bounds writer and reader share -------------------------------------------------------
// A block's bytes and a run's period, each met exactly and passed by one,
// with every element at the same time so that only the bound itself can
// split what the writer folds.

std::vector<element> data_bytes(std::size_t n) {
    std::vector<element> es;
    for (std::size_t i = 0; i < n; ++i)
        es.push_back(out(0x2A0, static_cast<std::uint8_t>(i * 7), 0));
    return es;
}

std::vector<element> cycle_of(std::size_t period, std::size_t elements) {
    std::vector<element> es;
    for (std::size_t i = 0; i < elements; ++i)
        es.push_back(in(static_cast<std::uint16_t>(0x2A1 + i % period), 0, 0));
    return es;
}

std::vector<round_trip_case> bound_cases() {
    return {
        {"block_of_block_max", 0x2A0, 0, data_bytes(BLOCK_MAX)},
        {"block_of_block_max_plus_1", 0x2A0, 0, data_bytes(BLOCK_MAX + 1)},
        {"period_max", 0x2A0, 0, cycle_of(PERIOD_MAX, 10 * PERIOD_MAX)},
        {"period_max_plus_1", 0x2A0, 0, cycle_of(PERIOD_MAX + 1, 10 * (PERIOD_MAX + 1))},
    };
}

// Runs and chunks: the writer closes a run at RUN_MAX and a chunk before its
// records expand past CHUNK_ELEMENTS_MAX, and reads back what it wrote (the
// reader refuses a record or a chunk past either bound). Identical reads at
// one time, streamed: only the bounds split them.
TEST(capture_bounds, runs_and_chunks_close_within_what_the_reader_takes) {
    for (std::uint64_t const count : {std::uint64_t{RUN_MAX}, std::uint64_t{RUN_MAX} + 1,
                                      std::uint64_t{CHUNK_ELEMENTS_MAX} + 1}) {
        SCOPED_TRACE(count);
        std::string const path = test::temp_capture("bounds");
        std::string error;
        auto w = capture_writer::create(path, info_at(0x2A0), error);
        ASSERT_TRUE(w) << error;
        for (std::uint64_t i = 0; i < count; ++i) w->port_in(0, 0x2A2, 0x00);
        w->close();
        auto r = capture_reader::open(path, error);
        ASSERT_TRUE(r) << error;
        element e;
        std::uint64_t n = 0;
        while (r->next(e)) n += e.kind == element_kind::port_in && e.port == 0x2A2 ? 1 : 0;
        EXPECT_EQ(r->error(), "");
        EXPECT_EQ(n, count);
        EXPECT_EQ(r->count(), count);
    }
}

INSTANTIATE_TEST_SUITE_P(capture_bounds, round_trip, ::testing::ValuesIn(bound_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvid::capture
