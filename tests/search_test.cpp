#include "search.hpp"

#include <primesieve.hpp>

#include "test_support.hpp"

namespace {

// The record log that one pass over the primes below `limit` gives, from a plain sieve of
// Eratosthenes: triples whose first prime is below `first_below`, from best span `best`.
std::string reference_log(uint64_t limit, uint64_t first_below, int32_t best = 0) {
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

uint64_t checkpoint_start() {
    return std::stoull(read_file("start3.txt").value_or("0"));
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
        const uint64_t reached = checkpoint_start();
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
    // Saved at the record 47:d=12: the triple at 47 is met again and is not reported twice.
    write_file("start3.txt", "47\r\n12");
    std::ostringstream console;
    ASSERT_EQ(search_windows(200, 1, console), 0);
    EXPECT_TRUE(console.str().starts_with("i=47 d=12\r83:d=14    \r\n"));
    EXPECT_EQ(read_file("out3.txt"), "83:d=14\r\n109:d=18\r\n199:d=24\r\n");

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

// 18446744073709551557 is the largest prime below 2^64; 18446744073709551533 and ...521 the
// two before it.
TEST_F(SearchLoop, EndsAtTheTopOfThe64BitRange) {
    struct Case {
        std::string checkpoint;
        std::string console;
        std::string saved;
    };
    const std::vector<Case> cases{
        {"-5", "i=18446744073709551611 d=0\r", "18446744073709551611\r\n0"},
        {"18446744073709551557\r\n5", "i=18446744073709551557 d=5\r", "18446744073709551557\r\n5"},
        {"18446744073709551533\r\n40", "i=18446744073709551533 d=40\r",
         "18446744073709551533\r\n40"},
    };
    for (const Case& c : cases) {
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

}  // namespace
