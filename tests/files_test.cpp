#include "files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>
#include <csignal>
#include <map>

#include "test_support.hpp"

namespace {

constexpr uint64_t MAX_U64 = UINT64_MAX;

// What a call run in a child process did: its exit status, or 128 + the signal that ended it,
// and what it wrote on standard error.
struct ChildResult {
    int status;
    std::string errors;
};

// Runs `body` in a child process after `setup`, its standard error caught in a pipe. An alarm
// ends the child after ten seconds, so that a call which blocks fails the test instead of
// hanging it.
ChildResult run_in_child(const std::function<int()>& body,
                         const std::function<void()>& setup = {}) {
    int errors_pipe[2];
    EXPECT_EQ(pipe(errors_pipe), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(errors_pipe[0]);
        dup2(errors_pipe[1], STDERR_FILENO);
        close(errors_pipe[1]);
        alarm(10);
        if (setup) {
            setup();
        }
        _exit(body());
    }
    close(errors_pipe[1]);
    std::string errors;
    char bytes[512];
    for (ssize_t n; (n = read(errors_pipe[0], bytes, sizeof bytes)) != 0;) {
        if (n > 0) {
            errors.append(bytes, static_cast<size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(errors_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), errors};
}

// A file size limit of `bytes`, with SIGXFSZ ignored so that a write past it fails with EFBIG:
// a full disk, for one process.
void limit_file_size(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Every name in the current directory, with a regular file's content and any other's kind.
std::map<std::string, std::string> directory_contents() {
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (entry.is_symlink()) {
            contents[name] = "link to " + std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            contents[name] = read_file(name).value_or("(unreadable)");
        } else {
            contents[name] = "(not a regular file)";
        }
    }
    return contents;
}

struct LoadCase {
    const char* what;
    std::string text;
    uint64_t start;
    int32_t best;
};

// A failing row then shows as its text rather than as bytes.
void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.what << ": " << ::testing::PrintToString(c.text) << " -> " << c.start << ", "
         << c.best;
}

class LoadCheckpoint : public InTempDir, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadCheckpoint, ReadsAsFarAsItCan) {
    write_file("start3.txt", GetParam().text);
    Checkpoint checkpoint;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load_checkpoint(checkpoint));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(checkpoint.start, GetParam().start);
    EXPECT_EQ(checkpoint.best, GetParam().best);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadCheckpoint,
    ::testing::Values(LoadCase{"as saved", "2\r\n3", 2, 3},
                      LoadCase{"one line, space between", "2 3", 2, 3},
                      LoadCase{"LF alone between", "2\n3", 2, 3},
                      LoadCase{"white space around", " \t\v\f\r\n2\r\n \t3\r\n", 2, 3},
                      LoadCase{"plus signs", "+17\r\n+4", 17, 4},
                      LoadCase{"leading zeros", "000000000000000000000000012\r\n0003", 12, 3},
                      LoadCase{"bytes after best never matter", "12\r\n3abc\r\n99", 12, 3},
                      LoadCase{"empty", "", 0, 0}, LoadCase{"only white space", " \r\n\t ", 0, 0},
                      LoadCase{"first unreadable, second not tried", "abc 5", 0, 0},
                      LoadCase{"sign without digits", "- 5\r\n3", 0, 0},
                      LoadCase{"only a start", "123", 123, 0},
                      LoadCase{"start then letters", "123\r\nabc", 123, 0},
                      LoadCase{"start then a bare sign", "123\r\n-", 123, 0},
                      LoadCase{"best just too large", "123\r\n2147483648", 123, 0},
                      LoadCase{"best just too small", "123\r\n-2147483649", 123, 0},
                      LoadCase{"best at its largest", "123\r\n2147483647", 123, INT32_MAX},
                      LoadCase{"best at its smallest", "123\r\n-2147483648", 123, INT32_MIN},
                      LoadCase{"negative best", "100\r\n-1", 100, -1},
                      LoadCase{"start at its largest", "18446744073709551615\r\n7", MAX_U64, 7},
                      LoadCase{"start one past its largest", "18446744073709551616\r\n7", 0, 0},
                      LoadCase{"start with too many digits", "99999999999999999999999\r\n7", 0, 0},
                      LoadCase{"negative start wraps", "-5\r\n1", MAX_U64 - 4, 1},
                      LoadCase{"minus zero", "-0\r\n1", 0, 1},
                      LoadCase{"hex prefix is a 0, then an x", "0x10\r\n5", 0, 0}),
    [](const auto& info) {
        std::string name;
        for (const char c : std::string(info.param.what)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

using CheckpointFile = InTempDir;

// A way to make a write fail, and the line it must print.
struct FailureCase {
    const char* what;
    std::function<void()> make_it_fail;
    std::string message;
};

TEST_F(CheckpointFile, MissingFileLeavesTheValuesItHad) {
    Checkpoint checkpoint{42, -7, std::nullopt};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load_checkpoint(checkpoint));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(checkpoint.start, 42u);
    EXPECT_EQ(checkpoint.best, -7);
}

TEST_F(CheckpointFile, FollowsASymbolicLinkToARegularFile) {
    write_file("kept.txt", "1000000007\r\n250");
    std::filesystem::create_symlink("kept.txt", "start3.txt");
    Checkpoint checkpoint{42, -7, std::nullopt};
    EXPECT_TRUE(load_checkpoint(checkpoint));
    EXPECT_EQ(checkpoint.start, 1000000007u);
    EXPECT_EQ(checkpoint.best, 250);
}

// Read as 0 and 0, any of these would restart the search from nothing and log every record
// again; a FIFO would block the start for ever. Each is refused at once, and nothing written.
TEST_F(CheckpointFile, ACheckpointThatIsNotARegularFileIsAnError) {
    const std::string not_regular = "cannot read \"start3.txt\": not a regular file\r\n";
    const std::vector<FailureCase> cases{
        {"a directory", [] { std::filesystem::create_directory("start3.txt"); }, not_regular},
        {"a FIFO", [] { ASSERT_EQ(mkfifo("start3.txt", 0600), 0); }, not_regular},
        {"a link to a FIFO",
         [] {
             ASSERT_EQ(mkfifo("fifo", 0600), 0);
             std::filesystem::create_symlink("fifo", "start3.txt");
         },
         not_regular},
        {"a link to a device", [] { std::filesystem::create_symlink("/dev/zero", "start3.txt"); },
         not_regular},
        {"a link to nothing", [] { std::filesystem::create_symlink("gone.txt", "start3.txt"); },
         "cannot read \"start3.txt\": a symbolic link to nothing\r\n"},
        // Looks like an empty regular file, but fails to read.
        {"a file that cannot be read",
         [] { std::filesystem::create_symlink("/proc/self/mem", "start3.txt"); },
         "cannot read \"start3.txt\": Input/output error\r\n"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("start3.txt");
        std::filesystem::remove_all("fifo");
        c.make_it_fail();
        const auto before = directory_contents();
        const ChildResult result = run_in_child([] {
            Checkpoint checkpoint{42, -7, std::nullopt};
            if (load_checkpoint(checkpoint)) {
                return 1;
            }
            return checkpoint.start == 42 && checkpoint.best == -7 ? 0 : 2;
        });
        EXPECT_EQ(result.status, 0) << "1: loaded, 2: values changed, 142: blocked";
        EXPECT_EQ(result.errors, c.message);
        EXPECT_EQ(directory_contents(), before);
    }
}

TEST_F(CheckpointFile, FailedReadKeepsTheValueItHad) {
    write_file("start3.txt", "123\r\nabc");
    Checkpoint checkpoint{42, -7, std::nullopt};
    load_checkpoint(checkpoint);
    EXPECT_EQ(checkpoint.start, 123u);
    EXPECT_EQ(checkpoint.best, -7);
}

TEST_F(CheckpointFile, SaveWritesExactBytesAndReadsBack) {
    const std::vector<std::pair<uint64_t, int32_t>> cases{
        {0, 0}, {2, 3}, {MAX_U64, -1}, {12345, INT32_MIN}, {1, INT32_MAX}};
    for (const auto& [start, best] : cases) {
        const Checkpoint saved{start, best, std::nullopt};
        ASSERT_TRUE(save_checkpoint(saved.start, saved.best));
        EXPECT_EQ(read_file("start3.txt"),
                  std::to_string(saved.start) + "\r\n" + std::to_string(saved.best));
        Checkpoint loaded;
        load_checkpoint(loaded);
        EXPECT_EQ(loaded.start, saved.start);
        EXPECT_EQ(loaded.best, saved.best);
    }
    ASSERT_TRUE(save_checkpoint(18446744073709551557u, -2147483648));
    EXPECT_EQ(read_file("start3.txt"), "18446744073709551557\r\n-2147483648");
    EXPECT_FALSE(std::filesystem::exists("start3.txt.tmp"));
}

TEST_F(CheckpointFile, SavingTwiceLeavesOnlyTheSecond) {
    ASSERT_TRUE(save_checkpoint(1000000007, 250));
    ASSERT_TRUE(save_checkpoint(2, 3));
    EXPECT_EQ(read_file("start3.txt"), "2\r\n3");
}

// The parallel program's third line: written exactly, with the records logged or without,
// read back only when it is whole, and never in the way of the first two numbers.
TEST_F(CheckpointFile, TheTallyLine) {
    const struct {
        uint64_t start;
        int32_t best;
        Tally tally;
        std::string text;
    } saves[] = {
        {1009,
         8,
         {1000, 18446744073709551615u, 12345678901234567890u},
         "1009\r\n8\r\n1000 18446744073709551615 12345678901234567890"},
        {1009, 8, {1000, 4, 5, LoggedRecords{}}, "1009\r\n8\r\n1000 4 5 0 14695981039346656037"},
        // The longest checkpoint there is.
        {MAX_U64,
         INT32_MIN,
         {MAX_U64, MAX_U64, MAX_U64, LoggedRecords{MAX_U64, MAX_U64}},
         "18446744073709551615\r\n-2147483648\r\n18446744073709551615 18446744073709551615 "
         "18446744073709551615 18446744073709551615 18446744073709551615"},
    };
    for (const auto& [start, best, tally, text] : saves) {
        SCOPED_TRACE(testing::PrintToString(text));
        ASSERT_TRUE(save_checkpoint(start, best, tally));
        EXPECT_EQ(read_file("start3.txt"), text);
        Checkpoint loaded;
        ASSERT_TRUE(load_checkpoint(loaded));
        EXPECT_EQ(loaded.start, start);
        EXPECT_EQ(loaded.best, best);
        ASSERT_TRUE(loaded.tally.has_value());
        EXPECT_EQ(loaded.tally->origin, tally.origin);
        EXPECT_EQ(loaded.tally->count, tally.count);
        EXPECT_EQ(loaded.tally->sum, tally.sum);
        ASSERT_EQ(loaded.tally->logged.has_value(), tally.logged.has_value());
        if (tally.logged) {
            EXPECT_EQ(loaded.tally->logged->records, tally.logged->records);
            EXPECT_EQ(loaded.tally->logged->digest, tally.logged->digest);
        }
        // The first program's save over it: its two lines alone.
        ASSERT_TRUE(save_checkpoint(1009, 8));
        EXPECT_EQ(read_file("start3.txt"), "1009\r\n8");
    }

    // What a line holds: no tally (empty), origin count sum (three), or all five.
    struct Case {
        std::string text;
        std::vector<uint64_t> numbers;
    };
    for (const Case& c : std::vector<Case>{
             {"7\r\n2\r\n5 1 7", {5, 1, 7}},
             {"7\r\n2\r\n5 1 7 3 9", {5, 1, 7, 3, 9}},
             {"7\r\n2\r\n5 1 7 18446744073709551615 18446744073709551615",
              {5, 1, 7, MAX_U64, MAX_U64}},
             {"7\r\n2\r\n00 01 7 003 9", {0, 1, 7, 3, 9}},
             {"7\r\n2", {}},
             {"7\r\n2\r\n", {}},
             {"7\r\n2\r\n5 1", {}},
             {"7\r\n2\r\n5 1 7 3", {}},
             {"7\r\n2\r\n5 1 7 3 9 4", {}},
             {"7\r\n2\r\n5 1 7 ", {}},
             {"7\r\n2\r\n5 1 7 3 9 ", {}},
             {"7\r\n2\r\n5 1 7\r\n", {}},
             {"7\r\n2\r\n5 1 7 3 9\r\n", {}},
             {"7\r\n2\r\n5 1 7\r\n3 9", {}},
             {"7\r\n2\n5 1 7", {}},
             {"7\r\n2\r\n5  1 7", {}},
             {"7\r\n2\r\n5 1 7  3 9", {}},
             {"7\r\n2\r\n5 -1 7", {}},
             {"7\r\n2\r\n5 1 7 3 +9", {}},
             {"7\r\n2\r\n5 1 18446744073709551616", {}},
             {"7\r\n2\r\n5 1 7 18446744073709551616 9", {}},
             {"7\r\n2\r\n5 1 7 3 18446744073709551616", {}},
             {"7\r\n2\r\n5 1 7 3 99999999999999999999999", {}},
             {"7\r\n2\r\n5 1 7 3 9x", {}},
             {"7\r\nx\r\n5 1 7", {}},
             {"7\r\nx\r\n5 1 7 3 9", {}},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        write_file("start3.txt", c.text);
        Checkpoint read;
        ASSERT_TRUE(load_checkpoint(read));
        EXPECT_EQ(read.start, 7u);
        EXPECT_EQ(read.best, c.text[3] == 'x' ? 0 : 2);
        std::vector<uint64_t> numbers;
        if (read.tally) {
            numbers = {read.tally->origin, read.tally->count, read.tally->sum};
            if (read.tally->logged) {
                numbers.push_back(read.tally->logged->records);
                numbers.push_back(read.tally->logged->digest);
            }
        }
        EXPECT_EQ(numbers, c.numbers);
    }
}

// The records logged: one more for each, and the digest the 64-bit FNV-1a hash of their lines,
// each as the log holds it, in order.
TEST_F(CheckpointFile, TheRecordsLoggedAndTheirDigest) {
    // The hash worked out here, on the published check values of 64-bit FNV-1a.
    ASSERT_EQ(fnv1a_of(""), FNV_OFFSET_BASIS);
    ASSERT_EQ(fnv1a_of("a"), 0xaf63dc4c8601ec8cu);
    ASSERT_EQ(fnv1a_of("foobar"), 0x85944171f73967e8u);
    const std::vector<std::pair<uint64_t, int32_t>> records{
        {2, 3}, {3, 4}, {MAX_U64, INT32_MAX}, {0, -1}, {0, INT32_MIN}, {1000, 0}};
    LoggedRecords logged;
    uint64_t count = 0;
    for (const auto& [p, d] : records) {
        add_logged_record(logged, p, d);
        ASSERT_TRUE(append_record(p, d));
        ++count;
        EXPECT_EQ(logged.records, count);
        EXPECT_EQ(logged.digest, fnv1a_of(read_file("out3.txt").value_or(""))) << p << ":d=" << d;
    }
}

TEST_F(CheckpointFile, FailedSaveKeepsThePreviousCheckpoint) {
    write_file("start3.txt", "5\r\n6");
    const std::vector<FailureCase> cases{
        {"temp file cannot be created", [] { std::filesystem::create_directory("start3.txt.tmp"); },
         "cannot write \"start3.txt.tmp\": Is a directory\r\n"},
        {"disk full", [] { limit_file_size(2); },
         "cannot write \"start3.txt.tmp\": File too large\r\n"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Both in a child process: the limit must not reach this one.
        const ChildResult result =
            run_in_child([] { return save_checkpoint(7, 8) ? 0 : 1; }, c.make_it_fail);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.errors, c.message);
        EXPECT_EQ(read_file("start3.txt"), "5\r\n6");
        EXPECT_FALSE(std::filesystem::is_regular_file("start3.txt.tmp"));
        std::filesystem::remove_all("start3.txt.tmp");
    }
}

// A temp file left by a stop, longer than the new checkpoint: none of its bytes may remain.
TEST_F(CheckpointFile, AStaleLongerTempFileLeavesNoTail) {
    const std::vector<std::pair<const char*, std::function<bool()>>> saves{
        {"window end", [] { return save_checkpoint(2, 3); }},
        {"record", [] { return save_record(2, 3); }},
    };
    for (const auto& [what, save] : saves) {
        SCOPED_TRACE(what);
        write_file("start3.txt.tmp", "123456789012345\r\n999999");
        ASSERT_TRUE(save());
        EXPECT_EQ(read_file("start3.txt"), "2\r\n3");
        EXPECT_FALSE(std::filesystem::exists("start3.txt.tmp"));
    }
}

// A symbolic link in the temp file's place is removed, never written through: the file it
// names, wherever that is, stays as it was, and no file appears where it points to nothing.
TEST_F(CheckpointFile, ASymbolicLinkAtTheTempFileIsNotFollowed) {
    const std::filesystem::path victim = dir_ / "victim.txt";
    const std::filesystem::path nowhere = dir_ / "nowhere.txt";
    write_file(victim.string(), "keep me\r\n");
    for (const auto& target : {victim, nowhere}) {
        SCOPED_TRACE(target.string());
        std::filesystem::create_symlink(target, "start3.txt.tmp");
        ASSERT_TRUE(save_checkpoint(2, 3));
        EXPECT_EQ(read_file(victim.string()), "keep me\r\n");
        EXPECT_FALSE(std::filesystem::exists(nowhere));
        EXPECT_FALSE(std::filesystem::is_symlink("start3.txt"));
        EXPECT_EQ(read_file("start3.txt"), "2\r\n3");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("start3.txt.tmp")));
    }
}

TEST_F(CheckpointFile, SaveOverADirectoryFailsAndCleansUp) {
    std::filesystem::create_directory("start3.txt");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save_checkpoint(7, 8));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cannot replace \"start3.txt\": Is a directory\r\n");
    EXPECT_TRUE(std::filesystem::is_directory("start3.txt"));
    EXPECT_FALSE(std::filesystem::exists("start3.txt.tmp"));
}

