// Times one window of the program at several heights against the sieve library alone.
//
// For each height it starts the built program in a scratch directory with a checkpoint at that
// height and a best span no window can beat (so no record fires), and times its checkpoint
// rewrites: process start to the first rewrite is the first window of a fresh process, the
// first to the second rewrite a steady window (buffer already grown). Beside them, in the same
// run and single-threaded: the library's count of the same interval (sieving alone, the floor)
// and its fill of a reused vector with the same primes (what the program cannot go below).
// The machine may be shared, so each figure is the best of ROUNDS runs.
//
// Usage: window-bench [program]   (default: the program built beside it)
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <primesieve.hpp>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t WINDOW = 1000000000;
constexpr int ROUNDS = 3;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ProgramTimes {
    double first_window;
    double steady_window;
    long peak_kb;
};

// Runs the program from a checkpoint at `height` until it has rewritten the checkpoint twice.
ProgramTimes time_program(const char* program, uint64_t height) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("window-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "start3.txt", std::ios::binary) << height << "\r\n" << INT32_MAX;

    // The checkpoint is replaced by a rename, which shows as a file moved into the directory.
    const int watch = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO);
    const Clock::time_point started = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || !freopen("/dev/null", "w", stdout)) {
            _exit(127);
        }
        execl(program, program, nullptr);
        _exit(127);
    }
    std::vector<double> rewrites;
    alignas(inotify_event) char events[4096];
    while (rewrites.size() < 2) {
        const ssize_t n = read(watch, events, sizeof events);
        if (n <= 0) {
            std::fprintf(stderr, "window-bench: lost the program\n");
            std::exit(1);
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len > 0 && std::string(event->name) == "start3.txt") {
                rewrites.push_back(seconds_since(started));
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    close(watch);
    std::filesystem::remove_all(dir);
    return {rewrites[0], rewrites[1] - rewrites[0], usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 1 ? argv[1] : PROGRAM_PATH;
    primesieve::set_num_threads(1);
    std::vector<uint64_t> primes;

    std::printf("%-20s %10s %10s %10s %10s %9s %9s %9s\n", "height", "count s", "fill s", "first s",
                "steady s", "steady/f", "steady/c", "peak MB");
    std::fflush(stdout);  // before any fork, or the child would write it again
    for (const uint64_t height : {uint64_t{0}, uint64_t{1000000000000}, uint64_t{1000000000000000},
                                  uint64_t{1000000000000000000}}) {
        // The program first: forking after the vector below is filled would make the vector's
        // pages copy-on-write and slow the fills that follow.
        ProgramTimes times{1e9, 1e9, 0};
        for (int round = 0; round < ROUNDS; ++round) {
            const ProgramTimes run = time_program(program, height);
            times.first_window = std::min(times.first_window, run.first_window);
            times.steady_window = std::min(times.steady_window, run.steady_window);
            times.peak_kb = std::max(times.peak_kb, run.peak_kb);
        }

        // The steady window starts at the second-to-last prime of the first.
        primes.clear();
        primesieve::generate_primes(height, height + WINDOW, &primes);
        const uint64_t second = primes[primes.size() - 2];
        double count_s = 1e9, fill_s = 1e9;
        for (int round = 0; round < ROUNDS; ++round) {
            Clock::time_point t = Clock::now();
            if (primesieve::count_primes(second, second + WINDOW) == 0) {
                return 1;
            }
            count_s = std::min(count_s, seconds_since(t));

            primes.clear();
            t = Clock::now();
            primesieve::generate_primes(second, second + WINDOW, &primes);
            fill_s = std::min(fill_s, seconds_since(t));
        }

        std::printf("%-20llu %10.3f %10.3f %10.3f %10.3f %9.3f %9.3f %9.1f\n",
                    static_cast<unsigned long long>(height), count_s, fill_s, times.first_window,
                    times.steady_window, times.steady_window / fill_s,
                    times.steady_window / count_s, static_cast<double>(times.peak_kb) / 1024);
        std::fflush(stdout);
    }
    return 0;
}
