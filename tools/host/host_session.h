// The host's side of one run: device_init with the configuration from the
// flags, the registration of the six units, every call into the operation
// table with its bookkeeping, and the completions the poll delivers. It
// reaches the driver only through device_init's address and the table, so it
// is the same whether the driver is linked in or loaded as KORVID.dll.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvid.h"
#include "tools/host/board_view.h"
#include "tools/host/console.h"
#include "tools/host/host_options.h"

namespace korvid::host {

using device_init_fn = ::device_init_fn;

enum class request_kind : std::uint8_t { read, write };

// A read or write the driver took and has not completed yet. A channel has
// at most one of each at a time, so the session holds at most twelve, however
// long it runs.
struct host_request {
    request_kind kind = request_kind::read;
    int channel = 0;
    std::uint32_t user = 0;  // the value the completion comes back with
    std::uint8_t tag = 0;
    std::vector<std::uint8_t> data;  // a write's bytes; what a checked read must bring
    bool check = false;              // reads: compare what came with data
    std::uint64_t issued_us = 0;
};

struct session_stats {
    std::array<std::uint64_t, 6> issued{};  // by request: read, write, 30, 3D, 3F, 36
    std::uint64_t refused = 0;              // ERR_REQUEST
    std::uint64_t other_calls = 0;          // cancel, set-param, the fixed slots
    std::uint64_t polls = 0;
    std::uint64_t reads_done = 0;
    std::uint64_t writes_done = 0;
    std::uint64_t bytes_written = 0;  // what the accepted writes carried
    std::uint64_t bytes_read = 0;     // what the completed reads brought
    std::uint64_t checks_ok = 0;
    std::uint64_t checks_failed = 0;
    std::uint64_t replaced = 0;   // a newer read or write on the channel took its place
    std::uint64_t cancelled = 0;  // forgotten by cancel
};

enum stat_index : std::size_t { STAT_READ, STAT_WRITE, STAT_30, STAT_3D, STAT_3F, STAT_36 };

class host_session {
public:
    host_session(const host_options& options, console& out, const board_view& board,
                 device_init_fn device_init);
    ~host_session();
    host_session(const host_session&) = delete;
    host_session& operator=(const host_session&) = delete;

    // device_init with the configuration words and options; prints each unit
    // as it is registered. True when the board booted.
    bool init();
    bool accepted(int channel) const { return records_[static_cast<std::size_t>(channel)]; }
    std::vector<int> accepted_channels() const;

    // The slots, with their bookkeeping. Each returns the slot's result.
    std::uint16_t read(int channel, std::int32_t count, const std::string& first,
                       const std::string& second, std::optional<std::vector<std::uint8_t>> expect);
    std::uint16_t write(int channel, std::vector<std::uint8_t> bytes, std::int32_t count);
    std::uint16_t request_30(int channel, std::int32_t a2, std::int32_t a3, std::int32_t a4,
                             std::int32_t a5);
    std::uint16_t request_3d(int channel);
    std::uint16_t request_3f(int channel, std::int32_t a2, std::int32_t a3);
    std::uint16_t request_36(int channel, std::int32_t a2);
    std::uint16_t cancel(int channel);
    std::uint16_t set_param(int channel, std::int32_t value, std::int32_t selector);
    std::uint16_t slot2();
    std::uint16_t slot5();
    std::int32_t slot6();
    std::int32_t poll();

    // Polls until nothing is outstanding, or until ms of board time pass
    // without a completion. True when nothing is outstanding.
    bool wait_idle(std::uint32_t ms);

    std::size_t outstanding() const;
    std::size_t outstanding_on(int channel) const;
    // The tag of the channel's pending read or write, 0 when none.
    std::uint8_t pending_tag(int channel, request_kind kind) const;
    const session_stats& stats() const { return stats_; }
    // The requests still outstanding, channel by channel.
    std::vector<host_request> outstanding_requests() const;

    // The run gave up waiting: --deadline passed without a completion.
    void mark_cut_short() { cut_short_ = true; }
    bool cut_short() const { return cut_short_; }

    // Whether each completion gets its own line (the throughput run shows
    // only the ones whose data is wrong).
    void set_show_completions(bool on) { show_completions_ = on; }
    // Called after each poll, for a progress line.
    void set_after_poll(std::function<void()> f) { after_poll_ = std::move(f); }

    std::uint64_t now_us() const { return board_.now_us(); }

private:
    static std::int32_t KORVID_CALL on_register(std::int32_t unit, channel_record* record,
                                                void* context);
    static void KORVID_CALL on_read_done(std::uint32_t user, std::uint16_t count,
                                         const std::uint8_t* bytes);
    static void KORVID_CALL on_write_done(std::uint32_t user, std::int32_t zero,
                                          std::int32_t five_hundred);

    std::int32_t registered(std::int32_t unit, channel_record* record);
    void read_done(std::uint32_t user, std::uint16_t count, const std::uint8_t* bytes);
    void write_done(std::uint32_t user);
    channel_record* record(int channel) const;
    std::uint16_t counted(std::uint16_t result, std::size_t which);
    void supersede(int channel, request_kind kind);
    host_request new_request(request_kind kind, int channel);
    void hold(host_request r);
    std::optional<host_request> take(std::uint32_t user, request_kind kind);
    std::optional<host_request>& current(int channel, request_kind kind);

    const host_options& options_;
    console& out_;
    const board_view& board_;
    device_init_fn device_init_;
    const driver_table* table_ = nullptr;
    std::array<channel_record*, CHANNELS> records_{};
    int offered_ = 0;
    // The pending read and write of each channel.
    std::array<std::array<std::optional<host_request>, 2>, CHANNELS> current_{};
    std::uint32_t next_user_ = 1;
    session_stats stats_;
    std::size_t pending_ = 0;
    bool cut_short_ = false;
    bool show_completions_ = true;
    std::function<void()> after_poll_;
};

// The first bytes as hex words and as text, as a completion line shows them.
std::string bytes_preview(const std::uint8_t* bytes, std::size_t count);

}  // namespace korvid::host