using RecordFile = InTempDir;

TEST_F(RecordFile, AppendsWholeLinesAfterTheOldOnes) {
    ASSERT_TRUE(append_record(2, 3));
    EXPECT_EQ(read_file("out3.txt"), "2:d=3\r\n");

    write_file("out3.txt", "2:d=3\r\n3:d=4\r\n");
    ASSERT_TRUE(append_record(5, 6));
    ASSERT_TRUE(append_record(19, 10));
    ASSERT_TRUE(append_record(18446744073709551533u, 2147483647));
    EXPECT_EQ(read_file("out3.txt"),
              "2:d=3\r\n3:d=4\r\n5:d=6\r\n19:d=10\r\n18446744073709551533:d=2147483647\r\n");

    // Through a symbolic link to a regular file elsewhere, which stays a link.
    std::filesystem::remove("out3.txt");
    std::filesystem::create_directory("elsewhere");
    write_file("elsewhere/log.txt", "2:d=3\r\n3:d=4");
    std::filesystem::create_symlink("elsewhere/log.txt", "out3.txt");
    ASSERT_TRUE(open_log(Checkpoint{3, 4}));
    ASSERT_TRUE(append_record(5, 6));
    EXPECT_EQ(read_file("elsewhere/log.txt"), "2:d=3\r\n3:d=4\r\n5:d=6\r\n");
    EXPECT_TRUE(std::filesystem::is_symlink("out3.txt"));
}

