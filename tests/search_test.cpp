#include "search.hpp"

#include <stdio_ext.h>

#include <algorithm>
#include <memory>
#include <primesieve.hpp>
#include <span>

#include "test_support.hpp"

namespace {

// The primes of [start, start + span] handed out in slices that begin at each of `cuts` and
// then every `size` primes: a slice joint can be put anywhere. Past them, no more primes.
OpenPrimes sliced_primes(std::vector<uint64_t> cuts, size_t size, uint64_t span = 400000) {
    return [=](uint64_t start) {
        auto primes = std::make_shared<std::vector<uint64_t>>();
        primesieve::generate_primes(start, start + span, primes.get());
        auto at = std::make_shared<size_t>(0);
        return NextSlice([=]() {
            const size_t from = *at;
            size_t to = std::min(primes->size(), from + size);
            for (const uint64_t cut : cuts) {
                const auto i = static_cast<size_t>(
                    std::lower_bound(primes->begin(), primes->end(), cut) - primes->begin());
                if (i > from && i < to) {
                    to = i;
                }
            }
            *at = to;
            return std::span<const uint64_t>(primes->data() + from, to - from);
        });
    };
}

using SearchRun = Snapshot;

// One search in a clean directory from `checkpoint` (none when empty).
SearchRun run_windows(const std::string& checkpoint, uint64_t width, uint64_t passes,
                      const OpenPrimes& primes = library_primes) {
    std::filesystem::remove("out3.txt");
    std::filesystem::remove("start3.txt");
    if (!checkpoint.empty()) {
        write_file("start3.txt", checkpoint);
    }
    std::ostringstream console;
    EXPECT_EQ(search_windows(width, passes, console, primes), 0);
    return {console.str(), read_file("out3.txt"), read_file("start3.txt")};
}

using SearchLoop = InTempDir;

TEST_F(SearchLoop, FirstRecordsFromNothing) {
    std::ostringstream console;
    ASSERT_EQ(search_windows(200, 1, console), 0);
    // The window [0, 200] scans triples up to 193, 197, 199 and hands 197 on to the next.
    EXPECT_EQ(console.str(),
              "i=2 d=0\r"
              "2:d=3    \r\ni=2 d=3\r"
              "3:d=4    \r\ni=3 d=4\r"
              "5:d=6    \r\ni=5 d=6\r"
              "19:d=10    \r\ni=19 d=10\r"
              "47:d=12    \r\ni=47 d=12\r"
              "83:d=14    \r\ni=83 d=14\r"
              "109:d=18    \r\ni=109 d=18\r");
    EXPECT_EQ(read_file("out3.txt"),
              "2:d=3\r\n3:d=4\r\n5:d=6\r\n19:d=10\r\n47:d=12\r\n83:d=14\r\n109:d=18\r\n");
    EXPECT_EQ(read_file("start3.txt"), "197\r\n18");

    // 199, 211, 223 straddles the two windows and is found in the later one, whose progress
    // line begins with the prime the checkpoint handed on.
    std::ostringstream next;
    ASSERT_EQ(search_windows(200, 1, next), 0);
    EXPECT_TRUE(next.str().starts_with("i=197 d=18\r199:d=24    \r\ni=199 d=24\r"));
    EXPECT_EQ(read_file("out3.txt"), reference_log(400, 389));
    EXPECT_EQ(read_file("start3.txt"), "389\r\n24");
}

// Equal spans are no records, and every triple is tested once whatever the window width: the
// log of many windows equals one pass over a plain sieve.
TEST_F(SearchLoop, WindowsOfAnyWidthFindTheSameRecords) {
    for (const uint64_t width : {250u, 3100u, 65536u}) {
        SCOPED_TRACE(width);
        std::filesystem::remove("out3.txt");
        std::filesystem::remove("start3.txt");
        std::ostringstream console;
        ASSERT_EQ(search_windows(width, 300000 / width, console), 0);
        const uint64_t reached = saved_start();
        ASSERT_GT(reached, 250000u);
        EXPECT_EQ(read_file("out3.txt"), reference_log(reached + 1000, reached));
        // The checkpoint carries the best span on: the span of the last record.
        const std::string log = read_file("out3.txt").value_or("");
        const size_t last_d = log.rfind("d=") + 2;
        EXPECT_EQ(read_file("start3.txt"),
                  std::to_string(reached) + "\r\n" + log.substr(last_d, log.size() - last_d - 2));
    }
}

TEST_F(SearchLoop, ResumingRepeatsNothing) {
    // Saved at the record 47:d=12: the triple at 47 is met again and is not reported twice. A
    // third line from the parallel program, with or without the records logged, is not read, and
    // the checkpoint saved is the first program's own.
    for (const char* line : {"", "\r\n0 14 281", "\r\n0 14 281 5 11400071598186113413"}) {
        SCOPED_TRACE(testing::PrintToString(line));
        const SearchRun run = run_windows(std::string("47\r\n12") + line, 200, 1);
        EXPECT_TRUE(run.console.starts_with("i=47 d=12\r83:d=14    \r\n"));
        EXPECT_EQ(run.log, "83:d=14\r\n109:d=18\r\n199:d=24\r\n");
        EXPECT_EQ(run.checkpoint, "239\r\n24");
    }

    // Saved at a window's end: two runs of one window each log what one run of two windows does.
    std::filesystem::remove("start3.txt");
    std::filesystem::remove("out3.txt");
    std::ostringstream one_run;
    ASSERT_EQ(search_windows(1000, 2, one_run), 0);
    const auto log = read_file("out3.txt");
    const auto checkpoint = read_file("start3.txt");
    std::filesystem::remove("start3.txt");
    std::filesystem::remove("out3.txt");
    std::ostringstream first, second;
    ASSERT_EQ(search_windows(1000, 1, first), 0);
    ASSERT_EQ(search_windows(1000, 1, second), 0);
    EXPECT_EQ(read_file("out3.txt"), log);
    EXPECT_EQ(read_file("start3.txt"), checkpoint);
    EXPECT_EQ(first.str() + second.str(), one_run.str());
}

TEST_F(SearchLoop, NegativeBestMakesTheFirstTripleARecord) {
    write_file("start3.txt", "100\r\n-1");
    std::ostringstream console;
    ASSERT_EQ(search_windows(200, 1, console), 0);
    EXPECT_TRUE(console.str().starts_with("i=101 d=-1\r101:d=6    \r\ni=101 d=6\r"));
    EXPECT_TRUE(read_file("out3.txt")->starts_with("101:d=6\r\n"));
}

TEST_F(SearchLoop, EndsAtTheTopOfThe64BitRange) {
    for (const TopOfRange& c : TOP_OF_RANGE) {
        SCOPED_TRACE(c.checkpoint);
        write_file("start3.txt", c.checkpoint);
        std::ostringstream console;
        EXPECT_EQ(search_windows(WINDOW_SPAN, 3, console), 0);
        EXPECT_EQ(console.str(), c.console + "the search reached the end of the 64-bit range\r\n");
        EXPECT_EQ(read_file("start3.txt"), c.saved);
        EXPECT_FALSE(std::filesystem::exists("out3.txt"));
    }
}

TEST_F(SearchLoop, LastWindowIsScannedThenTheSearchEnds) {
    // The expected records from the sieve library's iterator, walked prime by prime.
    const uint64_t from = 18446744073709551000u;
    std::vector<uint64_t> primes;
    primesieve::iterator it(from);
    for (uint64_t p = it.next_prime(); p < 18446744073709551557u; p = it.next_prime()) {
        primes.push_back(p);
    }
    primes.push_back(18446744073709551557u);
    std::string expected_log;
    int32_t best = 0;
    for (size_t i = 0; i + 2 < primes.size(); ++i) {
        if (static_cast<int32_t>(primes[i + 2] - primes[i]) > best) {
            best = static_cast<int32_t>(primes[i + 2] - primes[i]);
            expected_log += std::to_string(primes[i]) + ":d=" + std::to_string(best) + "\r\n";
        }
    }

    write_file("start3.txt", std::to_string(from) + "\r\n0");
    std::ostringstream console;
    // The window's end would wrap past 2^64 - 1; it is clamped there instead.
    ASSERT_EQ(search_windows(1000, 5, console), 0);
    EXPECT_EQ(read_file("out3.txt"), expected_log);
    EXPECT_TRUE(console.str().ends_with("the search reached the end of the 64-bit range\r\n"));
    const std::string saved = "18446744073709551533\r\n" + std::to_string(best);
    EXPECT_EQ(read_file("start3.txt"), saved);

    // Resuming there finds nothing new and says so at once.
    std::ostringstream resumed;
    ASSERT_EQ(search_windows(1000, 5, resumed), 0);
    EXPECT_EQ(resumed.str(), "i=18446744073709551533 d=" + std::to_string(best) +
                                 "\rthe search reached the end of the 64-bit range\r\n");
    EXPECT_EQ(read_file("out3.txt"), expected_log);
    EXPECT_EQ(read_file("start3.txt"), saved);
}

TEST_F(SearchLoop, StopsWhenAFileCannotBeWritten) {
    // The log line cannot be written: the checkpoint must not move past the record.
    std::filesystem::create_directory("out3.txt");
    std::ostringstream console;
    testing::internal::CaptureStderr();
    EXPECT_EQ(search_windows(200, 1, console), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cannot append to \"out3.txt\": Is a directory\r\n");
    EXPECT_EQ(console.str(), "i=2 d=0\r2:d=3    \r\ni=2 d=3\r");
    EXPECT_FALSE(std::filesystem::exists("start3.txt"));
    std::filesystem::remove("out3.txt");

    // The checkpoint cannot be written: the record is not logged either (a retry would log it
    // again), and the scan goes no further.
    write_file("start3.txt", "100\r\n10");
    std::filesystem::create_directory("start3.txt.tmp");
    testing::internal::CaptureStderr();
    EXPECT_EQ(search_windows(200, 1, console), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cannot write \"start3.txt.tmp\": Is a directory\r\n");
    EXPECT_FALSE(std::filesystem::exists("out3.txt"));
    EXPECT_EQ(read_file("start3.txt"), "100\r\n10");
}

// The slices are the library's own buffer, read through members it does not document: a
// library whose walk differs from its plain generate_primes() must fail here, not in a search.
TEST(LibraryPrimes, WalkGivesWhatGeneratePrimesGives) {
    const std::vector<std::pair<uint64_t, uint64_t>> windows{
        {0, 3000000},
        {1000000000000, 1000010000000},
        {1000000000000000000, 1000000000002000000},
        {18446744073708551615u, UINT64_MAX}};
    for (const auto& [start, stop] : windows) {
        SCOPED_TRACE(start);
        std::vector<uint64_t> expected;
        primesieve::generate_primes(start, stop, &expected);
        std::vector<uint64_t> walked;
        const NextSlice next = library_primes(start);
        for (auto slice = next(); !slice.empty() && walked.size() < expected.size();
             slice = next()) {
            walked.insert(walked.end(), slice.begin(), slice.end());
        }
        walked.resize(std::min(walked.size(), expected.size()));
        EXPECT_EQ(walked, expected);
    }
    // After the largest prime below 2^64 the walk ends instead of asking for more.
    const NextSlice top = library_primes(18446744073709551500u);
    std::vector<uint64_t> last;
    for (auto slice = top(); !slice.empty(); slice = top()) {
        last.insert(last.end(), slice.begin(), slice.end());
    }
    EXPECT_EQ(last, (std::vector<uint64_t>{18446744073709551521u, 18446744073709551533u,
                                           18446744073709551557u}));
    EXPECT_TRUE(library_primes(18446744073709551558u)().empty());
}

// Where the slices are cut must change nothing: a joint on each of a record's primes, inside its
// triple, at a window's end, and slices of every small size.
TEST_F(SearchLoop, SliceJointsChangeNothing) {
    const uint64_t width = 4650;
    const SearchRun whole = run_windows("", width, 40);
    ASSERT_TRUE(whole.log);
    ASSERT_GT(whole.log->size(), 200u);
    // The first window [0, 4650] ends at 4649; the next prime, 4651, is beyond it, and the
    // window's second-to-last prime, 4643, starts the next.
    struct Case {
        const char* what;
        std::vector<uint64_t> cuts;
        size_t size;
    };
    const std::vector<Case> cases{
        {"before the record 199:d=24", {199}, 100000},
        {"between its first and second prime", {211}, 100000},
        {"between its second and third prime", {223}, 100000},
        {"its middle prime alone", {211, 223}, 100000},
        {"at the first window's end", {4651}, 100000},
        {"one prime alone at the window's end", {4649, 4651}, 100000},
        {"at the second-to-last prime of the window", {4643}, 100000},
        {"single primes", {}, 1},
        {"pairs", {}, 2},
        {"triples", {}, 3},
        {"a vector block", {}, 32},
        {"around a vector block", {}, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SearchRun sliced = run_windows("", width, 40, sliced_primes(c.cuts, c.size));
        EXPECT_EQ(sliced.log, whole.log);
        EXPECT_EQ(sliced.checkpoint, whole.checkpoint);
        EXPECT_EQ(sliced.console, whole.console);
    }
}

// A record that is the last triple of its window, its third prime the window's last: it is found
// in that window, and the window's checkpoint comes after it.
TEST_F(SearchLoop, RecordsThatEndTheirWindow) {
    struct Case {
        uint64_t start;
        int32_t best;
        int nth;  // which record of the walk from there ends the window
    };
    const std::vector<Case> cases{{0, 0, 1},
                                  {0, 0, 8},
                                  {0, 0, 20},
                                  {1000000000000, 0, 1},
                                  {1000000000000, 0, 6},
                                  {1000000000000000, 300, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ", record " + std::to_string(c.nth));
        // The nth record from there, walked with the library's iterator.
        primesieve::iterator it(c.start);
        uint64_t p = it.next_prime(), q = it.next_prime(), r = it.next_prime();
        int32_t best = c.best;
        std::string log;
        std::string last_record;
        for (int found = 0; found < c.nth; p = q, q = r, r = it.next_prime()) {
            if (static_cast<int32_t>(r - p) > best) {
                best = static_cast<int32_t>(r - p);
                last_record = std::to_string(p);
                log += last_record + ":d=" + std::to_string(best) + "\r\n";
                ++found;
            }
        }
        // One step on: the record's last two primes are now p and q, and the window ends at q.
        const std::string from = std::to_string(c.start) + "\r\n" + std::to_string(c.best);
        const SearchRun run = run_windows(from, q - c.start, 1);
        EXPECT_EQ(run.log, log);
        EXPECT_EQ(run.checkpoint, std::to_string(p) + "\r\n" + std::to_string(best));
        const std::string d = std::to_string(best);
        EXPECT_TRUE(run.console.ends_with(last_record + ":d=" + d + "    \r\ni=" + last_record +
                                          " d=" + d + "\r"));
    }
}

// Each record is shown before its files are written, and each file holds what the records
// before it left: the log their lines, the checkpoint the previous record's prime and span.
TEST_F(SearchLoop, ARecordIsShownThenLoggedThenCheckpointed) {
    SnapshotConsole snapshots;
    std::ostream console(&snapshots);
    ASSERT_EQ(search_windows(2000000, 1, console), 0);
    const std::string log = reference_log(2000100, 1999900);
    std::vector<std::string> lines;
    for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
        lines.push_back(log.substr(at, log.find('\n', at) + 1 - at));
    }
    ASSERT_EQ(snapshots.at_record_lines.size(), lines.size());
    std::string logged;
    for (size_t k = 0; k < lines.size(); ++k) {
        SCOPED_TRACE(lines[k]);
        const SearchRun& seen = snapshots.at_record_lines[k];
        EXPECT_EQ(seen.log.value_or(""), logged);
        if (k == 0) {
            EXPECT_EQ(seen.checkpoint, std::nullopt);
        } else {
            const std::string& before = lines[k - 1];
            const size_t colon = before.find(':');
            EXPECT_EQ(seen.checkpoint, before.substr(0, colon) + "\r\n" +
                                           before.substr(colon + 3, before.size() - colon - 5));
        }
        logged += lines[k];
    }
    EXPECT_EQ(read_file("out3.txt"), log);
}

// Redirected, standard output is written in blocks of 4096 bytes: a buffer of that size of the
// program's own, whatever block size the output reports.
TEST_F(SearchLoop, RedirectedOutputHasA4096ByteBuffer) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("console.txt", "w", stdout)) {
            _exit(2);
        }
        prepare_process();
        std::fputs("i=2 d=0\r", stdout);
        _exit(__fbufsize(stdout) == 4096 && !__flbf(stdout) ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
