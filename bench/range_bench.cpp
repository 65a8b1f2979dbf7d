// Times whole commands over one range: the parallel program on T threads against T separate
// one-thread searches of the range's T consecutive equal parts, run at the same time, as a user
// would run them on the same cores.
//
// Each height's range [A, B) holds T * PARTS pieces of 10^9 integers, PARTS chosen per height so
// that the commands take some seconds at the bottom and some 30 s at 10^18, where each search's
// sieve is set up in about half a second. The parallel command is
// `prime-span-records-parallel --threads T --until B` from the checkpoint "A" CR LF "2147483647"
// (a best no span beats, so no record fires); the separate ones are
// `prime-span-records-parallel --threads 1 --until B_i`, each from "A_i" and the same best, in a
// directory of its own. Each time is from the first start to the last exit, start-up, set-up
// and the range's last piece included. The two are run in turn, `--rounds` times; the figures
// are the medians, the ratio the median of the rounds' ratios (separate / parallel: 1 means as
// fast, more means the parallel program is faster). Peak memory is each process's largest
// resident size (wait4's ru_maxrss): the parallel program's, and the separate searches' summed,
// since they run at the same time. Both must end with status 0 and the same count of primes in
// their checkpoints' third lines, the parallel one's being the separate ones' summed.
//
// Usage: range-bench [--parallel PATH] [--heights H,H,...] [--threads T,T,...] [--rounds N]
//        (defaults: the program built beside it; 10^12, 10^15, 10^18; 4 and 8; 1 round)
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

constexpr double TARGET = 0.95;

struct Timed {
    double wall_s = 0;
    long peak_kb = 0;      // the largest of the processes
    long sum_peak_kb = 0;  // their peaks summed
    uint64_t count = 0;    // the primes the checkpoints tally, summed
};

// Pieces per thread at a height: a few seconds' work at the bottom, some 30 s at 10^18.
uint64_t parts_at(uint64_t height) {
    if (height >= 100000000000000000) {
        return 80;
    }
    return height >= 10000000000000 ? 40 : 48;
}

// The count in the checkpoint's third line ("origin count sum"), or none.
std::optional<uint64_t> tallied_count(const std::filesystem::path& dir) {
    std::ifstream file(dir / "start3.txt", std::ios::binary);
    uint64_t start = 0, origin = 0, count = 0;
    int64_t best = 0;
    if (!(file >> start >> best >> origin >> count)) {
        return std::nullopt;
    }
    return count;
}

// Runs the searches [from_i, until_i) at once, each on `threads` threads in its own directory,
// and waits for the last.
Timed run_together(const std::string& parallel, const std::vector<uint64_t>& bounds, int threads) {
    std::vector<std::filesystem::path> dirs;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        dirs.push_back(make_scratch_dir("range-bench"));
        write_checkpoint(dirs.back(), bounds[i], NO_RECORD);
    }
    std::vector<pid_t> pids;
    const Clock::time_point started = Clock::now();
    for (size_t i = 0; i < dirs.size(); ++i) {
        pids.push_back(start_child({parallel, "--threads", std::to_string(threads), "--until",
                                    std::to_string(bounds[i + 1])},
                                   dirs[i]));
    }
    Timed timed;
    std::vector<bool> ok(pids.size());
    for (size_t i = 0; i < pids.size(); ++i) {
        bool ended_well = false;
        const long peak_kb = reap(pids[i], ended_well);
        ok[i] = ended_well;
        timed.peak_kb = std::max(timed.peak_kb, peak_kb);
        timed.sum_peak_kb += peak_kb;
    }
    timed.wall_s = seconds_since(started);
    for (size_t i = 0; i < dirs.size(); ++i) {
        const std::optional<uint64_t> count = tallied_count(dirs[i]);
        if (!ok[i] || !count) {
            fail("range-bench",
                 "the search of [" + std::to_string(bounds[i]) + ", " +
                     std::to_string(bounds[i + 1]) + ") failed or left no tally",
                 dirs[i]);
        }
        timed.count += *count;
        std::filesystem::remove_all(dirs[i]);
    }
    return timed;
}

}  // namespace