// A symbolic link to nothing in the log's place: no file is created where it points, on a full
// disk neither, and the link stays as it was.
TEST_F(RecordFile, NoFileIsCreatedThroughALink) {
    const std::filesystem::path nowhere = dir_ / "nowhere.txt";
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"as it is", [] {}},
        {"on a full disk", [] { limit_file_size(4); }},
    };
    for (const auto& [what, make_it_fail] : cases) {
        SCOPED_TRACE(what);
        std::filesystem::remove("out3.txt");
        std::filesystem::create_symlink(nowhere, "out3.txt");
        write_file("start3.txt", "2\r\n3");
        const auto before = directory_contents();
        const ChildResult result =
            run_in_child([] { return save_record(3, 4) ? 0 : 1; }, make_it_fail);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.errors, "cannot append to \"out3.txt\": a symbolic link to nothing\r\n");
        EXPECT_EQ(directory_contents(), before);
    }
}

TEST_F(RecordFile, FailedAppendIsReported) {
    const std::vector<FailureCase> cases{
        {"a directory in its place", [] { std::filesystem::create_directory("out3.txt"); },
         "cannot append to \"out3.txt\": Is a directory\r\n"},
        {"a device that is full", [] { std::filesystem::create_symlink("/dev/full", "out3.txt"); },
         "cannot append to \"out3.txt\": No space left on device\r\n"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        c.make_it_fail();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(append_record(2, 3));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        std::filesystem::remove("out3.txt");
    }
}

// A FIFO or a device in the log's place takes the line but cannot be synced; the record goes
// on. A FIFO stays open for the run, so that its reader (`cat out3.txt`) sees no end between
// lines and is still there for the next one. One that nobody reads would block the open for
// ever: it is refused at once instead.
TEST_F(RecordFile, ALogThatIsNotARegularFile) {
    std::filesystem::create_symlink("/dev/null", "out3.txt");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(open_log(Checkpoint{}));
    EXPECT_TRUE(save_record(2, 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file("start3.txt"), "2\r\n3");
    std::filesystem::remove("out3.txt");

    ASSERT_EQ(mkfifo("out3.txt", 0600), 0);
    const int reader = open("out3.txt", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // In a child, so that a write that blocks cannot hang the test, and that the FIFO it keeps
    // open is not kept by this process. The child reads the reader's side as it goes.
    const ChildResult read_side = run_in_child([reader] {
        if (!open_log(Checkpoint{2, 3})) {
            return 1;
        }
        for (const auto& [p, d] : {std::pair{3, 4}, std::pair{5, 6}}) {
            char line[64] = {};
            const std::string expected = std::to_string(p) + ":d=" + std::to_string(d) + "\r\n";
            if (!save_record(static_cast<uint64_t>(p), d) ||
                read(reader, line, sizeof line - 1) != static_cast<ssize_t>(expected.size()) ||
                line != expected) {
                return 2;
            }
            if (read(reader, line, sizeof line) != -1 || errno != EAGAIN) {
                return 3;  // 0: an end of file, no writer left
            }
        }
        return 0;
    });
    EXPECT_EQ(read_side.status, 0) << "2: a line missing, 3: an end of file between lines";
    EXPECT_EQ(read_side.errors, "");
    EXPECT_EQ(read_file("start3.txt"), "5\r\n6");
    close(reader);

    const ChildResult no_reader = run_in_child([] { return open_log(Checkpoint{}) ? 0 : 1; });
    EXPECT_EQ(no_reader.status, 1) << "142: blocked";
    EXPECT_EQ(no_reader.errors, "cannot append to \"out3.txt\": No such device or address\r\n");
    EXPECT_EQ(read_file("start3.txt"), "5\r\n6");
}

// A disk that fills up in the middle of a line must not leave that part of a line behind: the
// resumed run appends the whole line again.
TEST_F(RecordFile, AppendCutShortLeavesNoPartialLine) {
    // A file size limit lets the first bytes of the line in, then refuses the rest: the old lines
    // stay as they were, and a log that the append created is not left behind empty.
    for (const std::optional<std::string>& old_lines :
         {std::optional<std::string>("2:d=3\r\n3:d=4\r\n"), std::optional<std::string>()}) {
        SCOPED_TRACE(old_lines ? "an old log" : "no log");
        std::filesystem::remove("out3.txt");
        if (old_lines) {
            write_file("out3.txt", *old_lines);
        }
        const rlim_t size = old_lines.value_or("").size() + 4;
        const pid_t pid = fork();
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{size, size};
            setrlimit(RLIMIT_FSIZE, &limit);
            _exit(append_record(123456789, 10) ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(read_file("out3.txt"), old_lines);
    }
}

// A line that a power cut left unfinished at the log's end is cut off before the search goes
// on, since the resumed run writes it again; a whole record that the checkpoint has passed only
// lost its line break, and gets it back, since no run writes it again. Anything that is not the
// beginning of a record line is left as it is.
TEST_F(RecordFile, TheLastLineIsCutOrCompletedAtStartUp) {
    const std::string lines = "2:d=3\r\n3:d=4\r\n";
    const std::string longest = "18446744073709551533:d=2147483647";
    struct Case {
        std::string log;
        Checkpoint checkpoint;
        std::string after;
    };
    const Checkpoint at_3{3, 4};  // the checkpoint of the last whole line
    const std::vector<Case> cases{
        // Cut: the checkpoint is before the record.
        {lines + "5", at_3, lines},
        {lines + "5:d", at_3, lines},
        {lines + "5:d=6", at_3, lines},
        {lines + "5:d=6\r", at_3, lines},
        {"2:d", {}, ""},
        {longest + "\r", at_3, ""},
        {lines + longest, at_3, lines},
        {lines + "5:d=6", {5, 5}, lines},
        // A window's checkpoint at the record's own start, the span cut short ("1009:d=10").
        {lines + "1009:d=1", {1009, 8}, lines},
        // Not whole records as the program writes them, whatever the checkpoint.
        {lines + "05:d=6", {7, 6}, lines},
        {lines + "5:d=06", {7, 6}, lines},
        {lines + "18446744073709551616:d=3", {MAX_U64, INT32_MAX}, lines},
        {lines + "5:d=2147483648", {7, INT32_MAX}, lines},
        // Completed: the checkpoint has passed the record.
        {"2:d=3\r\n3:d=4", at_3, lines},
        {"2:d=3\r\n3:d=4\r", at_3, lines},
        {lines + "5:d=6", {7, 6}, lines + "5:d=6\r\n"},
        {lines + "5:d=6\r", {1000000007, 250}, lines + "5:d=6\r\n"},
        {lines + "5:d=6\r", {5, 8}, lines + "5:d=6\r\n"},
        {longest, {MAX_U64, INT32_MAX}, longest + "\r\n"},
        // Left alone.
        {lines, at_3, lines},
        {"", {}, ""},
        {lines + "5:x=6", at_3, lines + "5:x=6"},
        {lines + "notes", at_3, lines + "notes"},
        {lines + "5 :d=6", at_3, lines + "5 :d=6"},
        {lines + "5:d=6\r\r", at_3, lines + "5:d=6\r\r"},
        {lines + longest + "00", at_3, lines + longest + "00"},
        {longest + "0\r", at_3, longest + "0\r"},
        {lines + "123456789012345678901", at_3, lines + "123456789012345678901"},
        {lines + "5:d=12345678901", at_3, lines + "5:d=12345678901"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.log) + " at " + std::to_string(c.checkpoint.start) +
                     ", " + std::to_string(c.checkpoint.best));
        write_file("out3.txt", c.log);
        EXPECT_TRUE(open_log(c.checkpoint));
        EXPECT_EQ(read_file("out3.txt"), c.after);
    }
    // No log, or one that is not a regular file, is no error here.
    std::filesystem::remove("out3.txt");
    EXPECT_TRUE(open_log(at_3));
    EXPECT_FALSE(std::filesystem::exists("out3.txt"));
    std::filesystem::create_symlink("/dev/null", "out3.txt");
    EXPECT_TRUE(open_log(at_3));
}

// Runs the rest of the calling child process as a user who is not root: file permissions do not
// bind root. (Run as such a user already, the process stays as it is.)
void drop_root() {
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(99);
    }
}

// A log that the run cannot use is refused before the first append, with the log as it was.
TEST_F(RecordFile, ALogThatCannotBeUsedIsRefusedAtStartUp) {
    const std::string torn = "2:d=3\r\n3:d";
    const std::vector<FailureCase> cases{
        {"a link to nothing",
         [] { std::filesystem::create_symlink("/nowhere/out3.txt", "out3.txt"); },
         "cannot append to \"out3.txt\": a symbolic link to nothing\r\n"},
        {"a link to a temp file left by a stop",
         [] {
             write_file("start3.txt.tmp", "3\r\n4");
             std::filesystem::create_symlink("start3.txt.tmp", "out3.txt");
         },
         "cannot append to \"out3.txt\": the same file as \"start3.txt.tmp\"\r\n"},
        {"a second name of the checkpoint",
         [] { std::filesystem::create_hard_link("start3.txt", "out3.txt"); },
         "cannot append to \"out3.txt\": the same file as \"start3.txt\"\r\n"},
        // Its unfinished line could not be cut: the next line would go onto it.
        {"a log that may be written but not read",
         [&] {
             write_file("out3.txt", torn);
             std::filesystem::permissions("out3.txt", std::filesystem::perms::owner_write |
                                                          std::filesystem::perms::group_write |
                                                          std::filesystem::perms::others_write);
         },
         "cannot read \"out3.txt\": Permission denied\r\n"},
        {"a FIFO that nobody reads",
         [] {
             ASSERT_EQ(mkfifo("out3.txt", 0600), 0);
             std::filesystem::permissions("out3.txt", std::filesystem::perms::all);
         },
         "cannot append to \"out3.txt\": No such device or address\r\n"},
    };
    // Open to the user the child runs as, the files made here readable by it whatever the
    // umask the tests run under.
    const mode_t umask_before = umask(022);
    std::filesystem::permissions(".", std::filesystem::perms::all);
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : std::filesystem::directory_iterator(".")) {
            std::filesystem::remove_all(entry.path());
        }
        write_file("start3.txt", "3\r\n3");
        c.make_it_fail();
        const auto before = directory_contents();
        const ChildResult result = run_in_child(
            [] {
                return open_log(Checkpoint{3, 3}) ? 0 : 1;
            },
            drop_root);
        EXPECT_EQ(result.status, 1) << "99: could not leave root";
        EXPECT_EQ(result.errors, c.message);
        EXPECT_EQ(directory_contents(), before);
    }
    umask(umask_before);
}

