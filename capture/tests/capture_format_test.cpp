// The capture file on its own: what is written is read back element for
// element, runs fold, and a damaged or cut-off file says what is wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "capture/reader.h"
#include "capture/tests/capture_session.h"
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
        {"last_chunk_cut", [](auto& b) { b.resize(b.size() - 3); }, true, "is cut off after", 100},
        {"chunk_length_wild",
         [](auto& b) {
             std::size_t const at = header_end(b);
             b[at + 3] = 0x7F;
         },
         true, "claims", 0},
    };
}

class damaged_capture : public ::testing::TestWithParam<damage_case> {};

TEST_P(damaged_capture, says_what_is_wrong_and_keeps_what_came_before) {
    const damage_case& c = GetParam();
    std::string const path = test::temp_capture(c.name);
    std::vector<element> es;
    std::uint64_t t = 0;
    for (int i = 0; i < 200; ++i) es.push_back(out(0x2A3, static_cast<std::uint8_t>(i), t++));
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

TEST(capture_writer, a_crash_loses_at_most_the_open_chunk) {
    std::string const path = test::temp_capture("crash");
    std::string error;
    auto w = capture_writer::create(path, info_at(0x2A0), error);
    ASSERT_TRUE(w) << error;
    for (int i = 0; i < 200; ++i)
        w->port_out(static_cast<std::uint64_t>(i), 0x2A3, static_cast<std::uint8_t>(i));
    // What the file holds at this moment is what a crash would leave.
    std::string const left = test::temp_capture("crash-left");
    std::filesystem::copy_file(path, left, std::filesystem::copy_options::overwrite_existing);
    w->close();

    auto r = capture_reader::open(left, error);
    ASSERT_TRUE(r) << error;
    element e;
    std::size_t n = 0;
    while (r->next(e)) ++n;
    EXPECT_GT(n, 200 - CHUNK_RECORDS);
    EXPECT_NE(r->error().find("ends without the recorder's end record"), std::string::npos)
        << r->error();
}

TEST(capture_writer, a_missing_folder_is_a_clear_error) {
    std::string error;
    auto w = capture_writer::create("/nonexistent-folder/x.kcap", info_at(0x2A0), error);
    EXPECT_FALSE(w);
    EXPECT_EQ(error,
              "can't write the capture to '/nonexistent-folder/x.kcap': No such file or directory");
}

// ---- The bounds writer and reader share -------------------------------------------------------
// Each bound is met exactly and passed by one, with every element at the same
// time, so that only the bound itself can split what the writer folds: a
// block's bytes, a run's elements, a run's period, a chunk's payload.

std::vector<element> data_bytes(std::size_t n, bool out_dir, std::uint8_t seed = 0) {
    std::vector<element> es;
    for (std::size_t i = 0; i < n; ++i) {
        auto const v = static_cast<std::uint8_t>(seed + i * 7);
        es.push_back(out_dir ? out(0x2A0, v, 0) : in(0x2A0, v, 0));
    }
    return es;
}

// Frame bytes in blocks that change direction, each full but the last: 63
// full blocks take 258,300 bytes of a chunk and a last block of 3840 bytes
// fills it to CHUNK_PAYLOAD_MAX exactly.
std::vector<element> chunk_of_blocks(std::size_t last_block) {
    std::vector<element> es;
    for (int b = 0; b < 63; ++b) {
        auto const part = data_bytes(BLOCK_MAX, b % 2 == 0, static_cast<std::uint8_t>(b));
        es.insert(es.end(), part.begin(), part.end());
    }
    auto const last = data_bytes(last_block, false, 99);
    es.insert(es.end(), last.begin(), last.end());
    return es;
}

std::vector<element> cycle_of(std::size_t period, std::size_t elements) {
    std::vector<element> es;
    for (std::size_t i = 0; i < elements; ++i)
        es.push_back(in(static_cast<std::uint16_t>(0x2A1 + i % period), 0, 0));
    return es;
}

std::vector<round_trip_case> bound_cases() {
    std::uint16_t const flags = 0x2A2;
    std::vector<round_trip_case> cases;
    cases.push_back({"block_of_block_max", 0x2A0, 0, data_bytes(BLOCK_MAX, true)});
    cases.push_back({"block_of_block_max_plus_1", 0x2A0, 0, data_bytes(BLOCK_MAX + 1, true)});
    // The first of the flag reads is written plainly, the rest fold into one run.
    cases.push_back(
        {"run_of_run_max", 0x2A0, 0, std::vector<element>(RUN_MAX + 1, in(flags, 0, 0))});
    cases.push_back(
        {"run_of_run_max_plus_1", 0x2A0, 0, std::vector<element>(RUN_MAX + 2, in(flags, 0, 0))});
    cases.push_back({"period_max", 0x2A0, 0, cycle_of(PERIOD_MAX, 40)});
    cases.push_back({"period_max_plus_1", 0x2A0, 0, cycle_of(PERIOD_MAX + 1, 40)});
    cases.push_back({"chunk_of_chunk_payload_max", 0x2A0, 0, chunk_of_blocks(3840)});
    cases.push_back({"chunk_of_chunk_payload_max_plus_1", 0x2A0, 0, chunk_of_blocks(3841)});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(capture_bounds, round_trip, ::testing::ValuesIn(bound_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// A call too long for a chunk (only device_init's texts can be) is cut to
// CALL_PAYLOAD_MAX; the rest of the capture reads back whole.
TEST(capture_bounds, a_call_longer_than_a_chunk_is_cut_to_fit) {
    std::string const path = test::temp_capture("long-call");
    std::vector<std::uint8_t> const payload(CHUNK_PAYLOAD_MAX + 100, 0x31);
    write_all(path, info_at(0x2A0),
              {in(0x2A2, 1, 1), call(call_id::device_init, payload, 2),
               ret(call_id::device_init, 0, 3), in(0x2A2, 2, 4)});
    std::string error;
    std::vector<element> const got = read_all(path, error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].payload.size(), CALL_PAYLOAD_MAX);
    EXPECT_EQ(got[3].value, 2u);
}

// ---- The chunk closed at each host call -----------------------------------------------------
// What the file holds right after a call or a return is what a crash then
// leaves: it must hold that call or return. The poll alone folds and waits.

struct call_case {
    const char* name;
    call_id id;
};

void PrintTo(const call_case& c, std::ostream* out) { *out << c.name; }

const call_case CALLS_THAT_CLOSE[] = {
    {"slot_1", call_id{1}},
    {"slot_2", call_id{2}},
    {"slot_3", call_id{3}},
    {"slot_4", call_id{4}},
    {"slot_5", call_id{5}},
    {"slot_6", call_id{6}},
    {"slot_7", call_id{7}},
    {"slot_8", call_id{8}},
    {"slot_9", call_id{9}},
    {"slot_10", call_id{10}},
    {"slot_11", call_id{11}},
    {"device_init", call_id::device_init},
    {"module_load", call_id::module_load},
    {"module_unload", call_id::module_unload},
    {"register_unit", call_id::register_unit},
    {"read_done", call_id::read_done},
    {"write_done", call_id::write_done},
};

class closing_call : public ::testing::TestWithParam<call_case> {};

// The elements that a copy of the file, taken now, reads back before it ends.
std::vector<element> as_a_crash_leaves_it(const std::string& path) {
    std::string const left = path + ".left";
    std::filesystem::copy_file(path, left, std::filesystem::copy_options::overwrite_existing);
    std::string error;
    std::vector<element> es = read_all(left, error);
    EXPECT_NE(error.find("ends without the recorder's end record"), std::string::npos) << error;
    return es;
}

TEST_P(closing_call, is_in_the_file_as_soon_as_it_is_made_and_again_when_it_returns) {
    const call_case& c = GetParam();
    std::string const path = test::temp_capture(c.name);
    std::string error;
    auto w = capture_writer::create(path, info_at(0x2A0), error);
    ASSERT_TRUE(w) << error;
    // A few accesses first, well inside a chunk's count and time.
    w->port_in(1, 0x2A2, 0x10);
    w->port_out(2, 0x2A3, 0x04);
    w->call(3, c.id, std::vector<std::uint8_t>{2, 4});
    std::vector<element> const after_call = as_a_crash_leaves_it(path);
    ASSERT_EQ(after_call.size(), 3u);
    EXPECT_EQ(after_call[2].kind, element_kind::call);
    EXPECT_EQ(after_call[2].id, c.id);
    if (!has_return(c.id)) return;
    w->port_in(4, 0x2A2, 0x00);
    w->ret(5, c.id, 7);
    std::vector<element> const after_ret = as_a_crash_leaves_it(path);
    ASSERT_EQ(after_ret.size(), 5u);
    EXPECT_EQ(after_ret[4].kind, element_kind::ret);
    EXPECT_EQ(after_ret[4].result, 7);
    w->close();
}

INSTANTIATE_TEST_SUITE_P(capture_writer, closing_call, ::testing::ValuesIn(CALLS_THAT_CLOSE),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Captures made byte by byte ---------------------------------------------------------------
// What the writer never writes, built by hand: each row is damage the reader
// must name, or a record at a bound that it must take. The elements before
// the fault are still handed out.

using byte_string = std::vector<std::uint8_t>;

void put_le(byte_string& b, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

byte_string varint(std::uint64_t v) {
    byte_string b;
    put_varint(b, v);
    return b;
}

byte_string operator+(byte_string a, const byte_string& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Records, each with a dt of 0. Port codes 0 to 3 are the block's ports.
byte_string r_in(std::uint8_t code, std::uint8_t v) {
    return {static_cast<std::uint8_t>(0x01 | code << 4), 0, v};
}
byte_string r_call(std::uint8_t id, const byte_string& payload = {}) {
    return byte_string{0x06, 0, id} + varint(payload.size()) + payload;
}
byte_string r_ret(std::uint8_t id) { return {0x07, 0, id, 0}; }
byte_string r_repeat(std::uint64_t period, std::uint64_t n) {
    return byte_string{0x05, 0} + varint(period) + varint(n);
}
byte_string r_block(std::uint8_t code, std::uint64_t n) {
    return byte_string{static_cast<std::uint8_t>(0x09 | code << 4), 0} + varint(n) +
           byte_string(static_cast<std::size_t>(n), 0x5A);
}
const byte_string END = {0x08};
// Four flag reads that differ: a history for a repeat record of any period.
const byte_string FOUR = r_in(2, 1) + r_in(2, 2) + r_in(2, 3) + r_in(2, 4);

byte_string prefix_and_header(const std::string& text, std::uint16_t flags = 0) {
    byte_string b(FILE_MAGIC.begin(), FILE_MAGIC.end());
    put_le(b, FORMAT_VERSION, 2);
    put_le(b, flags, 2);
    put_le(b, text.size(), 4);
    byte_string const t(text.begin(), text.end());
    put_le(b, crc32(t), 4);
    return b + t;
}

byte_string chunk(const byte_string& payload) {
    byte_string b;
    put_le(b, payload.size(), 4);
    put_le(b, crc32(payload), 4);
    return b + payload;
}

std::string good_header() { return header_text(info_at(0x2A0)); }

byte_string file_of(std::initializer_list<byte_string> payloads) {
    byte_string b = prefix_and_header(good_header());
    for (const byte_string& p : payloads) b = b + chunk(p);
    return b;
}

struct crafted_case {
    const char* name;
    std::function<byte_string()> file;
    const char* message;  // part of the error; nullptr: the file reads cleanly
    std::size_t handed;   // elements handed out before the fault (or in all)
    bool opens = true;    // the header is taken
};

void PrintTo(const crafted_case& c, std::ostream* out) { *out << c.name; }

std::vector<crafted_case> crafted_cases() {
    byte_string const one = r_in(2, 0x10);
    return {
        // Whole files, as the recorder leaves them and as they must not be.
        {"clean", [=] { return file_of({one + END}); }, nullptr, 1},
        {"end_record_early_in_its_chunk", [=] { return file_of({one + END + one}); },
         "3 bytes follow the recorder's end record in chunk 1", 1},
        {"a_chunk_after_the_end",
         [=] {
             return file_of({one + END, one + END});
         },
         "12 bytes follow the recorder's end record, from byte", 1},
        {"garbage_after_the_end",
         [=] {
             return file_of({one + END}) + byte_string{'j', 'u', 'n', 'k'};
         },
         "4 bytes follow the recorder's end record", 1},
        {"two_captures_joined", [=] { return file_of({one + END}) + file_of({one + one + END}); },
         "a second capture begins at byte", 1},
        {"zeros_after_the_end", [=] { return file_of({one + END}) + byte_string(1 << 16, 0); },
         "65536 bytes follow the recorder's end record", 1},
        {"the_last_chunk_cut_short",
         [=] {
             byte_string b = file_of({one, one + one + END});
             b.resize(b.size() - 2);
             return b;
         },
         "is cut off after 5 of its 7 bytes", 1},
        {"flags_set", [] { return prefix_and_header(good_header(), 1) + chunk(END); },
         "its flags are 0001", 0, false},
        {"no_format_line", [] { return prefix_and_header("port_base: 2A0\n") + chunk(END); },
         "does not begin with its 'format:' line", 0, false},
        {"another_format_in_the_header",
         [] {
             return prefix_and_header("format: KORVID capture 2\nport_base: 2A0\n") + chunk(END);
         },
         "names the format 'KORVID capture 2'", 0, false},
        {"a_header_line_without_its_line_feed",
         [] { return prefix_and_header("format: KORVID capture 1\nport_base: 2A0") + chunk(END); },
         "header line 2 does not end in a line feed", 0, false},
        {"start_tick_not_a_number",
         [] {
             return prefix_and_header("format: KORVID capture 1\nport_base: 2A0\nstart_tick: x\n") +
                    chunk(END);
         },
         "start_tick 'x' is not", 0, false},
        // Calls.
        {"an_unknown_call_id", [=] { return file_of({one + r_call(0x13) + END}); },
         "call id 0x13, which the format does not define", 1},
        {"a_return_without_its_call", [=] { return file_of({one + r_ret(3) + END}); },
         "a return from slot 3 (channel_cancel) follows no call of it", 1},
        {"a_return_of_another_call",
         [=] {
             return file_of({one + r_call(4, {0, 0, 0}) + r_ret(3) + END});
         },
         "a return from slot 3 (channel_cancel) follows no call of it", 2},
        {"a_return_from_the_load", [=] { return file_of({r_call(0x11) + r_ret(0x11) + END}); },
         "call id 0x11, which has no return in the format", 1},
        {"calls_and_returns_in_order",
         [=] { return file_of({r_call(0x10) + r_call(0x20) + r_ret(0x20) + r_ret(0x10) + END}); },
         nullptr, 4},
        // Op bytes.
        {"end_record_with_port_bits", [=] { return file_of({one + byte_string{0x18}}); },
         "the end record's op byte is 0x18", 1},
        {"tick_record_with_port_bits",
         [=] {
             return file_of({one + byte_string{0x13, 0, 2} + END});
         },
         "has port bits in its op byte 0x13", 1},
        {"an_unknown_port_code", [=] { return file_of({one + r_in(5, 0) + END}); },
         "unknown port code", 1},
        {"an_unknown_kind",
         [=] {
             return file_of({one + byte_string{0x0B, 0} + END});
         },
         "unknown kind (op byte 0x0B)", 1},
        // Repeat records: period and count at their bounds and one past.
        {"repeat_of_period_0", [=] { return file_of({FOUR + r_repeat(0, 2) + END}); },
         "has period 0 (1 to 4)", 4},
        {"repeat_of_period_max", [=] { return file_of({FOUR + r_repeat(4, 2) + END}); }, nullptr,
         6},
        {"repeat_of_period_max_plus_1",
         [=] { return file_of({FOUR + one + r_repeat(5, 2) + END}); }, "has period 5 (1 to 4)", 5},
        {"repeat_longer_than_what_came_before",
         [=] { return file_of({one + r_repeat(2, 2) + END}); }, "of period 2 follows 1 elements",
         1},
        {"repeat_of_count_1", [=] { return file_of({one + r_repeat(1, 1) + END}); },
         "counts 1 elements (2 to 4096)", 1},
        {"repeat_of_run_max", [=] { return file_of({one + r_repeat(1, RUN_MAX) + END}); }, nullptr,
         1 + RUN_MAX},
        {"repeat_of_run_max_plus_1",
         [=] { return file_of({one + r_repeat(1, RUN_MAX + 1) + END}); },
         "counts 4097 elements (2 to 4096)", 1},
        {"repeat_of_a_call_with_arguments",
         [=] {
             return file_of({r_call(8, {2, 4}) + r_repeat(1, 2) + END});
         },
         "a repeat record repeats call slot 8 (channel_read)", 1},
        {"repeat_of_the_poll",
         [=] { return file_of({r_call(0) + one + r_ret(0) + r_repeat(3, 6) + END}); }, nullptr, 9},
        // Blocks: count at its bounds and one past, and the data port only.
        {"block_of_1", [=] { return file_of({one + r_block(0, 1) + END}); },
         "holds 1 bytes (2 to 4096)", 1},
        {"block_of_block_max", [=] { return file_of({one + r_block(0, BLOCK_MAX) + END}); },
         nullptr, 1 + BLOCK_MAX},
        {"block_of_block_max_plus_1",
         [=] { return file_of({one + r_block(0, BLOCK_MAX + 1) + END}); },
         "holds 4097 bytes (2 to 4096)", 1},
        {"block_on_the_flag_port", [=] { return file_of({one + r_block(2, 3) + END}); },
         "names a port other than the data port", 1},
        // Chunk lengths at their bounds and one past.
        {"chunk_of_0_bytes",
         [=] {
             byte_string b = file_of({one});
             return b + byte_string{0, 0, 0, 0, 0, 0, 0, 0} + chunk(END);
         },
         "claims 0 bytes (1 to 262144)", 1},
        {"chunk_of_chunk_payload_max",
         [=] {
             // Blocks of BLOCK_MAX take 4100 bytes each; a last block fills the chunk.
             byte_string p;
             for (int i = 0; i < 63; ++i) p = p + r_block(0, BLOCK_MAX);
             p = p + r_block(0, CHUNK_PAYLOAD_MAX - p.size() - 4);
             EXPECT_EQ(p.size(), CHUNK_PAYLOAD_MAX);
             return file_of({p, END});
         },
         nullptr, CHUNK_PAYLOAD_MAX - 64 * 4},
        {"chunk_of_chunk_payload_max_plus_1",
         [=] {
             byte_string b = file_of({one});
             put_le(b, CHUNK_PAYLOAD_MAX + 1, 4);
             put_le(b, 0, 4);
             return b + byte_string(CHUNK_PAYLOAD_MAX + 1, 0);
         },
         "claims 262145 bytes (1 to 262144)", 1},
    };
}

class crafted_capture : public ::testing::TestWithParam<crafted_case> {};

TEST_P(crafted_capture, is_read_as_far_as_it_is_sound) {
    const crafted_case& c = GetParam();
    std::string const path = test::temp_capture(c.name);
    byte_string const b = c.file();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    std::string error;
    auto r = capture_reader::open(path, error);
    ASSERT_EQ(r != nullptr, c.opens) << error;
    if (!r) {
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        return;
    }
    element e;
    std::size_t n = 0;
    while (r->next(e)) ++n;
    EXPECT_EQ(n, c.handed) << r->error();
    if (c.message == nullptr) {
        EXPECT_EQ(r->error(), "");
    } else {
        EXPECT_NE(r->error().find(c.message), std::string::npos) << r->error();
    }
    // Once it has stopped, it stays stopped.
    EXPECT_FALSE(r->next(e));
}

INSTANTIATE_TEST_SUITE_P(capture, crafted_capture, ::testing::ValuesIn(crafted_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(capture_reader, a_folder_and_a_missing_file_say_so_with_the_reason) {
    std::string error;
    std::string const folder =
        std::filesystem::path(test::temp_capture("x")).parent_path().string();
    EXPECT_FALSE(capture_reader::open(folder, error));
    EXPECT_EQ(error, "the capture '" + folder + "' is a folder, not a file");
    EXPECT_FALSE(capture_reader::open(folder + "/no-such.kcap", error));
    EXPECT_EQ(error,
              "can't open the capture '" + folder + "/no-such.kcap': No such file or directory");
}

}  // namespace
}  // namespace korvid::capture
