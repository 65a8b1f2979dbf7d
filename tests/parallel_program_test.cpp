// The built parallel program against the built first program: the same log from the same
// checkpoint, whatever the number of threads; its options; one search per directory.
#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <map>
#include <primesieve.hpp>

#include "test_support.hpp"

namespace {

// Runs a program in a new directory from `checkpoint` until its checkpoint reaches `until`;
// returns the lines of its log whose prime lies below `until`.
std::string log_until(const std::string& dir, const std::string& checkpoint, uint64_t until,
                      const std::vector<std::string>& args, const char* program) {
    std::filesystem::create_directory(dir);
    std::filesystem::current_path(dir);
    if (!checkpoint.empty()) {
        write_file("start3.txt", checkpoint);
    }
    const pid_t pid = start_program("console.txt", "errors.txt", args, {}, program);
    const bool reached = wait_until([&] { return saved_start() >= until; }, 240);
    kill(pid, SIGKILL);
    wait_program(pid);
    EXPECT_TRUE(reached) << dir << ": " << read_file("errors.txt").value_or("");
    const std::string log = read_file("out3.txt").value_or("");
    std::filesystem::current_path("..");
    std::string kept;
    for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
        const std::string line = log.substr(at, log.find('\n', at) + 1 - at);
        if (std::stoull(line) < until) {
            kept += line;
        }
    }
    return kept;
}

using ParallelProgram = InTempDir;

// Both programs read the log's end at start-up, before the first append, against the loaded
// checkpoint: a whole record that the checkpoint has passed gets back its lost line break (cut,
// it would never be written again), and a link to nothing is refused before anything is created.
TEST_F(ParallelProgram, BothProgramsLookAtTheLogBeforeTheFirstAppend) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> programs{
        {PROGRAM_PATH, {}}, {PARALLEL_PATH, {"--threads", "2"}}};
    for (const auto& [program, args] : programs) {
        SCOPED_TRACE(program);
        for (const auto& entry : std::filesystem::directory_iterator(".")) {
            std::filesystem::remove_all(entry.path());
        }
        write_file("out3.txt", "2:d=3\r\n3:d=4");
        write_file("start3.txt", "3\r\n4");
        pid_t pid = start_program("console.txt", "errors.txt", args, {}, program);
        const bool went_on = wait_until([] { return saved_start() > 5; }, 60);
        kill(pid, SIGKILL);
        wait_program(pid);
        EXPECT_TRUE(went_on) << read_file("errors.txt").value_or("");
        EXPECT_EQ(read_file("out3.txt").value_or("").substr(0, 21), "2:d=3\r\n3:d=4\r\n5:d=6\r\n");

        std::filesystem::remove("out3.txt");
        std::filesystem::create_directory(dir_ / "elsewhere");
        std::filesystem::create_symlink(dir_ / "elsewhere" / "out3.txt", "out3.txt");
        pid = start_program("console.txt", "errors.txt", args, {}, program);
        EXPECT_EQ(wait_program(pid), 1);
        EXPECT_EQ(read_file("errors.txt"),
                  "cannot append to \"out3.txt\": a symbolic link to nothing\r\n");
        EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
    }
}

// From `checkpoint` to `until`, on 1, 2, 3 and 8 threads, the first program's log.
void expect_the_first_programs_log(const std::string& checkpoint, uint64_t until) {
    const std::string expected = log_until("first", checkpoint, until, {}, PROGRAM_PATH);
    EXPECT_GT(expected.size(), 100u);
    for (const char* threads : {"1", "2", "3", "8"}) {
        SCOPED_TRACE(threads);
        const std::string dir = std::string("threads-") + threads;
        EXPECT_EQ(log_until(dir, checkpoint, until, {"--threads", threads}, PARALLEL_PATH),
                  expected);
    }
}

TEST_F(ParallelProgram, WritesTheFirstProgramsLogFromNothing) {
    expect_the_first_programs_log("", 20000000000);
}