using RecordProtocol = InTempDir;

TEST_F(RecordProtocol, ARecordMovesTheLogThenTheCheckpoint) {
    write_file("out3.txt", "2:d=3\r\n");
    write_file("start3.txt", "3\r\n3");
    ASSERT_TRUE(save_record(3, 4));
    EXPECT_EQ(read_file("out3.txt"), "2:d=3\r\n3:d=4\r\n");
    EXPECT_EQ(read_file("start3.txt"), "3\r\n4");
    EXPECT_FALSE(std::filesystem::exists("start3.txt.tmp"));
}

// Where the new checkpoint cannot be written, the log line is not written either: a run retried
// again and again on a full disk adds nothing to the log.
TEST_F(RecordProtocol, AFailureAtTheTempFileLeavesTheLogUntouchedAcrossRetries) {
    struct Case {
        const char* what;
        std::function<void()> make_it_fail;  // in the child that tries
        std::string message;
        bool log_is_fifo;
    };
    const std::vector<Case> cases{
        {"temp file cannot be created", [] { std::filesystem::create_directory("start3.txt.tmp"); },
         "cannot write \"start3.txt.tmp\": Is a directory\r\n", false},
        // A size limit would refuse the longer log line too; a log that is a FIFO has none, and
        // what reaches it is seen by its reader here.
        {"disk full", [] { limit_file_size(4); },
         "cannot write \"start3.txt.tmp\": File too large\r\n", true},
    };
    const std::string old_lines = "2:d=3\r\n3:d=4\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("out3.txt");
        std::filesystem::remove_all("start3.txt.tmp");
        write_file("start3.txt", "5\r\n6");
        int reader = -1;
        if (c.log_is_fifo) {
            ASSERT_EQ(mkfifo("out3.txt", 0600), 0);
            reader = open("out3.txt", O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        } else {
            write_file("out3.txt", old_lines);
        }
        const ChildResult result = run_in_child(
            [] {
                int failures = 0;
                for (int attempt = 0; attempt < 5; ++attempt) {
                    failures += save_record(123456789, 10) ? 0 : 1;
                }
                return failures;
            },
            c.make_it_fail);
        EXPECT_EQ(result.status, 5);
        std::string messages;
        for (int attempt = 0; attempt < 5; ++attempt) {
            messages += c.message;
        }
        EXPECT_EQ(result.errors, messages);
        EXPECT_EQ(read_file("start3.txt"), "5\r\n6");
        if (c.log_is_fifo) {
            char bytes[256];
            EXPECT_LE(read(reader, bytes, sizeof bytes), 0) << "the log was written to";
            close(reader);
        } else {
            EXPECT_EQ(read_file("out3.txt"), old_lines);
        }
    }
}

