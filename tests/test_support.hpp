// Helpers shared by the tests: a fresh working directory per test, whole-file reads and writes,
// and the built program run as a child process.
#ifndef TEST_SUPPORT_HPP
#define TEST_SUPPORT_HPP

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Each test runs in a new empty directory, the program's files being relative to it.
class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "span-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        old_dir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_dir_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::filesystem::path old_dir_;
};

inline std::optional<std::string> read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
}

// Calls `done` every `interval` until it holds or `seconds` pass; says whether it held.
inline bool wait_until(const std::function<bool()>& done, double seconds,
                       std::chrono::microseconds interval = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// The record log that one pass over the primes below `limit` gives, from a plain sieve of
// Eratosthenes: triples whose first prime is below `first_below`, from best span `best`.
inline std::string reference_log(uint64_t limit, uint64_t first_below, int32_t best = 0) {
    std::vector<bool> composite(limit, false);
    std::vector<uint64_t> primes;
    for (uint64_t n = 2; n < limit; ++n) {
        if (!composite[n]) {
            primes.push_back(n);
            for (uint64_t m = n * n; m < limit; m += n) {
                composite[m] = true;
            }
        }
    }
    std::string log;
    for (size_t i = 0; i + 2 < primes.size() && primes[i] < first_below; ++i) {
        const auto d = static_cast<int32_t>(primes[i + 2] - primes[i]);
        if (d > best) {
            best = d;
            log += std::to_string(primes[i]) + ":d=" + std::to_string(d) + "\r\n";
        }
    }
    return log;
}

#ifdef PROGRAM_PATH
// Starts a built program (the first one unless told) in the current directory with its standard
// output and standard error sent to the two files, any extra arguments, and `in_child` run just
// before it starts (to set a limit, say).
inline pid_t start_program(const std::string& out_file, const std::string& err_file,
                           const std::vector<std::string>& extra_args = {},
                           const std::function<void()>& in_child = {},
                           const char* program = PROGRAM_PATH) {
    std::fflush(nullptr);  // else the child writes out what this process has buffered
    const pid_t pid = fork();
    if (pid == 0) {
        if (in_child) {
            in_child();
        }
        if (!freopen(out_file.c_str(), "w", stdout) || !freopen(err_file.c_str(), "w", stderr)) {
            _exit(127);
        }
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& arg : extra_args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for the child; its exit status, or 128 + the signal that ended it.
inline int wait_program(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

#endif