TEST_F(ParallelProgram, WritesTheFirstProgramsLogFromAHighStart) {
    expect_the_first_programs_log("1000000000000000\r\n0", 1000000004000000);
}

// A bad command line is answered at once, with status 2 and one line, and touches no file.
TEST_F(ParallelProgram, Options) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string bad_number = "--threads takes a whole number from 1 to 1024, not ";
    const std::string bad_end =
        "--until takes a whole number from 1 to 2^64 - 1 (18446744073709551615), not ";
    const std::string usage =
        "usage: prime-span-records-parallel [--threads N] [--until B] [--families LIST]\r\n";
    const std::string bad_list =
        "--families takes a comma-separated list of gap, lonely, "
        "equidistant, pairwise or all, not ";
    const std::vector<Case> cases{
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--threads", "0"}, 2, "", bad_number + "\"0\"\r\n"},
        {{"--threads", "-3"}, 2, "", bad_number + "\"-3\"\r\n"},
        {{"--threads", "many"}, 2, "", bad_number + "\"many\"\r\n"},
        {{"--threads", "1.5"}, 2, "", bad_number + "\"1.5\"\r\n"},
        {{"--threads", ""}, 2, "", bad_number + "\"\"\r\n"},
        {{"--threads=1025"}, 2, "", bad_number + "\"1025\"\r\n"},
        {{"--threads", "99999999999999999999"}, 2, "", bad_number + "\"99999999999999999999\"\r\n"},
        {{"--threads"}, 2, "", "--threads needs a number\r\n"},
        {{"--until", "abc"}, 2, "", bad_end + "\"abc\"\r\n"},
        {{"--until", "0"}, 2, "", bad_end + "\"0\"\r\n"},
        {{"--until", "-1"}, 2, "", bad_end + "\"-1\"\r\n"},
        {{"--until", "1e9"}, 2, "", bad_end + "\"1e9\"\r\n"},
        {{"--until=12x"}, 2, "", bad_end + "\"12x\"\r\n"},
        {{"--until", ""}, 2, "", bad_end + "\"\"\r\n"},
        {{"--until", "+5"}, 2, "", bad_end + "\"+5\"\r\n"},
        {{"--until", "18446744073709551616"}, 2, "", bad_end + "\"18446744073709551616\"\r\n"},
        {{"--until"}, 2, "", "--until needs a number\r\n"},
        {{"--threads", "2", "--until", "x"}, 2, "", bad_end + "\"x\"\r\n"},
        {{"--families"}, 2, "", "--families needs a list\r\n"},
        {{"--families", ""}, 2, "", bad_list + "\"\"\r\n"},
        {{"--families", "gaps"}, 2, "", bad_list + "\"gaps\"\r\n"},
        {{"--families=gap,"}, 2, "", bad_list + "\"gap,\"\r\n"},
        {{"--families", ",gap"}, 2, "", bad_list + "\",gap\"\r\n"},
        {{"--families", "gap lonely"}, 2, "", bad_list + "\"gap lonely\"\r\n"},
        {{"--families", "Gap"}, 2, "", bad_list + "\"Gap\"\r\n"},
        {{"--families", "all", "--threads", "0"}, 2, "", bad_number + "\"0\"\r\n"},
        {{"--thread", "2"}, 2, "", "unknown option \"--thread\"; see --help\r\n"},
        {{"4"}, 2, "", "unknown option \"4\"; see --help\r\n"},
    };
    // The program's output goes beside the directory it is started in.
    std::filesystem::create_directory("search");
    std::filesystem::current_path("search");
    write_file("start3.txt", "5\r\n6");
    write_file("out3.txt", "2:d=3\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const pid_t pid =
            start_program("../console.txt", "../errors.txt", c.args, {}, PARALLEL_PATH);
        EXPECT_EQ(wait_program(pid), c.status);
        const std::string out = read_file("../console.txt").value_or("");
        EXPECT_TRUE(out.starts_with(c.out)) << out;
        EXPECT_EQ(c.out.empty(), out.empty());
        EXPECT_EQ(read_file("../errors.txt"), c.err);
        EXPECT_EQ(read_file("start3.txt"), "5\r\n6");
        EXPECT_EQ(read_file("out3.txt"), "2:d=3\r\n");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."),
                                std::filesystem::directory_iterator()),
                  2);
    }
    std::filesystem::current_path("..");
}

