// What the benchmarks share: starting a program in a scratch directory of its own, seeing its
// checkpoint being replaced, and reading how much memory a process used.
#ifndef BENCH_SUPPORT_HPP
#define BENCH_SUPPORT_HPP

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

inline constexpr uint64_t WINDOW = 1000000000;

// The best span no window can beat, so that no record fires and only window checkpoints happen.
inline constexpr int32_t NO_RECORD = 2147483647;

double seconds_since(Clock::time_point start);

// "0", "10^12", or the number itself when it is not a power of ten.
std::string height_name(uint64_t height);

// Reads "0", "1000000", "10^15" or "1e15"; nullopt for anything else.
std::optional<uint64_t> parse_height(const std::string& text);

// The items of a comma-separated list.
std::vector<std::string> split_list(const std::string& list);

// A list of heights (as parse_height reads them) up to `most`, or of thread counts from 1 to
// `most`; none, after a line on standard error that `tool` begins, for anything else.
std::optional<std::vector<uint64_t>> parse_heights(const char* tool, const std::string& list,
                                                   uint64_t most);
std::optional<std::vector<int>> parse_thread_counts(const char* tool, const std::string& list,
                                                    int most);

// The options of the benchmarks that time whole commands of the parallel program: --parallel
// PATH, --heights H,..., --threads T,... and a count of runs under the name `count_option`
// (--rounds, --runs), each leaving its default where it is not given. False, after one line on
// standard error that `tool` begins (its usage), for anything else.
struct CommandBenchOptions {
    std::string parallel;
    std::vector<uint64_t> heights;
    std::vector<int> thread_counts;
    int count = 1;
};
bool parse_command_bench_options(const char* tool, const char* count_option, uint64_t most_height,
                                 int most_threads, int argc, char** argv,
                                 CommandBenchOptions& options);

double median(std::vector<double> values);

double megabytes(long kb);

// The three load averages from /proc/loadavg, as it writes them.
std::string load_average();

// A fresh empty directory under the temporary directory.
std::filesystem::path make_scratch_dir(const std::string& prefix);

// Ends the benchmark: one line on standard error, with what the program in `dir` wrote to its
// "errors.txt", after removing `dir`.
[[noreturn]] void fail(const char* tool, const std::string& what, const std::filesystem::path& dir);

void write_checkpoint(const std::filesystem::path& dir, uint64_t start, int32_t best);

// The start that "start3.txt" in `dir` holds, nullopt when it cannot be read.
std::optional<uint64_t> read_checkpoint_start(const std::filesystem::path& dir);

// Starts `argv` in `dir` with fork and exec, its standard output on `stdout_fd` (or /dev/null
// when negative) and its standard error on "errors.txt" in `dir`, in this process's environment
// with the variables of `environment` ("NAME=value") set in it. Fork, not posix_spawn: a
// vfork-style child takes on the parent's peak resident size as its own (on Linux its
// ru_maxrss starts at the parent's high-water mark), so the parent must also hold nothing large.
pid_t start_child(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                  int stdout_fd = -1, const std::vector<std::string>& environment = {});

// Whether the running process `pid` has the file at `path` mapped (a preloaded library that
// did load).
bool has_mapped(pid_t pid, const std::filesystem::path& path);

// The process's own peak resident size in kB (VmHWM in /proc/PID/status), 0 when unknown.
long own_peak_kb(pid_t pid);

// Kills `pid` and reaps it; returns its peak resident size in kB as wait4 reports it.
long kill_and_reap(pid_t pid);

// Waits for `pid` to end by itself; its peak resident size in kB, and whether it exited with 0;
// with `cpu_s`, its processor time there (user and system, all its threads).
long reap(pid_t pid, bool& ok, double* cpu_s = nullptr);

// An inotify watch on the renames into `dir`, which is how the checkpoint is replaced.
int watch_checkpoint(const std::filesystem::path& dir);

// Waits until the checkpoint has been replaced at least once more, or `timeout_s` has passed,
// or `pid` has ended. Returns how many replacements arrived (0 on a timeout or an end).
int wait_for_rewrite(int watch, pid_t pid, double timeout_s);

#endif
