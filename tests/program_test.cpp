// The built program, run as its users run it: in a directory of its own, stopped from outside.
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>

#include <primesieve.hpp>

#include "test_support.hpp"

namespace {

const std::string END_LINE = "the search reached the end of the 64-bit range\r\n";

uint64_t saved_start() {
    const auto text = read_file("start3.txt");
    return text && !text->empty() && std::isdigit(static_cast<unsigned char>((*text)[0]))
               ? std::stoull(*text)
               : 0;
}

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

TEST_F(Program, StopsWithAMessageWhenTheCheckpointCannotBeWritten) {
    std::filesystem::create_directory("start3.txt.tmp");
    const pid_t pid = start_program("console.txt", "errors.txt");
    EXPECT_EQ(wait_program(pid), 1);
    EXPECT_EQ(read_file("errors.txt"), "cannot write \"start3.txt.tmp\": Is a directory\r\n");
    EXPECT_EQ(read_file("out3.txt"), "2:d=3\r\n");
    EXPECT_FALSE(std::filesystem::exists("start3.txt"));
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
    struct Case {
        std::string checkpoint;
        std::string console;
        std::string saved;
    };
    const std::vector<Case> cases{
        // An edited checkpoint: -5 reads as 2^64 - 5, above the largest 64-bit prime.
        {"-5", "i=18446744073709551611 d=0\r", "18446744073709551611\r\n0"},
        // 2^64 - 10^9: the window's end would wrap; it ends at 2^64 - 1 and is scanned whole.
        {"18446744072709551616\r\n2147483647", "i=18446744072709551701 d=2147483647\r",
         "18446744073709551533\r\n2147483647"},
    };
    for (const Case& c : cases) {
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
