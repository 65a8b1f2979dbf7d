// The built program, run as its users run it: in a directory of its own, stopped from outside.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>

#include <map>
#include <primesieve.hpp>

#include "test_support.hpp"

namespace {

const std::string END_LINE = "the search reached the end of the 64-bit range\r\n";

// The program's exit status if it ends within `seconds`; else it is killed and the result is
// 128 + SIGKILL, so that a program that blocks fails the test instead of hanging it.
int wait_program_for(pid_t pid, double seconds) {
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every name in the current directory, with a regular file's content and any other's kind.
std::map<std::string, std::string> directory_contents() {
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        contents[name] = entry.is_regular_file() && !entry.is_symlink()
                             ? read_file(name).value_or("(unreadable)")
                             : "(not a regular file)";
    }
    return contents;
}

const std::string LOCKED = "another search is running in this directory\r\n";

using Program = InTempDir;

TEST_F(Program, RunsFromNothingToTheFirstWindowsCheckpoint) {
    // What the first window [0, 10^9] must give: every triple up to the one that starts at the
    // third-to-last prime below 10^9, walked with the sieve library's iterator.
    const uint64_t next_start = 999999929;  // the second-to-last prime below 10^9
    std::string log;
    std::string console = "i=2 d=0\r";
    int32_t best = 0;
    primesieve::iterator it;
    uint64_t p = it.next_prime(), q = it.next_prime(), r = it.next_prime();
    for (; p < next_start; p = q, q = r, r = it.next_prime()) {
        if (static_cast<int32_t>(r - p) > best) {
            best = static_cast<int32_t>(r - p);
            const std::string line = std::to_string(p) + ":d=" + std::to_string(best);
            log += line + "\r\n";
            console += line + "    \r\n";
            console += "i=" + std::to_string(p) + " d=" + std::to_string(best) + "\r";
        }
    }
    // Redirected, the console holds what was flushed: up to the last record line.
    console.resize(console.rfind("    \r\n") + 6);

    const pid_t pid = start_program("console.txt", "errors.txt");
    const bool reached = wait_until([&] { return saved_start() == next_start; }, 120);
    kill(pid, SIGKILL);
    wait_program(pid);
    ASSERT_TRUE(reached);
    EXPECT_EQ(read_file("start3.txt"), std::to_string(next_start) + "\r\n" + std::to_string(best));
    EXPECT_EQ(read_file("out3.txt"), log);
    EXPECT_EQ(read_file("console.txt"), console);
    EXPECT_EQ(read_file("errors.txt"), "");
}

TEST_F(Program, ShowsEachProgressLineAtOnceOnAConsole) {
    // No record fires from here, so nothing would ever be flushed: on a terminal the progress
    // line must arrive all the same.
    write_file("start3.txt", "1000000\r\n2147483647");
    termios raw{};
    cfmakeraw(&raw);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, &raw, nullptr);
    if (pid == 0) {
        execl(PROGRAM_PATH, PROGRAM_PATH, nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const std::string expected = "i=1000003 d=2147483647\r";
    std::string seen;
    wait_until(
        [&] {
            pollfd ready{terminal, POLLIN, 0};
            char bytes[256];
            if (poll(&ready, 1, 0) > 0) {
                const ssize_t n = read(terminal, bytes, sizeof bytes);
                if (n > 0) {
                    seen.append(bytes, static_cast<size_t>(n));
                }
            }
            return seen.size() >= expected.size();
        },
        120);
    kill(pid, SIGKILL);
    wait_program(pid);
    close(terminal);
    EXPECT_EQ(seen, expected);
}

TEST_F(Program, StopsWithAMessageWhenTheLogCannotBeWritten) {
    write_file("start3.txt", "1000\r\n0");
    std::filesystem::create_directory("out3.txt");
    const pid_t pid = start_program("console.txt", "errors.txt");
    EXPECT_EQ(wait_program(pid), 1);
    EXPECT_EQ(read_file("errors.txt"), "cannot append to \"out3.txt\": Is a directory\r\n");
    EXPECT_EQ(read_file("console.txt"), "i=1009 d=0\r1009:d=10    \r\ni=1009 d=10\r");
    // The record is not passed over: a resumed run meets it again.
    EXPECT_EQ(read_file("start3.txt"), "1000\r\n0");
}

// Retried on a disk where the new checkpoint cannot be written, the program adds nothing to the
// log: its line would be written again at every try.
TEST_F(Program, StopsWithAMessageWhenTheCheckpointCannotBeWritten) {
    std::filesystem::create_directory("start3.txt.tmp");
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        const pid_t pid = start_program("console.txt", "errors.txt");
        EXPECT_EQ(wait_program_for(pid, 60), 1);
        EXPECT_EQ(read_file("errors.txt"), "cannot write \"start3.txt.tmp\": Is a directory\r\n");
        EXPECT_FALSE(std::filesystem::exists("out3.txt"));
        EXPECT_FALSE(std::filesystem::exists("start3.txt"));
    }
}

// Other files in the checkpoint's place would restart the search from nothing (or, a FIFO,
// block the start for ever): the program stops at once and writes nothing.
TEST_F(Program, RefusesACheckpointThatIsNotARegularFile) {
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"a directory", [] { std::filesystem::create_directory("start3.txt"); }},
        {"a FIFO", [] { ASSERT_EQ(mkfifo("start3.txt", 0600), 0); }},
    };
    std::filesystem::create_directory("run");
    std::filesystem::current_path("run");
    for (const auto& [what, make_it] : cases) {
        SCOPED_TRACE(what);
        std::filesystem::remove_all("start3.txt");
        make_it();
        write_file("out3.txt", "2:d=3\r\n");
        const auto before = directory_contents();
        const pid_t pid = start_program("../console.txt", "../errors.txt");
        EXPECT_EQ(wait_program_for(pid, 20), 1);
        EXPECT_EQ(read_file("../errors.txt"), "cannot read \"start3.txt\": not a regular file\r\n");
        EXPECT_EQ(read_file("../console.txt"), "");
        EXPECT_EQ(directory_contents(), before);
    }
}

