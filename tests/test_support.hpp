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

#ifdef PROGRAM_PATH
// Starts the built program in the current directory with its standard output and standard error
// sent to the two files, any extra arguments (which it must ignore), and `in_child` run just
// before it starts (to set a limit, say).
inline pid_t start_program(const std::string& out_file, const std::string& err_file,
                           const std::vector<std::string>& extra_args = {},
                           const std::function<void()>& in_child = {}) {
    std::fflush(nullptr);  // else the child writes out what this process has buffered
    const pid_t pid = fork();
    if (pid == 0) {
        if (in_child) {
            in_child();
        }
        if (!freopen(out_file.c_str(), "w", stdout) || !freopen(err_file.c_str(), "w", stderr)) {
            _exit(127);
        }
        std::vector<char*> argv{const_cast<char*>(PROGRAM_PATH)};
        for (const std::string& arg : extra_args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(PROGRAM_PATH, argv.data());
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
