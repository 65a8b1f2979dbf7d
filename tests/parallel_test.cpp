// The parallel search through its seam: small pieces, any number of workers, and the first
// program's loop as the measure of what it must write.
#include "parallel.hpp"

#include <memory>
#include <primesieve.hpp>
#include <span>
#include <stdexcept>

#include "search.hpp"
#include "test_support.hpp"

namespace {

struct Outcome {
    std::string console;
    std::string log;
    std::string checkpoint;
    int status;
};

Outcome outcome(const std::ostringstream& console, int status) {
    return {console.str(), read_file("out3.txt").value_or(""),
            read_file("start3.txt").value_or("(none)"), status};
}

void begin_at(const std::string& checkpoint) {
    std::filesystem::remove("out3.txt");
    std::filesystem::remove("start3.txt");
    if (!checkpoint.empty()) {
        write_file("start3.txt", checkpoint);
    }
}

Outcome run_pieces(const std::string& checkpoint, uint64_t span, uint64_t pieces, unsigned threads,
                   const OpenPrimes& primes = library_primes, bool go_on = true) {
    begin_at(checkpoint);
    std::ostringstream console;
    const int status = search_pieces(span, pieces, threads, console, primes, go_on);
    return outcome(console, status);
}

Outcome run_windows(const std::string& checkpoint, uint64_t span, uint64_t passes) {
    begin_at(checkpoint);
    std::ostringstream console;
    const int status = search_windows(span, passes, console);
    return outcome(console, status);
}

uint64_t saved_start(const Outcome& run) {
    return std::stoull(run.checkpoint);
}

// The log's lines whose prime is below `below`.
std::string log_below(const std::string& log, uint64_t below) {
    std::string kept;
    for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
        const std::string line = log.substr(at, log.find('\n', at) + 1 - at);
        if (std::stoull(line) < below) {
            kept += line;
        }
    }
    return kept;
}

// The record lines of a console, each with its four spaces, in order.
std::string record_lines(const std::string& console) {
    std::string lines;
    for (size_t end = console.find("    \r\n"); end != std::string::npos;
         end = console.find("    \r\n", end + 1)) {
        const size_t begin = console.rfind('\r', end) + 1;
        lines += console.substr(begin, end - begin) + "\r\n";
    }
    return lines;
}

using ParallelSearch = InTempDir;

TEST_F(ParallelSearch, AnyNumberOfWorkersWritesTheFirstProgramsLog) {
    // 80 pieces of 5,000 from nothing: every triple whose first prime is below 400,000.
    const std::string expected = reference_log(401000, 400000);
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        const Outcome run = run_pieces("", 5000, 80, threads);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.log, expected);
        EXPECT_EQ(record_lines(run.console), expected);
        // The checkpoint: where the next piece's first triple begins, 400,009 being the first
        // prime after 400,000; and the best span, the last record's.
        const std::string last_d = expected.substr(expected.rfind('=') + 1);
        EXPECT_EQ(run.checkpoint, "400009\r\n" + last_d.substr(0, last_d.size() - 2));
        // The console shows each piece's first prime as it is committed.
        EXPECT_TRUE(run.console.starts_with("i=2 d=0\r2:d=3    \r\n"));
        primesieve::iterator last_piece(395000);
        EXPECT_NE(run.console.find("i=" + std::to_string(last_piece.next_prime()) + " d="),
                  std::string::npos);
    }
}

// Each checkpoint the parallel search leaves is a point from which the first program goes on
// exactly: the two logs together are that of one unbroken walk.
TEST_F(ParallelSearch, EveryCheckpointIsAResumePointForTheFirstProgram) {
    const Outcome whole = run_windows("", 5000, 100);
    const uint64_t reached = saved_start(whole);
    for (const uint64_t pieces : {1u, 7u, 33u}) {
        SCOPED_TRACE(pieces);
        const Outcome parallel = run_pieces("", 5000, pieces, 3);
        ASSERT_EQ(parallel.status, 0);
        std::ostringstream console;
        ASSERT_EQ(search_windows(5000, 100, console), 0);
        EXPECT_EQ(log_below(read_file("out3.txt").value_or(""), reached), whole.log);
    }
}

