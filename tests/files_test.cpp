#include "files.hpp"

#include <sys/resource.h>

#include <climits>
#include <csignal>

#include "test_support.hpp"

namespace {

constexpr uint64_t MAX_U64 = UINT64_MAX;

struct LoadCase {
    const char* what;
    std::string text;
    uint64_t start;
    int32_t best;
};

class LoadCheckpoint : public InTempDir, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadCheckpoint, ReadsAsFarAsItCan) {
    write_file("start3.txt", GetParam().text);
    Checkpoint checkpoint;
    load_checkpoint(checkpoint);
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

TEST_F(CheckpointFile, MissingOrUnreadableFileLeavesZeros) {
    Checkpoint checkpoint;
    load_checkpoint(checkpoint);
    EXPECT_EQ(checkpoint.start, 0u);
    EXPECT_EQ(checkpoint.best, 0);

    std::filesystem::create_directory("start3.txt");
    load_checkpoint(checkpoint);
    EXPECT_EQ(checkpoint.start, 0u);
    EXPECT_EQ(checkpoint.best, 0);
}

TEST_F(CheckpointFile, FailedReadKeepsTheValueItHad) {
    write_file("start3.txt", "123\r\nabc");
    Checkpoint checkpoint{42, -7};
    load_checkpoint(checkpoint);
    EXPECT_EQ(checkpoint.start, 123u);
    EXPECT_EQ(checkpoint.best, -7);
}

TEST_F(CheckpointFile, SaveWritesExactBytesAndReadsBack) {
    const std::vector<Checkpoint> cases{
        {0, 0}, {2, 3}, {MAX_U64, -1}, {12345, INT32_MIN}, {1, INT32_MAX}};
    for (const Checkpoint& saved : cases) {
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

TEST_F(CheckpointFile, FailedSaveKeepsThePreviousCheckpoint) {
    write_file("start3.txt", "5\r\n6");
    const std::vector<FailureCase> cases{
        {"temp file cannot be created", [] { std::filesystem::create_directory("start3.txt.tmp"); },
         "cannot write \"start3.txt.tmp\": Is a directory\r\n"},
        {"disk full", [] { std::filesystem::create_symlink("/dev/full", "start3.txt.tmp"); },
         "cannot write \"start3.txt.tmp\": No space left on device\r\n"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        c.make_it_fail();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(save_checkpoint(7, 8));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(read_file("start3.txt"), "5\r\n6");
        std::filesystem::remove("start3.txt.tmp");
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
}

TEST_F(RecordFile, FailedAppendIsReported) {
    const std::vector<FailureCase> cases{
        {"a directory in its place", [] { std::filesystem::create_directory("out3.txt"); },
         "cannot append to \"out3.txt\": Is a directory\r\n"},
        {"disk full", [] { std::filesystem::create_symlink("/dev/full", "out3.txt"); },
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

// A disk that fills up in the middle of a line must not leave that part of a line behind: the
// resumed run appends the whole line again.
TEST_F(RecordFile, AppendCutShortLeavesNoPartialLine) {
    const std::string old_lines = "2:d=3\r\n3:d=4\r\n";
    write_file("out3.txt", old_lines);
    const pid_t pid = fork();
    if (pid == 0) {
        // A file size limit lets the first bytes of the line in, then refuses the rest.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{old_lines.size() + 4, old_lines.size() + 4};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(append_record(123456789, 10) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file("out3.txt"), old_lines);
}

}  // namespace
