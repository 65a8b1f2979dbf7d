// Times the program's windows at several heights against the sieve library alone.
//
// For each height it starts the built program in a scratch directory with a checkpoint at that
// height and a best span no window can beat (so no record fires), and times its checkpoint
// rewrites: process start to the first rewrite is the first window of a fresh process, the first
// to the ninth rewrite eight steady windows. Beside it, single-threaded, the library on its own:
// its count of the second window (sieving alone), its fill of a reused vector with that window's
// primes, and its iterator walking the same windows in one pass and touching every prime, which
// is all the program does besides the span test and the checkpoints, and so its floor. Every
// figure comes from a process of its own started by this one, which holds no primes itself, so
// that each peak resident size is that process's own. The machine may be shared, so each time
// is the best of ROUNDS runs and each peak the largest.
//
// Usage: window-bench [--program PATH] [--heights H,H,...]
//        (default: the program built beside it, at 0, 10^12, 10^15 and 10^18)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <primesieve.hpp>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

constexpr int ROUNDS = 3;
constexpr int STEADY_WINDOWS = 8;
constexpr double NO_TIME = 1e9;

// Both are reached through the scratch directory and a pipe, never through this process.
constexpr const char* WALK_MODE = "--walk";
constexpr const char* SIEVE_MODE = "--sieve";

struct ProgramRun {
    double first_s = NO_TIME;
    double steady_s = NO_TIME;
    long peak_kb = 0;
    long own_peak_kb = 0;
    std::vector<uint64_t> starts;  // the checkpoint's start at each rewrite
};

struct WalkRun {
    double steady_s = NO_TIME;
    long peak_kb = 0;
    long own_peak_kb = 0;
    std::vector<uint64_t> starts;  // where each window after the first begins
};

struct SieveRun {
    double count_s = NO_TIME;
    double fill_s = NO_TIME;
};

struct Row {
    uint64_t height = 0;
    SieveRun sieve;
    WalkRun walk;
    ProgramRun program;
};

// The walk, in a process of its own: the windows the program would scan from `height`, ended
// where the program ends them, through one primesieve::iterator in slices as the program takes
// them, every prime added to a sum. Prints the time per window from the first window's end to
// the ninth's, its own peak, the sum and the start of each window after the first.
int walk_mode(uint64_t height) {
    primesieve::set_num_threads(1);
    primesieve::iterator it(height);
    uint64_t stop = height + WINDOW;
    uint64_t p = 0, q = 0, sum = 0;
    std::vector<double> ends;
    std::vector<uint64_t> starts;
    const Clock::time_point began = Clock::now();
    while (ends.size() <= STEADY_WINDOWS) {
        it.generate_next_primes();
        std::span<const uint64_t> slice(it.primes_, it.size_);
        while (!slice.empty() && ends.size() <= STEADY_WINDOWS) {
            const auto inside = static_cast<size_t>(
                std::upper_bound(slice.begin(), slice.end(), stop) - slice.begin());
            for (size_t i = 0; i < inside; ++i) {
                sum += slice[i];
            }
            if (inside >= 2) {
                p = slice[inside - 2];
                q = slice[inside - 1];
            } else if (inside == 1) {
                p = q;
                q = slice[0];
            }
            slice = slice.subspan(inside);
            if (!slice.empty()) {
                // Past the window's end: the second-to-last prime in it begins the next.
                ends.push_back(seconds_since(began));
                starts.push_back(p);
                stop = p + WINDOW;
            }
        }
    }
    std::printf("%.6f %ld %llu", (ends[STEADY_WINDOWS] - ends[0]) / STEADY_WINDOWS,
                own_peak_kb(getpid()), static_cast<unsigned long long>(sum));
    for (const uint64_t start : starts) {
        std::printf(" %llu", static_cast<unsigned long long>(start));
    }
    std::printf("\n");
    return 0;
}

// Counting and filling, in a process of its own: the window [start, start + WINDOW], the best
// of ROUNDS each.
int sieve_mode(uint64_t start) {
    primesieve::set_num_threads(1);
    SieveRun run;
    std::vector<uint64_t> primes;
    for (int round = 0; round < ROUNDS; ++round) {
        Clock::time_point t = Clock::now();
        if (primesieve::count_primes(start, start + WINDOW) == 0) {
            return 1;
        }
        run.count_s = std::min(run.count_s, seconds_since(t));
        primes.clear();
        t = Clock::now();
        primesieve::generate_primes(start, start + WINDOW, &primes);
        run.fill_s = std::min(run.fill_s, seconds_since(t));
    }
    std::printf("%.6f %.6f\n", run.count_s, run.fill_s);
    return 0;
}