// A range [A, B) searched to its end: the first program's records there, the checkpoint at the
// first prime at or above B with the count of the primes in the range, then the line that says
// so; started again, the same line at once and nothing written.
TEST_F(ParallelProgram, SearchesARangeToItsEnd) {
    const uint64_t from = 1000000000012345, until = from + 2500000007;
    write_file("start3.txt", std::to_string(from) + "\r\n0");
    const std::string expected =
        log_until("first", std::to_string(from) + "\r\n0", until, {}, PROGRAM_PATH);
    primesieve::iterator it(from);
    uint64_t count = 0, sum = 0, prime = it.next_prime();
    for (; prime < until; prime = it.next_prime()) {
        ++count;
        sum += prime;
    }
    const std::string best =
        expected.substr(expected.rfind('=') + 1, expected.size() - expected.rfind('=') - 3);
    // The tally: the primes of [from, prime), and the records logged, all of the range's.
    const std::string saved = std::to_string(prime) + "\r\n" + best + "\r\n" +
                              std::to_string(from) + " " + std::to_string(count) + " " +
                              std::to_string(sum) + " " +
                              std::to_string(std::count(expected.begin(), expected.end(), '\n')) +
                              " " + std::to_string(fnv1a_of(expected));
    const std::vector<std::string> args{"--threads", "3", "--until", std::to_string(until)};
    const std::string ends = "the range ends at " + std::to_string(until) + "\r\n";
    EXPECT_EQ(wait_program(start_program("console.txt", "errors.txt", args, {}, PARALLEL_PATH)), 0);
    EXPECT_EQ(read_file("errors.txt"), "");
    EXPECT_TRUE(read_file("console.txt").value_or("").ends_with(ends));
    EXPECT_EQ(read_file("out3.txt"), expected);
    EXPECT_EQ(read_file("start3.txt"), saved);
    // Finished: nothing more is searched or written.
    std::filesystem::remove("console.txt");
    EXPECT_EQ(wait_program(start_program("console.txt", "errors.txt", args, {}, PARALLEL_PATH)), 0);
    EXPECT_EQ(read_file("console.txt"), ends);
    EXPECT_EQ(read_file("out3.txt"), expected);
    EXPECT_EQ(read_file("start3.txt"), saved);
}

// The parallel program's pieces, on a grid from where it starts.
constexpr uint64_t PIECE = 1000000000;

// The stop signals with their default action, whatever this process was started with.
void stop_signals_by_default() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, SIG_DFL);
        sigaddset(&signals, signal);
    }
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

