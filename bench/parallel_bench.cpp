// Measures how many integers per second a search program covers, the one-thread program against
// the parallel one at several thread counts, at several heights.
//
// Each run starts the command in a scratch directory with a checkpoint at the height and a best
// span no window can beat (so only window or piece checkpoints happen), watches the checkpoint
// being replaced, and reads its start at each replacement. The first replacement is warm-up
// (start-up, sieving primes, the first round of pieces) and is left out. The parallel program
// commits its pieces in bursts, so the span is measured between two points of the same phase:
// both ends are the first replacement after a pause (a gap longer than half the mean time per
// 10^9 integers), which is every replacement when they come one at a time. The span ends at the
// first such point after the start has advanced by max(8, 3 T R) * 10^9, R the pieces a worker
// takes at once at that height, and MIN_SPAN_S seconds have passed. The rate is the start's
// advance over the span's time.
//
// Where the parallel program saves its checkpoint only about once a second, every replacement
// follows a pause, and an end may fall anywhere in a burst: measured at 10^12 on 15 threads, the
// advance from one second to the next went from 61 to 90 pieces. MIN_SPAN_S spans some ten such
// seconds, so that this weighs a few percent at most.
//
// The slow-disk figure runs the parallel program at 10^12 on every processor it may run on, once
// as it is and once with slow_sync.cpp preloaded, which makes every fsync and fdatasync some
// milliseconds slower, as on a seeking disk or a network file system; the ratio of the two rates
// is what the program's syncs cost there.
//
// Usage: parallel-bench [--program PATH] [--parallel PATH] [--heights H,H,...]
//                       [--threads T,T,...] [--rounds N] [--slow-sync] [--sync-delay MS]
//        (defaults: the programs built beside it; 0, 10^12, 10^15, 10^18; 1, 2, 4, 8 and every
//        processor; one round, the best rate of N otherwise; the table, then the slow-disk
//        figure, or with --slow-sync that figure only; 40 ms)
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
#include "parallel.hpp"

#ifndef PARALLEL_PATH
#define PARALLEL_PATH ""  // not built in this tree: give it with --parallel
#endif
#ifndef SLOW_SYNC_PATH
#define SLOW_SYNC_PATH ""  // not built in this tree (the sanitizers' build)
#endif

