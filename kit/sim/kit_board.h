// The kit's board: the simulated 68k board as a host author meets it. It
// wraps sim::board at the port level and adds what the kit promises beyond
// the board model: a boot built from the configuration, the named faults,
// a clock that is virtual or follows real time, the counters, and the trace.
// Every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/sim/korvid_sim.h"
#include "sim/board.h"
#include "wire/trace_decoder.h"
#include "wire/trace_text.h"

namespace korvid::kit {

// Checks a configuration; KORVID_SIM_OK or KORVID_SIM_ERR_ARGUMENT.
int check_config(const korvid_sim_config& config);

// Whether the process is exiting: ExitProcess has stopped every other thread
// where it was, and the modules' detach runs (a module's unload sends the
// board its reset then).
bool process_exiting();

class kit_board {
public:
    // The configuration must have passed check_config. The trace file, when
    // one is asked for, is opened here: see trace_opened.
    explicit kit_board(const korvid_sim_config& config);

    // ---- What the module's redirected imports call -----------------------------
    std::uint8_t port_in(std::uint16_t port);
    void port_out(std::uint16_t port, std::uint8_t value);
    std::uint32_t tick_ms();
    void sleep_ms(std::uint32_t ms);

    korvid_sim_counters counters();
    bool used();  // any port access so far
    bool trace_opened() const;
    // Decodes what the module did and writes it to the trace file; false
    // when there is a trace file and writing it failed.
    bool write_trace();

private:
    // The board's lock. While the process exits, a thread stopped inside the
    // board may hold it for good: it is taken then only when free, and an
    // access that finds it held is answered as by a board that is gone (a
    // read 0, a write dropped, the PC's tick).
    std::unique_lock<std::mutex> hold();
    void catch_up();      // real clock: the board's clock to the PC's
    void count_access();  // the model's records cleared now and then
    void before_data_write();
    void on_data_read(std::uint8_t value);
    void on_command(std::uint8_t value);
    void board_frame_read();
    void silent_access(bool flag_read);
    void trace(std::uint16_t port, bool write, std::uint8_t value, std::uint64_t time_us);

    // Fixed at construction.
    bool real_clock_ = false;
    std::uint32_t fault_ = KORVID_SIM_FAULT_NONE;
    std::string refused_file_;
    std::uint32_t fault_after_ = 0;
    std::uint16_t base_ = 0;
    std::chrono::steady_clock::time_point started_;

    std::mutex mutex_;
    sim::board board_;

    // What the module is doing on the link, as far as the counters and the
    // faults need it.
    bool tx_open_ = false;          // the module is writing a frame
    bool draining_ = false;         // between CMD_BOOT_DRAIN and CMD_DRAIN_DONE
    std::vector<std::uint8_t> rx_;  // the start of the board's frame being read
    bool refusing_ = false;         // the refused file's blocks are on their way
    bool silent_ = false;           // STOPS_ANSWERING has struck
    bool was_running_ = false;
    std::uint64_t requests_taken_ = 0;  // frames written while the board runs
    std::uint64_t frames_since_clear_ = 0;
    std::uint64_t accesses_since_clear_ = 0;
    korvid_sim_counters counts_{};

    std::string trace_path_;
    std::ofstream trace_file_;
    std::unique_ptr<wire::trace_text_writer> trace_writer_;  // lines written as they come
    std::unique_ptr<wire::trace_decoder> decoder_;
};

}  // namespace korvid::kit
