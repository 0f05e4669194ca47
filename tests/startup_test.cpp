// device_init against the simulated board on its virtual clock: the
// configuration words, the boot attempts with their resets and pauses, the
// boot handshakes and messages, the file download, the names the board may
// ask for, and the registration of the six units.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

// Before the driver's headers: the fixture names the table's type, which the
// driver's table object would hide.
#include "tests/cases/config_words.h"
#include "tests/cases/row_name.h"
#include "tests/support/board_fixture.h"
#include "tests/support/recording_host.h"

#include "channels/channels.h"
#include "korvid.h"
#include "link/board_link.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "startup/startup.h"

namespace korvid::test {
namespace {

using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::uint32_t VERBOSE = OPT_VERBOSE;
const std::string DETECTED = "68k board detected @2A0";
const std::string NOT_FOUND = "68k not found at addr = 2A0";
const bytes END_OF_FILE{0x10, 0xFF, 0x00, 0x00, 0x00};

bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 251 + seed);
    return b;
}

void KORVID_CALL some_read_done(std::uint32_t, std::uint16_t, const std::uint8_t*) {}
void KORVID_CALL some_write_done(std::uint32_t, std::int32_t, std::int32_t) {}

auto fields(const channel_record& r) {
    return std::tie(r.channel_index, r.unit, r.read_param, r.read_user, r.read_tag, r.read_done,
                    r.write_param, r.write_user, r.write_tag, r.write_done);
}

// What the host's register_unit saw at one call.
struct offer {
    std::int32_t unit;
    channel_record* record;
    void* context;
    channel_record seen;
    const ::driver_table* table_then;
};

// The board fixture with a folder of files behind the host's prefix, and a
// device_init whose register_unit records every offer and accepts the
// channels of a mask.
class startup : public board_fixture {
protected:
    void SetUp() override {
        board_fixture::SetUp();
        std::string dir_template = (fs::temp_directory_path() / "korvid-startup-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
        root_ = dir_template;
        prefix_ = root_ + "/files/";
        fs::create_directories(prefix_);
        host_set_prefix(prefix_);
    }

    void TearDown() override {
        // Every raise was undone, and no text went out while one was in force.
        EXPECT_EQ(platform::current_priority_class(), platform::NORMAL_PRIORITY_CLASS);
        EXPECT_EQ(platform::current_thread_priority(), 0);
        for (const host_text& m : host_messages()) {
            EXPECT_EQ(m.source, "KORVID");
            EXPECT_EQ(m.priority_class, platform::NORMAL_PRIORITY_CLASS) << m.text;
            EXPECT_EQ(m.thread_priority, 0) << m.text;
        }
        board_fixture::TearDown();
        fs::remove_all(root_);
    }

    // Writes a file under the prefix, or under root_ when outside is set.
    void write_file(const std::string& name, const bytes& content, bool outside = false) {
        fs::path const path = fs::path(outside ? root_ + "/" : prefix_) / name;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }

    std::uint16_t start(std::uint32_t options = 0, unsigned accept_mask = 0x3F,
                        std::vector<std::string> words = {"0", "2A0", "0"}) {
        std::vector<const char*> argv{"KORVID"};
        for (const std::string& w : words) argv.push_back(w.c_str());
        accept_mask_ = accept_mask;
        offers_.clear();
        auto const record_offer = [](std::int32_t unit, channel_record* record,
                                     void* context) -> std::int32_t {
            auto* const self = static_cast<startup*>(context);
            self->offers_.push_back({unit, record, context, *record, self->table_});
            self->last_offer_us_ = self->board().now_us();
            return (self->accept_mask_ >> (record - channel_records)) & 1;
        };
        std::uint16_t const result = device_init(this, static_cast<std::int32_t>(argv.size()),
                                                 argv.data(), &table_, record_offer, options);
        end_us_ = board().now_us();
        return result;
    }

    // The file blocks and end-of-file messages the board was sent.
    std::vector<sim::received_frame> file_frames() {
        std::vector<sim::received_frame> out;
        for (const sim::received_frame& f : board().frames_received())
            if (f.mnum() == 0 && !f.data.empty() && f.data[FILE_MARK_AT] == MSG_FILE_DATA)
                out.push_back(f);
        return out;
    }

    // Checks that the frames are the blocks of content, numbered from 0
    // modulo 256, and then the end of file.
    void expect_download(const std::vector<sim::received_frame>& frames, const bytes& content) {
        std::size_t const blocks = (content.size() + FILE_BLOCK_MAX - 1) / FILE_BLOCK_MAX;
        ASSERT_EQ(frames.size(), blocks + 1);
        bytes sent;
        for (std::size_t i = 0; i < blocks; ++i) {
            const sim::received_frame& f = frames[i];
            std::size_t const n =
                std::min<std::size_t>(FILE_BLOCK_MAX, content.size() - sent.size());
            ASSERT_EQ(f.len(), 4 + n) << "block " << i;
            EXPECT_EQ(f.data[FILE_KIND_AT], 0x00) << "block " << i;
            EXPECT_EQ(f.data[FILE_BLOCK_NUMBER_AT], i % 256) << "block " << i;
            EXPECT_EQ(f.data[FILE_ZERO_AT], 0x00) << "block " << i;
            sent.insert(sent.end(), f.data.begin() + FILE_BYTES_AT, f.data.end());
        }
        EXPECT_EQ(sent, content);
        EXPECT_EQ(frames.back().data, END_OF_FILE);
        EXPECT_EQ(frames.back().len(), 5);
    }

    std::uint64_t elapsed_ms() const { return (end_us_ - start_us_) / 1000; }

    void begin_clock() { start_us_ = board().now_us(); }

    // Times of the commands written, in ms after begin_clock.
    std::vector<std::uint64_t> command_ms(std::uint8_t value) {
        std::vector<std::uint64_t> at;
        for (const sim::timed_byte& c : board().command_log())
            if (c.value == value) at.push_back((c.time_us - start_us_) / 1000);
        return at;
    }

    std::string root_;
    std::string prefix_;
    const ::driver_table* table_ = &UNTOUCHED;
    std::vector<offer> offers_;
    std::uint64_t start_us_ = 0;
    std::uint64_t end_us_ = 0;
    std::uint64_t last_offer_us_ = 0;
    unsigned accept_mask_ = 0x3F;

    static const ::driver_table UNTOUCHED;
};

const ::driver_table startup::UNTOUCHED{};

// Cases print as their names.
template <typename T>
requires requires(const T& c) { std::string(c.name); }
void PrintTo(const T& c, std::ostream* os) { *os << c.name; }

void expect_near_ms(const std::vector<std::uint64_t>& got, const std::vector<std::uint64_t>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_GE(got[i] + 2, want[i]) << "#" << i;
        EXPECT_LE(got[i], want[i] + 2) << "#" << i;
    }
}

