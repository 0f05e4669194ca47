// The benchmark program: the counted figures first, then the timed ones under
// Google Benchmark, then the closing table.
//
// Options of its own, besides Google Benchmark's:
//   --korvid-quick                 small runs, to show that everything still works
//   --korvid-callgrind=WORKLOAD    run one workload (boot or requests) once, for
//                                  valgrind --tool=callgrind, and print its accesses
//   --korvid-callgrind-results=F   instruction counts that scripts/bench measured
//   --korvid-table-out=F           also write the table as Markdown to F
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/alloc_hook.h"
#include "bench/counting_board.h"
#include "bench/figures.h"
#include "bench/host.h"
#include "bench/kit_board_figures.h"
#include "bench/sim_figures.h"
#include "bench/table.h"
#include "bench/workloads.h"

// The regions that scripts/bench has callgrind count (--toggle-collect): out
// of line and with plain names so that valgrind finds them.
extern "C" [[gnu::noinline]] void korvid_bench_measured_boot(korvid::bench::driver_session* session,
                                                             bool* booted);
// The attribute has to stand on this declaration, ahead of the call in run_for_callgrind; if the
// call were inlined, there would be no function entry and exit for callgrind to toggle on.
extern "C" [[gnu::noinline]] void korvid_bench_measured_requests(const driver_table* t,
                                                                 std::uint64_t count);