// Where the log line cannot be written, the checkpoint stays before the record, so that the
// next run finds it again, and the new checkpoint's temp file is gone.
TEST_F(RecordProtocol, AFailureAtTheLogLeavesTheCheckpoint) {
    const std::string old_lines = "2:d=3\r\n3:d=4\r\n";
    struct Case {
        const char* what;
        std::function<void()> set_up_log;
        std::function<void()> make_it_fail;  // in the child that tries
        std::string message;
    };
    const std::vector<Case> cases{
        {"a directory in its place",
         [] { std::filesystem::create_directory("out3.txt"); },
         {},
         "cannot append to \"out3.txt\": Is a directory\r\n"},
        // The temp file's 13 bytes fit, the log's line does not.
        {"disk full mid-line", [&] { write_file("out3.txt", old_lines); },
         [&] { limit_file_size(old_lines.size() + 4); },
         "cannot append to \"out3.txt\": File too large\r\n"},
        // The line would go into the new checkpoint, or into the old one, which the rename
        // then replaces: stored nowhere.
        {"a link to the temp file",
         [] { std::filesystem::create_symlink("start3.txt.tmp", "out3.txt"); },
         {},
         "cannot append to \"out3.txt\": the same file as \"start3.txt.tmp\"\r\n"},
        {"a link to the checkpoint",
         [] { std::filesystem::create_symlink("start3.txt", "out3.txt"); },
         {},
         "cannot append to \"out3.txt\": the same file as \"start3.txt\"\r\n"},
        {"a second name of the checkpoint",
         [] { std::filesystem::create_hard_link("start3.txt", "out3.txt"); },
         {},
         "cannot append to \"out3.txt\": the same file as \"start3.txt\"\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("out3.txt");
        write_file("start3.txt", "5\r\n6");
        c.set_up_log();
        const auto before = directory_contents();
        const ChildResult result =
            run_in_child([] { return save_record(123456789, 10) ? 0 : 1; }, c.make_it_fail);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.errors, c.message);
        // The log as it was, the checkpoint before the record, and no temp file left.
        EXPECT_EQ(directory_contents(), before);
    }
}

