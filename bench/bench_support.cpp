/*
 * Starts a program as a child process in a scratch directory, follows its progress through the
 * file start3.txt, and collects its memory and processor time from /proc and wait4. The order of
 * calls matters: make the directory and write the checkpoint, set the watch, then start the child,
 * so that no early replacement is missed. What /proc tells must be read while the child lives, and
 * a reap comes last because it gives up the pid. The rest turns command-line text into heights and
 * thread counts, and figures into text for the tables.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string height_name(uint64_t height) {
    // Zero divides by ten without end, so it must not reach the loop below.
    if (height == 0) {
        return "0";
    }
    int power = 0;
    uint64_t rest = height;
    while (rest % 10 == 0) {
        rest /= 10;
        ++power;
    }
    // Stripping the zeros of 1000 leaves 1 with power 3, giving "10^3"; 5000 leaves 5 and is
    // printed in full. A height of 1 comes out as "10^0".
    return rest == 1 ? "10^" + std::to_string(power) : std::to_string(height);
}

std::optional<uint64_t> parse_height(const std::string& text) {
    // With no mark, substr below takes the whole text as the base. "1e15" splits into base "1" and
    // power "15".
    const size_t mark = text.find_first_of("^e");
    const std::string digits = "0123456789";
    const std::string base = text.substr(0, mark);
    if (base.empty() || base.find_first_not_of(digits) != std::string::npos) {
        return std::nullopt;
    }
    if (mark == std::string::npos) {
        return base.size() <= 20 ? std::optional(std::stoull(base)) : std::nullopt;
    }
    const std::string power = text.substr(mark + 1);
    // The length is tested before std::stoi runs, so the power has at most two digits there. The
    // limit is 19 because 10^19 still fits in 64 bits and 10^20 does not.
    if ((text[mark] == '^' && base != "10") || (text[mark] == 'e' && base != "1") ||
        power.empty() || power.size() > 2 || power.find_first_not_of(digits) != std::string::npos ||
        std::stoi(power) > 19) {
        return std::nullopt;
    }
    uint64_t height = 1;
    for (int i = 0; i < std::stoi(power); ++i) {
        height *= 10;
    }
    return height;
}

std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> items;
    std::stringstream stream(list);
    std::string item;
    // An empty item between two commas is kept, and the height parser then rejects it; a comma at
    // the very end adds no item, and an empty list gives no items.
    while (std::getline(stream, item, ',')) {
        items.push_back(item);
    }
    return items;
}

std::optional<std::vector<uint64_t>> parse_heights(const char* tool, const std::string& list,
                                                   uint64_t most) {
    std::vector<uint64_t> heights;
    for (const std::string& item : split_list(list)) {
        const std::optional<uint64_t> height = parse_height(item);
        if (!height || *height > most) {
            std::fprintf(stderr, "%s: not a height up to %llu: %s\n", tool,
                         static_cast<unsigned long long>(most), item.c_str());
            return std::nullopt;
        }
        heights.push_back(*height);
    }
    return heights;
}

std::optional<std::vector<int>> parse_thread_counts(const char* tool, const std::string& list,
                                                    int most) {
    std::vector<int> counts;
    for (const std::string& item : split_list(list)) {
        // Text that does not begin with a number reads as 0, which the lower bound turns away.
        const int threads = std::atoi(item.c_str());
        if (threads < 1 || threads > most) {
            std::fprintf(stderr, "%s: not a thread count from 1 to %d: %s\n", tool, most,
                         item.c_str());
            return std::nullopt;
        }
        counts.push_back(threads);
    }
    return counts;
}

bool parse_command_bench_options(const char* tool, const char* count_option, uint64_t most_height,
                                 int most_threads, int argc, char** argv,
                                 CommandBenchOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last, without its value, matches no branch and ends in the usage line.
        const bool has_value = i + 1 < argc;
        if (arg == "--parallel" && has_value) {
            options.parallel = argv[++i];
        } else if (arg == "--heights" && has_value) {
            // The list is parsed whole before it is stored, so a bad item leaves the heights in
            // `options` as they were.
            const auto list = parse_heights(tool, argv[++i], most_height);
            if (!list) {
                return false;
            }
            options.heights = *list;
        } else if (arg == "--threads" && has_value) {
            const auto list = parse_thread_counts(tool, argv[++i], most_threads);
            if (!list) {
                return false;
            }
            options.thread_counts = *list;
        } else if (arg == count_option && has_value) {
            options.count = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--parallel PATH] [--heights H,H,...] [--threads T,T,...] "
                         "[%s N]\n",
                         tool, count_option);
            return false;
        }
    }
    return true;
}

// Takes a copy, since sorting would disturb the caller's order. There must be at least one value;
// for 1, 2, 4, 10 the result is (2 + 4) / 2 = 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double megabytes(long kb) {
    return static_cast<double>(kb) / 1024;
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::filesystem::path make_scratch_dir(const std::string& prefix) {
    static int made = 0;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        (prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(made++));
    // The pid and the counter keep live directories apart, but pids are reused, so a directory of
    // the same name may remain from an earlier process.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void write_checkpoint(const std::filesystem::path& dir, uint64_t start, int32_t best) {
    // The unnamed stream closes at the end of this statement, so the file is written out before a
    // child can be started on it.
    std::ofstream(dir / "start3.txt", std::ios::binary) << start << "\r\n" << best;
}

std::optional<uint64_t> read_checkpoint_start(const std::filesystem::path& dir) {
    std::ifstream file(dir / "start3.txt", std::ios::binary);
    uint64_t start = 0;
    // Extraction stops at the carriage return after the first number, so the best span is not
    // read.
    if (!(file >> start)) {
        return std::nullopt;
    }
    return start;
}

pid_t start_child(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                  int stdout_fd, const std::vector<std::string>& environment) {
    // Everything the child needs is made before the fork: after it, only calls that are safe
    // there.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        // The pointers borrow from the caller's strings, which outlive the fork; execve wants
        // non-const pointers and a null at the end of each array.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view name(*variable, std::strcspn(*variable, "="));
        const bool replaced =
            std::any_of(environment.begin(), environment.end(), [&](const std::string& setting) {
                // The '=' must come right after the name: a setting "PATHS=x" leaves an inherited
                // PATH alone. The size test keeps that index inside the string.
                return setting.size() > name.size() && setting.starts_with(name) &&
                       setting[name.size()] == '=';
            });
        if (!replaced) {
            variables.push_back(*variable);
        }
    }
    for (const std::string& setting : environment) {
        variables.push_back(const_cast<char*>(setting.c_str()));
    }
    variables.push_back(nullptr);
    const std::string errors = (dir / "errors.txt").string();
    std::fflush(stdout);  // or the child would write the parent's buffered lines again
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = stdout_fd >= 0 ? stdout_fd : open("/dev/null", O_WRONLY);
        // Opened before the chdir, so that a relative `dir` still resolves from the parent's
        // working directory.
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.c_str()) != 0 || out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(err, STDERR_FILENO) < 0) {
            _exit(127);
        }
        execve(args[0], args.data(), variables.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and the nonzero code makes `reap` report failure.
        _exit(127);
    }
    if (pid < 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(errno));
        std::exit(1);
    }
    return pid;
}

long own_peak_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            // std::stol skips the blanks before the number and stops at the unit after it.
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

bool has_mapped(pid_t pid, const std::filesystem::path& path) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    // The maps list resolved paths, so symbolic links must be resolved before comparing; canonical
    // throws if the file does not exist.
    const std::string name = std::filesystem::canonical(path).string();
    std::string line;
    while (std::getline(maps, line)) {
        // The blank before the name shows that the whole path matched, not just the tail of a
        // longer one.
        if (line.size() > name.size() && line.ends_with(name) &&
            line[line.size() - name.size() - 1] == ' ') {
            return true;
        }
    }
    return false;
}

long kill_and_reap(pid_t pid) {
    // A child that has already ended but is not reaped still holds its pid, so the signal cannot
    // hit another process.
    kill(pid, SIGKILL);
    bool ok = false;
    return reap(pid, ok);
}

long reap(pid_t pid, bool& ok, double* cpu_s) {
    int status = 0;
    rusage usage{};
    // A signal handled by this process can interrupt the wait, which is then simply resumed.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // The exit code has meaning only after a normal exit, so a child ended by a signal counts as
    // not ok.
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (cpu_s != nullptr) {
        const auto seconds = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        *cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    return usage.ru_maxrss;
}

int watch_checkpoint(const std::filesystem::path& dir) {
    // Non-blocking, so that `wait_for_rewrite` can read until the queue is empty without hanging.
    // The caller owns the descriptor and closes it.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO) < 0) {
        std::fprintf(stderr, "cannot watch %s: %s\n", dir.c_str(), std::strerror(errno));
        std::exit(1);
    }
    return watch;
}

int wait_for_rewrite(int watch, pid_t pid, double timeout_s) {
    const Clock::time_point began = Clock::now();
    while (seconds_since(began) < timeout_s) {
        pollfd ready{watch, POLLIN, 0};
        // The short wait of 100 ms bounds how long an ended child or the timeout goes unnoticed.
        if (poll(&ready, 1, 100) > 0) {
            alignas(inotify_event) char events[4096];
            int rewrites = 0;
            ssize_t n = 0;
            // Draining the queue counts every rename already delivered: three since the last call
            // return 3, and none is left to look like a new one next time.
            while ((n = read(watch, events, sizeof events)) > 0) {
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    if (event->len > 0 && std::strcmp(event->name, "start3.txt") == 0) {
                        ++rewrites;
                    }
                    // Events vary in size: `len` covers the name with its padding, so the next one
                    // starts after both header and name.
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            if (rewrites > 0) {
                return rewrites;
            }
        }
        // Ended, but not reaped, so that its resource usage can still be had.
        siginfo_t info{};
        // With WNOHANG, waitid also returns 0 when the child is still running; si_pid then stays
        // 0, which is why it is compared with `pid`.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            return 0;
        }
    }
    return 0;
}

void fail(const char* tool, const std::string& what, const std::filesystem::path& dir) {
    std::ifstream errors(dir / "errors.txt");
    std::stringstream text;
    // The child's messages must be read before the directory that holds them is removed.
    text << errors.rdbuf();
    errors.close();
    std::filesystem::remove_all(dir);
    std::fprintf(stderr, "%s: %s%s%s\n", tool, what.c_str(),
                 text.str().empty() ? "" : "; it wrote: ", text.str().c_str());
    std::exit(1);
}