// Runs the program from a checkpoint at `height` until it has rewritten the checkpoint nine
// times.
ProgramRun run_program(const std::string& program, uint64_t height) {
    const std::filesystem::path dir = make_scratch_dir("window-bench");
    write_checkpoint(dir, height, NO_RECORD);
    const int watch = watch_checkpoint(dir);
    const Clock::time_point started = Clock::now();
    const pid_t pid = start_child({program}, dir);
    std::vector<double> rewrites;
    ProgramRun run;
    while (rewrites.size() <= STEADY_WINDOWS) {
        const int seen = wait_for_rewrite(watch, pid, 300);
        if (seen == 0) {
            kill_and_reap(pid);
            fail("window-bench",
                 program + " ended or stalled before its checkpoint " +
                     std::to_string(rewrites.size() + 1) + " from " + std::to_string(height),
                 dir);
        }
        const double t = seconds_since(started);
        const std::optional<uint64_t> start = read_checkpoint_start(dir);
        for (int i = 0; i < seen; ++i) {
            rewrites.push_back(t);
            run.starts.push_back(start.value_or(0));
        }
    }
    run.first_s = rewrites[0];
    run.steady_s = (rewrites[STEADY_WINDOWS] - rewrites[0]) / STEADY_WINDOWS;
    run.own_peak_kb = own_peak_kb(pid);
    run.peak_kb = kill_and_reap(pid);
    close(watch);
    std::filesystem::remove_all(dir);
    return run;
}

// Starts this program again in `mode` and reads the line it prints.
std::string run_self(const char* mode, uint64_t value, long& peak_kb) {
    const std::filesystem::path dir = make_scratch_dir("window-bench");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        fail("window-bench", std::string("cannot make a pipe: ") + std::strerror(errno), dir);
    }
    const pid_t pid = start_child({"/proc/self/exe", mode, std::to_string(value)}, dir, out[1]);
    close(out[1]);
    std::string line;
    char bytes[4096];
    ssize_t n = 0;
    while ((n = read(out[0], bytes, sizeof bytes)) > 0) {
        line.append(bytes, static_cast<size_t>(n));
    }
    close(out[0]);
    bool ok = false;
    peak_kb = reap(pid, ok);
    if (!ok || line.empty()) {
        fail("window-bench",
             std::string("the ") + (mode + 2) + " from " + std::to_string(value) + " failed", dir);
    }
    std::filesystem::remove_all(dir);
    return line;
}

WalkRun run_walk(uint64_t height) {
    WalkRun run;
    std::istringstream line(run_self(WALK_MODE, height, run.peak_kb));
    uint64_t sum = 0, start = 0;
    line >> run.steady_s >> run.own_peak_kb >> sum;
    while (line >> start) {
        run.starts.push_back(start);
    }
    return run;
}

SieveRun run_sieve(uint64_t start) {
    SieveRun run;
    long peak_kb = 0;
    std::istringstream(run_self(SIEVE_MODE, start, peak_kb)) >> run.count_s >> run.fill_s;
    return run;
}

double mb(long kb) {
    return static_cast<double>(kb) / 1024;
}

// A peak that wait4 reports above the process's own high-water mark would mean it was not the
// process's own (see start_child).
void check_peak(const char* what, uint64_t height, long peak_kb, long own_kb) {
    if (own_kb > 0 && static_cast<double>(peak_kb) > 1.05 * static_cast<double>(own_kb) + 512) {
        std::printf("odd: at %s the %s's ru_maxrss is %.1f MB but its own VmHWM %.1f MB\n",
                    height_name(height).c_str(), what, mb(peak_kb), mb(own_kb));
    }
}

Row measure(const std::string& program, uint64_t height) {
    Row row;
    row.height = height;
    for (int round = 0; round < ROUNDS; ++round) {
        const ProgramRun run = run_program(program, height);
        row.program.first_s = std::min(row.program.first_s, run.first_s);
        row.program.steady_s = std::min(row.program.steady_s, run.steady_s);
        row.program.peak_kb = std::max(row.program.peak_kb, run.peak_kb);
        row.program.own_peak_kb = std::max(row.program.own_peak_kb, run.own_peak_kb);
        row.program.starts = run.starts;
        check_peak("program", height, run.peak_kb, run.own_peak_kb);

        const WalkRun walk = run_walk(height);
        row.walk.steady_s = std::min(row.walk.steady_s, walk.steady_s);
        row.walk.peak_kb = std::max(row.walk.peak_kb, walk.peak_kb);
        row.walk.own_peak_kb = std::max(row.walk.own_peak_kb, walk.own_peak_kb);
        row.walk.starts = walk.starts;
        check_peak("walk", height, walk.peak_kb, walk.own_peak_kb);

        // Both must have timed the same windows.
        if (run.starts != walk.starts) {
            std::printf("odd: at %s the program's checkpoints and the walk's windows differ\n",
                        height_name(height).c_str());
        }
    }
    row.sieve = run_sieve(row.program.starts[0]);
    return row;
}

struct Target {
    const char* what;
    double limit;
    std::vector<uint64_t> heights;  // empty: every height
    double (*value)(const Row&);
};

