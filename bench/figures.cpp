// Counted figures on the counting board.
#include "bench/figures.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "bench/alloc_hook.h"
#include "bench/counting_board.h"
#include "bench/host.h"
#include "bench/stack_probe.h"
#include "bench/workloads.h"
#include "link/board_link.h"

namespace korvid::bench {
namespace {

// A stack budget of one 4 KiB page: a call that stays within it never needs
// the stack probing of larger frames, whatever thread the host calls from.
constexpr std::size_t STACK_BUDGET = 4096;

struct exchange_row {
    message_kind kind;
    const char* name;
};

// Each kind listed here must occur in the scenario, for add_exchange_rows throws on a kind with no
// exchange.
constexpr exchange_row EXCHANGE_ROWS[] = {
    {message_kind::file_block, "accesses: file block (1000 bytes)"},
    {message_kind::end_of_file, "accesses: end of file"},
    {message_kind::query_answer, "accesses: query answer"},
    {message_kind::request_30, "accesses: request 0x30"},
    {message_kind::request_3d, "accesses: request 0x3D"},
    {message_kind::request_3f, "accesses: request 0x3F"},
    {message_kind::request_36, "accesses: request 0x36"},
    {message_kind::read_request, "accesses: read request 0x35 (500 bytes)"},
    {message_kind::write_request, "accesses: write request 0x34 (500 bytes)"},
    {message_kind::read_reply, "accesses: read reply (500 bytes)"},
    {message_kind::write_reply, "accesses: write reply"},
};

// The host message count is shared by the whole program, so each scenario calls
// clear_host_messages first; otherwise an earlier text would fail a later run.
void check_clean(const counting_board& board, const char* what) {
    if (board.protocol_faults() != 0 || host_message_count() != 0)
        throw std::runtime_error(std::string(what) + ": the driver left the protocol (" +
                                 last_host_message() + ")");
}

row ratio_row(std::string name, double measured, double limit, const char* unit, int decimals) {
    row r;
    r.figure = std::move(name);
    r.measured = with_unit(measured, decimals, unit);
    r.limit = with_unit(limit, decimals, unit);
    // A limit of zero gives ratio 0, which is reported as missed, and avoids the division.
    double const ratio = limit > 0 ? measured / limit : 0;
    r.ratio = fixed(ratio, 3);
    r.goal = "= 1.000";
    // The verdict compares the printed text, so it always agrees with the ratio shown: 1.0004
    // prints as 1.000 and is met, 1.0006 prints as 1.001 and is missed.
    r.outcome = fixed(ratio, 3) == "1.000" ? verdict::met : verdict::missed;
    return r;
}

}  // namespace

exchange_figures counting_exchange_figures() {
    // Declared first so that the folder outlives the session; the host's file prefix points into
    // this object. The board likewise outlives the session that drives it.
    firmware_folder firmware(counting_board::FIRMWARE_NAME, EXCHANGE_FIRMWARE_BYTES);
    clear_host_messages();
    counting_board board;
    driver_session session(board);
    board.start_boot();
    if (!session.boot()) throw std::runtime_error("the counting board did not boot");
    exchange_figures f;
    // Taken right after the boot, before the requests and the poll can add to the same running
    // total.
    f.boot_outside = board.accesses_outside_exchanges();

    // Each request once on channel 0, then one poll for the two replies.
    channel_record* const record = accepted_record(0);
    for (int type = 0; type < REQUEST_TYPES; ++type)
        if (issue(session.table(), static_cast<request_type>(type), record) != 0)
            throw std::runtime_error("a request was refused");
    // The total only grows, so the difference around the poll isolates what the poll added.
    std::uint64_t const before_poll = board.accesses_outside_exchanges();
    session.table().device_poll(nullptr);
    f.poll_outside = board.accesses_outside_exchanges() - before_poll;
    check_clean(board, "exchange counts");
    for (std::size_t k = 0; k < MESSAGE_KINDS; ++k)
        f.kinds[k] = board.stats(static_cast<message_kind>(k));
    return f;
}

void add_exchange_rows(results_table& table, const exchange_figures& sim,
                       const exchange_figures& counting) {
    for (const exchange_row& e : EXCHANGE_ROWS) {
        exchange_stats const& s = sim[e.kind];
        // An absent kind is an error in the scenario; stopping here also keeps the averages below
        // from dividing by zero.
        if (s.exchanges == 0) throw std::runtime_error(std::string("no exchange: ") + e.name);
        double const n = static_cast<double>(s.exchanges);
        row r = ratio_row(e.name, static_cast<double>(s.accesses) / n,
                          static_cast<double>(s.minimum) / n, "", 1);
        exchange_stats const& c = counting[e.kind];
        // Compares the two averages by cross-multiplying, which stays exact in integers: 24
        // accesses in 2 exchanges match 12 in 1, as 12 * 2 equals 24 * 1. A mismatch adds a note
        // but leaves the verdict to the simulated board's figures.
        if (c.exchanges == 0 || c.accesses * s.exchanges != s.accesses * c.exchanges)
            r.note = "the counting board saw " +
                     fixed(c.exchanges ? static_cast<double>(c.accesses) / c.exchanges : 0, 1) +
                     " accesses per exchange";
        table.add(r);
    }
    // The boot's own handshakes: hello (flag read, status read, command) and
    // drain (flag read, status read, command, 1024 data reads, command).
    constexpr std::uint64_t HELLO_AND_DRAIN = 3 + 1028;
    // The limit is 3 + 1028 = 1031 accesses, set against the simulated board's count alone.
    row boot = ratio_row("accesses: boot hello and drain", static_cast<double>(sim.boot_outside),
                         static_cast<double>(HELLO_AND_DRAIN), "", 0);
    table.add(boot);

    row outside;
    outside.figure = "accesses outside exchanges: collecting poll";
    outside.measured = integer(sim.poll_outside);
    outside.limit = "1";
    // With a limit of 1 the ratio is the count itself. The verdict also needs the counting board
    // to have seen exactly one, though only the simulated count is printed.
    outside.ratio = fixed(static_cast<double>(sim.poll_outside), 3);
    outside.goal = "= 1.000";
    outside.outcome =
        sim.poll_outside == 1 && counting.poll_outside == 1 ? verdict::met : verdict::missed;
    outside.note = "the poll's closing look at the flag port";
    table.add(outside);
}

void add_allocation_row(results_table& table, const run_size& size) {
    row r;
    r.figure = "heap allocations: boot (" + size_text(size.firmware_bytes) + ") + " +
               integer(size.requests) + " requests";
    r.limit = "0";
    r.ratio = "-";
    r.goal = "= 0";
    // Without the hook the counters would stay at zero and look like a pass, so the row is marked
    // as not measured and no driver is run.
    if (!allocation_hook_installed()) {
        r.measured = "-";
        r.outcome = verdict::not_measured;
        r.note = "this build keeps the sanitizer's allocator; run the native build";
        table.add(r);
        return;
    }
    firmware_folder firmware(counting_board::FIRMWARE_NAME, size.firmware_bytes);
    clear_host_messages();
    counting_board board;
    // The totals are global and outlast a scenario, so they are cleared before the first armed
    // scope.
    clear_allocation_counts();
    {
        // An optional lets the session's construction and destruction each fall in an armed scope
        // while the benchmark's steps between them stay uncounted. It holds the session in place,
        // so emplace needs no heap of its own.
        std::optional<driver_session> session;
        {
            armed_allocations const armed;
            session.emplace(board);  // module load
        }
        board.start_boot();
        // Carried out of the armed scope so that building the exception does not count as the
        // driver's allocation.
        bool booted;
        {
            armed_allocations const armed;
            booted = session->boot();
        }
        if (!booted) throw std::runtime_error("the counting board did not boot");
        run_requests(session->table(), size.requests, true);
        armed_allocations const armed;
        // The reset is explicit because armed, declared later, is destroyed before session; left
        // to the end of the block, the unload would run with the hook disarmed.
        session.reset();  // module unload
    }
    check_clean(board, "allocations");
    allocation_totals const t = allocation_counts();
    r.measured = integer(t.allocations);
    r.outcome = t.allocations == 0 ? verdict::met : verdict::missed;
    if (t.allocations != 0)
        r.note = integer(t.allocations) + " allocations of " + integer(t.bytes) + " bytes, " +
                 integer(t.frees) + " frees";
    table.add(r);
}

// The order of the measured calls matters, since each depends on the state the one before left:
// the boot comes first, then the requests that queue the replies, then the poll that collects
// them, and last a poll with nothing waiting.
void add_stack_rows(results_table& table) {
    firmware_folder firmware(counting_board::FIRMWARE_NAME, EXCHANGE_FIRMWARE_BYTES);
    clear_host_messages();
    counting_board board;
    driver_session session(board);
    board.start_boot();

    struct measured_call {
        std::string name;
        std::size_t depth;
    };
    std::vector<measured_call> calls;
    bool booted = false;
    // The result leaves through a captured variable, so the check can wait until the measurement
    // is over.
    auto boot = [&] { booted = session.boot(); };
    calls.push_back({"device_init (query, file, done)", stack_depth_of(boot)});
    if (!booted) throw std::runtime_error("the counting board did not boot");

    static constexpr const char* REQUEST_NAMES[] = {"channel_request_30", "channel_request_3d",
                                                    "channel_request_3f", "channel_request_36",
                                                    "channel_read",       "channel_write"};
    channel_record* const record = accepted_record(0);
    std::size_t deepest_request = 0;
    int deepest_type = 0;
    for (int type = 0; type < REQUEST_TYPES; ++type) {
        auto call = [&] { issue(session.table(), static_cast<request_type>(type), record); };
        std::size_t const depth = stack_depth_of(call);
        // Only the deepest request gets a row. The strict comparison keeps the earlier type on a
        // tie: depths 900, 1200, 1200 report the second.
        if (depth > deepest_request) {
            deepest_request = depth;
            deepest_type = type;
        }
    }
    calls.push_back(
        {std::string("deepest request (") + REQUEST_NAMES[deepest_type] + ")", deepest_request});
    auto poll_replies = [&] { session.table().device_poll(nullptr); };
    calls.push_back({"device_poll with a read and a write reply", stack_depth_of(poll_replies)});
    // The same call as poll_replies; what differs is the board, whose replies the previous poll
    // has already collected.
    auto poll_idle = [&] { session.table().device_poll(nullptr); };
    calls.push_back({"device_poll, idle", stack_depth_of(poll_idle)});
    check_clean(board, "stack");

    for (const measured_call& c : calls) {
        row r;
        r.figure = "stack: " + c.name;
        r.measured = integer(c.depth) + " B";
        r.limit = integer(STACK_BUDGET) + " B";
        r.ratio = fixed(static_cast<double>(c.depth) / STACK_BUDGET, 3);
        r.goal = "<= 1.000, budget";
        // Judged on the bytes, not on the rounded ratio: 4096 is met, while 4097 is missed
        // although its ratio also prints as 1.000.
        r.outcome = c.depth <= STACK_BUDGET ? verdict::met : verdict::missed;
        table.add(r);
    }
}

}  // namespace korvid::bench
