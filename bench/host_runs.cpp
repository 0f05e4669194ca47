// korvid_host_bench: korvid-host on a long throughput run, with and without
// the trace and the timeline written to files. Each row runs the program
// once as a child process and reports its peak resident memory (the
// kernel's count for the child, from wait4) and its wall time against the
// board time it simulates (from the program's own summary). The goals: at
// most 64 MB resident in every row, and the run at least 30 times faster
// than the board. It exits 1 only when a run itself failed.
//
//   korvid_host_bench --host PATH --out DIR [--requests N] [--table-out FILE]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double MEMORY_GOAL_MB = 64.0;
constexpr double SPEED_GOAL = 30.0;  // board time over wall time

struct row {
    const char* name;
    bool trace;
    bool timeline;
};
constexpr row ROWS[] = {
    {"summary only", false, false},
    {"--trace FILE", true, false},
    {"--timeline FILE", false, true},
    {"--trace and --timeline", true, true},
};

struct outcome {
    int status = -1;
    double wall_s = 0;
    double board_s = 0;
    double peak_mb = 0;
    std::uintmax_t trace_bytes = 0;
    std::uintmax_t timeline_bytes = 0;
};

// "  board time    67296.001 ms" in the summary.
std::optional<double> board_seconds(const std::string& output) {
    std::size_t const at = output.find("  board time    ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(output.c_str() + at + 16, nullptr) / 1000.0;
}

outcome run(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    auto const start = std::chrono::steady_clock::now();
    pid_t const child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    // Only the summary matters; the rest is read and let go.
    std::string tail;
    char buffer[65536];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        tail.append(buffer, static_cast<std::size_t>(n));
        if (tail.size() > 1 << 20) tail.erase(0, tail.size() - (1 << 16));
    }
    close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    outcome o;
    o.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    o.board_s = board_seconds(tail).value_or(0);
    return o;
}

std::string verdict(const outcome& o) {
    bool const memory = o.peak_mb <= MEMORY_GOAL_MB;
    bool const speed = o.wall_s > 0 && o.board_s / o.wall_s >= SPEED_GOAL;
    if (o.status != 0) return fmt::format("no (exit {})", o.status);
    if (memory && speed) return "yes";
    return fmt::format("memory {}, speed {}", memory ? "yes" : "no", speed ? "yes" : "no");
}

// The 1-minute load average, for how busy the machine was; empty where
// the system does not say.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    return in >> one ? one : std::string();
}

std::string size_text(std::uintmax_t bytes) {
    if (bytes == 0) return "-";
    return fmt::format("{:.0f} MB", static_cast<double>(bytes) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    std::string host;
    std::string out_dir = ".";
    std::string table_out;
    long requests = 1'000'000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const flag = argv[i];
        if (flag == "--host")
            host = argv[i + 1];
        else if (flag == "--out")
            out_dir = argv[i + 1];
        else if (flag == "--requests")
            requests = std::strtol(argv[i + 1], nullptr, 10);
        else if (flag == "--table-out")
            table_out = argv[i + 1];
    }
    if (host.empty()) {
        std::fprintf(stderr,
                     "usage: korvid_host_bench --host PATH --out DIR [--requests N] "
                     "[--table-out FILE]\n");
        return 2;
    }
    namespace fs = std::filesystem;
    std::string const trace = (fs::path(out_dir) / "host-run.trace").string();
    std::string const timeline = (fs::path(out_dir) / "host-run.json").string();

    std::string table = fmt::format(
        "korvid-host --requests {} --size 500 --channels 6:\n\n"
        "| run | board time | wall time | faster than the board | peak resident | files "
        "written | goals met? |\n|---|---:|---:|---:|---:|---:|---|\n",
        requests);
    bool all_ran = true;
    std::string const load_before = load_average();
    for (const row& r : ROWS) {
        std::vector<std::string> args = {
            host, "--requests", std::to_string(requests), "--size", "500", "--channels", "6"};
        if (r.trace) args.insert(args.end(), {"--trace", trace});
        if (r.timeline) args.insert(args.end(), {"--timeline", timeline});
        std::fprintf(stderr, "korvid-host, %s ...\n", r.name);
        outcome o = run(args);
        std::error_code ec;
        if (r.trace) o.trace_bytes = fs::file_size(trace, ec);
        if (r.timeline) o.timeline_bytes = fs::file_size(timeline, ec);
        fs::remove(trace, ec);
        fs::remove(timeline, ec);
        std::string const v = verdict(o);
        all_ran = all_ran && o.status == 0;
        table += fmt::format("| {} | {:.1f} s | {:.1f} s | {:.1f}x | {:.1f} MB | {} | {} |\n",
                             r.name, o.board_s, o.wall_s, o.wall_s > 0 ? o.board_s / o.wall_s : 0,
                             o.peak_mb, size_text(o.trace_bytes + o.timeline_bytes), v);
    }
    table += fmt::format(
        "\nGoals: at most {:.0f} MB resident in every row; the run at least {:.0f} times faster "
        "than the board time it simulates.\n",
        MEMORY_GOAL_MB, SPEED_GOAL);
    if (std::string const load_after = load_average(); !load_before.empty())
        table += fmt::format(
            "Machine load (1-minute load average) before and after the runs: {} and {}, on {} "
            "processors.\n",
            load_before, load_after, sysconf(_SC_NPROCESSORS_ONLN));
    std::fputs(table.c_str(), stdout);
    if (!table_out.empty()) std::ofstream(table_out) << table;
    // The goals are figures to read; only a run that failed fails here.
    return all_ran ? 0 : 1;
}