const std::vector<Target> TARGETS{
    {"steady/walk <= 1.05",
     1.05,
     {},
     [](const Row& r) { return r.program.steady_s / r.walk.steady_s; }},
    {"first/steady <= 1.10",
     1.10,
     {0, 1000000000000},
     [](const Row& r) { return r.program.first_s / r.program.steady_s; }},
    {"program peak <= 16 MB",
     16,
     {0, 1000000000000},
     [](const Row& r) { return mb(r.program.peak_kb); }},
    {"program peak <= 40 MB",
     40,
     {1000000000000000},
     [](const Row& r) { return mb(r.program.peak_kb); }},
    {"program peak / walk peak <= 1.10",
     1.10,
     {1000000000000000000},
     [](const Row& r) {
         return static_cast<double>(r.program.peak_kb) / static_cast<double>(r.walk.peak_kb);
     }},
};

void print_verdicts(const std::vector<Row>& rows) {
    std::printf("targets:\n");
    for (const Target& target : TARGETS) {
        std::string line;
        for (const Row& row : rows) {
            if (!target.heights.empty() && std::find(target.heights.begin(), target.heights.end(),
                                                     row.height) == target.heights.end()) {
                continue;
            }
            const double value = target.value(row);
            char part[96];
            std::snprintf(part, sizeof part, "%s%s %.3f %s", line.empty() ? "" : ", ",
                          height_name(row.height).c_str(), value,
                          value <= target.limit ? "met" : "MISSED");
            line += part;
        }
        if (!line.empty()) {
            std::printf("  %-34s %s\n", target.what, line.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 &&
        (std::strcmp(argv[1], WALK_MODE) == 0 || std::strcmp(argv[1], SIEVE_MODE) == 0)) {
        const uint64_t value = std::stoull(argv[2]);
        return std::strcmp(argv[1], WALK_MODE) == 0 ? walk_mode(value) : sieve_mode(value);
    }
    std::string program = PROGRAM_PATH;
    std::vector<uint64_t> heights{0, 1000000000000, 1000000000000000, 1000000000000000000};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--program" && i + 1 < argc) {
            program = argv[++i];
        } else if (arg == "--heights" && i + 1 < argc) {
            heights.clear();
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ',')) {
                const std::optional<uint64_t> height = parse_height(item);
                if (!height || *height > UINT64_MAX - 20 * WINDOW) {
                    std::fprintf(stderr, "window-bench: not a height: %s\n", item.c_str());
                    return 2;
                }
                heights.push_back(*height);
            }
        } else {
            std::fprintf(stderr, "usage: window-bench [--program PATH] [--heights H,H,...]\n");
            return 2;
        }
    }

    program = std::filesystem::absolute(program)
                  .lexically_normal()
                  .string();  // it starts in a scratch directory
    std::printf(
        "window-bench: windows of 10^9 integers, single-threaded; times best of %d rounds, peaks "
        "the largest\n"
        "  count s   the library counting one window's primes (sieving alone)\n"
        "  fill s    generate_primes into a reused vector (the old floor)\n"
        "  walk s    a primesieve::iterator walking windows 2 to 9 in one pass, per window "
        "(the floor)\n"
        "  first s   the program's first window in a fresh process (start to checkpoint 1)\n"
        "  steady s  the program's time per window from checkpoint 1 to checkpoint 9, / 8\n"
        "  prog MB, walk MB  peak resident size (wait4 ru_maxrss) of the program's and the walk's "
        "process\n"
        "  targets: steady/walk <= 1.05; first/steady <= 1.10 at 0 and 10^12; prog MB <= 16 at 0 "
        "and 10^12, <= 40 at 10^15; prog/walk MB <= 1.10 at 10^18\n",
        ROUNDS);
    std::printf("machine: nproc %ld, load average at start %s\n", sysconf(_SC_NPROCESSORS_ONLN),
                load_average().c_str());
    std::printf("%-6s %8s %8s %8s %8s %9s %11s %12s %8s %8s %10s\n", "height", "count s", "fill s",
                "walk s", "first s", "steady s", "steady/walk", "first/steady", "prog MB",
                "walk MB", "prog/walk");
    std::fflush(stdout);
    std::vector<Row> rows;
    for (const uint64_t height : heights) {
        const Row row = measure(program, height);
        rows.push_back(row);
        std::printf(
            "%-6s %8.3f %8.3f %8.3f %8.3f %9.3f %11.3f %12.3f %8.1f %8.1f %10.3f\n",
            height_name(height).c_str(), row.sieve.count_s, row.sieve.fill_s, row.walk.steady_s,
            row.program.first_s, row.program.steady_s, row.program.steady_s / row.walk.steady_s,
            row.program.first_s / row.program.steady_s, mb(row.program.peak_kb),
            mb(row.walk.peak_kb),
            static_cast<double>(row.program.peak_kb) / static_cast<double>(row.walk.peak_kb));
        std::fflush(stdout);
    }
    std::printf("machine: load average at end %s\n", load_average().c_str());
    print_verdicts(rows);
    return 0;
}