// Stopped by a signal, the program saves the checkpoint of the last piece it committed (between
// records it saves only about once a second) and ends as killed by the signal; resumed, it ends
// the range with the files of a run that was never stopped. A signal ignored when it starts
// stays ignored.
TEST_F(ParallelProgram, AStopBySignalSavesTheLastCommittedPiece) {
    const uint64_t until = 25 * PIECE;
    const std::vector<std::string> args{"--threads", "2", "--until", std::to_string(until)};
    std::filesystem::create_directory("unbroken");
    std::filesystem::current_path("unbroken");
    ASSERT_EQ(wait_program(start_program("console.txt", "errors.txt", args, stop_signals_by_default,
                                         PARALLEL_PATH)),
              0);
    const auto unbroken_log = read_file("out3.txt");
    const auto unbroken_checkpoint = read_file("start3.txt");
    std::filesystem::current_path("..");
    const struct {
        int signal;
        bool started_ignoring_sigint;
    } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, true}};
    for (const auto& [signal, started_ignoring_sigint] : cases) {
        SCOPED_TRACE(strsignal(signal));
        const std::string dir = "stopped-" + std::to_string(signal);
        std::filesystem::create_directory(dir);
        std::filesystem::current_path(dir);
        const auto in_child = [ignoring = started_ignoring_sigint] {
            stop_signals_by_default();
            if (ignoring) {
                std::signal(SIGINT, SIG_IGN);
            }
        };
        const pid_t pid = start_program("console.txt", "errors.txt", args, in_child, PARALLEL_PATH);
        // A save past the first piece, then half an interval: pieces are committed meanwhile,
        // and the next save between records is not due yet.
        const bool saved = wait_until([] { return saved_start() >= PIECE; }, 60);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (started_ignoring_sigint) {
            kill(pid, SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "SIGINT stopped it";
        }
        kill(pid, signal);
        EXPECT_EQ(wait_program(pid), 128 + signal);
        EXPECT_TRUE(saved);
        EXPECT_EQ(read_file("errors.txt"), "");
        // The last piece that the console shows, by its first prime or a record's: the
        // checkpoint is where the piece after it begins.
        const std::string console = read_file("console.txt").value_or("");
        const size_t shown = console.rfind("i=");
        ASSERT_NE(shown, std::string::npos) << console;
        const uint64_t next_piece = (std::stoull(console.substr(shown + 2)) / PIECE + 1) * PIECE;
        EXPECT_LT(next_piece, until);
        primesieve::iterator it(next_piece);
        EXPECT_EQ(saved_start(), it.next_prime());

        EXPECT_EQ(wait_program(start_program("console.txt", "errors.txt", args,
                                             stop_signals_by_default, PARALLEL_PATH)),
                  0);
        EXPECT_EQ(read_file("out3.txt"), unbroken_log);
        EXPECT_EQ(read_file("start3.txt"), unbroken_checkpoint);
        std::filesystem::current_path("..");
    }
}

// Started with standard input and output closed, either program keeps its own files off those
// numbers: a FIFO log kept open on 1 would take the console's lines among the records.
TEST_F(ParallelProgram, ClosedStandardStreamsKeepTheConsoleOutOfAFifoLog) {
    const std::string expected = reference_log(100000, 100000).substr(0, 100);
    for (const char* program : {PROGRAM_PATH, PARALLEL_PATH}) {
        SCOPED_TRACE(program);
        std::filesystem::remove("out3.txt");
        std::filesystem::remove("start3.txt");
        ASSERT_EQ(mkfifo("out3.txt", 0600), 0);
        const int reader = open("out3.txt", O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(STDIN_FILENO);
            close(STDOUT_FILENO);
            execl(program, program, nullptr);
            _exit(127);
        }
        std::string got;
        wait_until(
            [&] {
                char bytes[4096];
                const ssize_t n = read(reader, bytes, sizeof bytes);
                got.append(bytes, n > 0 ? static_cast<size_t>(n) : 0);
                return got.size() >= expected.size();
            },
            60);
        kill(pid, SIGKILL);
        wait_program(pid);
        close(reader);
        EXPECT_EQ(got.substr(0, expected.size()), expected);
    }
}