int main(int argc, char** argv) {
    CommandBenchOptions options{
        PARALLEL_PATH, {1000000000000, 1000000000000000, 1000000000000000000}, {4, 8}, 1};
    if (!parse_command_bench_options("range-bench", "--rounds", 10000000000000000000u, 64, argc,
                                     argv, options)) {
        return 2;
    }
    std::string parallel = options.parallel;
    const std::vector<uint64_t>& heights = options.heights;
    const std::vector<int>& thread_counts = options.thread_counts;
    const int rounds = options.count;
    parallel = std::filesystem::absolute(parallel).lexically_normal().string();

    std::printf(
        "range-bench: whole-command wall time over [A, B) of T * parts pieces of 10^9, from "
        "\"A\\r\\n%d\"; %s\n"
        "  parallel   %s --threads T --until B\n"
        "  separate   T runs of the same with --threads 1 --until B_i over the T equal parts, "
        "at the same time\n"
        "  ratio      separate / parallel time (target >= %.2f); peak MB: the parallel "
        "process's, the separate ones' summed and the largest\n",
        NO_RECORD, rounds == 1 ? "one round" : ("median of " + std::to_string(rounds)).c_str(),
        parallel.c_str(), TARGET);
    std::printf("machine: nproc %ld, load average at start %s\n", sysconf(_SC_NPROCESSORS_ONLN),
                load_average().c_str());
    std::printf("%-6s %3s %5s %10s %10s %7s %11s %11s %11s\n", "height", "T", "parts", "parallel s",
                "separate s", "ratio", "par peak MB", "sep sum MB", "sep max MB");
    std::fflush(stdout);
    std::vector<std::string> verdicts;
    for (const uint64_t height : heights) {
        for (const int threads : thread_counts) {
            const uint64_t part = parts_at(height) * WINDOW;
            std::vector<uint64_t> bounds;
            for (int i = 0; i <= threads; ++i) {
                bounds.push_back(height + static_cast<uint64_t>(i) * part);
            }
            std::vector<double> parallel_s, separate_s, ratios;
            long parallel_peak = 0, separate_sum = 0, separate_max = 0;
            for (int round = 0; round < rounds; ++round) {
                const Timed one = run_together(parallel, {bounds.front(), bounds.back()}, threads);
                const Timed parts = run_together(parallel, bounds, 1);
                if (one.count != parts.count) {
                    std::fprintf(stderr,
                                 "range-bench: at %s the parallel run counted %llu primes, the "
                                 "separate ones %llu\n",
                                 height_name(height).c_str(),
                                 static_cast<unsigned long long>(one.count),
                                 static_cast<unsigned long long>(parts.count));
                    return 1;
                }
                parallel_s.push_back(one.wall_s);
                separate_s.push_back(parts.wall_s);
                ratios.push_back(parts.wall_s / one.wall_s);
                parallel_peak = std::max(parallel_peak, one.peak_kb);
                separate_sum = std::max(separate_sum, parts.sum_peak_kb);
                separate_max = std::max(separate_max, parts.peak_kb);
            }
            const double ratio = median(ratios);
            std::printf("%-6s %3d %5llu %10.2f %10.2f %7.3f %11.1f %11.1f %11.1f\n",
                        height_name(height).c_str(), threads,
                        static_cast<unsigned long long>(parts_at(height)), median(parallel_s),
                        median(separate_s), ratio, megabytes(parallel_peak),
                        megabytes(separate_sum), megabytes(separate_max));
            std::fflush(stdout);
            char verdict[96];
            std::snprintf(verdict, sizeof verdict, "%s T=%d %.3f %s", height_name(height).c_str(),
                          threads, ratio, ratio >= TARGET ? "met" : "MISSED");
            verdicts.push_back(verdict);
        }
    }
    std::printf("machine: load average at end %s\n", load_average().c_str());
    std::printf("targets: separate / parallel time >= %.2f:", TARGET);
    for (size_t i = 0; i < verdicts.size(); ++i) {
        std::printf("%s %s", i == 0 ? "" : ",", verdicts[i].c_str());
    }
    std::printf("\n");
    return 0;
}