// Where another program holds the directory, the program reads and writes nothing: not even a
// checkpoint that would itself be refused.
TEST_F(Program, RefusesToStartWhereTheDirectoryIsLocked) {
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"files to resume from",
         [] {
             write_file("start3.txt", "1000\r\n0");
             write_file("out3.txt", "2:d=3\r\n");
             write_file("start3.txt.tmp", "123456789012345\r\n9");
         }},
        {"a FIFO for a checkpoint", [] { ASSERT_EQ(mkfifo("start3.txt", 0600), 0); }},
        {"nothing", [] {}},
    };
    std::filesystem::create_directory("run");
    std::filesystem::current_path("run");
    for (const auto& [what, make_it] : cases) {
        SCOPED_TRACE(what);
        for (const auto& entry : std::filesystem::directory_iterator(".")) {
            std::filesystem::remove_all(entry.path());
        }
        make_it();
        const auto before = directory_contents();
        const int held = lock_here();
        ASSERT_GE(held, 0);
        const pid_t pid = start_program("../console.txt", "../errors.txt");
        EXPECT_EQ(wait_program_for(pid, 20), 1);
        close(held);
        EXPECT_EQ(read_file("../errors.txt"), LOCKED);
        EXPECT_EQ(read_file("../console.txt"), "");
        EXPECT_EQ(directory_contents(), before);
    }
}

// Two copies started in one directory: the second stops, and the first keeps the lock until it
// is killed.
TEST_F(Program, ASecondCopyIsRefusedWhileTheFirstRuns) {
    const pid_t first = start_program("console.txt", "errors.txt");
    const bool running = wait_until([] { return std::filesystem::exists("start3.txt"); }, 60);
    const pid_t second = start_program("console2.txt", "errors2.txt");
    EXPECT_EQ(wait_program_for(second, 20), 1);
    const int while_running = lock_here();
    kill(first, SIGKILL);
    EXPECT_EQ(wait_program(first), 128 + SIGKILL);
    ASSERT_TRUE(running);
    EXPECT_EQ(read_file("errors2.txt"), LOCKED);
    EXPECT_EQ(read_file("console2.txt"), "");
    EXPECT_EQ(read_file("errors.txt"), "");
    EXPECT_LT(while_running, 0) << "the running program held no lock";
    if (while_running >= 0) {
        close(while_running);
    }
    const int after = lock_here();
    EXPECT_GE(after, 0) << "the lock outlived the program";
    if (after >= 0) {
        close(after);
    }
}