namespace {

constexpr double MIN_SPAN_S = 10;
constexpr double REWRITE_TIMEOUT_S = 300;
constexpr uint64_t SLOW_DISK_HEIGHT = 1000000000000;
constexpr double SLOW_DISK_TARGET = 0.90;
constexpr int MAX_SYNC_DELAY_MS = 10000;  // as slow_sync.cpp takes it

struct Sample {
    double t;
    uint64_t start;
    uint64_t rewrites;  // the checkpoint's replacements so far
};

struct RateRun {
    double rate = 0;  // integers per second
    double span_s = 0;
    uint64_t advanced = 0;
    double checkpoints_per_s = 0;  // replacements of the checkpoint over the span
    long peak_kb = 0;
    long own_peak_kb = 0;
};

struct SlowDisk {
    int threads = 0;
    RateRun plain;
    RateRun slow;
};

struct Row {
    uint64_t height;
    bool reference;
    int threads;
    RateRun run;
};

// The index of the first sample from `from` on that follows a pause, given the mean time per
// 10^9 integers; samples.size() when there is none.
size_t next_burst_start(const std::vector<Sample>& samples, size_t from, double per_window_s) {
    for (size_t i = std::max<size_t>(from, 1); i < samples.size(); ++i) {
        if (samples[i].t - samples[i - 1].t > per_window_s / 2) {
            return i;
        }
    }
    return samples.size();
}

// Whether the samples so far make a whole span: if so, `run` gets its rate.
bool span_complete(const std::vector<Sample>& samples, int threads, RateRun& run) {
    const size_t last = samples.size() - 1;
    if (last < 2 || samples[last].start <= samples[1].start) {
        return false;
    }
    const double per_window_s = (samples[last].t - samples[1].t) * static_cast<double>(WINDOW) /
                                static_cast<double>(samples[last].start - samples[1].start);
    const size_t origin = next_burst_start(samples, 1, per_window_s);
    if (origin >= last || next_burst_start(samples, last, per_window_s) != last) {
        return false;
    }
    // Three rounds of every worker's run of pieces at least, so that the pipeline's filling and
    // its last burst weigh little.
    const auto pieces = static_cast<uint64_t>(threads) * run_length(samples[0].start, WINDOW);
    const uint64_t needed = std::max<uint64_t>(8, 3 * pieces) * WINDOW;
    const uint64_t advanced = samples[last].start - samples[origin].start;
    const double span_s = samples[last].t - samples[origin].t;
    if (advanced < needed || span_s < MIN_SPAN_S) {
        return false;
    }
    run.advanced = advanced;
    run.span_s = span_s;
    run.rate = static_cast<double>(advanced) / span_s;
    run.checkpoints_per_s =
        static_cast<double>(samples[last].rewrites - samples[origin].rewrites) / span_s;
    return true;
}

// The rate of `command` from `height`; with `preload`, that library preloaded (and checked to
// be loaded, since the loader only warns about one it cannot load) and `environment` set.
RateRun measure_rate(const std::vector<std::string>& command, uint64_t height, int threads,
                     const std::string& preload = "",
                     const std::vector<std::string>& environment = {}) {
    const std::filesystem::path dir = make_scratch_dir("parallel-bench");
    write_checkpoint(dir, height, NO_RECORD);
    const int watch = watch_checkpoint(dir);
    const Clock::time_point started = Clock::now();
    std::vector<std::string> variables = environment;
    if (!preload.empty()) {
        variables.push_back("LD_PRELOAD=" + preload);
    }
    const pid_t pid = start_child(command, dir, -1, variables);
    std::vector<Sample> samples;
    uint64_t rewrites = 0;
    RateRun run;
    while (samples.size() < 2 || !span_complete(samples, threads, run)) {
        const int arrived = wait_for_rewrite(watch, pid, REWRITE_TIMEOUT_S);
        if (arrived == 0) {
            kill_and_reap(pid);
            fail("parallel-bench", command[0] + " ended or stalled from " + std::to_string(height),
                 dir);
        }
        const double t = seconds_since(started);
        const std::optional<uint64_t> start = read_checkpoint_start(dir);
        if (!start || (!samples.empty() && *start < samples.back().start)) {
            kill_and_reap(pid);
            fail("parallel-bench",
                 command[0] + " left a checkpoint that is unreadable or moved back", dir);
        }
        rewrites += static_cast<uint64_t>(arrived);
        samples.push_back({t, *start, rewrites});
    }
    if (!preload.empty() && !has_mapped(pid, preload)) {
        kill_and_reap(pid);
        fail("parallel-bench", command[0] + " ran without " + preload + " loaded", dir);
    }
    run.own_peak_kb = own_peak_kb(pid);
    run.peak_kb = kill_and_reap(pid);
    close(watch);
    std::filesystem::remove_all(dir);
    return run;
}

// The parallel program at the slow-disk height on `threads`, as it is and with the library
// that slows its syncs, alternately, so that both see much the same load; the best of `rounds`.
SlowDisk measure_slow_disk(const std::string& parallel, int threads, int rounds,
                           const std::string& library, int delay_ms) {
    const std::vector<std::string> command{parallel, "--threads", std::to_string(threads)};
    SlowDisk figure{threads, {}, {}};
    for (int round = 0; round < rounds; ++round) {
        const RateRun plain = measure_rate(command, SLOW_DISK_HEIGHT, threads);
        const RateRun slow = measure_rate(command, SLOW_DISK_HEIGHT, threads, library,
                                          {"SLOW_SYNC_MS=" + std::to_string(delay_ms)});
        if (plain.rate > figure.plain.rate) {
            figure.plain = plain;
        }
        if (slow.rate > figure.slow.rate) {
            figure.slow = slow;
        }
    }
    return figure;
}

void print_slow_disk(const SlowDisk& figure, const std::string& library, int delay_ms) {
    std::printf(
        "slow disk: every fsync and fdatasync %d ms slower (%s preloaded), at %s with "
        "every processor\n",
        delay_ms, library.c_str(), height_name(SLOW_DISK_HEIGHT).c_str());
    std::printf("%-6s %4s %12s %12s %10s %12s %11s %7s %7s\n", "height", "T", "plain int/s",
                "slow int/s", "slow/plain", "plain ckpt/s", "slow ckpt/s", "plain s", "slow s");
    std::printf("%-6s %4d %12.4g %12.4g %10.3f %12.1f %11.1f %7.2f %7.2f\n",
                height_name(SLOW_DISK_HEIGHT).c_str(), figure.threads, figure.plain.rate,
                figure.slow.rate, figure.slow.rate / figure.plain.rate,
                figure.plain.checkpoints_per_s, figure.slow.checkpoints_per_s, figure.plain.span_s,
                figure.slow.span_s);
    std::fflush(stdout);
}

// The table: the reference and the parallel program at every thread count, at every height,
// each row printed as soon as it is measured.
std::vector<Row> measure_table(const std::string& program, const std::string& parallel,
                               const std::vector<uint64_t>& heights,
                               const std::vector<int>& thread_counts, int rounds) {
    std::vector<Row> rows;
    for (const uint64_t height : heights) {
        std::vector<Row> these{{height, true, 1, {}}};
        if (!parallel.empty()) {
            for (const int threads : thread_counts) {
                these.push_back({height, false, threads, {}});
            }
        }
        for (Row& row : these) {
            std::vector<std::string> command{program};
            if (!row.reference) {
                command = {parallel, "--threads", std::to_string(row.threads)};
            }
            for (int round = 0; round < rounds; ++round) {
                const RateRun run = measure_rate(command, height, row.threads);
                if (run.own_peak_kb > 0 && static_cast<double>(run.peak_kb) >
                                               1.05 * static_cast<double>(run.own_peak_kb) + 512) {
                    std::printf("odd: ru_maxrss %.1f MB but VmHWM %.1f MB\n",
                                megabytes(run.peak_kb), megabytes(run.own_peak_kb));
                }
                const long peak_kb = std::max(row.run.peak_kb, run.peak_kb);
                if (run.rate > row.run.rate) {
                    row.run = run;
                }
                row.run.peak_kb = peak_kb;
            }
            const double speedup = row.run.rate / these[0].run.rate;
            std::printf("%-6s %-9s %4d %12.4g %8.3f %9.3f %8.1f %8.1f %7.2f %9.1f\n",
                        height_name(height).c_str(), row.reference ? "reference" : "parallel",
                        row.threads, row.run.rate, speedup, speedup / row.threads,
                        megabytes(row.run.peak_kb), megabytes(row.run.peak_kb) / row.threads,
                        row.run.span_s,
                        static_cast<double>(row.run.advanced) / static_cast<double>(WINDOW));
            std::fflush(stdout);
            rows.push_back(row);
        }
    }
    return rows;
}

const Row* find_row(const std::vector<Row>& rows, uint64_t height, bool reference, int threads) {
    for (const Row& row : rows) {
        if (row.height == height && row.reference == reference &&
            (reference || row.threads == threads)) {
            return &row;
        }
    }
    return nullptr;
}

void print_slow_disk_verdict(const std::optional<SlowDisk>& figure) {
    char label[64];
    std::snprintf(label, sizeof label, "slow disk / plain rate >= %.2f", SLOW_DISK_TARGET);
    if (!figure) {
        std::printf("  %-32s not measured\n", label);
        return;
    }
    const double ratio = figure->slow.rate / figure->plain.rate;
    std::printf("  %-32s %s %.3f %s\n", label, height_name(SLOW_DISK_HEIGHT).c_str(), ratio,
                ratio >= SLOW_DISK_TARGET ? "met" : "MISSED");
}

void print_verdicts(const std::vector<Row>& rows, const std::vector<uint64_t>& heights,
                    int all_threads, const std::optional<SlowDisk>& slow_disk) {
    std::printf("targets:\n");
    std::string line;
    for (const uint64_t height : {uint64_t{1000000000000}, uint64_t{1000000000000000}}) {
        const Row* reference = find_row(rows, height, true, 1);
        const Row* all = find_row(rows, height, false, all_threads);
        if (reference && all) {
            const double speedup = all->run.rate / reference->run.rate;
            char part[96];
            std::snprintf(part, sizeof part, "%s%s %.2f %s", line.empty() ? "" : ", ",
                          height_name(height).c_str(), speedup,
                          speedup >= 0.7 * all_threads ? "met" : "MISSED");
            line += part;
        }
    }
    std::printf("  %-32s %s\n", ("speedup >= 0.7 T at T = " + std::to_string(all_threads)).c_str(),
                line.empty() ? "not measured" : line.c_str());
    line.clear();
    for (const uint64_t height : heights) {
        const Row* reference = find_row(rows, height, true, 1);
        const Row* one = find_row(rows, height, false, 1);
        if (reference && one) {
            const double slower = reference->run.rate / one->run.rate;
            char part[96];
            std::snprintf(part, sizeof part, "%s%s %.3f %s", line.empty() ? "" : ", ",
                          height_name(height).c_str(), slower, slower <= 1.05 ? "met" : "MISSED");
            line += part;
        }
    }
    std::printf("  %-32s %s\n", "reference / T=1 rate <= 1.05",
                line.empty() ? "not measured" : line.c_str());
    print_slow_disk_verdict(slow_disk);
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = PROGRAM_PATH;
    std::string parallel = PARALLEL_PATH;
    std::vector<uint64_t> heights{0, 1000000000000, 1000000000000000, 1000000000000000000};
    const int all_threads = static_cast<int>(available_processors());
    std::vector<int> thread_counts{1, 2, 4, 8, all_threads};
    int rounds = 1;
    bool slow_sync_only = false;
    int sync_delay_ms = 40;
    std::string slow_sync_library = SLOW_SYNC_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--program" && has_value) {
            program = argv[++i];
        } else if (arg == "--parallel" && has_value) {
            parallel = argv[++i];
        } else if (arg == "--heights" && has_value) {
            const auto list =
                parse_heights("parallel-bench", argv[++i], UINT64_MAX - 1000 * WINDOW);
            if (!list) {
                return 2;
            }
            heights = *list;
        } else if (arg == "--threads" && has_value) {
            const auto list = parse_thread_counts("parallel-bench", argv[++i], 1024);
            if (!list) {
                return 2;
            }
            thread_counts = *list;
        } else if (arg == "--rounds" && has_value) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--slow-sync") {
            slow_sync_only = true;
        } else if (arg == "--sync-delay" && has_value) {
            const std::string item = argv[++i];
            sync_delay_ms = item.empty() || item.size() > 5 ||
                                    item.find_first_not_of("0123456789") != std::string::npos
                                ? -1
                                : std::stoi(item);
            if (sync_delay_ms < 0 || sync_delay_ms > MAX_SYNC_DELAY_MS) {
                std::fprintf(stderr, "parallel-bench: not a delay from 0 to %d ms: %s\n",
                             MAX_SYNC_DELAY_MS, item.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: parallel-bench [--program PATH] [--parallel PATH] "
                         "[--heights H,H,...] [--threads T,T,...] [--rounds N] [--slow-sync] "
                         "[--sync-delay MS]\n");
            return 2;
        }
    }
    if (slow_sync_only && (parallel.empty() || slow_sync_library.empty())) {
        std::fprintf(stderr, "parallel-bench: --slow-sync needs %s\n",
                     parallel.empty() ? "the parallel program (--parallel PATH)"
                                      : "the slow-sync library, which this build leaves out");
        return 2;
    }
    // The programs start in scratch directories.
    program = std::filesystem::absolute(program).lexically_normal().string();
    if (!parallel.empty()) {
        parallel = std::filesystem::absolute(parallel).lexically_normal().string();
    }
    if (!slow_sync_library.empty()) {
        slow_sync_library =
            std::filesystem::absolute(slow_sync_library).lexically_normal().string();
        if (!std::filesystem::is_regular_file(slow_sync_library)) {
            std::fprintf(stderr, "parallel-bench: no slow-sync library at %s\n",
                         slow_sync_library.c_str());
            return 1;
        }
    }
    std::sort(thread_counts.begin(), thread_counts.end());
    thread_counts.erase(std::unique(thread_counts.begin(), thread_counts.end()),
                        thread_counts.end());

    std::printf(
        "parallel-bench: integers per second from the checkpoint's advance, after warm-up, over "
        "at least max(8, 3 T R) * 10^9 integers (R pieces a worker takes at once) and %.0f s; %s\n"
        "  reference  %s\n"
        "  parallel   %s --threads T\n"
        "  speedup    rate against the reference at the same height; peak MB the process's "
        "peak resident size (wait4 ru_maxrss), MB/T per thread\n"
        "  slow disk  the parallel program at %s with T = %d, as it is and with every fsync and "
        "fdatasync %d ms slower\n"
        "  targets: speedup >= 0.7 T with T = every processor (%d) at 10^12 and 10^15; "
        "reference / T=1 rate <= 1.05; slow disk / plain rate >= %.2f\n",
        MIN_SPAN_S, rounds == 1 ? "one round" : ("best of " + std::to_string(rounds)).c_str(),
        program.c_str(),
        parallel.empty() ? "(none: give it with --parallel PATH)" : parallel.c_str(),
        height_name(SLOW_DISK_HEIGHT).c_str(), all_threads, sync_delay_ms, all_threads,
        SLOW_DISK_TARGET);
    std::printf("machine: nproc %ld, processors this may run on %d, load average at start %s\n",
                sysconf(_SC_NPROCESSORS_ONLN), all_threads, load_average().c_str());
    std::fflush(stdout);

    std::vector<Row> rows;
    if (!slow_sync_only) {
        std::printf("%-6s %-9s %4s %12s %8s %9s %8s %8s %7s %9s\n", "height", "command", "T",
                    "integers/s", "speedup", "speedup/T", "peak MB", "MB/T", "span s", "span 10^9");
        std::fflush(stdout);
        rows = measure_table(program, parallel, heights, thread_counts, rounds);
    }
    std::optional<SlowDisk> slow_disk;
    if (!parallel.empty() && !slow_sync_library.empty()) {
        if (!rows.empty()) {
            std::printf("\n");
        }
        slow_disk =
            measure_slow_disk(parallel, all_threads, rounds, slow_sync_library, sync_delay_ms);
        print_slow_disk(*slow_disk, slow_sync_library, sync_delay_ms);
    }
    std::printf("machine: load average at end %s\n", load_average().c_str());
    print_verdicts(rows, heights, all_threads, slow_disk);
    return 0;
}
