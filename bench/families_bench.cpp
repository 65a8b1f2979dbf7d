// What the record families cost: the parallel program with --families all against the same
// command with the spans alone, as whole commands, at several heights, on one thread and on
// every processor.
//
// Each run searches one range [H, H + L) to its end (--until) in a scratch directory of its own,
// from a checkpoint at H with a best span that nothing beats (so the spans log nothing; the
// families start with nothing to beat, as a range of a campaign does, and log their first
// records there). The two commands run in turn, A B A B ..., so that both see much the same
// load; each figure is the wall time of a whole process, from its start to its end, and the
// ratio is taken pair by pair, so that a drift of the machine's speed weighs little. L is a
// whole number of rounds of every worker's run of pieces, so that the pieces fall alike.
//
// Usage: families-bench [--parallel PATH] [--heights H,H,...] [--threads T,T,...] [--runs N]
//        (defaults: the program built beside it; 10^12 and 10^18; 1 and every processor; 5 runs
//        of each command after one warm-up pair)
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "parallel.hpp"

#ifndef PARALLEL_PATH
#define PARALLEL_PATH ""  // not built in this tree: give it with --parallel
#endif

namespace {

// About how many seconds one run should take: long enough that the start-up weighs little.
constexpr double RUN_S = 6;

// Integers one thread searches a second, roughly, for sizing the ranges (measured: 10^9 in
// 0.3 s at 10^12, 0.45 s at 10^18).
double rough_rate(uint64_t height) {
    return height >= 1000000000000000 ? 2.2e9 : 3.3e9;
}

struct Timed {
    double wall_s = 0;
    double cpu_s = 0;
    long peak_kb = 0;
};

// One whole run of `command` over [height, height + length).
Timed run_once(const std::vector<std::string>& command, uint64_t height, uint64_t length) {
    const std::filesystem::path dir = make_scratch_dir("families-bench");
    write_checkpoint(dir, height, NO_RECORD);
    std::vector<std::string> argv = command;
    argv.insert(argv.end(), {"--until", std::to_string(height + length)});
    const Clock::time_point started = Clock::now();
    const pid_t pid = start_child(argv, dir);
    bool ok = false;
    Timed timed;
    timed.peak_kb = reap(pid, ok, &timed.cpu_s);
    timed.wall_s = seconds_since(started);
    if (!ok) {
        fail("families-bench", command[0] + " failed from " + std::to_string(height), dir);
    }
    std::filesystem::remove_all(dir);
    return timed;
}

double minimum(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

void measure(const std::string& parallel, uint64_t height, int threads, int runs) {
    // Whole rounds of every worker's run, and about RUN_S seconds of work.
    const uint64_t round = static_cast<uint64_t>(threads) * run_length(height, WINDOW) * WINDOW;
    const auto wanted = static_cast<uint64_t>(RUN_S * rough_rate(height) * threads);
    const uint64_t length = std::max<uint64_t>(1, wanted / round) * round;
    const std::vector<std::string> spans{parallel, "--threads", std::to_string(threads)};
    std::vector<std::string> families = spans;
    families.insert(families.end(), {"--families", "all"});
    std::vector<double> a, b, ratio, cpu_ratio;
    long a_peak = 0, b_peak = 0;
    for (int run = -1; run < runs; ++run) {  // -1: the warm-up pair, not counted
        const Timed with = run_once(families, height, length);
        const Timed without = run_once(spans, height, length);
        if (run < 0) {
            continue;
        }
        a.push_back(with.wall_s);
        b.push_back(without.wall_s);
        ratio.push_back(with.wall_s / without.wall_s);
        cpu_ratio.push_back(with.cpu_s / without.cpu_s);
        a_peak = std::max(a_peak, with.peak_kb);
        b_peak = std::max(b_peak, without.peak_kb);
    }
    std::printf("%-6s %4d %9s %8.3f %8.3f %8.3f %8.3f %9.4f %9.4f %9.4f %9.4f %8.1f %8.1f\n",
                height_name(height).c_str(), threads, height_name(length).c_str(), minimum(a),
                median(a), minimum(b), median(b), minimum(ratio), median(ratio),
                *std::max_element(ratio.begin(), ratio.end()), median(cpu_ratio), megabytes(a_peak),
                megabytes(b_peak));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int all_threads = static_cast<int>(available_processors());
    CommandBenchOptions options{
        PARALLEL_PATH, {1000000000000, 1000000000000000000}, {1, all_threads}, 5};
    if (!parse_command_bench_options("families-bench", "--runs", UINT64_MAX - 10000 * WINDOW, 1024,
                                     argc, argv, options)) {
        return 2;
    }
    std::string parallel = options.parallel;
    const std::vector<uint64_t>& heights = options.heights;
    const std::vector<int>& thread_counts = options.thread_counts;
    const int runs = options.count;
    if (parallel.empty()) {
        std::fprintf(stderr, "families-bench: give the parallel program with --parallel PATH\n");
        return 2;
    }
    parallel = std::filesystem::absolute(parallel).lexically_normal().string();
    std::printf(
        "families-bench: whole runs of a range [H, H + L), %d of each command after a warm-up "
        "pair, in turn\n"
        "  A  %s --threads T --families all --until H+L\n"
        "  B  %s --threads T --until H+L\n"
        "  wall seconds (min, median), A/B pair by pair (min, median, max), A/B of processor "
        "seconds (median), peak MB (wait4 ru_maxrss)\n"
        "  target: A/B median <= 1.03, A's peak as B's\n",
        runs, parallel.c_str(), parallel.c_str());
    std::printf("machine: nproc %ld, processors this may run on %d, load average at start %s\n",
                sysconf(_SC_NPROCESSORS_ONLN), all_threads, load_average().c_str());
    std::printf("%-6s %4s %9s %8s %8s %8s %8s %9s %9s %9s %9s %8s %8s\n", "height", "T", "L",
                "A min", "A med", "B min", "B med", "A/B min", "A/B med", "A/B max", "cpu A/B",
                "A MB", "B MB");
    std::fflush(stdout);
    for (const uint64_t height : heights) {
        for (const int threads : thread_counts) {
            measure(parallel, height, threads, runs);
        }
    }
    std::printf("machine: load average at end %s\n", load_average().c_str());
    return 0;
}