// ---- Entry and configuration ---------------------------------------------------------------

TEST_F(startup, fewer_than_four_arguments_touch_no_port_but_store_the_options) {
    std::vector<const char*> argv{"KORVID", "0", "2A0"};
    std::size_t const hooks = host_hook_calls();
    EXPECT_EQ(device_init(this, 3, argv.data(), &table_, nullptr, 0xABCD0001u), 0);
    EXPECT_EQ(board().access_count(), 0u);
    EXPECT_EQ(korvid::options, 0x0001);
    EXPECT_EQ(port_base, 0);
    EXPECT_EQ(table_, &UNTOUCHED);
    EXPECT_EQ(host_hook_calls(), hooks + 1);  // the entry hook, first and alone
    EXPECT_TRUE(host_texts().empty());
}

class startup_words : public startup,
                      public ::testing::WithParamInterface<cases::config_words_row> {
protected:
    // The board sits where a row configures it.
    sim::board_config board_config() const override {
        sim::board_config c;
        if (GetParam().port_base != 0) c.base = GetParam().port_base;
        return c;
    }
};

TEST_P(startup_words, parse_as_formatted_input) {
    const cases::config_words_row& c = GetParam();
    board().set_boot_script(sim::boot_script::quick());
    tag_table[7] = &channel_records[1];  // emptied only once all three words parsed
    EXPECT_EQ(start(0, 0x3F, c.words), c.result);
    EXPECT_EQ(port_base, c.port_base);
    if (c.result == 0) {
        EXPECT_EQ(board().access_count(), 0u);
        EXPECT_EQ(tag_table[7], &channel_records[1]);
        EXPECT_TRUE(offers_.empty());
        EXPECT_EQ(table_, &UNTOUCHED);
    } else {
        EXPECT_EQ(tag_table[7], nullptr);
        ASSERT_EQ(offers_.size(), 6u);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(offers_[k].unit, c.first_unit + k);
    }
    EXPECT_TRUE(host_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(startup, startup_words, ::testing::ValuesIn(cases::CONFIG_WORDS),
                         cases::row_name{});

TEST_F(startup, refused_port_keeps_the_earlier_configuration_and_unload_resets_that_board) {
    board().set_boot_script(sim::boot_script::quick());
    ASSERT_EQ(start(), 1);
    board().clear_records();
    for (const char* refused : {"0", "FFFF"}) {
        EXPECT_EQ(start(VERBOSE, 0x3F, {"0", refused, "0"}), 0) << refused;
        EXPECT_EQ(port_base, 0x2A0) << refused;
    }
    EXPECT_EQ(board().access_count(), 0u);
    EXPECT_TRUE(host_texts().empty());
    module_unload();
    EXPECT_EQ(board().commands(), bytes{CMD_RESET});
    module_load();  // for the fixture's own unload
}

// ---- Attempts, resets and pauses -----------------------------------------------------------

struct not_found_case {
    const char* name;
    std::vector<sim::boot_script> scripts;  // none: the board never raises attention
    std::uint32_t options;
    std::vector<std::uint64_t> reset_ms;  // after the call began, +-2 ms
    std::uint64_t total_ms;
    std::size_t statuses_read;
    std::vector<std::string> texts;
    std::string port_word = "2A0";
    std::uint16_t board_base = wire::DEFAULT_BASE;
    std::uint32_t start_tick_ms = 0;
};

const not_found_case NOT_FOUND_CASES[] = {
    {"silent_verbose", {}, VERBOSE, {1000, 10000, 19000}, 27000, 0, {NOT_FOUND}},
    // Only bit 0 of the options asks for the texts.
    {"silent_quiet", {}, 0xFFFFFFFE, {1000, 10000, 19000}, 27000, 0, {}},
    // Each attempt reads the unknown status, then the register once more.
    {"unknown_status",
     {sim::boot_script{}.status(0x42)},
     VERBOSE,
     {0, 8000, 16000},
     24000,
     6,
     {NOT_FOUND}},
    {"port_in_upper_case_hex_without_zeros",
     {},
     VERBOSE,
     {1000, 10000, 19000},
     27000,
     0,
     {"68k not found at addr = 1F0"},
     "01f0",
     0x01F0},
    // The first wait, and the run, span the wrap of the millisecond tick.
    {"tick_wraps",
     {},
     VERBOSE,
     {1000, 10000, 19000},
     27000,
     0,
     {NOT_FOUND},
     "2A0",
     wire::DEFAULT_BASE,
     0xFFFFFFFFu - 500},
};

class startup_not_found : public startup, public ::testing::WithParamInterface<not_found_case> {
protected:
    sim::board_config board_config() const override {
        sim::board_config c;
        c.base = GetParam().board_base;
        c.start_tick_ms = GetParam().start_tick_ms;
        return c;
    }
};

TEST_P(startup_not_found, three_attempts_each_reset_and_paused) {
    const not_found_case& c = GetParam();
    if (!c.scripts.empty()) board().set_boot_scripts(c.scripts);
    begin_clock();
    EXPECT_EQ(start(c.options, 0x3F, {"0", c.port_word, "0"}), 0);
    EXPECT_EQ(board().commands(), (bytes{CMD_RESET, CMD_RESET, CMD_RESET}));
    expect_near_ms(command_ms(CMD_RESET), c.reset_ms);
    EXPECT_NEAR(static_cast<double>(elapsed_ms()), static_cast<double>(c.total_ms), 2.0);
    EXPECT_EQ(board().statuses_read().size(), c.statuses_read);
    if (c.statuses_read != 0) {
        EXPECT_EQ(board().statuses_read(), bytes(c.statuses_read, 0x42));
    }
    EXPECT_EQ(host_texts(), c.texts);
    EXPECT_EQ(table_, &UNTOUCHED);
    EXPECT_TRUE(offers_.empty());
    EXPECT_TRUE(board().data_written().empty());
    EXPECT_EQ(port_base, c.board_base);
}

INSTANTIATE_TEST_SUITE_P(startup, startup_not_found, ::testing::ValuesIn(NOT_FOUND_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

struct later_attempt_case {
    const char* name;
    std::vector<sim::boot_script> scripts;
    int resets;
    std::vector<std::uint64_t> reset_ms;
};

const later_attempt_case LATER_ATTEMPT_CASES[] = {
    {"done_first_needs_nothing_else", {sim::boot_script::quick()}, 0, {}},
    {"after_a_silent_attempt",
     {sim::boot_script{}.silence_forever(), sim::boot_script::quick()},
     1,
     {1000}},
    {"after_an_unknown_status",
     {sim::boot_script{}.status(0x00), sim::boot_script::quick()},
     1,
     {0}},
    {"in_the_third_attempt",
     {sim::boot_script{}.silence_forever(), sim::boot_script{}.silence_forever(),
      sim::boot_script::quick()},
     2,
     {1000, 10000}},
};

class startup_later_attempt : public startup,
                              public ::testing::WithParamInterface<later_attempt_case> {};

TEST_P(startup_later_attempt, succeeds_without_a_further_reset) {
    const later_attempt_case& c = GetParam();
    board().set_boot_scripts(c.scripts);
    begin_clock();
    EXPECT_EQ(start(VERBOSE), 1);
    EXPECT_EQ(board().resets(), c.resets);
    expect_near_ms(command_ms(CMD_RESET), c.reset_ms);
    bytes expected(static_cast<std::size_t>(c.resets), CMD_RESET);
    expected.insert(expected.end(), {CMD_MSG_READ, CMD_END});  // reading MSG_BOOT_DONE
    EXPECT_EQ(board().commands(), expected);
    EXPECT_TRUE(board().data_written().empty());
    EXPECT_EQ(host_texts(), std::vector<std::string>{DETECTED});
    EXPECT_EQ(table_, &korvid::driver_table);
    EXPECT_TRUE(board().protocol_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(startup, startup_later_attempt, ::testing::ValuesIn(LATER_ATTEMPT_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- A board that keeps talking ------------------------------------------------------------

// Each boot event may come any number of times: a board that sends 10 000
// of them and then MSG_BOOT_DONE boots in its first attempt. One that never
// completes is stopped by board time: an attempt begins no wait once 10 s
// have gone by since it began, and fails as a silent one does (reset, pause,
// next attempt). The bound is written out as the documented figure.
constexpr int CHATTY_EVENTS = 10000;
constexpr std::uint64_t BOOT_ATTEMPT_MAX_US = 10'000'000;

struct chatter_case {
    const char* name;
    sim::boot_script (*script)(int count, bool done);
};

sim::boot_script notes(int count, bool done) {
    sim::boot_script s;
    for (int i = 0; i < count; ++i) s.note();
    return done ? s.done() : s;
}

sim::boot_script hellos(int count, bool done) {
    sim::boot_script s;
    for (int i = 0; i < count; ++i) s.hello();
    return done ? s.done() : s;
}

// Queries and notes in turn, each query answered.
sim::boot_script queries_and_notes(int count, bool done) {
    sim::boot_script s;
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            s.query(0x05);
        } else {
            s.note();
        }
    }
    return done ? s.done() : s;
}

const chatter_case CHATTER_CASES[] = {
    {"notes", notes},
    {"hellos", hellos},
    {"queries_and_notes", queries_and_notes},
};

// Events served: messages read and hellos answered.
std::size_t events_served(const sim::board& board) {
    auto const commands = board.commands();
    return board.frames_served().size() +
           static_cast<std::size_t>(
               std::count(commands.begin(), commands.end(), std::uint8_t{CMD_BOOT_HELLO}));
}

class startup_chatter : public startup, public ::testing::WithParamInterface<chatter_case> {};

TEST_P(startup_chatter, ten_thousand_events_then_done_boot_in_the_first_attempt) {
    board().set_boot_script(GetParam().script(CHATTY_EVENTS, true));
    EXPECT_EQ(start(VERBOSE), 1);
    EXPECT_EQ(board().resets(), 0);
    EXPECT_EQ(host_texts(), std::vector<std::string>{DETECTED});
    EXPECT_EQ(events_served(board()), static_cast<std::size_t>(CHATTY_EVENTS) + 1);
    EXPECT_TRUE(board().protocol_errors().empty());
}

// A board slow enough that one attempt's time runs out long before its
// script does: every attempt fails within the bound and a little more.
class startup_endless : public startup, public ::testing::WithParamInterface<chatter_case> {
protected:
    sim::board_config board_config() const override {
        sim::board_config c;
        c.reaction_us = 2000;  // about 250 events a second
        return c;
    }
};

TEST_P(startup_endless, a_board_that_never_completes_fails_each_attempt_by_time) {
    board().set_boot_script(GetParam().script(CHATTY_EVENTS, false));
    std::uint64_t const start_us = board().now_us();
    EXPECT_EQ(start(VERBOSE), 0);
    EXPECT_EQ(board().resets(), 3);
    EXPECT_EQ(host_texts(), std::vector<std::string>{NOT_FOUND});
    EXPECT_EQ(table_, &UNTOUCHED);
    // Each attempt: its 10 s, the exchange under way then, the reset's pause.
    auto const resets = board().command_log();
    std::uint64_t attempt_start_us = start_us;
    for (const sim::timed_byte& c : resets) {
        if (c.value != CMD_RESET) continue;
        std::uint64_t const took = c.time_us - attempt_start_us;
        EXPECT_GE(took, BOOT_ATTEMPT_MAX_US - 1000);     // the tick counts whole milliseconds
        EXPECT_LT(took, BOOT_ATTEMPT_MAX_US + 100'000);  // a query or note and its handshakes
        attempt_start_us = c.time_us + 8'000'000;
    }
    EXPECT_LT(events_served(board()), 3u * CHATTY_EVENTS);
    EXPECT_TRUE(board().protocol_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(startup, startup_chatter, ::testing::ValuesIn(CHATTER_CASES),
                         [](const auto& p) { return std::string(p.param.name); });
INSTANTIATE_TEST_SUITE_P(startup, startup_endless, ::testing::ValuesIn(CHATTER_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The boot's main path -------------------------------------------------------------------

TEST_F(startup, hello_drain_file_query_and_done_boot_the_board) {
    bytes const firmware = pattern(2500);
    write_file("fw.bin", firmware);
    board().set_boot_script(sim::boot_script{}.hello().drain().file_a("fw.bin").query(0x05).done());
    begin_clock();
    ASSERT_EQ(start(VERBOSE), 1);

    bytes const commands = board().commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(bytes(commands.begin(), commands.begin() + 3),
              (bytes{CMD_BOOT_HELLO, CMD_BOOT_DRAIN, CMD_DRAIN_DONE}));
    EXPECT_EQ(board().drains(), std::vector<int>{1024});

    auto const file = board().download("fw.bin");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->complete);
    EXPECT_EQ(file->bytes, firmware);
    expect_download(file_frames(), firmware);

    auto const answers = board().query_answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].mnum(), 0x85);
    EXPECT_EQ(answers[0].data, bytes{0x01});

    EXPECT_TRUE(board().running());
    EXPECT_EQ(board().resets(), 0);
    EXPECT_EQ(table_, &korvid::driver_table);
    EXPECT_EQ(offers_.size(), 6u);
    EXPECT_EQ(host_texts(), std::vector<std::string>{DETECTED});
    EXPECT_TRUE(board().protocol_errors().empty());
    // The closing pause follows the last offer.
    EXPECT_EQ((end_us_ - last_offer_us_) / 1000, 2000u);
}

struct size_case {
    const char* name;
    std::size_t size;
};

const size_case SIZE_CASES[] = {
    {"empty", 0},
    {"one_byte", 1},
    {"one_block", 1000},
    {"just_over_one_block", 1001},
    {"two_and_a_half", 2500},
    {"over_256_blocks", 256 * 1000 + 1500},
};

class startup_sizes : public startup, public ::testing::WithParamInterface<size_case> {};

TEST_P(startup_sizes, file_goes_in_numbered_blocks_then_end_of_file) {
    bytes const content = pattern(GetParam().size, 7);
    write_file("image.bin", content);
    board().set_boot_script(sim::boot_script{}.file_b("image.bin").done());
    ASSERT_EQ(start(), 1);
    expect_download(file_frames(), content);
    auto const file = board().download("image.bin");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->complete);
    EXPECT_EQ(file->bytes, content);
    EXPECT_TRUE(board().protocol_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(startup, startup_sizes, ::testing::ValuesIn(SIZE_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// Both files and the query raise the boot's progress, but only "done" ends
// it: a board that goes quiet after its last file has not booted.
TEST_F(startup, boot_waits_for_done_after_the_last_file) {
    write_file("a.bin", pattern(1500, 1));
    write_file("b.bin", pattern(700, 2));
    sim::boot_script const without_done =
        sim::boot_script{}.hello().drain().query(0x05).file_a("a.bin").file_b("b.bin");
    board().set_boot_script(sim::boot_script(without_done).silence_forever());
    EXPECT_EQ(start(VERBOSE), 0);
    EXPECT_EQ(board().resets(), 3);
    EXPECT_EQ(host_texts(), std::vector<std::string>{NOT_FOUND});
    EXPECT_EQ(table_, &UNTOUCHED);

    host_reset();
    host_set_prefix(prefix_);
    board().set_boot_script(sim::boot_script(without_done).silence_ms(900).done());
    EXPECT_EQ(start(VERBOSE), 1);
    EXPECT_EQ(host_texts(), std::vector<std::string>{DETECTED});
}

TEST_F(startup, second_file_of_a_boot_numbers_its_blocks_from_zero) {
    bytes const one = pattern(2500, 1);
    bytes const two = pattern(1200, 2);
    write_file("one.bin", one);
    write_file("sub/two.bin", two);
    board().set_boot_script(sim::boot_script{}.file_a("one.bin").file_b("sub/two.bin").done());
    ASSERT_EQ(start(), 1);
    auto const frames = file_frames();
    ASSERT_EQ(frames.size(), 4u + 3u);
    expect_download({frames.begin(), frames.begin() + 4}, one);
    expect_download({frames.begin() + 4, frames.end()}, two);
    auto const downloads = board().downloads();
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0].bytes, one);
    EXPECT_EQ(downloads[1].bytes, two);
    EXPECT_TRUE(board().protocol_errors().empty());
}

// A read of the file that fails ends its download without the end-of-file
// message: the attempt fails (reset, pause) and the next one begins.
TEST_F(startup, failed_read_fails_the_attempt_without_an_end_of_file) {
    // Reading a process's memory at address 0 opens but fails.
    int const fd = platform::file_open_read("/proc/self/mem");
    if (fd < 0) GTEST_SKIP() << "/proc/self/mem can't be opened here";
    std::uint8_t probe[4];
    int const got = platform::file_read(fd, probe, sizeof probe);
    platform::file_close(fd);
    if (got >= 0) GTEST_SKIP() << "reading /proc/self/mem at 0 does not fail here";

    host_set_prefix("/proc/self/");
    board().set_boot_scripts(
        {sim::boot_script{}.file_a("mem", false).done(), sim::boot_script::quick()});
    begin_clock();
    ASSERT_EQ(start(VERBOSE), 1);
    EXPECT_TRUE(file_frames().empty());
    EXPECT_EQ(board().resets(), 1);
    expect_near_ms(command_ms(CMD_RESET), {0});
    EXPECT_EQ(host_texts(), (std::vector<std::string>{"can't send file 'mem'", DETECTED}));
}
TEST_F(startup, message_whose_receive_timed_out_is_acted_on) {
    bytes const content = pattern(1500, 5);
    write_file("fw.bin", content);
    sim::board_frame request = sim::make_frame(0, {0x10, 'f', 'w', '.', 'b', 'i', 'n', 0});
    request.read_reply = std::nullopt;  // no attention after CMD_MSG_READ
    sim::board_frame done = sim::make_frame(0, {MSG_BOOT_DONE});
    done.read_reply = std::nullopt;
    board().set_boot_script(sim::boot_script{}.message(request).silence_ms(4000).message(done));
    ASSERT_EQ(start(), 1);
    expect_download(file_frames(), content);
    EXPECT_EQ(host_texts(),
              (std::vector<std::string>{"time-out waiting for idle", "time-out waiting for idle"}));
    EXPECT_EQ(board().resets(), 0);
}

// ---- The board refusing what the boot sends ------------------------------------------------

sim::send_plan refuse() {
    sim::send_plan p;
    p.status = 0x02;
    return p;
}

// A block the board refuses ends the file's download without the end-of-file
// message, whichever block it is: the attempt fails as a failed boot does,
// and the next attempt downloads the file whole.
TEST_F(startup, refused_block_fails_the_attempt_and_the_next_one_sends_the_file_whole) {
    bytes const content = pattern(2500);
    write_file("fw.bin", content);
    struct run {
        std::size_t refused_block;
        std::uint32_t options;
        std::vector<std::string> texts;
    };
    for (const run& r : {run{0, VERBOSE, {"ERROR Returned: 2", "can't send file 'fw.bin'"}},
                         run{2, VERBOSE, {"ERROR Returned: 2", "can't send file 'fw.bin'"}},
                         run{1, 0, {"ERROR Returned: 2"}}}) {
        SCOPED_TRACE(r.refused_block);
        host_reset();
        host_set_prefix(prefix_);
        for (std::size_t i = 0; i < r.refused_block; ++i) board().plan_send({});
        board().plan_send(refuse());
        // The first attempt's board would go on without the end of file.
        board().set_boot_scripts({sim::boot_script{}.file_a("fw.bin", false).done(),
                                  sim::boot_script{}.file_a("fw.bin").done()});
        board().clear_records();
        int const resets = board().resets();
        ASSERT_EQ(start(r.options), 1);
        auto const frames = file_frames();
        ASSERT_EQ(frames.size(), r.refused_block + 1 + 4);  // then 3 blocks and the end of file
        EXPECT_EQ(board().resets(), resets + 1);
        expect_download(
            {frames.begin() + static_cast<std::ptrdiff_t>(r.refused_block + 1), frames.end()},
            content);
        auto texts = host_texts();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[0], r.texts[0]);  // then the ntx line
        texts.erase(texts.begin(), texts.begin() + 2);
        std::vector<std::string> rest(r.texts.begin() + 1, r.texts.end());
        if (r.options == VERBOSE) rest.push_back(DETECTED);
        EXPECT_EQ(texts, rest);
    }
}

// "can't send file" shows the name as "can't open file" does: bytes that are
// not shown as they are become '?'.
TEST_F(startup, refused_file_text_shows_the_name_safely_and_cut_to_fit) {
    struct row {
        std::string name;
        std::string shown;
    };
    for (const row& r : {row{"f\x7fw.bin", "f?w.bin"}, row{"f\x9bw.bin", "f?w.bin"}}) {
        SCOPED_TRACE(r.shown);
        write_file(r.name, pattern(10));
        host_reset();
        host_set_prefix(prefix_);
        board().plan_send(refuse());
        board().set_boot_scripts(
            {sim::boot_script{}.file_a(r.name, false).done(), sim::boot_script::quick()});
        ASSERT_EQ(start(VERBOSE), 1);
        std::vector<std::string> const texts = host_texts();
        ASSERT_EQ(texts.size(), 4u);
        EXPECT_EQ(texts[2], "can't send file '" + r.shown + "'");
    }
}

TEST_F(startup, refused_end_of_file_or_answer_lets_the_attempt_go_on) {
    write_file("fw.bin", pattern(1500));
    board().plan_send({});        // block 0
    board().plan_send({});        // block 1
    board().plan_send(refuse());  // end of file
    board().plan_send(refuse());  // answer to the query
    // A query as a plain message: the board goes on without the answer.
    board().set_boot_script(sim::boot_script{}
                                .file_a("fw.bin", false)
                                .message(sim::make_frame(0x05, {MSG_QUERY}))
                                .done());
    ASSERT_EQ(start(), 1);
    EXPECT_EQ(file_frames().size(), 3u);
    auto const frames = board().frames_received();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().mnum(), 0x85);
    EXPECT_EQ(frames.back().send_status, 0x02);
    EXPECT_EQ(board().resets(), 0);
    auto const texts = host_texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "ERROR Returned: 2"), 2);
}

// ---- Names the board asks for -----------------------------------------------------------

TEST_F(startup, missing_file_sends_nothing_and_the_attempt_waits_for_more) {
    struct run {
        std::uint32_t options;
        std::vector<std::string> texts;
    };
    for (const run& r : {run{VERBOSE, {"can't open file 'missing.bin'", DETECTED}}, run{0, {}}}) {
        host_reset();
        host_set_prefix(prefix_);
        board().set_boot_script(sim::boot_script{}.file_a("missing.bin", false).done());
        board().clear_records();
        EXPECT_EQ(start(r.options), 1);
        EXPECT_TRUE(board().data_written().empty());
        EXPECT_EQ(board().resets(), 0);
        EXPECT_EQ(host_texts(), r.texts);
    }
    // With no further attention the attempt fails after its 1000 ms.
    host_reset();
    host_set_prefix(prefix_);
    board().set_boot_scripts({sim::boot_script{}.file_a("missing.bin"), sim::boot_script::quick()});
    board().clear_records();
    int const resets = board().resets();
    EXPECT_EQ(start(), 1);
    EXPECT_TRUE(board().data_written().empty());
    EXPECT_EQ(board().resets(), resets + 1);
}

struct name_case {
    const char* label;
    std::string name;
    bool refused;
    std::string shown;  // in "can't open file '%s'"; empty: the name itself
};

// Names that would reach a real file if they were served: each row's target
// exists (outside the location for the escaping ones).
std::vector<name_case> name_cases(std::size_t prefix_len, const std::string& root) {
    std::string const fits(255 - prefix_len, 'n');
    std::string const too_long(256 - prefix_len, 'n');
    std::string const very_long(300, 'v');
    return {
        {"parent", "../secret", true, ""},
        {"parent_through_subfolder", "sub/../../secret", true, ""},
        {"parent_backslash", "..\\secret", true, ""},
        {"dots_and_spaces", ".. /secret", true, ""},
        {"rooted", root + "/secret", true, ""},
        {"rooted_backslash", "\\secret", true, ""},
        {"drive", "C:secret", true, ""},
        {"stream", "fw.bin:stream", true, ""},
        {"device", "CON", true, ""},
        {"device_extension_subfolder", "sub/lpt1.bin", true, ""},
        {"prefix_and_name_over_255", too_long, true, ""},
        {"shown_name_cut_to_fit", very_long, true, very_long.substr(0, 237)},
        {"control_bytes_shown_as_question_marks", "bad\x01name\x1f\x7f", true, "bad?name??"},
        // C1 bytes too: 0x9B is a terminal's escape introducer. Bytes above
        // them stay as they are.
        {"c1_bytes_shown_as_question_marks", "\x01x\x80\x9b[2J\x9f\xa0y", true, "?x??[2J?\xa0y"},
        {"subfolder_allowed", "sub/fw.bin", false, ""},
        {"prefix_and_name_of_255_allowed", fits, false, ""},
    };
}

TEST_F(startup, names_that_leave_the_location_are_refused_as_missing_files) {
    bytes const content = pattern(1200, 9);
    write_file("secret", content, true);
    for (const name_case& c : name_cases(prefix_.size(), root_)) {
        SCOPED_TRACE(c.label);
        bool const creatable = c.name.size() <= 255 && c.name[0] != '/' &&
                               c.name.find("../") == std::string::npos &&
                               c.name.find('\x01') == std::string::npos;
        if (creatable) write_file(c.name, content);
        host_reset();
        host_set_prefix(prefix_);
        board().set_boot_script(sim::boot_script{}.file_a(c.name, false).done());
        board().clear_records();
        ASSERT_EQ(start(VERBOSE), 1);
        if (c.refused) {
            EXPECT_TRUE(board().data_written().empty());
            std::string const text =
                "can't open file '" + (c.shown.empty() ? c.name : c.shown) + "'";
            EXPECT_LE(text.size(), 255u);
            EXPECT_EQ(host_texts(), (std::vector<std::string>{text, DETECTED}));
        } else {
            expect_download(file_frames(), content);
            EXPECT_EQ(host_texts(), std::vector<std::string>{DETECTED});
        }
    }
}

// Where a file request's name ends, and what the data buffer still holds from
// an earlier message.
struct request_end_case {
    const char* name;
    std::vector<bytes> messages;  // boot messages before done
    std::size_t end_of_files;     // end-of-file messages sent
    std::vector<std::string> cant_open;
};

const request_end_case REQUEST_END_CASES[] = {
    {"name_ends_at_zero_byte", {{0x10, 'f', 'w', 0, 'x', 'y'}}, 1, {}},
    // The longer name of the first request still lies in the buffer.
    {"name_ends_at_end_of_data",
     {{0x11, 'f', 'w', 'x', 'y', 'z', 0}, {0x10, 'f', 'w'}},
     1,
     {"can't open file 'fwxyz'"}},
    // A message without data bytes is no second request for the same name.
    {"message_without_data_ignored",
     {{0x10, 'm', 'i', 's', 's', 0}, {}},
     0,
     {"can't open file 'miss'"}},
    {"request_without_a_name", {{0x10}}, 0, {"can't open file ''"}},
};

class startup_request_end : public startup,
                            public ::testing::WithParamInterface<request_end_case> {};

TEST_P(startup_request_end, name_is_taken_from_this_message_alone) {
    const request_end_case& c = GetParam();
    bytes const content = pattern(1500, 3);
    write_file("fw", content);
    sim::boot_script script;
    for (const bytes& m : c.messages) script.message(sim::make_frame(0, m));
    board().set_boot_script(script.silence_ms(50).done());
    ASSERT_EQ(start(VERBOSE), 1);
    auto const frames = file_frames();
    auto const eofs = std::count_if(frames.begin(), frames.end(),
                                    [](const auto& f) { return f.data == END_OF_FILE; });
    EXPECT_EQ(static_cast<std::size_t>(eofs), c.end_of_files);
    if (c.end_of_files == 1) expect_download(frames, content);
    std::vector<std::string> texts = c.cant_open;
    texts.push_back(DETECTED);
    EXPECT_EQ(host_texts(), texts);
}

INSTANTIATE_TEST_SUITE_P(startup, startup_request_end, ::testing::ValuesIn(REQUEST_END_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Queries and other codes ----------------------------------------------------------------

TEST_F(startup, query_is_answered_under_its_number_with_bit_7_set) {
    struct query_case {
        std::uint8_t mnum;
        std::uint8_t answer_mnum;
    };
    for (const query_case& c : {query_case{0x05, 0x85}, query_case{0x85, 0x85},
                                query_case{0x00, 0x80}, query_case{0x7F, 0xFF}}) {
        board().set_boot_script(sim::boot_script{}.query(c.mnum).done());
        board().clear_records();
        std::size_t const answers = board().query_answers().size();
        ASSERT_EQ(start(), 1);
        auto const frames = board().frames_received();
        ASSERT_EQ(frames.size(), 1u) << int{c.mnum};
        EXPECT_EQ(frames[0].mnum(), c.answer_mnum);
        EXPECT_EQ(frames[0].len(), 1);
        EXPECT_EQ(frames[0].data, bytes{0x01});
        EXPECT_EQ(board().query_answers().size(), answers + 1);
    }
}

TEST_F(startup, note_and_unknown_codes_send_nothing_and_do_not_end_the_boot) {
    for (std::uint8_t code : {std::uint8_t{0x12}, std::uint8_t{0x00}, std::uint8_t{0x15},
                              std::uint8_t{0xFF}, std::uint8_t{0x01}}) {
        board().set_boot_scripts({sim::boot_script{}.code(code), sim::boot_script::quick()});
        board().clear_records();
        int const resets = board().resets();
        ASSERT_EQ(start(), 1) << int{code};
        EXPECT_TRUE(board().data_written().empty()) << int{code};
        EXPECT_EQ(board().resets(), resets + 1) << int{code};
    }
}

// ---- An attention already served -----------------------------------------------------------

// Forwards to the board and watches the driver from the bus: the priority
// class in force at each access and sleep, and, should the boot read the
// status register without end while attention_pending stays set, clears the
// flag so that the call still returns, and says so.
class bus_watch final : public platform::machine {
public:
    enum class kind : std::uint8_t { flag_read, data_read, status_read, command, sleep };
    struct event {
        kind what;
        std::uint32_t value;  // command or sleep length
        bool raised;          // HIGH_PRIORITY_CLASS in force
    };

    explicit bus_watch(sim::board& b) : board_(b) { platform::attach_machine(this); }
    ~bus_watch() override { platform::attach_machine(&board_); }

    std::uint8_t port_in(std::uint16_t port) override {
        auto const offset = static_cast<std::uint16_t>(port - board_.config().base);
        if (offset == wire::PORT_CMD_STATUS && ++status_reads_ > LIMIT) {
            tripped_ = true;
            attention_pending.store(false);
        }
        if (offset != wire::PORT_FLAGS || events_.empty() || events_.back().what != kind::flag_read)
            note(offset == wire::PORT_FLAGS  ? kind::flag_read
                 : offset == wire::PORT_DATA ? kind::data_read
                                             : kind::status_read,
                 0);
        return board_.port_in(port);
    }
    void port_out(std::uint16_t port, std::uint8_t value) override {
        if (port == board_.config().base + wire::PORT_CMD_STATUS) note(kind::command, value);
        board_.port_out(port, value);
    }
    std::uint32_t tick_ms() override { return board_.tick_ms(); }
    void sleep_ms(std::uint32_t ms) override {
        note(kind::sleep, ms);
        board_.sleep_ms(ms);
    }

    bool tripped() const { return tripped_; }
    const std::vector<event>& events() const { return events_; }

private:
    static constexpr int LIMIT = 200;  // a whole boot reads far fewer

    void note(kind what, std::uint32_t value) {
        events_.push_back(
            {what, value, platform::current_priority_class() == platform::HIGH_PRIORITY_CLASS});
    }

    sim::board& board_;
    std::vector<event> events_;
    int status_reads_ = 0;
    bool tripped_ = false;
};

TEST_F(startup, boot_holds_the_link_only_while_it_waits_for_attention) {
    write_file("fw.bin", pattern(1500));
    board().set_boot_scripts(
        {sim::boot_script{}.silence_forever(),
         sim::boot_script{}.hello().drain().file_a("fw.bin").query(0x05).done()});
    bus_watch watch(board());
    ASSERT_EQ(start(), 1);
    using kind = bus_watch::kind;
    bool draining = false;
    std::size_t boot_only = 0;
    for (const bus_watch::event& e : watch.events()) {
        bool const boot_command =
            e.what == kind::command && (e.value == CMD_BOOT_HELLO || e.value == CMD_BOOT_DRAIN ||
                                        e.value == CMD_DRAIN_DONE || e.value == CMD_RESET);
        bool const boot_pause = e.what == kind::sleep && (e.value == 8000 || e.value == 2000);
        if (e.what == kind::command && e.value == CMD_BOOT_DRAIN) draining = true;
        if (e.what == kind::command && e.value == CMD_DRAIN_DONE) draining = false;
        if (boot_command || boot_pause || (draining && e.what == kind::data_read)) {
            EXPECT_FALSE(e.raised) << int(e.what) << " " << e.value;
            ++boot_only;
        }
        // Every flag read belongs to a wait for attention, which holds the link.
        if (e.what == kind::flag_read) {
            EXPECT_TRUE(e.raised);
        }
    }
    EXPECT_EQ(boot_only, 4u + 2u + 1024u);
}

TEST_F(startup, served_attention_does_not_hold_the_boot) {
    struct ack_case {
        const char* name;
        std::uint8_t ack;  // of the last message the boot sends
        bool query;        // the last message answers a query, else ends a file
    };
    write_file("fw.bin", pattern(1500));
    for (const ack_case& c : {ack_case{"hello_after_end_of_file", ST_BOOT_HELLO, false},
                              ack_case{"drain_after_answer", ST_BOOT_DRAIN, true}}) {
        SCOPED_TRACE(c.name);
        sim::send_plan last;
        last.ack = c.ack;
        sim::boot_script first;
        first.hello();
        if (c.query) {
            first.query(0x05);
        } else {
            board().plan_send({});  // block 0
            board().plan_send({});  // block 1
            first.file_a("fw.bin");
        }
        board().plan_send(last);
        // The status register keeps showing the acknowledgement from then on.
        board().set_boot_scripts({first.silence_forever(), sim::boot_script::quick()});
        board().clear_records();
        int const resets = board().resets();
        begin_clock();
        {
            bus_watch watch(board());
            EXPECT_EQ(start(), 1);
            EXPECT_FALSE(watch.tripped());
        }
        // The flag's status read, then one 1000 ms wait, the reset, the pause.
        EXPECT_EQ(board().resets(), resets + 1);
        EXPECT_LT(elapsed_ms(), 9000u + 2000u + 100u);
    }
}

// ---- Registration ------------------------------------------------------------------------------

channel_record earlier_record(std::int32_t k) {
    return channel_record{.channel_index = k,
                          .unit = 90 + k,
                          .read_param = 11,
                          .read_user = 12,
                          .read_tag = 13,
                          .read_done = some_read_done,
                          .write_param = 14,
                          .write_user = 15,
                          .write_tag = 16,
                          .write_done = some_write_done};
}

struct registration_case {
    const char* name;
    unsigned accept_mask;
};

const registration_case REGISTRATION_CASES[] = {
    {"channels_0_2_4", 0b010101},
    {"all_declined", 0},
    {"all_accepted", 0b111111},
};

class startup_registration : public startup,
                             public ::testing::WithParamInterface<registration_case> {};

TEST_P(startup_registration, accepted_records_are_prepared_and_declined_ones_left_alone) {
    unsigned const mask = GetParam().accept_mask;
    for (int k = 0; k < CHANNEL_COUNT; ++k) channel_records[k] = earlier_record(k);
    board().set_boot_script(sim::boot_script::quick());
    ASSERT_EQ(start(0, mask, {"10", "2A0", "0"}), 1);

    ASSERT_EQ(offers_.size(), 6u);
    for (int k = 0; k < CHANNEL_COUNT; ++k) {
        SCOPED_TRACE(k);
        const offer& o = offers_[k];
        EXPECT_EQ(o.unit, 10 + k);
        EXPECT_EQ(o.record, &channel_records[k]);
        EXPECT_EQ(o.context, this);
        EXPECT_EQ(fields(o.seen), fields(earlier_record(k)));  // before any reset
        EXPECT_EQ(o.table_then, &korvid::driver_table);

        channel_record expected = earlier_record(k);
        if ((mask >> k) & 1) {
            expected.unit = 10 + k;
            expected.read_param = 0;
            expected.read_tag = 0;
            expected.write_param = 0;
            expected.write_tag = 0;
        }
        EXPECT_EQ(fields(channel_records[k]), fields(expected));
    }
    EXPECT_TRUE(host_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(startup, startup_registration, ::testing::ValuesIn(REGISTRATION_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

std::vector<std::uint32_t> reads_done;
void KORVID_CALL note_read_done(std::uint32_t user, std::uint16_t, const std::uint8_t*) {
    reads_done.push_back(user);
}

// The table is the host's before the first offer, so the host may use it
// inside register_unit. What it does there to the unit being offered holds,
// as it would a moment later; a record it does not touch is reset as ever.
TEST_F(startup, request_and_parameters_set_inside_register_unit_hold) {
    for (int k = 0; k < CHANNEL_COUNT; ++k) channel_records[k] = earlier_record(k);
    board().set_boot_script(sim::boot_script::quick());
    reads_done.clear();
    std::vector<const char*> argv{"KORVID", "0", "2A0", "0"};
    auto const offer_and_use = [](std::int32_t, channel_record* record,
                                  void* context) -> std::int32_t {
        const ::driver_table* const table = *static_cast<const ::driver_table**>(context);
        if (record == &channel_records[1]) {
            table->channel_set_param(record, 0x55, 1);
            table->channel_set_param(record, 0x66, 0);
            EXPECT_EQ(table->channel_read(record, 0xAB, 8, "", "", note_read_done), 0);
        }
        return 1;
    };
    ASSERT_EQ(device_init(&table_, 4, argv.data(), &table_, offer_and_use, 0), 1);

    const channel_record& used = channel_records[1];
    EXPECT_EQ(used.unit, 1);
    EXPECT_EQ(used.read_param, 0x55);
    EXPECT_EQ(used.write_param, 0x66);
    EXPECT_EQ(used.read_tag, 1);
    EXPECT_EQ(used.write_tag, 0);
    EXPECT_EQ(tag_table[0], &used);
    auto const requests = board().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].data[2], 0x00);  // the read carried read_param 0x55
    EXPECT_EQ(requests[0].data[3], 0x55);

    channel_record expected = earlier_record(2);
    expected.unit = 2;
    expected.read_param = expected.write_param = 0;
    expected.read_tag = expected.write_tag = 0;
    EXPECT_EQ(fields(channel_records[2]), fields(expected));

    for (int i = 0; i < 100 && reads_done.empty(); ++i) {
        table_->device_poll(nullptr);
        board().advance_us(100);
    }
    EXPECT_EQ(reads_done, std::vector<std::uint32_t>{0xAB});
}

// Whatever the host does inside any register_unit call, on any record, holds:
// a read on record 1 and a parameter of record 2 set while unit 0 is offered
// survive the acceptance of units 1 and 2, and the read's reply completes it.
TEST_F(startup, requests_inside_one_offer_on_later_records_hold) {
    board().set_boot_script(sim::boot_script::quick());
    reads_done.clear();
    std::vector<const char*> argv{"KORVID", "0", "2A0", "0"};
    auto const use_later_records = [](std::int32_t, channel_record* record,
                                      void* context) -> std::int32_t {
        const ::driver_table* const table = *static_cast<const ::driver_table**>(context);
        if (record == &channel_records[0]) {
            EXPECT_EQ(table->channel_read(&channel_records[1], 0xCD, 8, "", "", note_read_done), 0);
            table->channel_set_param(&channel_records[2], 0x77, 1);
            table->channel_set_param(&channel_records[2], 0x88, 0);
        }
        return 1;
    };
    ASSERT_EQ(device_init(&table_, 4, argv.data(), &table_, use_later_records, 0), 1);

    EXPECT_EQ(channel_records[1].unit, 1);
    EXPECT_EQ(channel_records[1].read_tag, 1);
    EXPECT_EQ(tag_table[0], &channel_records[1]);
    EXPECT_EQ(channel_records[2].unit, 2);
    EXPECT_EQ(channel_records[2].read_param, 0x77);
    EXPECT_EQ(channel_records[2].write_param, 0x88);
    EXPECT_EQ(channel_records[0].read_tag, 0);

    for (int i = 0; i < 100 && reads_done.empty(); ++i) {
        table_->device_poll(nullptr);
        board().advance_us(100);
    }
    EXPECT_EQ(reads_done, std::vector<std::uint32_t>{0xCD});
    EXPECT_EQ(channel_records[1].read_tag, 0);
}

}  // namespace
}  // namespace korvid::test