// The same stop signal again at once, as when an engine signals a task's whole process group and
// the campaign's run passes the signal on too, is one stop: the save of the last committed piece
// goes on to its end. The syncs are made slow so that the second signal comes during the save.
TEST_F(ParallelProgram, AStopSignalRepeatedAtOnceIsOneStop) {
#ifndef SLOW_SYNC_PATH
    GTEST_SKIP() << "the slow-sync library is not built with the sanitizers";
#else
    const uint64_t start = 1000000;
    write_file("start3.txt", std::to_string(start) + "\r\n2147483647");  // no record beats it
    const pid_t pid = start_program(
        "console.txt", "errors.txt", {"--threads", "2"},
        [] {
            stop_signals_by_default();
            setenv("LD_PRELOAD", SLOW_SYNC_PATH, 1);
            setenv("SLOW_SYNC_MS", "300", 1);
        },
        PARALLEL_PATH);
    // A save past the start, then pieces committed since that are not saved yet: the save ends
    // with a sync of the directory after its rename, and the next is due a second after that.
    EXPECT_TRUE(wait_until([] { return saved_start() > start; }, 60));
    const uint64_t first_saved = saved_start();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    kill(pid, SIGTERM);
    // After the first is taken (two pending at once would be one), while its save runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_program(pid), 128 + SIGTERM);
    EXPECT_EQ(read_file("errors.txt"), "");
    EXPECT_GT(saved_start(), first_saved) << "the stop's save was cut short";
    // The checkpoint is where the piece after the last one the console shows begins.
    const std::string console = read_file("console.txt").value_or("");
    const size_t shown = console.rfind("i=");
    ASSERT_NE(shown, std::string::npos) << console;
    const uint64_t last_shown = std::stoull(console.substr(shown + 2));
    primesieve::iterator it(start + ((last_shown - start) / PIECE + 1) * PIECE);
    EXPECT_EQ(saved_start(), it.next_prime());
#endif
}

// A console that nobody reads does not hold up the end of a stop: the search saved, the last
// flush of the console blocks, and a second signal ends the process then, as it does during the
// save. The console here is a pipe already full, and no record flushes it before the stop.
TEST_F(ParallelProgram, ASecondSignalEndsAStopHeldUpByAFullConsole) {
    write_file("start3.txt", "1000000\r\n2147483647");  // no record can beat it
    int console[2];
    ASSERT_EQ(pipe2(console, O_NONBLOCK), 0);
    fcntl(console[1], F_SETPIPE_SZ, 4096);
    const std::string filling(4096, 'x');
    while (write(console[1], filling.data(), filling.size()) > 0) {
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        stop_signals_by_default();
        dup2(console[1], STDOUT_FILENO);
        fcntl(STDOUT_FILENO, F_SETFL, 0);  // blocking, as a console is
        execl(PARALLEL_PATH, PARALLEL_PATH, "--threads", "2", nullptr);
        _exit(127);
    }
    close(console[1]);
    EXPECT_TRUE(wait_until([] { return saved_start() > 1000000; }, 60));
    kill(pid, SIGTERM);
    // Later than a repeat of the same stop, which is passed over.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(pid, SIGTERM);
    const bool ended = wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5);
    if (!ended) {
        kill(pid, SIGKILL);
        wait_program(pid);
    }
    close(console[0]);
    EXPECT_TRUE(ended);
}

// Either program refuses to search a directory that the other is searching.
TEST_F(ParallelProgram, TheTwoProgramsExcludeEachOther) {
    const std::vector<std::pair<const char*, const char*>> pairs{{PROGRAM_PATH, PARALLEL_PATH},
                                                                 {PARALLEL_PATH, PROGRAM_PATH}};
    for (const auto& [running, second] : pairs) {
        SCOPED_TRACE(running);
        const pid_t first = start_program("first.txt", "first-errors.txt", {}, {}, running);
        ASSERT_TRUE(wait_until([] { return std::filesystem::exists("out3.txt"); }, 60));
        const pid_t refused = start_program("second.txt", "second-errors.txt", {}, {}, second);
        EXPECT_EQ(wait_program(refused), 1);
        EXPECT_EQ(read_file("second-errors.txt"),
                  "another search is running in this directory\r\n");
        EXPECT_EQ(read_file("second.txt"), "");
        kill(first, SIGKILL);
        wait_program(first);
        std::filesystem::remove("out3.txt");
        std::filesystem::remove("start3.txt");
    }
}

}  // namespace