using DirectoryLock = InTempDir;

TEST_F(DirectoryLock, IsRefusedWhileAnotherProcessHoldsIt) {
    const int held = lock_here();
    ASSERT_GE(held, 0);
    const ChildResult result = run_in_child([] { return lock_directory() ? 0 : 1; });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "another search is running in this directory\r\n");
    close(held);

    const ChildResult free_again = run_in_child([] { return lock_directory() ? 0 : 1; });
    EXPECT_EQ(free_again.status, 0);
    EXPECT_EQ(free_again.errors, "");
}

TEST_F(DirectoryLock, IsHeldUntilTheProcessEndsHoweverItEnds) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const char locked = lock_directory() ? 'y' : 'n';
        if (write(ready[1], &locked, 1) != 1) {
            _exit(2);
        }
        pause();  // until killed
        _exit(0);
    }
    close(ready[1]);
    char locked = 0;
    EXPECT_EQ(read(ready[0], &locked, 1), 1);
    close(ready[0]);
    EXPECT_EQ(locked, 'y');
    const int while_held = lock_here();
    EXPECT_LT(while_held, 0) << "the lock was not held";
    if (while_held >= 0) {
        close(while_held);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const int after = lock_here();
    EXPECT_GE(after, 0) << "the lock outlived its process";
    if (after >= 0) {
        close(after);
    }
}

}  // namespace