// A grid boundary on a record's first, middle and last prime: the record is found once, whether
// the walk goes on across the boundary or the piece after it is walked afresh.
TEST_F(ParallelSearch, PieceBoundariesOnARecordsPrimes) {
    const std::string log = reference_log(300000, 250000);
    // Three records above 20,000, each with the span of the record before it.
    struct Record {
        uint64_t p;
        int32_t d;
        int32_t best_before;
    };
    std::vector<Record> records;
    int32_t before = 0;
    for (size_t at = 0; at < log.size() && records.size() < 3; at = log.find('\n', at) + 1) {
        const uint64_t p = std::stoull(log.substr(at));
        const int32_t d = std::stoi(log.substr(log.find('=', at) + 1));
        if (p > 20000) {
            records.push_back({p, d, before});
        }
        before = d;
    }
    ASSERT_EQ(records.size(), 3u);
    for (const Record& record : records) {
        primesieve::iterator it(record.p + 1);
        const uint64_t q = it.next_prime();
        const std::string line = std::to_string(record.p) + ":d=" + std::to_string(record.d);
        for (const uint64_t boundary : {record.p, q, record.p + record.d}) {
            // The third piece begins at the boundary.
            const std::string checkpoint =
                std::to_string(boundary - 10000) + "\r\n" + std::to_string(record.best_before);
            const Outcome first = run_windows(checkpoint, 5000, 8);
            for (const bool go_on : {true, false}) {
                SCOPED_TRACE(line + " boundary " + std::to_string(boundary) +
                             (go_on ? ", walks go on" : ", fresh walks"));
                const Outcome parallel = run_pieces(checkpoint, 5000, 6, 2, library_primes, go_on);
                ASSERT_GE(saved_start(first), saved_start(parallel));
                EXPECT_EQ(parallel.log, log_below(first.log, saved_start(parallel)));
                EXPECT_NE(parallel.log.find(line + "\r\n"), std::string::npos);
            }
        }
    }
}

// What the first program writes there (its own tests pin the same bytes).
TEST_F(ParallelSearch, EndsAtTheTopOfThe64BitRangeAsTheFirstProgramDoes) {
    for (const TopOfRange& c : TOP_OF_RANGE) {
        SCOPED_TRACE(c.checkpoint);
        const Outcome parallel = run_pieces(c.checkpoint, PIECE_SPAN, ENDLESS, 2);
        EXPECT_EQ(parallel.status, 0);
        EXPECT_EQ(parallel.console, c.console + END_OF_RANGE_LINE);
        EXPECT_EQ(parallel.log, "");
        EXPECT_EQ(parallel.checkpoint, c.saved);
    }
}

// Primes that run out below the top are an error, as in the first program, after the pieces
// before are committed.
TEST_F(ParallelSearch, PrimesThatRunOutEarlyAreAnError) {
    const OpenPrimes up_to_30000 = [](uint64_t start) {
        auto primes = std::make_shared<std::vector<uint64_t>>();
        primesieve::generate_primes(start, 30000, primes.get());
        auto handed_out = std::make_shared<bool>(false);
        return NextSlice([=]() {
            const bool first = !*handed_out;
            *handed_out = true;
            return first ? std::span<const uint64_t>(*primes) : std::span<const uint64_t>();
        });
    };
    for (const bool go_on : {true, false}) {
        SCOPED_TRACE(go_on);
        testing::internal::CaptureStderr();
        const Outcome run = run_pieces("", 5000, 10, 2, up_to_30000, go_on);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "the primes ran out at 29989, below the top of the 64-bit range\r\n");
        EXPECT_EQ(run.status, 1);
        // Pieces 0 to 4 are committed; the last, [25000, 30000), has no primes after it.
        primesieve::iterator last_piece(25000);
        EXPECT_EQ(run.log, reference_log(26000, 25000));
        EXPECT_TRUE(run.checkpoint.starts_with(std::to_string(last_piece.next_prime()) + "\r\n"));
    }
}

TEST_F(ParallelSearch, StopsAtAFileErrorWithTheCheckpointBeforeIt) {
    write_file("start3.txt", "1000\r\n0");
    std::filesystem::create_directory("out3.txt");
    std::ostringstream console;
    testing::internal::CaptureStderr();
    EXPECT_EQ(search_pieces(5000, 10, 4, console), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cannot append to \"out3.txt\": Is a directory\r\n");
    EXPECT_EQ(console.str(), "i=1009 d=0\r1009:d=10    \r\ni=1009 d=10\r");
    EXPECT_EQ(read_file("start3.txt"), "1000\r\n0");
}

// The sieve library failing in one piece: the pieces before it are committed, the search stops
// there with the library's reason, and the checkpoint stays at that piece's beginning.
TEST_F(ParallelSearch, StopsAtASieveErrorAfterThePiecesBeforeIt) {
    // One prime at a time, and an error instead of any prime past 20,100.
    const OpenPrimes failing_past_20100 = [](uint64_t start) {
        auto primes = std::make_shared<std::vector<uint64_t>>();
        primesieve::generate_primes(start, 30000, primes.get());
        auto at = std::make_shared<size_t>(0);
        return NextSlice([=]() {
            if ((*primes)[*at] > 20100) {
                throw std::runtime_error("no primes today");
            }
            return std::span<const uint64_t>(primes->data() + (*at)++, 1);
        });
    };
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        testing::internal::CaptureStderr();
        const Outcome run = run_pieces("", 5000, 10, threads, failing_past_20100);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "cannot sieve [20000, 24999]: no primes today\r\n");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.log, reference_log(21000, 20000));
        EXPECT_EQ(run.checkpoint,
                  "20011\r\n" + std::to_string(std::stoi(run.log.substr(run.log.rfind('=') + 1))));
    }
}

}  // namespace
