// The simulated 68k board: a model of its four-port block on a virtual clock,
// with the board's side of the link, the boot and the channels behind it.
// Its bus side is platform::machine; its test side scripts how it behaves
// and records what the driver did. How it behaves, its clock and its parts:
// docs/simulated-board.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/native/machine.h"
#include "sim/board_types.h"
#include "sim/boot_script.h"
#include "sim/frame.h"
#include "sim/protocol_names.h"

namespace korvid::sim {

// ---- The board -------------------------------------------------------------------------------
class board final : public platform::machine {
public:
    explicit board(board_config config = {});
    ~board() override;
    board(const board&) = delete;
    board& operator=(const board&) = delete;

    // ---- Bus side (platform::machine) -----------------------------------
    std::uint8_t port_in(std::uint16_t port) override;
    void port_out(std::uint16_t port, std::uint8_t value) override;
    std::uint32_t tick_ms() override;
    void sleep_ms(std::uint32_t ms) override;

    // ---- Test side: the clock ----------------------------------------------
    std::uint64_t now_us() const;
    void advance_us(std::uint64_t us);  // lets the board's scheduled reactions happen
    void set_skip_idle_time(bool on);
    // The configuration as constructed (only set_skip_idle_time changes it).
    const board_config& config() const;

    // ---- Test side: the boot ------------------------------------------------
    // Scripts per attempt: attempt i (0 at power-on, +1 per CMD_RESET) runs
    // scripts[min(i, size - 1)]. Setting them powers the board on afresh at
    // attempt 0. No script: the board never raises attention.
    void set_boot_scripts(std::vector<boot_script> scripts);
    void set_boot_script(boot_script script) { set_boot_scripts({std::move(script)}); }
    // Skips the boot: the board takes channel requests from now on.
    void start_running();
    bool running() const;
    int attempt() const;                      // current boot attempt, from 0
    int resets() const;                       // CMD_RESET received
    std::size_t boot_steps_finished() const;  // of the current attempt
    std::vector<int> drains() const;  // data reads between CMD_BOOT_DRAIN and CMD_DRAIN_DONE
    std::vector<received_frame> query_answers() const;
    std::vector<downloaded_file> downloads() const;  // in order, every attempt
    // The latest download of that name, or nullopt.
    std::optional<downloaded_file> download(const std::string& name) const;

    // ---- Test side: messages from the driver -----------------------------------
    void plan_send(send_plan plan);  // for the next message not yet planned
    void set_default_send_plan(send_plan plan);
    std::vector<received_frame> frames_received() const;

    // ---- Test side: messages to the driver ---------------------------------------
    // Queues a frame; it is announced once the link is idle.
    void queue_frame(board_frame frame);
    std::size_t frames_queued() const;
    std::vector<served_frame> frames_served() const;

    // ---- Test side: channels ------------------------------------------------------
    std::vector<channel_request> requests() const;
    void fault_next_reply(reply_fault fault);    // for the next read or write request
    void set_reply_policy(reply_policy policy);  // runs under the board's lock
    void set_loopback(std::uint8_t channel, std::vector<std::uint8_t> bytes);
    std::vector<std::uint8_t> loopback(std::uint8_t channel) const;

    // ---- Test side: the wire ----------------------------------------------------------
    // Called with each port access as it happens (repeat 1), under the board's
    // lock: it must not call the board. Works with record_accesses off, so a
    // long run can be followed in constant memory.
    class access_observer {
    public:
        virtual void on_access(const port_access& a) = 0;

    protected:
        ~access_observer() = default;
    };
    // nullptr stops it; the observer must outlive its use.
    void set_access_observer(access_observer* observer);
    std::vector<port_access> access_log() const;
    std::uint64_t access_count() const;  // every access, exact
    std::uint64_t reads_of(port_offset offset) const;
    std::vector<std::uint8_t> commands() const;  // values written to PORT_CMD_STATUS
    std::vector<timed_byte> command_log() const;
    std::vector<std::uint8_t> statuses_read() const;  // values read from PORT_CMD_STATUS
    std::vector<std::uint8_t> data_written() const;   // every byte written to PORT_DATA
    bool attention() const;                           // ATTN as the flag port shows it now
    // Things the driver did that the protocol does not expect (a command out
    // of turn, an access to the unused port, ...), one line each.
    std::vector<std::string> protocol_errors() const;
    // Clears the wire records (accesses, counts, commands, statuses, data,
    // frames received and served, requests, protocol errors). The boot's
    // results (downloads, answers, drains), the scripts and the state stay.
    void clear_records();

private:
    // The register core, the link, the scheduler, the firmware behind the
    // link and the records: sim/board_state.h, which only the board's own
    // sources include. Made once, with the board.
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace korvid::sim
