// Figures on the simulated board. Its access log is split into exchanges by
// the wire's decoder, from the handshake alone without help from the driver,
// and its clock of 1 µs per access gives the board time of a download and of
// a request stream.
#include "bench/sim_figures.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "bench/host.h"
#include "bench/workloads.h"
#include "korvid.h"
#include "sim/board.h"
#include "wire/trace_decoder.h"

namespace korvid::bench {
namespace {

constexpr const char* FIRMWARE = "firmware.bin";
constexpr std::uint64_t ACCESS_US = 1;  // the board's clock: one access, one µs
constexpr double US_PER_S = 1e6;
constexpr double MIB = 1024.0 * 1024.0;
// The download is held to 98 % of one access per byte.
constexpr double DOWNLOAD_GOAL = 0.98;

// A board that answers every handshake and every request at once, so that
// each access the driver makes shows on the bus and nothing else does.
sim::board_config instant_board(bool record) {
    sim::board_config c;
    c.reaction_us = 0;
    c.reply_us = 0;
    c.skip_idle_time = false;
    c.record_accesses = record;
    return c;
}

// The board as it comes, with its reaction and reply latencies.
sim::board_config latent_board(bool record) {
    sim::board_config c;
    c.record_accesses = record;
    return c;
}

// The board's access log read by the decoder: its exchanges, and the accesses
// that belong to no message. The boot's hello and drain handshakes carry no
// frame, so they count with the idle reads as outside.
struct split_log {
    std::vector<wire::exchange> exchanges;
    std::uint64_t outside = 0;
};

class exchange_collector final : public wire::trace_sink {
public:
    explicit exchange_collector(split_log& out) : out_(out) {}
    void on_exchange(const wire::exchange& x) override { out_.exchanges.push_back(x); }

private:
    split_log& out_;
};

bool carries_message(message_kind kind) {
    return kind != message_kind::boot_hello && kind != message_kind::boot_drain;
}

split_log split(const sim::board& board) {
    split_log log;
    exchange_collector collector(log);
    wire::trace_decoder decoder(board.config().base, collector, false);
    for (const wire::port_access& a : board.access_log()) decoder.feed(a);
    decoder.finish();
    std::uint64_t inside = 0;
    for (const wire::exchange& x : log.exchanges)
        if (carries_message(x.kind)) inside += x.accesses;
    log.outside = decoder.totals().accesses - inside;
    return log;
}

void add_to(exchange_figures& f, const split_log& log) {
    for (const wire::exchange& x : log.exchanges) {
        if (!carries_message(x.kind)) continue;
        exchange_stats& st = f[x.kind];
        ++st.exchanges;
        st.accesses += x.accesses;
        st.minimum += x.minimum;
    }
}

void check_board(const sim::board& board, const char* what) {
    auto const errors = board.protocol_errors();
    if (!errors.empty())
        throw std::runtime_error(std::string(what) + ": the board saw " + errors.front());
    if (host_message_count() != 0)
        throw std::runtime_error(std::string(what) + ": the driver reported " +
                                 last_host_message());
}

void boot_or_throw(driver_session& session, sim::board& board, std::size_t firmware_bytes) {
    board.set_boot_script(sim::boot_script::standard({FIRMWARE}));
    if (!session.boot()) throw std::runtime_error("the simulated board did not boot");
    auto const file = board.download(FIRMWARE);
    if (!file || !file->complete || file->bytes.size() != firmware_bytes)
        throw std::runtime_error("the firmware did not arrive whole");
}

std::vector<std::uint8_t> loopback_fill() {
    return std::vector<std::uint8_t>(TRANSFER_COUNT, 0x5A);
}

// ---- Request stream ------------------------------------------------------------------

// Which reads and writes are in flight, per channel; the callbacks clear them.
struct stream_state {
    bool read_pending[CHANNELS] = {};
    bool write_pending[CHANNELS] = {};
    std::uint64_t completed = 0;
    std::uint64_t short_reads = 0;
};
stream_state stream;

void KORVID_CALL stream_read_done(std::uint32_t channel, std::uint16_t count, const std::uint8_t*) {
    stream.read_pending[channel] = false;
    ++stream.completed;
    if (count != TRANSFER_COUNT) ++stream.short_reads;
}

void KORVID_CALL stream_write_done(std::uint32_t channel, std::int32_t, std::int32_t) {
    stream.write_pending[channel] = false;
    ++stream.completed;
}

std::uint8_t write_bytes[TRANSFER_COUNT];

struct stream_result {
    std::uint64_t operations = 0;
    std::uint64_t board_us = 0;
};

// Keeps a 500-byte write and a 500-byte read in flight on each of the six
// channels, polling between rounds, until operations have completed. The
// board time counted is the stream's alone, the boot left out.
stream_result run_stream(const sim::board_config& config, std::uint64_t operations) {
    firmware_folder firmware(FIRMWARE, 1000);
    clear_host_messages();
    sim::board board(config);
    driver_session session(board);
    boot_or_throw(session, board, 1000);
    for (int k = 0; k < CHANNELS; ++k)
        board.set_loopback(static_cast<std::uint8_t>(k), loopback_fill());
    const driver_table& t = session.table();
    stream = stream_state{};
    std::uint64_t issued = 0;
    std::uint64_t const start = board.now_us();
    constexpr std::uint64_t GIVE_UP_US = 600 * 1'000'000ull;
    while (stream.completed < operations) {
        for (int k = 0; k < CHANNELS; ++k) {
            channel_record* const record = accepted_record(k);
            auto const user = static_cast<std::uint32_t>(k);
            if (!stream.write_pending[k] && issued < operations) {
                if (t.channel_write(record, user, TRANSFER_COUNT, write_bytes, stream_write_done) !=
                    0)
                    throw std::runtime_error("a write was refused");
                stream.write_pending[k] = true;
                ++issued;
            }
            if (!stream.read_pending[k] && issued < operations) {
                if (t.channel_read(record, user, TRANSFER_COUNT, "a", "b", stream_read_done) != 0)
                    throw std::runtime_error("a read was refused");
                stream.read_pending[k] = true;
                ++issued;
            }
        }
        t.device_poll(nullptr);
        if (board.now_us() - start > GIVE_UP_US)
            throw std::runtime_error("the request stream stalled");
    }
    stream_result r{stream.completed, board.now_us() - start};
    check_board(board, "request stream");
    if (stream.short_reads != 0) throw std::runtime_error("a read brought fewer than 500 bytes");
    return r;
}

row throughput_row(std::string name, const stream_result& r, double limit_per_s, bool judged) {
    double const per_s =
        static_cast<double>(r.operations) * US_PER_S / static_cast<double>(r.board_us);
    row out;
    out.figure = std::move(name);
    out.measured = with_unit(per_s, 0, "/s");
    out.limit = with_unit(limit_per_s, 0, "/s");
    out.ratio = fixed(per_s / limit_per_s, 3);
    if (judged) {
        out.goal = ">= 0.980";
        out.outcome = per_s / limit_per_s >= DOWNLOAD_GOAL ? verdict::met : verdict::missed;
    } else {
        out.outcome = verdict::info;
    }
    return out;
}

// ---- Download --------------------------------------------------------------------

struct download_time {
    std::uint64_t board_us = 0;
    std::uint64_t accesses = 0;
};

// Board time from the first file block's first access to the end of file's
// last, over a boot that downloads a file of firmware_bytes.
download_time time_download(const sim::board_config& config, std::size_t firmware_bytes) {
    firmware_folder firmware(FIRMWARE, firmware_bytes);
    clear_host_messages();
    sim::board board(config);
    driver_session session(board);
    boot_or_throw(session, board, firmware_bytes);
    check_board(board, "download");
    download_time d;
    {
        split_log const log = split(board);
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        bool seen = false;
        for (const wire::exchange& x : log.exchanges) {
            if (x.kind != message_kind::file_block && x.kind != message_kind::end_of_file) continue;
            if (!seen) first = x.start_us;
            seen = true;
            // An exchange ends at its last access's time; that access takes
            // its own microsecond too.
            last = x.end_us + ACCESS_US;
            d.accesses += x.accesses;
        }
        d.board_us = last - first;
    }
    return d;
}

row download_row(std::string name, const download_time& d, std::size_t bytes, bool judged) {
    double const us_per_mib = static_cast<double>(d.board_us) * MIB / static_cast<double>(bytes);
    double const limit_us_per_mib = MIB;  // one 1 µs access per byte
    row out;
    out.figure = std::move(name);
    out.measured = with_unit(us_per_mib / US_PER_S, 4, "s/MiB");
    out.limit = with_unit(limit_us_per_mib / US_PER_S, 4, "s/MiB");
    double const ratio = limit_us_per_mib / us_per_mib;
    out.ratio = fixed(ratio, 3);
    if (judged) {
        out.goal = ">= 0.980";
        out.outcome = ratio >= DOWNLOAD_GOAL ? verdict::met : verdict::missed;
    } else {
        out.outcome = verdict::info;
    }
    return out;
}

}  // namespace

exchange_figures sim_exchange_figures() {
    firmware_folder firmware(FIRMWARE, EXCHANGE_FIRMWARE_BYTES);
    clear_host_messages();
    sim::board board(instant_board(true));
    driver_session session(board);
    boot_or_throw(session, board, EXCHANGE_FIRMWARE_BYTES);
    exchange_figures f;
    split_log const boot = split(board);
    add_to(f, boot);
    f.boot_outside = boot.outside;

    board.clear_records();
    board.set_loopback(0, loopback_fill());
    channel_record* const record = accepted_record(0);
    completions const before = completion_counts();
    for (int type = 0; type < REQUEST_TYPES; ++type)
        if (issue(session.table(), static_cast<request_type>(type), record) != 0)
            throw std::runtime_error("a request was refused");
    session.table().device_poll(nullptr);
    split_log const requests = split(board);
    add_to(f, requests);
    f.poll_outside = requests.outside;
    check_board(board, "exchange counts");
    if (completion_counts().reads != before.reads + 1 ||
        completion_counts().writes != before.writes + 1)
        throw std::runtime_error("the replies did not complete");
    return f;
}

void add_sim_board_time_rows(results_table& table, const run_size& size,
                             const exchange_figures& minimum) {
    download_time const instant = time_download(instant_board(true), size.firmware_bytes);
    row r = download_row("firmware download, " + size_text(size.firmware_bytes) + ", board time",
                         instant, size.firmware_bytes, true);
    r.note = "board answering at once; the bytes are 1000 of every 1016 accesses of a block";
    table.add(r);
    download_time const latent = time_download(latent_board(true), size.firmware_bytes);
    row l = download_row("firmware download, board with its latencies", latent, size.firmware_bytes,
                         false);
    l.note =
        "first block to end of file with the board's 20 µs reactions; those waits are the board's";
    table.add(l);

    // What the access counts allow: a read is its request and its reply, a
    // write likewise, each at its handshake minimum, one access per µs.
    auto const per_exchange = [&](message_kind k) {
        exchange_stats const& s = minimum[k];
        return s.exchanges ? static_cast<double>(s.minimum) / s.exchanges : 0.0;
    };
    double const read_us =
        per_exchange(message_kind::read_request) + per_exchange(message_kind::read_reply);
    double const write_us =
        per_exchange(message_kind::write_request) + per_exchange(message_kind::write_reply);
    double const limit = 2 * US_PER_S / (read_us + write_us);
    std::uint64_t const operations = size.requests / 8;  // 12 500 reads and writes in full
    stream_result const fast = run_stream(instant_board(false), operations);
    row t =
        throughput_row("500-byte reads + writes per board second, 6 channels", fast, limit, true);
    t.note = "half reads, half writes; board answering at once; limit " + fixed(read_us, 0) +
             " accesses per read and " + fixed(write_us, 0) + " per write";
    table.add(t);
    stream_result const slow = run_stream(latent_board(false), operations);
    row s = throughput_row("500-byte reads + writes, board with its latencies", slow, limit, false);
    s.note = "20 µs reactions and 1 ms replies; the host polls between rounds";
    table.add(s);
}

}  // namespace korvid::bench