namespace {

using FamilyFiles = InTempDir;

constexpr uint64_t NONE = FNV_OFFSET_BASIS;

Tally with_families(std::vector<std::pair<Family, FamilyState>> states) {
    Tally tally{5, 1, 7, LoggedRecords{3, 9}};
    for (auto& [family, state] : states) {
        tally.families[family] = state;
    }
    return tally;
}

// The families' lines after the tally's: written exactly, in their order, only those carried,
// and read back as written.
TEST_F(FamilyFiles, TheCheckpointsFamilyLines) {
    const std::string head = "7\r\n2\r\n5 1 7 3 9";
    const struct {
        Tally tally;
        std::string lines;
    } saves[] = {
        {with_families({}), ""},
        {with_families({{GAP, {0, false, {}, {}}}}), "\r\ngap 0 0 14695981039346656037"},
        {with_families({{PAIRWISE, {0, false, {}, {}}}}),
         "\r\npairwise chain 0 14695981039346656037"},
        {with_families({{PAIRWISE, {0, true, {}, {}}}}),
         "\r\npairwise front 0 14695981039346656037"},
        {with_families({{PAIRWISE, {0, false, {{72, 80}}, {15, 36}}}}),
         "\r\npairwise chain 15 36 72,80"},
        {with_families({{PAIRWISE, {0, true, {{40, 8}, {2, 90}, {30, 30}}, {4, 1}}}}),
         "\r\npairwise front 4 1 40,8 2,90 30,30"},
        {with_families({{EQUIDISTANT, {60, false, {}, {8, 110}}},
                        {GAP, {154, false, {}, {22, MAX_U64}}},
                        {LONELY, {INT32_MAX, false, {}, {MAX_U64, 0}}},
                        {PAIRWISE, {0, true, {{1550, 0}}, {1, 2}}}}),
         "\r\ngap 154 22 18446744073709551615\r\nlonely 2147483647 18446744073709551615 0"
         "\r\nequidistant 60 8 110\r\npairwise front 1 2 1550,0"},
    };
    for (const auto& [tally, lines] : saves) {
        SCOPED_TRACE(testing::PrintToString(lines));
        ASSERT_TRUE(save_checkpoint(7, 2, tally));
        EXPECT_EQ(read_file("start3.txt"), head + lines);
        Checkpoint loaded;
        ASSERT_TRUE(load_checkpoint(loaded));
        ASSERT_TRUE(loaded.tally && loaded.tally->logged);
        EXPECT_EQ(loaded.tally->logged->records, 3u);
        for (int f = 0; f < FAMILY_COUNT; ++f) {
            ASSERT_EQ(loaded.tally->families[f].has_value(), tally.families[f].has_value());
            if (!tally.families[f]) {
                continue;
            }
            const FamilyState& got = *loaded.tally->families[f];
            const FamilyState& saved = *tally.families[f];
            EXPECT_EQ(got.best, saved.best);
            EXPECT_EQ(got.front, saved.front);
            EXPECT_EQ(got.logged.records, saved.logged.records);
            EXPECT_EQ(got.logged.digest, saved.logged.digest);
            ASSERT_EQ(got.pairs.size(), saved.pairs.size());
            for (size_t i = 0; i < got.pairs.size(); ++i) {
                EXPECT_EQ(got.pairs[i].g1, saved.pairs[i].g1);
                EXPECT_EQ(got.pairs[i].g2, saved.pairs[i].g2);
            }
        }
    }
    // Families without the records logged are not written: there is nothing to count them from.
    Tally three{5, 1, 7};
    three.families[GAP] = FamilyState{};
    ASSERT_TRUE(save_checkpoint(7, 2, three));
    EXPECT_EQ(read_file("start3.txt"), "7\r\n2\r\n5 1 7");
}

// A family line that is not exactly as written makes the whole tally none, so that the search
// refuses the family's log rather than go on from a state it cannot trust; the first two numbers
// are read all the same.
TEST_F(FamilyFiles, AFamilyLineNotAsWrittenIsNoTally) {
    const std::string head = "7\r\n2\r\n5 1 7 3 9";
    for (const std::string& lines : std::vector<std::string>{
             "\r\n",
             "\r\ngap 1 2 3\r\n",
             "\r\ngap 1 2",
             "\r\ngap 1 2 3 4",
             "\r\ngap  1 2 3",
             "\r\nGap 1 2 3",
             "\r\ngaps 1 2 3",
             "\r\ngap -1 2 3",
             "\r\ngap 2147483648 2 3",
             "\r\ngap 1 2 18446744073709551616",
             "\r\nlonely 1 2 3\r\ngap 1 2 3",
             "\r\ngap 1 2 3\r\ngap 1 2 3",
             "\r\npairwise 1 2 3",
             "\r\npairwise chain 1 2 3,4 5,6",
             "\r\npairwise chain 1 2 3,4,",
             "\r\npairwise chain 1 2 ",
             "\r\npairwise front 1 2 3,4 3,4",
             "\r\npairwise front 1 2 3,4 2,4",
             "\r\npairwise front 1 2 3,",
             "\r\npairwise front 1 2 3 4",
             "\r\nequidistant 1 2 3\npairwise chain 1 2",
             " \r\ngap 1 2 3",
         }) {
        SCOPED_TRACE(testing::PrintToString(lines));
        write_file("start3.txt", head + lines);
        Checkpoint loaded;
        ASSERT_TRUE(load_checkpoint(loaded));
        EXPECT_EQ(loaded.start, 7u);
        EXPECT_EQ(loaded.best, 2);
        EXPECT_FALSE(loaded.tally.has_value());
    }
    // Three numbers cannot carry families.
    write_file("start3.txt", "7\r\n2\r\n5 1 7\r\ngap 1 2 3");
    Checkpoint loaded;
    ASSERT_TRUE(load_checkpoint(loaded));
    EXPECT_FALSE(loaded.tally.has_value());
}

// Each family's line, exactly as its log holds it, and the digest of its lines.
TEST_F(FamilyFiles, TheFamilyLogsLines) {
    const struct {
        FamilyRecord record;
        std::string line;
    } lines[] = {
        {{GAP, 2, 1, 2, 1}, "2:g=1 k=1\r\n"},
        {{GAP, 18446744073709551557u, 1550, 2, MAX_U64},
         "18446744073709551557:g=1550 k=18446744073709551615\r\n"},
        {{LONELY, 2, 0, 1, 1}, "2:d=1 g=0,1 k=1\r\n"},
        {{LONELY, 1847, 16, 14, 283}, "1847:d=14 g=16,14 k=283\r\n"},
        {{LONELY, 2179, 18, 24, 327}, "2179:d=18 g=18,24 k=327\r\n"},
        {{EQUIDISTANT, 5, 2, 2, 3}, "5:g=2 k=3\r\n"},
        {{PAIRWISE, 2, 0, 1, 1}, "2:g=0,1 k=1\r\n"},
        {{PAIRWISE, 14107, 20, 36, 1663}, "14107:g=20,36 k=1663\r\n"},
    };
    LoggedRecords logged;
    std::string all;
    for (const auto& [record, line] : lines) {
        EXPECT_EQ(family_line(record), line);
        add_logged_line(logged, family_line(record));
        all += line;
    }
    EXPECT_EQ(logged.records, std::size(lines));
    EXPECT_EQ(logged.digest, fnv1a_of(all));
}

// A family record's writes: the checkpoint (with every family's state) into the temp file, the
// line appended to its own log, then the rename; the other logs untouched.
TEST_F(FamilyFiles, AFamilyRecordMovesItsLogThenTheCheckpoint) {
    write_file("out3.txt", "2:d=3\r\n");
    write_file("gap.txt", "2:g=1 k=1\r\n");
    const Tally tally =
        with_families({{GAP, {2, false, {}, {2, 5}}}, {LONELY, {0, false, {}, {}}}});
    ASSERT_TRUE(save_family_record({3, 3, tally}, {GAP, 3, 2, 2, 2}));
    EXPECT_EQ(read_file("gap.txt"), "2:g=1 k=1\r\n3:g=2 k=2\r\n");
    EXPECT_EQ(read_file("out3.txt"), "2:d=3\r\n");
    EXPECT_FALSE(std::filesystem::exists("lonely.txt"));
    EXPECT_EQ(read_file("start3.txt"),
              "3\r\n3\r\n5 1 7 3 9\r\ngap 2 2 5\r\nlonely 0 0 14695981039346656037");
    EXPECT_FALSE(std::filesystem::exists("start3.txt.tmp"));
    // A log that cannot be written leaves the checkpoint as it was.
    std::filesystem::create_directory("lonely.txt");
    EXPECT_FALSE(save_family_record({5, 3, tally}, {LONELY, 5, 2, 2, 3}));
    EXPECT_EQ(read_file("start3.txt"),
              "3\r\n3\r\n5 1 7 3 9\r\ngap 2 2 5\r\nlonely 0 0 14695981039346656037");
    EXPECT_FALSE(std::filesystem::exists("start3.txt.tmp"));
}

// A family's log's last line, cut or completed at start-up as out3.txt's: a whole line that the
// family's state covers only lost its line break; anything else that can begin a line is cut.
TEST_F(FamilyFiles, TheLastLineIsCutOrCompletedAtStartUp) {
    const auto at = [](std::vector<std::pair<Family, FamilyState>> states) {
        return Checkpoint{100, 8, with_families(std::move(states))};
    };
    const Checkpoint none = at({});
    const Checkpoint gap_20 = at({{GAP, {20, false, {}, {}}}});
    const Checkpoint gap_18 = at({{GAP, {18, false, {}, {}}}});
    const Checkpoint lonely_14 = at({{LONELY, {14, false, {}, {}}}});
    const Checkpoint eq_6 = at({{EQUIDISTANT, {6, false, {}, {}}}});
    const Checkpoint chain = at({{PAIRWISE, {0, false, {{16, 14}}, {}}}});
    const Checkpoint front = at({{PAIRWISE, {0, true, {{30, 2}, {16, 20}}, {}}}});
    const struct {
        Family family;
        std::string log;
        Checkpoint checkpoint;
        std::string after;
    } cases[] = {
        // Cut: not covered, or not whole.
        {GAP, "2:g=1 k=1\r\n887:g=20 k=154", gap_18, "2:g=1 k=1\r\n"},
        {GAP, "2:g=1 k=1\r\n887:g=20 k=154", none, "2:g=1 k=1\r\n"},
        {GAP, "2:g=1 k=1\r\n887:g=20 k=1", gap_18, "2:g=1 k=1\r\n"},
        {GAP, "2:g=1 k=1\r\n887:g=20 k=", gap_20, "2:g=1 k=1\r\n"},
        {GAP, "2:g=1 k=1\r\n887:g=20", gap_20, "2:g=1 k=1\r\n"},
        {GAP, "2:g=1 k=1\r\n8", gap_20, "2:g=1 k=1\r\n"},
        {GAP, "887:g=20 k=154\r", gap_18, ""},
        {LONELY, "1847:d=14 g=16,1", lonely_14, ""},
        {LONELY, "1847:d=14 g=16,14 k=283", at({{LONELY, {12, false, {}, {}}}}), ""},
        {EQUIDISTANT, "53:g=6 k=16", at({{EQUIDISTANT, {2, false, {}, {}}}}), ""},
        {PAIRWISE, "1847:g=16,14 k=283", at({{PAIRWISE, {0, false, {{12, 12}}, {}}}}), ""},
        {PAIRWISE, "1847:g=16,14 k=283\r", at({{PAIRWISE, {0, true, {{12, 30}, {30, 12}}, {}}}}),
         ""},
        {PAIRWISE, "1847:g=16,14 k=283", gap_20, ""},
        // Completed: the state covers the record.
        {GAP, "2:g=1 k=1\r\n887:g=20 k=154", gap_20, "2:g=1 k=1\r\n887:g=20 k=154\r\n"},
        {GAP, "887:g=20 k=154\r", at({{GAP, {22, false, {}, {}}}}), "887:g=20 k=154\r\n"},
        {LONELY, "2:d=1 g=0,1 k=1", lonely_14, "2:d=1 g=0,1 k=1\r\n"},
        {LONELY, "1847:d=14 g=16,14 k=283", lonely_14, "1847:d=14 g=16,14 k=283\r\n"},
        {EQUIDISTANT, "53:g=6 k=16\r", eq_6, "53:g=6 k=16\r\n"},
        {PAIRWISE, "1847:g=16,14 k=283", chain, "1847:g=16,14 k=283\r\n"},
        {PAIRWISE, "1847:g=16,14 k=283", front, "1847:g=16,14 k=283\r\n"},
        // Left alone: no beginning of a line of this log.
        {GAP, "2:g=1 k=1\r\n887:d=20", gap_20, "2:g=1 k=1\r\n887:d=20"},
        {LONELY, "5:g=2 k=3", lonely_14, "5:g=2 k=3"},
        {PAIRWISE, "2:g=0,1 k=1\r\nnotes", chain, "2:g=0,1 k=1\r\nnotes"},
        {GAP, "887:g=20 k=154\r\r", gap_20, "887:g=20 k=154\r\r"},
        {GAP, "887:g=12345678901", gap_20, "887:g=12345678901"},
        // Leading zeros: not as the program writes it, so not covered.
        {GAP, "887:g=020 k=154", gap_20, ""},
    };
    for (const auto& [family, log, checkpoint, after] : cases) {
        SCOPED_TRACE(std::string(FAMILY_FILES[family]) + " " + testing::PrintToString(log));
        write_file(FAMILY_FILES[family], log);
        EXPECT_TRUE(open_family_log(checkpoint, family));
        EXPECT_EQ(read_file(FAMILY_FILES[family]), after);
        std::filesystem::remove(FAMILY_FILES[family]);
    }
}

// A family's log is the family's alone: one that is the same file as the checkpoint, its temp
// file or another log (by a link or a second name) is refused at start-up and at an append.
TEST_F(FamilyFiles, ALogThatIsAnotherFileIsRefused) {
    for (const char* other : {"start3.txt", "out3.txt", "pairwise.txt"}) {
        SCOPED_TRACE(other);
        write_file(other, "1");
        std::filesystem::create_hard_link(other, "gap.txt");
        const ChildResult opened =
            run_in_child([] { return open_family_log(Checkpoint{}, GAP) ? 0 : 1; });
        EXPECT_EQ(opened.status, 1);
        EXPECT_EQ(opened.errors, std::string("cannot append to \"gap.txt\": the same file as \"") +
                                     other + "\"\r\n");
        const ChildResult saved = run_in_child([] {
            return save_family_record({3, 3, with_families({})}, {GAP, 3, 2, 2, 2}) ? 0 : 1;
        });
        EXPECT_EQ(saved.status, 1);
        EXPECT_EQ(read_file(other), "1");
        std::filesystem::remove("gap.txt");
        std::filesystem::remove(other);
    }
    // out3.txt beside a family's log, by a second name, is not the family's concern.
    write_file("gap.txt", "");
    std::filesystem::create_hard_link("gap.txt", "out3.txt");
    EXPECT_TRUE(open_log(Checkpoint{}));
}

// Whether a family's log holds a whole line: read only, a missing or odd file holding none.
TEST_F(FamilyFiles, WhetherALogHoldsALine) {
    bool holds = true;
    EXPECT_TRUE(holds_a_line(GAP, holds));
    EXPECT_FALSE(holds);
    for (const auto& [text, expected] :
         std::vector<std::pair<std::string, bool>>{{"", false},
                                                   {"2:g=1 k=1", false},
                                                   {"2:g=1 k=1\r\n", true},
                                                   {std::string(10000, 'x') + "\n", true}}) {
        write_file("lonely.txt", text);
        EXPECT_TRUE(holds_a_line(LONELY, holds));
        EXPECT_EQ(holds, expected);
        EXPECT_EQ(read_file("lonely.txt"), text);
    }
    std::filesystem::create_directory("pairwise.txt");
    EXPECT_TRUE(holds_a_line(PAIRWISE, holds));
    EXPECT_FALSE(holds);
}

}  // namespace