namespace korvid::bench {
namespace {

// One ISA bus access; the processor time per access is held to 2 % of it.
constexpr double ISA_ACCESS_NS = 1000.0;
// 1000 ns * 0.02 = 20 ns for each access. Both the CPU rows and, through INSTRUCTION_LIMIT, the
// instruction rows are divided by this value, so changing it moves both sets of verdicts.
constexpr double CPU_LIMIT_NS = ISA_ACCESS_NS * 0.02;
// Instructions per access that keep within CPU_LIMIT_NS even on a processor
// that retires one instruction per nanosecond.
constexpr double INSTRUCTION_LIMIT = CPU_LIMIT_NS;

struct options {
    run_size size = FULL_RUN;
    bool quick = false;
    // Non-empty switches run() to a single measured workload, with no benchmarks and no table.
    std::string callgrind_workload;
    // Left empty, the two instruction rows still appear in the table, marked as not measured.
    std::string callgrind_results;
    std::string table_out;
};

// Takes this program's own options out of argv.
options take_own_options(int& argc, char** argv) {
    options o;
    // Options that are not taken are moved down over the gaps in place. The count starts at 1 to
    // keep the program name, and it never passes i, so no argument is overwritten before it is
    // read.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        auto const value = [&](const char* name) -> std::optional<std::string> {
            // The "=" is part of what must match, so "--korvid-callgrind" does not take
            // "--korvid-callgrind-results=F" and the order of the tests below does not matter. An
            // option given without "=" is not taken either.
            std::string const prefix = std::string(name) + "=";
            if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
            return std::nullopt;
        };
        if (arg == "--korvid-quick") {
            o.quick = true;
            o.size = QUICK_RUN;
        } else if (auto v = value("--korvid-callgrind")) {
            o.callgrind_workload = *v;
        } else if (auto v2 = value("--korvid-callgrind-results")) {
            o.callgrind_results = *v2;
        } else if (auto v3 = value("--korvid-table-out")) {
            o.table_out = *v3;
        } else {
            // A misspelt --korvid option ends up here too; it stays in argv, and run() refuses it
            // after Google Benchmark has taken its own flags.
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    // Keeps argv ended by a null pointer at its new length, as a C program's argument array is.
    // The slot exists because argc can only have shrunk.
    argv[argc] = nullptr;
    return o;
}

// ---- Timed workloads -----------------------------------------------------------

void fail_if_unclean(benchmark::State& state, const counting_board& board) {
    // The message count is shared by the whole program, so a benchmark must call
    // clear_host_messages before its driver work, or it would fail for messages an earlier one
    // left behind.
    if (board.protocol_faults() != 0 || host_message_count() != 0)
        state.SkipWithError("the driver left the protocol");
}

// Times only session->boot(). Each iteration needs a board that has not booted yet, so board and
// session are built anew with the clock stopped, and accesses and faults are summed across the
// boards.
void bm_boot(benchmark::State& state, std::size_t firmware_bytes) {
    firmware_folder firmware(counting_board::FIRMWARE_NAME, firmware_bytes);
    clear_host_messages();
    std::uint64_t accesses = 0;
    std::uint64_t faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<counting_board> board;
        board.emplace();
        std::optional<driver_session> session;
        session.emplace(*board);
        board->start_boot();
        state.ResumeTiming();
        bool const booted = session->boot();
        state.PauseTiming();
        if (!booted) state.SkipWithError("the counting board did not boot");
        // Read before the session is reset, because unloading the driver resets the board and that
        // access is not part of the boot.
        accesses += board->accesses();
        faults += board->protocol_faults();
        session.reset();
        // The clock must be running again when the iteration ends: the next one begins with
        // PauseTiming, and the library stops the timer itself after the last.
        state.ResumeTiming();
    }
    // Uses the summed faults in place of fail_if_unclean, since the boards went out of scope with
    // their iterations.
    if (faults != 0 || host_message_count() != 0)
        state.SkipWithError("the driver left the protocol");
    // kAvgIterations divides the sum by the iteration count, which puts accesses on the same
    // per-iteration footing as the CPU time that ns_per_access divides by them.
    state.counters["accesses"] =
        benchmark::Counter(static_cast<double>(accesses), benchmark::Counter::kAvgIterations);
}

// Boots once outside the timed loop, then times run_requests on the same session over and over.
// The firmware can be small here because its loading is not timed.
void bm_requests(benchmark::State& state, std::uint64_t requests) {
    firmware_folder firmware(counting_board::FIRMWARE_NAME, 1000);
    clear_host_messages();
    counting_board board;
    driver_session session(board);
    board.start_boot();
    if (!session.boot()) {
        state.SkipWithError("the counting board did not boot");
        return;
    }
    // The completion counts run on across benchmarks, so both they and the board's accesses are
    // taken as differences from this point, after the boot.
    completions const before = completion_counts();
    std::uint64_t const start = board.accesses();
    for (auto _ : state) run_requests(session.table(), requests, false);
    fail_if_unclean(state, board);
    std::uint64_t const completed =
        completion_counts().reads + completion_counts().writes - before.reads - before.writes;
    // Guards against a fast time that comes from work left undone: each iteration must complete as
    // many reads and writes as pending_requests_in gives for one run. With 3 iterations and 100
    // pending requests a run, exactly 300 completions are expected.
    if (completed != state.iterations() * pending_requests_in(requests))
        state.SkipWithError("not every read and write completed");
    state.counters["accesses"] = benchmark::Counter(static_cast<double>(board.accesses() - start),
                                                    benchmark::Counter::kAvgIterations);
}

// Polls a booted driver that has been given no requests. The accesses per iteration become the
// "port accesses per call" row, whose goal is exactly 1.
void bm_idle_poll(benchmark::State& state) {
    firmware_folder firmware(counting_board::FIRMWARE_NAME, 1000);
    clear_host_messages();
    counting_board board;
    driver_session session(board);
    board.start_boot();
    if (!session.boot()) {
        state.SkipWithError("the counting board did not boot");
        return;
    }
    const driver_table& t = session.table();
    std::uint64_t const start = board.accesses();
    // DoNotOptimize keeps the poll's result in use, so the compiler cannot drop it.
    for (auto _ : state) benchmark::DoNotOptimize(t.device_poll(nullptr));
    fail_if_unclean(state, board);
    state.counters["accesses"] = benchmark::Counter(static_cast<double>(board.accesses() - start),
                                                    benchmark::Counter::kAvgIterations);
}

// The accesses of a 500-byte write and its reply, made on the counting board
// directly: what the backend itself costs per access, without the driver.
[[gnu::noinline]] void replay_write_exchange(platform::machine& m) {
    // The ports sit at fixed offsets from the board's base: data at 0, flags at 2, command at 3.
    constexpr std::uint16_t data = BOARD_BASE;
    constexpr std::uint16_t flags = BOARD_BASE + 2;
    constexpr std::uint16_t cmd = BOARD_BASE + 3;
    // The last two bytes, 0x02 0x00, are the body length with the high byte first: 512. The body
    // below is 0x34 and then 511 zeros, so header, first byte and loop bound have to change
    // together.
    constexpr std::uint8_t header[6] = {0x01, 0x00, 0xF0, 0xAD, 0x02, 0x00};
    for (std::uint8_t b : header) m.port_out(data, b);
    m.port_out(data, 0x34);
    for (int i = 1; i < 512; ++i) m.port_out(data, 0);
    m.port_out(cmd, 0x04);
    m.port_in(flags);
    m.port_in(cmd);
    // From here the reply is taken: it is read as 6 header bytes and WRITE_REPLY_LEN more. The
    // whole exchange makes 537 + WRITE_REPLY_LEN accesses, and the board counts a protocol fault
    // if the replay strays, which bm_backend_alone checks.
    m.port_out(cmd, 0x05);
    m.port_in(flags);
    m.port_in(cmd);
    m.port_in(flags);
    m.port_in(cmd);
    for (int i = 0; i < 6 + WRITE_REPLY_LEN; ++i) m.port_in(data);
    m.port_out(cmd, 0x01);
    m.port_in(flags);
    m.port_in(cmd);
    m.port_out(cmd, 0x05);
    m.port_in(flags);
}

void bm_backend_alone(benchmark::State& state) {
    counting_board board;
    platform::machine* m = &board;
    // Hides from the compiler which object m points to, so that it cannot bind the port calls to
    // counting_board directly and make the backend look cheaper than it is through the interface.
    benchmark::DoNotOptimize(m);
    for (auto _ : state) replay_write_exchange(*m);
    if (board.protocol_faults() != 0) state.SkipWithError("the replay left the protocol");
    // No starting count is subtracted, as this board is new and neither booted nor driven before
    // the loop.
    state.counters["accesses"] = benchmark::Counter(static_cast<double>(board.accesses()),
                                                    benchmark::Counter::kAvgIterations);
}

// ---- Capturing the runs for the table ---------------------------------------------

struct timed_result {
    // What the table needs from one benchmark. The defaults describe a benchmark that gave
    // nothing, and ns_per_access answers 0 when there are no accesses to divide by, so callers
    // check the access count first.
    double cpu_ns_per_iteration = 0;
    double accesses_per_iteration = 0;
    bool ok = false;
    double ns_per_access() const {
        return accesses_per_iteration > 0 ? cpu_ns_per_iteration / accesses_per_iteration : 0;
    }
};

// Prints the usual console report and also keeps each benchmark's figures in results, from which
// run() builds the timed rows once all benchmarks are done.
class capturing_reporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal: scripts/bench and the tests read plain text.
    capturing_reporter() : ConsoleReporter(::isatty(1) != 0 ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions, the median stands for the benchmark.
            bool const aggregate = run.run_type == Run::RT_Aggregate;
            // Mean, deviation and other aggregates are passed over. Single repetitions do get
            // stored, but the median is reported after them and replaces them under the same name.
            if (aggregate && run.aggregate_name != "median") continue;
            timed_result r;
            r.ok = !run.error_occurred;
            // The adjusted time is per iteration in the benchmark's own unit. Dividing by the
            // unit's multiplier gives seconds, then 1e9 gives nanoseconds: 2.5 ms / 1000 = 0.0025
            // s = 2,500,000 ns.
            r.cpu_ns_per_iteration =
                run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            auto const found = run.counters.find("accesses");
            if (found != run.counters.end()) r.accesses_per_iteration = found->second.value;
            results[run.run_name.function_name] = r;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, timed_result> results;
};

// These names serve both to register and to look up. find_result matches by prefix, so none of
// them may be the beginning of another.
const std::string BOOT_BENCH = "cpu/boot";
const std::string REQUESTS_BENCH = "cpu/requests_with_replies";
const std::string IDLE_BENCH = "cpu/idle_poll";
const std::string BACKEND_BENCH = "cpu/counting_backend_alone";

// The names carry the run's size after a slash. The sizes are captured by value because the
// lambdas run later, in RunSpecifiedBenchmarks.
void register_benchmarks(const run_size& size) {
    benchmark::RegisterBenchmark(
        (BOOT_BENCH + "/firmware_bytes:" + std::to_string(size.firmware_bytes)).c_str(),
        [bytes = size.firmware_bytes](benchmark::State& s) { bm_boot(s, bytes); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        (REQUESTS_BENCH + "/requests:" + std::to_string(size.requests)).c_str(),
        [n = size.requests](benchmark::State& s) { bm_requests(s, n); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(IDLE_BENCH.c_str(), bm_idle_poll);
    benchmark::RegisterBenchmark(BACKEND_BENCH.c_str(), bm_backend_alone)
        ->Unit(benchmark::kMicrosecond);
}

// The pointer leads into the reporter's map and is good only while the reporter lives. It is null
// when the benchmark did not run, for instance because a filter left it out.
const timed_result* find_result(const capturing_reporter& rep, const std::string& prefix) {
    for (const auto& [name, result] : rep.results)
        if (name.rfind(prefix, 0) == 0) return &result;
    return nullptr;
}

// At 5 ns an access the ratio is 5 / 20 = 0.250 and the goal is met. A benchmark that is absent,
// failed or counted no accesses gives a "not measured" row instead of a division by zero.
row cpu_row(const std::string& name, const timed_result* r) {
    row out;
    out.figure = name;
    out.limit = with_unit(CPU_LIMIT_NS, 1, "ns");
    out.goal = "<= 1.000";
    if (r == nullptr || !r->ok || r->accesses_per_iteration == 0) {
        out.measured = "-";
        out.ratio = "-";
        out.outcome = verdict::not_measured;
        return out;
    }
    double const ns = r->ns_per_access();
    out.measured = with_unit(ns, 2, "ns");
    out.ratio = fixed(ns / CPU_LIMIT_NS, 3);
    // Judged on the unrounded time, so 20.001 ns is a miss although its ratio shows as 1.000.
    out.outcome = ns <= CPU_LIMIT_NS ? verdict::met : verdict::missed;
    return out;
}

// ---- Instruction counts from callgrind --------------------------------------------

struct instruction_count {
    double total = 0;       // every instruction of the measured region
    double board = 0;       // the counting board's own
    double host = 0;        // the host's: the entry hook, callbacks, the workload loop
    double forwarding = 0;  // the native platform handing ports and tick to the board
    double accesses = 0;
    // The driver's share is what is left once the other three are taken off: 1000 in total, with
    // 300 board, 200 host and 100 forwarding, leaves 400. The three must not overlap, or the
    // driver would look cheaper than it is.
    double driver() const { return total - board - host - forwarding; }
};

// Each line holds a workload name and five numbers separated by blanks, in the order read below. A
// line that does not parse is skipped, a repeated workload replaces the earlier one, and a file
// that cannot be opened gives an empty map, which shows as "not measured".
std::map<std::string, instruction_count> read_callgrind_results(const std::string& path) {
    std::map<std::string, instruction_count> counts;
    if (path.empty()) return counts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string workload;
        instruction_count c;
        if (fields >> workload >> c.total >> c.board >> c.host >> c.forwarding >> c.accesses)
            counts[workload] = c;
    }
    return counts;
}

row instruction_row(const std::string& name, const std::map<std::string, instruction_count>& all,
                    const std::string& workload) {
    row out;
    out.figure = name;
    out.limit = fixed(INSTRUCTION_LIMIT, 1);
    out.goal = "<= 1.000";
    auto const found = all.find(workload);
    if (found == all.end() || found->second.accesses == 0) {
        out.measured = "-";
        out.ratio = "-";
        out.outcome = verdict::not_measured;
        out.note = "counted by scripts/bench under valgrind --tool=callgrind";
        return out;
    }
    instruction_count const& c = found->second;
    // Only the driver's share is held to the limit: 400 instructions over 50 accesses are 8.0
    // each, a ratio of 0.400. The other shares go into the note.
    double const per_access = c.driver() / c.accesses;
    out.measured = fixed(per_access, 1);
    out.ratio = fixed(per_access / INSTRUCTION_LIMIT, 3);
    out.outcome = per_access <= INSTRUCTION_LIMIT ? verdict::met : verdict::missed;
    out.note = "the driver's own instructions; per access the native platform's forwarding adds " +
               fixed(c.forwarding / c.accesses, 1) + ", the host " + fixed(c.host / c.accesses, 1) +
               " and the counting board " + fixed(c.board / c.accesses, 1) +
               "; the limit is what a processor retiring one instruction per ns runs in 20 ns";
    return out;
}

// ---- Callgrind mode ------------------------------------------------------------------

int run_for_callgrind(const options& o) {
    // Runs the workload once, without Google Benchmark, which would repeat it. Building the
    // session, and for "requests" the boot as well, happens outside the korvid_bench_measured
    // functions and so outside the counted region.
    clear_host_messages();
    counting_board board;
    std::uint64_t before = 0;
    if (o.callgrind_workload == "boot") {
        firmware_folder firmware(counting_board::FIRMWARE_NAME, o.size.firmware_bytes);
        driver_session session(board);
        board.start_boot();
        bool booted = false;
        korvid_bench_measured_boot(&session, &booted);
        if (!booted) throw std::runtime_error("the counting board did not boot");
    } else if (o.callgrind_workload == "requests") {
        firmware_folder firmware(counting_board::FIRMWARE_NAME, 1000);
        driver_session session(board);
        board.start_boot();
        if (!session.boot()) throw std::runtime_error("the counting board did not boot");
        // The boot's accesses are taken off here, since its instructions are not counted for this
        // workload either.
        before = board.accesses();
        korvid_bench_measured_requests(&session.table(), o.size.requests);
    } else {
        std::fprintf(stderr, "unknown workload '%s' (boot or requests)\n",
                     o.callgrind_workload.c_str());
        return 2;
    }
    // Stands after the blocks above so that the session is already destroyed and its unload is
    // held to the protocol too.
    if (board.protocol_faults() != 0 || host_message_count() != 0)
        throw std::runtime_error("the driver left the protocol");
    // The boot's count leaves out the unload's reset, which is not measured.
    std::printf("accesses %llu\n",
                static_cast<unsigned long long>(board.accesses() - before -
                                                (o.callgrind_workload == "boot" ? 1 : 0)));
    return 0;
}

// Puts the rows into Google Benchmark's context, which is reported before the first benchmark. It
// therefore has to be called before RunSpecifiedBenchmarks, and the timed rows, known only
// afterwards, cannot go this way.
void add_to_json_context(const results_table& t) {
    for (const row& r : t.rows())
        benchmark::AddCustomContext(r.figure, r.measured + " | limit " + r.limit + " | ratio " +
                                                  r.ratio + " | " + verdict_text(r.outcome));
}

void append(results_table& to, const results_table& from) {
    for (const row& r : from.rows()) to.add(r);
}

int run(int argc, char** argv) {
    options const o = take_own_options(argc, argv);
    // Taken before the library is initialised and before any counted figure is worked out, so that
    // callgrind mode runs nothing else.
    if (!o.callgrind_workload.empty()) return run_for_callgrind(o);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

    results_table exchanges, board_time, counted;
    // Worked out once and used twice, for the exchange rows and for the board time rows.
    exchange_figures const sim_exchanges = sim_exchange_figures();
    add_exchange_rows(exchanges, sim_exchanges, counting_exchange_figures());
    add_sim_board_time_rows(board_time, o.size, sim_exchanges);
    add_allocation_row(counted, o.size);
    add_kit_board_rows(counted, o.size);
    add_stack_rows(counted);
    add_to_json_context(exchanges);
    add_to_json_context(board_time);
    add_to_json_context(counted);

    register_benchmarks(o.size);
    capturing_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    results_table timed;
    std::string const kib = size_text(o.size.firmware_bytes);
    timed.add(
        cpu_row("CPU per access: boot, " + kib + " firmware", find_result(reporter, BOOT_BENCH)));
    timed.add(
        cpu_row("CPU per access: " + std::to_string(o.size.requests) + " requests with replies",
                find_result(reporter, REQUESTS_BENCH)));
    const timed_result* const backend = find_result(reporter, BACKEND_BENCH);
    // Added only when it ran. The time is already contained in the rows above, so it is shown for
    // information, with no goal to meet.
    if (backend != nullptr && backend->ok) {
        row r = cpu_row("CPU per access: counting board alone (included above)", backend);
        r.outcome = verdict::info;
        r.goal = "";
        timed.add(r);
    }
    auto const instructions = read_callgrind_results(o.callgrind_results);
    timed.add(instruction_row("instructions per access: boot, " + kib + " firmware", instructions,
                              "boot"));
    timed.add(
        instruction_row("instructions per access: " + std::to_string(o.size.requests) + " requests",
                        instructions, "requests"));
    const timed_result* const idle = find_result(reporter, IDLE_BENCH);
    row idle_accesses;
    idle_accesses.figure = "idle poll: port accesses per call";
    idle_accesses.limit = "1";
    idle_accesses.goal = "= 1.000";
    row idle_time;
    idle_time.figure = "idle poll: CPU time per call";
    idle_time.limit = "-";
    idle_time.ratio = "-";
    idle_time.outcome = verdict::info;
    if (idle != nullptr && idle->ok) {
        // With a limit of 1 the ratio is the measured value itself.
        idle_accesses.measured = fixed(idle->accesses_per_iteration, 3);
        idle_accesses.ratio = fixed(idle->accesses_per_iteration, 3);
        // Compares the rounded text, so the goal is met to three decimals: 1.0004 passes as
        // "1.000", while 1.002 is a miss.
        idle_accesses.outcome = idle_accesses.ratio == "1.000" ? verdict::met : verdict::missed;
        idle_time.measured = with_unit(idle->cpu_ns_per_iteration, 1, "ns");
    } else {
        idle_accesses.measured = idle_time.measured = idle_accesses.ratio = "-";
        idle_accesses.outcome = verdict::not_measured;
    }
    timed.add(idle_accesses);
    timed.add(idle_time);

    // The closing table has its own order: the timed rows stand second though they were measured
    // last.
    results_table all;
    append(all, exchanges);
    append(all, timed);
    append(all, board_time);
    append(all, counted);
    std::printf("\n");
    if (sanitized_build())
        std::printf(
            "This build runs under sanitizers: its times and stack depths are not the "
            "driver's.\n\n");
    all.print(stdout);
    if (!o.table_out.empty()) {
        std::ofstream out(o.table_out);
        out << all.markdown();
    }
    benchmark::Shutdown();
    // A missed goal shows only in the table and leaves the exit status at 0. Refused arguments
    // give 2, and an exception gives 1 through main.
    return 0;
}

}  // namespace
}  // namespace korvid::bench

// Holds the boot call alone, so the counted region takes in no setup. The result goes out through
// a pointer for the caller to check outside the region.
extern "C" void korvid_bench_measured_boot(korvid::bench::driver_session* session, bool* booted) {
    *booted = session->boot();
}

// Makes the same run_requests call as bm_requests, so the instruction count and the CPU time
// describe the same work.
extern "C" void korvid_bench_measured_requests(const driver_table* t, std::uint64_t count) {
    korvid::bench::run_requests(*t, count, false);
}

// Workloads throw when the driver fails to boot or leaves the protocol; catching it here unwinds
// the stack, so the temporary firmware folder's destructor runs before the program exits with 1.
int main(int argc, char** argv) {
    try {
        return korvid::bench::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvid_bench: %s\n", e.what());
        return 1;
    }
}
