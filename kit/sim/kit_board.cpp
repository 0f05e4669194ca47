// The kit's board: sim::board behind a port-level layer that keeps the
// counters, plays the named faults, follows the chosen clock and feeds the
// trace decoder.
#include "kit/sim/kit_board.h"

#include <algorithm>
#include <cstring>
#include <thread>

// After the project's headers: windows.h defines the priority names that
// platform/native/machine.h declares as constants. The benchmarks build the
// board natively too, where no process exit stops threads under a lock.
#ifdef _WIN32
#include <windows.h>

#include "winhost/process_exit.h"
#endif

namespace korvid::kit {

bool process_exiting() {
#ifdef _WIN32
    return windows::process_exiting();
#else
    return false;
#endif
}

namespace {

constexpr std::uint8_t REFUSED_STATUS = 0x02;  // any status but ST_ACCEPTED refuses
// The port bases device_init takes: below 0x100 lie the PC's own ports, and
// the block's four ports must fit below 0x10000.
constexpr std::uint16_t LOWEST_BASE = 0x100;
constexpr std::uint16_t HIGHEST_BASE = 0xFFFC;
// Frames, and port accesses, between two clearings of the board model's own
// records, so that a long session does not grow them without end: not even
// a module that reads the data port for ever (each such read is a protocol
// error the model keeps).
constexpr std::uint64_t FRAMES_PER_CLEAR = 64;
constexpr std::uint64_t ACCESSES_PER_CLEAR = 4096;
// The start of a board frame that the layer keeps: the header, the code and
// a file request's name with its zero.
constexpr std::size_t RX_KEPT = wire::HEADER_SIZE + 1 + KORVID_SIM_NAME_MAX + 1;

bool name_ok(const char* name) {
    return name == nullptr || std::strlen(name) <= KORVID_SIM_NAME_MAX;
}

bool empty(const char* name) { return name == nullptr || name[0] == '\0'; }

// The file the REFUSE_FILE fault refuses.
std::string refused_file(const korvid_sim_config& c) {
    if (!empty(c.fault_file)) return c.fault_file;
    if (!empty(c.file_b)) return c.file_b;
    if (!empty(c.file_a)) return c.file_a;
    return {};
}

sim::board_config model_config(const korvid_sim_config& c) {
    sim::board_config m;
    m.base = c.port_base;
    m.reaction_us = c.reaction_us;
    m.reply_us = c.reply_us;
    m.record_accesses = false;
    if (c.clock == KORVID_SIM_CLOCK_REAL) {
        // Time passes only as the PC's clock does.
        m.access_cost_us = 0;
        m.skip_idle_time = false;
    }
    return m;
}

// Hello, drain, the query, the two files and done: what the example
// firmware's board asks for.
sim::boot_script boot_of(const korvid_sim_config& c) {
    sim::boot_script s;
    s.hello().drain();
    if (c.query_mnum != 0) s.query(static_cast<std::uint8_t>(c.query_mnum));
    if (!empty(c.file_a)) s.file_a(c.file_a);
    if (!empty(c.file_b)) s.file_b(c.file_b);
    s.done();
    return s;
}

}  // namespace

int check_config(const korvid_sim_config& c) {
    bool const ok =
        c.size == sizeof(korvid_sim_config) && c.port_base >= LOWEST_BASE &&
        c.port_base <= HIGHEST_BASE && c.query_mnum <= 0xFF && c.clock <= KORVID_SIM_CLOCK_REAL &&
        c.fault <= KORVID_SIM_FAULT_STOPS_ANSWERING && name_ok(c.file_a) && name_ok(c.file_b) &&
        name_ok(c.fault_file) && (c.trace_path == nullptr || c.trace_path[0] != '\0');
    if (!ok) return KORVID_SIM_ERR_ARGUMENT;
    if (c.fault == KORVID_SIM_FAULT_REFUSE_FILE) {
        // The refused file must be one the board asks for, or the fault never strikes.
        std::string const refused = refused_file(c);
        bool const asked =
            (!empty(c.file_a) && refused == c.file_a) || (!empty(c.file_b) && refused == c.file_b);
        if (!asked) return KORVID_SIM_ERR_ARGUMENT;
    }
    return KORVID_SIM_OK;
}

kit_board::kit_board(const korvid_sim_config& c)
    : real_clock_(c.clock == KORVID_SIM_CLOCK_REAL),
      fault_(c.fault),
      refused_file_(refused_file(c)),
      fault_after_(c.fault_after),
      base_(c.port_base),
      started_(std::chrono::steady_clock::now()),
      board_(model_config(c)) {
    static_cast<void>(process_exiting());  // looked up now, not first at the exit
    // NO_BOARD: no boot script, so the flag port never shows attention.
    if (fault_ != KORVID_SIM_FAULT_NO_BOARD) board_.set_boot_script(boot_of(c));
    if (fault_ == KORVID_SIM_FAULT_NO_REPLIES) {
        board_.set_reply_policy([](const sim::channel_request&) {
            sim::reply_fault never;
            never.never = true;
            return never;
        });
    }
    if (c.trace_path != nullptr) {
        trace_path_ = c.trace_path;
        trace_file_.open(trace_path_, std::ios::binary | std::ios::trunc);
        trace_writer_ = std::make_unique<wire::trace_text_writer>(trace_file_);
        decoder_ = std::make_unique<wire::trace_decoder>(base_, *trace_writer_);
    }
}

bool kit_board::trace_opened() const { return trace_path_.empty() || trace_file_.is_open(); }

// ---- The bus ---------------------------------------------------------------------------

void kit_board::count_access() {
    if (++accesses_since_clear_ < ACCESSES_PER_CLEAR) return;
    board_.clear_records();
    accesses_since_clear_ = 0;
}

std::unique_lock<std::mutex> kit_board::hold() {
    std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
    if (!guard.owns_lock() && !process_exiting()) guard.lock();
    return guard;
}

std::uint8_t kit_board::port_in(std::uint16_t port) {
    std::unique_lock<std::mutex> const guard = hold();
    if (!guard.owns_lock()) return 0x00;
    catch_up();
    count_access();
    auto const offset = static_cast<std::uint16_t>(port - base_);
    std::uint64_t const time = board_.now_us();
    ++counts_.port_reads;
    std::uint8_t value = 0x00;
    if (silent_) {
        // Fallen silent: no attention and no status, whatever the model holds.
        silent_access(offset == wire::PORT_FLAGS);
    } else {
        value = board_.port_in(port);
        if (offset == wire::PORT_DATA) on_data_read(value);
    }
    trace(port, false, value, time);
    return value;
}

void kit_board::port_out(std::uint16_t port, std::uint8_t value) {
    std::unique_lock<std::mutex> const guard = hold();
    if (!guard.owns_lock()) return;
    catch_up();
    count_access();
    auto const offset = static_cast<std::uint16_t>(port - base_);
    std::uint64_t const time = board_.now_us();
    ++counts_.port_writes;
    if (offset == wire::PORT_DATA && !silent_) before_data_write();
    if (silent_) {
        silent_access(false);
        // A board fallen silent answers nothing, but the reset line still
        // reaches it: the unload's reset is counted as every other one.
        if (offset == wire::PORT_CMD_STATUS && value == wire::CMD_RESET) ++counts_.resets;
    } else {
        board_.port_out(port, value);
        if (offset == wire::PORT_DATA) ++counts_.bytes_to_board;
        if (offset == wire::PORT_CMD_STATUS) on_command(value);
    }
    trace(port, true, value, time);
}

std::uint32_t kit_board::tick_ms() {
    std::unique_lock<std::mutex> const guard = hold();
#ifdef _WIN32
    if (!guard.owns_lock()) return GetTickCount();
#endif
    catch_up();
    return board_.tick_ms();
}

void kit_board::sleep_ms(std::uint32_t ms) {
    if (real_clock_) {
        // Without the lock: other threads go on meanwhile, as on the PC.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    std::unique_lock<std::mutex> const guard = hold();
    if (guard.owns_lock()) board_.sleep_ms(ms);
}

korvid_sim_counters kit_board::counters() {
    std::lock_guard<std::mutex> guard(mutex_);
    catch_up();
    korvid_sim_counters c = counts_;
    c.board_time_us = board_.now_us();
    return c;
}

bool kit_board::used() {
    std::lock_guard<std::mutex> guard(mutex_);
    return counts_.port_reads + counts_.port_writes != 0;
}

// ---- The link as the layer follows it ------------------------------------------------------

void kit_board::catch_up() {
    if (!real_clock_) return;
    auto const elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started_);
    auto const pc_us = static_cast<std::uint64_t>(elapsed.count());
    std::uint64_t const board_us = board_.now_us();
    if (pc_us > board_us) board_.advance_us(pc_us - board_us);
}

// The first byte of a frame decides how the board will answer the frame.
void kit_board::before_data_write() {
    if (tx_open_) return;
    tx_open_ = true;
    if (board_.running()) {
        if (fault_ == KORVID_SIM_FAULT_STOPS_ANSWERING && requests_taken_ >= fault_after_) {
            silent_ = true;
            return;
        }
        ++requests_taken_;
    }
    // The model's records of earlier frames are no longer needed once a new
    // frame begins: the counters and the trace are kept here.
    if (++frames_since_clear_ >= FRAMES_PER_CLEAR) {
        board_.clear_records();
        frames_since_clear_ = 0;
    }
    if (refusing_) {
        sim::send_plan refuse;
        refuse.status = REFUSED_STATUS;
        board_.plan_send(refuse);
    }
}

void kit_board::on_data_read(std::uint8_t value) {
    if (draining_) return;
    ++counts_.bytes_from_board;
    if (rx_.size() < RX_KEPT) rx_.push_back(value);
}

void kit_board::on_command(std::uint8_t value) {
    switch (value) {
        case wire::CMD_MSG_WRITTEN:
            if (tx_open_) ++counts_.messages_to_board;
            tx_open_ = false;
            break;
        case wire::CMD_MSG_READ: board_frame_read(); break;
        case wire::CMD_BOOT_DRAIN: draining_ = true; break;
        case wire::CMD_DRAIN_DONE: draining_ = false; break;
        case wire::CMD_RESET:
            ++counts_.resets;
            draining_ = false;
            refusing_ = false;
            tx_open_ = false;
            rx_.clear();
            break;
        default: break;
    }
    bool const running = board_.running();
    if (running && !was_running_) ++counts_.boots;
    was_running_ = running;
}

// A frame of the board's has been read: a file request for the refused file
// starts the refusal, any other frame ends it.
void kit_board::board_frame_read() {
    ++counts_.messages_from_board;
    refusing_ = false;
    if (fault_ == KORVID_SIM_FAULT_REFUSE_FILE && rx_.size() > wire::HEADER_SIZE) {
        std::uint8_t const code = rx_[wire::HEADER_SIZE];
        if (code == wire::MSG_FILE_REQ_A || code == wire::MSG_FILE_REQ_B) {
            auto const first = rx_.begin() + wire::HEADER_SIZE + 1;
            auto const zero = std::find(first, rx_.end(), std::uint8_t{0});
            refusing_ = zero != rx_.end() && std::string(first, zero) == refused_file_;
        }
    }
    rx_.clear();
}

// One access to a board that has fallen silent: only its clock goes on.
void kit_board::silent_access(bool flag_read) {
    if (real_clock_) return;
    constexpr std::uint64_t US_PER_MS = 1000;
    std::uint64_t const now = board_.now_us();
    // As the model does for an idle flag read: nothing will change before the
    // next millisecond, so the clock may go there at once.
    board_.advance_us(flag_read ? US_PER_MS - now % US_PER_MS : board_.config().access_cost_us);
}

void kit_board::trace(std::uint16_t port, bool write, std::uint8_t value, std::uint64_t time_us) {
    if (decoder_) decoder_->feed({time_us, port, write, value, 1});
}

bool kit_board::write_trace() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!decoder_) return true;
    decoder_->finish();
    decoder_.reset();
    trace_writer_.reset();
    trace_file_.flush();
    bool const ok = trace_file_.good();
    trace_file_.close();
    return ok && !trace_file_.fail();
}

}  // namespace korvid::kit
