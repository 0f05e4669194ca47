// Makes a capture of each named fault, for the report's tests: the driver
// boots the simulated board through the recorder, as korvid-host records a
// run, while the board (or the host) misbehaves in one named way; and a copy
// of the clean one cut short. Beside each NAME.kcap it writes NAME.fault:
// what the first finding must be, and the board time at which the fault
// struck, taken as it strikes.
//
//   korvid_fault_captures FOLDER
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/host_calls.h"
#include "capture/recording_machine.h"
#include "capture/writer.h"
#include "korvid.h"
#include "module/module.h"
#include "platform/native/machine.h"
#include "sim/board.h"
#include "tests/support/recording_host.h"

namespace {

using namespace korvid;
namespace fs = std::filesystem;

int completed = 0;
// Called inside write_done, within the driver's poll: where the crash strikes.
std::function<void()> in_write_done;
void KORVID_CALL on_read(std::uint32_t, std::uint16_t, const std::uint8_t*) { ++completed; }
void KORVID_CALL on_write(std::uint32_t, std::int32_t, std::int32_t) {
    ++completed;
    if (in_write_done) std::exchange(in_write_done, nullptr)();
}
capture::capture_writer* writing = nullptr;

struct host {
    const driver_table* table = nullptr;
    std::array<channel_record*, 6> units{};
    sim::board* board = nullptr;
    // Polls, 100 us of board time apart, until n more completions or max_ms.
    void poll_for(int n, std::uint32_t max_ms) {
        int const goal = completed + n;
        std::uint64_t const until = board->now_us() + std::uint64_t{max_ms} * 1000;
        while (completed < goal && board->now_us() < until) {
            table->device_poll(nullptr);
            if (completed < goal) board->advance_us(100);
        }
    }
    void write(std::uint32_t ch) {
        std::string const line = "line on channel " + std::to_string(ch);
        table->channel_write(units[ch], ch + 1, static_cast<std::int32_t>(line.size()), line.data(),
                             on_write);
    }
    void read(std::uint32_t ch) {
        table->channel_read(units[ch], 100 + ch, 64, "first", "second", on_read);
    }
};

std::int32_t KORVID_CALL accept_unit(std::int32_t, channel_record* record, void* context) {
    static_cast<host*>(context)->units[static_cast<std::size_t>(record->channel_index)] = record;
    return 1;
}

// No board at the port block: every read finds nothing, and the clock moves
// on a millisecond at each flag read, as on a bus with nothing there.
class no_board final : public platform::machine {
public:
    explicit no_board(sim::board& b) : board_(b) {}
    std::uint8_t port_in(std::uint16_t port) override {
        if (port == wire::DEFAULT_BASE + wire::PORT_FLAGS) board_.advance_us(1000);
        return 0x00;
    }
    void port_out(std::uint16_t, std::uint8_t) override {}
    std::uint32_t tick_ms() override { return board_.tick_ms(); }
    void sleep_ms(std::uint32_t ms) override { board_.sleep_ms(ms); }

private:
    sim::board& board_;
};

// Between the recorder and the board, for the faults at a window's edge:
// once told, the flag port shows no ATTN until the driver writes a given
// command (a status the board showed just as the window closed), or for a
// while after it writes one (a close that comes after its window). A hidden
// read moves the clock to the next millisecond, as the board's idle skip
// does, so the board's own reactions still happen in time.
class edge_machine final : public platform::machine {
public:
    explicit edge_machine(sim::board& b) : board_(b) {}
    void hide_until(std::uint8_t command) { until_ = command; }
    void hide_after(std::uint8_t command, std::uint64_t hold_us) {
        after_ = command;
        hold_us_ = hold_us;
    }
    std::uint8_t port_in(std::uint16_t port) override {
        std::uint8_t const value = board_.port_in(port);
        if (port != wire::DEFAULT_BASE + wire::PORT_FLAGS || !hidden()) return value;
        std::uint64_t const now = board_.now_us();
        board_.advance_us((now / 1000 + 1) * 1000 - now);
        return static_cast<std::uint8_t>(value & ~wire::ATTN);
    }
    void port_out(std::uint16_t port, std::uint8_t value) override {
        board_.port_out(port, value);
        if (port != wire::DEFAULT_BASE + wire::PORT_CMD_STATUS) return;
        if (until_ && value == *until_) until_.reset();
        if (after_ && value == *after_) {
            hidden_until_us_ = board_.now_us() + hold_us_;
            after_.reset();
        }
    }
    std::uint32_t tick_ms() override { return board_.tick_ms(); }
    void sleep_ms(std::uint32_t ms) override { board_.sleep_ms(ms); }

private:
    bool hidden() const {
        return until_.has_value() || (hidden_until_us_ && board_.now_us() < *hidden_until_us_);
    }
    sim::board& board_;
    std::optional<std::uint8_t> until_;
    std::optional<std::uint8_t> after_;
    std::uint64_t hold_us_ = 0;
    std::optional<std::uint64_t> hidden_until_us_;
};
edge_machine* edges = nullptr;

// What the first finding must say, and where the fault struck.
struct expectation {
    std::string severity;         // of the first finding
    std::string says;             // a regular expression its text must match
    std::uint64_t from_us = 0;    // it starts at or after this board time
    std::uint64_t within_us = 0;  // and no later than this after it
    std::string channel = "-";
    bool error_expected = true;  // --diagnose exits with 1
    // A finding at the last access before the fault may start this much
    // before the moment it struck.
    std::uint64_t before_us = 0;
};

struct fault {
    std::string name;
    std::function<void(sim::board&)> set_up;
    std::function<void(host&, expectation&)> work;  // after the boot; notes when it struck
    expectation expect;
    bool missing_file = false;
    bool no_board = false;
    bool at_an_edge = false;  // the edge machine between recorder and board
};

void demo_board(sim::board& b) {
    b.set_boot_script(sim::boot_script::standard({"kernel.bin", "channels.bin"}));
}

void demo_work(host& h, expectation&) {
    for (std::uint32_t ch = 0; ch < 6; ++ch) h.write(ch);
    h.poll_for(6, 5000);
    for (std::uint32_t ch = 0; ch < 6; ++ch) h.read(ch);
    h.poll_for(6, 5000);
}

// The boot's sends before channels.bin's first block: kernel.bin's 13
// blocks and its end.
constexpr int SENDS_BEFORE_SECOND_FILE = 14;
constexpr std::uint8_t REFUSED = 0x02;

std::vector<fault> faults() {
    std::vector<fault> all;
    all.push_back(
        {"clean", demo_board, demo_work, {"note", "reset the board", 0, UINT64_MAX, "-", false}});
    all.push_back({"no_board",
                   demo_board,
                   nullptr,
                   {"warning",
                    "boot attempt 1 failed: the board never raised attention.*board at "
                    "port 2A0",
                    0, 1000, "-", true},
                   false,
                   true});
    all.push_back({"refused_file",
                   [](sim::board& b) {
                       demo_board(b);
                       for (int i = 0; i < SENDS_BEFORE_SECOND_FILE; ++i) b.plan_send({});
                       sim::send_plan refuse;
                       refuse.status = REFUSED;
                       b.set_default_send_plan(refuse);
                   },
                   nullptr,
                   {"error", "the board refused block 0 of 'channels.bin' with status 0x02", 0,
                    100'000, "-", true}});
    all.push_back({"missing_file",
                   demo_board,
                   nullptr,
                   {"error", "the board asked for 'channels.bin' and the host sent none of it", 0,
                    100'000, "-", true},
                   true});
    all.push_back(
        {"no_replies",
         [](sim::board& b) {
             demo_board(b);
             b.set_reply_policy([](const sim::channel_request&) {
                 sim::reply_fault f;
                 f.never = true;
                 return f;
             });
         },
         [](host& h, expectation& e) {
             e.from_us = h.board->now_us();
             for (std::uint32_t ch = 0; ch < 6; ++ch) h.write(ch);
             h.poll_for(6, 3000);
         },
         {"error", "the write on channel 0 \\(tag 1\\) never completed", 0, 1000, "0", true}});
    all.push_back({"stops_answering",
                   demo_board,
                   [](host& h, expectation& e) {
                       // Three writes answered, one at a time; then silence.
                       for (std::uint32_t ch = 0; ch < 3; ++ch) {
                           h.write(ch);
                           h.poll_for(1, 5000);
                       }
                       sim::send_plan silent;
                       silent.silent_attempts = sim::SEND_NEVER;
                       h.board->set_default_send_plan(silent);
                       e.from_us = h.board->now_us();
                       h.write(3);
                       h.poll_for(1, 2000);
                   },
                   {"error",
                    "the board stopped answering: the write on channel 3 \\(tag 1\\) got "
                    "no send status in 3 attempts",
                    0, 1000, "3", true}});
    // A send's status, and an acknowledgement, at the edge of their windows;
    // and a request the board refuses.
    all.push_back({"late_status",
                   demo_board,
                   [](host& h, expectation& e) {
                       sim::send_plan late;
                       late.status_delay_us = 1'900'000;
                       h.board->plan_send(late);
                       e.from_us = h.board->now_us();
                       h.write(4);
                       h.poll_for(1, 5000);
                   },
                   {"warning",
                    "the send status for the write on channel 4 \\(tag 1\\) came after "
                    "1[89][0-9][0-9]\\.[0-9]+ ms, 9[0-9]% of its 2000 ms window: at the "
                    "window's edge",
                    0, 1000, "4", false}});
    all.push_back({"late_ack",
                   demo_board,
                   [](host& h, expectation& e) {
                       sim::send_plan late;
                       late.ack_delay_us = 2'000'000;
                       h.board->plan_send(late);
                       e.from_us = h.board->now_us();
                       h.write(5);
                       h.poll_for(1, 5000);
                   },
                   {"warning",
                    "the acknowledgement for the write on channel 5 \\(tag 1\\) came "
                    "after (1999|2000)\\.[0-9]+ ms, 66% of its 3000 ms window$",
                    0, 1000, "5", false}});
    // A send's status that the board showed just as the window closed: the
    // board takes the attempt's CMD_END as the end of the exchange and
    // acknowledges it, and the second attempt reads that ST_END. The write
    // was taken: it completes.
    all.push_back({"status_as_the_window_closes",
                   demo_board,
                   [](host& h, expectation& e) {
                       edges->hide_until(wire::CMD_END);
                       h.write(2);
                       // Told where the driver learns it: the retry's status,
                       // the write's last access.
                       e.from_us = h.board->now_us() - 50;
                       h.poll_for(1, 5000);
                   },
                   {"warning",
                    "the send status for the write on channel 2 \\(tag 1\\) came just as its "
                    "2000 ms window closed, at the window's edge: the board acknowledged",
                    0, 1000, "2", false},
                   false,
                   false,
                   true});
    // A reply whose close comes after the receive's idle window: the next
    // poll answers it, and the next reply comes.
    all.push_back({"close_after_the_idle_window",
                   demo_board,
                   [](host& h, expectation& e) {
                       edges->hide_after(wire::CMD_MSG_READ, 3'005'000);
                       h.write(3);
                       e.from_us = h.board->now_us();
                       h.poll_for(1, 5000);
                       h.write(4);
                       h.poll_for(1, 5000);
                   },
                   {"error",
                    "the board did not end the receive of the reply to the write on "
                    "channel 3 \\(tag 1\\) within its 3000 ms idle window",
                    0, 2000, "3", true},
                   false,
                   false,
                   true});
    // A file block the board took whose acknowledgement never came: the
    // download goes on, and the board boots in the same attempt.
    all.push_back(
        {"block_unacknowledged",
         [](sim::board& b) {
             demo_board(b);
             b.plan_send({});
             b.plan_send({});
             sim::send_plan no_ack;
             no_ack.ack = std::nullopt;
             b.plan_send(no_ack);
         },
         demo_work,
         {"error", "no acknowledgement of block [0-9]+ of 'kernel.bin' within its 3000 ms", 0,
          100'000, "-", true}});
    all.push_back({"refused_request",
                   demo_board,
                   [](host& h, expectation& e) {
                       sim::send_plan refuse;
                       refuse.status = REFUSED;
                       h.board->plan_send(refuse);
                       e.from_us = h.board->now_us();
                       h.write(1);
                       h.poll_for(1, 1000);
                   },
                   {"error",
                    "the board refused the write on channel 1 \\(tag 1\\) with status "
                    "0x02",
                    0, 1000, "1", true}});
    all.push_back({"host_stops_polling",
                   demo_board,
                   [](host& h, expectation& e) {
                       for (std::uint32_t ch = 0; ch < 6; ++ch) h.write(ch);
                       e.from_us = h.board->now_us();
                       h.board->advance_us(5'000'000);  // the host does something else
                       h.poll_for(6, 5000);
                   },
                   {"warning", "no port access for 5000\\.[0-9]+ ms while 6 requests were out", 0,
                    1000, "-", false, 1000}});
    all.push_back(
        {"crash",
         demo_board,
         [](host& h, expectation& e) {
             // The host dies in its write_done of channel 2's write.
             for (std::uint32_t ch = 0; ch < 2; ++ch) {
                 h.write(ch);
                 h.poll_for(1, 5000);
             }
             in_write_done = [&h, &e] {
                 e.from_us = h.board->now_us();
                 writing->close_as({capture::end_kind::exception, 0xC0000005u, 0x4015A2u});
             };
             h.write(2);
             h.poll_for(1, 5000);
         },
         {"error",
          "died of exception C0000005 \\(access violation\\) at 004015A2, on "
          "thread 1, in write_done \\(called from slot 0 \\(device_poll\\)\\)",
          0, 1000, "-", true, 1000}});
    return all;
}

bool record(const fault& f, const fs::path& folder) {
    korvid::test::host_reset();
    fs::path firmware = fs::path(KORVID_SOURCE_DIR) / "firmware";
    if (f.missing_file) {
        firmware = folder / "kernel-only";
        fs::create_directories(firmware);
        fs::copy_file(fs::path(KORVID_SOURCE_DIR) / "firmware" / "kernel.bin",
                      firmware / "kernel.bin", fs::copy_options::overwrite_existing);
    }
    korvid::test::host_set_prefix(firmware.string() + "/");
    completed = 0;
    sim::board board;
    if (f.set_up) f.set_up(board);
    capture::capture_info info;
    info.port_base = 0x2A0;
    info.driver = "the driver linked into korvid_fault_captures";
    info.host = "korvid_fault_captures, fault " + f.name;
    info.start_tick = board.tick_ms();
    info.clock = "microseconds of board time";
    std::string error;
    std::string const path = (folder / (f.name + ".kcap")).string();
    auto writer = capture::capture_writer::create(path, info, error);
    writing = writer.get();
    if (!writer) {
        std::fprintf(stderr, "korvid_fault_captures: %s\n", error.c_str());
        return false;
    }
    auto const clock = [&board] { return board.now_us(); };
    no_board empty(board);
    edge_machine edge(board);
    edges = &edge;
    platform::machine& inner = f.no_board     ? static_cast<platform::machine&>(empty)
                               : f.at_an_edge ? static_cast<platform::machine&>(edge)
                                              : board;
    capture::recording_machine recorder(inner, *writer, clock);
    platform::attach_machine(&recorder);
    device_init_fn const init = capture::record_calls(::device_init, *writer, clock);
    capture::record_module_load();
    module_load();
    host h;
    h.board = &board;
    std::vector<const char*> argv = {"KORVID", "0", "2A0", "0"};
    expectation expect = f.expect;
    std::uint16_t const booted =
        init(&h, static_cast<std::int32_t>(argv.size()), argv.data(), &h.table, accept_unit, 0);
    if (booted == 1 && f.work) f.work(h, expect);
    capture::record_module_unload();
    module_unload();
    capture::stop_recording_calls();
    platform::attach_machine(nullptr);
    writer->close();  // a capture closed as the host died stays as it was
    if (!writer->ok()) {
        std::fprintf(stderr, "korvid_fault_captures: %s: %s\n", path.c_str(),
                     writer->failure().c_str());
        return false;
    }
    std::ofstream sidecar(folder / (f.name + ".fault"));
    sidecar << "severity=" << expect.severity << "\nsays=" << expect.says
            << "\nfrom_us=" << expect.from_us << "\nwithin_us="
            << (expect.within_us == UINT64_MAX ? std::string("any")
                                               : std::to_string(expect.within_us))
            << "\nbefore_us=" << expect.before_us << "\nchannel=" << expect.channel
            << "\nstatus=" << (expect.error_expected ? 1 : 0) << "\n";
    std::printf("%s: %s\n", f.name.c_str(), path.c_str());
    return static_cast<bool>(sidecar);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvid_fault_captures FOLDER\n");
        return 2;
    }
    fs::path const folder = argv[1];
    fs::create_directories(folder);
    bool ok = true;
    for (const fault& f : faults()) ok = record(f, folder) && ok;
    // A capture cut off in its last chunk, as a copy that did not finish.
    std::error_code ec;
    auto const size = fs::file_size(folder / "clean.kcap", ec);
    if (!ec) {
        std::ifstream in(folder / "clean.kcap", std::ios::binary);
        std::string bytes(size - 50, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(folder / "damaged.kcap", std::ios::binary) << bytes;
        std::ofstream(folder / "damaged.fault")
            << "severity=error\nsays=the capture is damaged and was read up to the fault: .* is "
               "truncated\nfrom_us=0\nwithin_us=any\nbefore_us=0\nchannel=-\nstatus=1\n";
    }
    return ok && !ec ? 0 : 1;
}