#ifndef SANITIZED_BUILD  // the sanitizers reserve far more address space than this limit
TEST_F(Program, StopsWithAMessageWhenMemoryRunsOut) {
    // At 10^18 the sieve library needs the primes up to 10^9 to sieve with: some 400 MB.
    write_file("start3.txt", "1000000000000000000\r\n0");
    const pid_t pid = start_program("console.txt", "errors.txt", {}, [] {
        const rlimit limit{128u << 20, 128u << 20};
        setrlimit(RLIMIT_AS, &limit);
    });
    EXPECT_EQ(wait_program(pid), 1);
    EXPECT_EQ(read_file("errors.txt"),
              "not enough memory for the primes of [1000000000000000000, 1000000001000000000]\r\n");
    EXPECT_EQ(read_file("console.txt"), "");
    EXPECT_EQ(read_file("start3.txt"), "1000000000000000000\r\n0");
    EXPECT_FALSE(std::filesystem::exists("out3.txt"));
}
#endif

TEST_F(Program, EndsAtTheTopOfThe64BitRange) {
    for (const TopOfRange& c : TOP_OF_RANGE) {
        SCOPED_TRACE(c.checkpoint);
        write_file("start3.txt", c.checkpoint);
        // Arguments change nothing: the program reads none.
        const pid_t pid = start_program("console.txt", "errors.txt", {"--start", "0", "-h"});
        EXPECT_EQ(wait_program(pid), 0);
        EXPECT_EQ(read_file("console.txt"), c.console + END_LINE);
        EXPECT_EQ(read_file("start3.txt"), c.saved);
        EXPECT_EQ(read_file("errors.txt"), "");
        EXPECT_FALSE(std::filesystem::exists("out3.txt"));
    }
}

}  // namespace

namespace {

// A file-size limit: the write that passes it fails and is cut back, with a message, instead of
// the process being killed in the middle of a line.
TEST_F(Program, AFileSizeLimitIsAnErrorNotAKill) {
    // Room for the console and the message, not for one more line of the log.
    std::string log;
    for (int line = 0; line < 15; ++line) {
        log += "1:d=1\r\n";
    }
    write_file("out3.txt", log);
    const pid_t pid = start_program("console.txt", "errors.txt", {}, [&] {
        const rlimit limit{log.size() + 3, log.size() + 3};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(wait_program(pid), 1);
    EXPECT_EQ(read_file("errors.txt"), "cannot append to \"out3.txt\": File too large\r\n");
    EXPECT_EQ(read_file("out3.txt"), log);
    EXPECT_FALSE(std::filesystem::exists("start3.txt"));
    EXPECT_FALSE(std::filesystem::exists("start3.txt.tmp"));
}

// The console closed early (`prime-span-records | head`): the search goes on, and its files
// stay exact.
TEST_F(Program, AClosedConsoleDoesNotEndTheSearch) {
    int console[2];
    ASSERT_EQ(pipe(console), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(console[1], STDOUT_FILENO);
        close(console[0]);
        close(console[1]);
        execl(PROGRAM_PATH, PROGRAM_PATH, nullptr);
        _exit(127);
    }
    close(console[1]);
    char first[8];
    EXPECT_EQ(read(console[0], first, sizeof first), static_cast<ssize_t>(sizeof first));
    close(console[0]);
    // Past the first window, with every record after the console went away in the log.
    const bool reached = wait_until([] { return saved_start() >= 999999929; }, 120);
    int status = 0;
    const bool still_running = waitpid(pid, &status, WNOHANG) == 0;
    kill(pid, SIGKILL);
    wait_program(pid);
    EXPECT_TRUE(reached);
    EXPECT_TRUE(still_running) << "ended with " << status;
    // The same window with the console in a file.
    const std::string log = read_file("out3.txt").value_or("");
    std::filesystem::create_directory("plain");
    std::filesystem::current_path("plain");
    const pid_t plain = start_program("/dev/null", "errors.txt");
    EXPECT_TRUE(wait_until([] { return saved_start() >= 999999929; }, 120));
    kill(plain, SIGKILL);
    wait_program(plain);
    const auto below_the_window_end = [](const std::string& text) {
        std::string kept;
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
            if (std::stoull(text.substr(at)) < 999999929) {
                kept += text.substr(at, text.find('\n', at) + 1 - at);
            }
        }
        return kept;
    };
    const std::string plain_log = below_the_window_end(read_file("out3.txt").value_or(""));
    EXPECT_EQ(below_the_window_end(log), plain_log);
    EXPECT_GT(plain_log.size(), 400u);
    std::filesystem::current_path("..");
}

}  // namespace
