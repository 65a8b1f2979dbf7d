// The parallel search through its seam: small pieces, any number of workers, and the first
// program's loop as the measure of what it must write.
#include "parallel.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <primesieve.hpp>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "search.hpp"
#include "sliced_primes.hpp"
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
                   const OpenPrimes& primes = library_primes, bool go_on = true,
                   std::optional<uint64_t> until = std::nullopt) {
    begin_at(checkpoint);
    std::ostringstream console;
    const int status = search_pieces({.piece_span = span,
                                      .pieces = pieces,
                                      .threads = threads,
                                      .until = until,
                                      .save_every_s = 0,
                                      .go_on = go_on},
                                     console, primes);
    return outcome(console, status);
}

// The third checkpoint line for the primes in [origin, start) and the record lines `logged`
// since the origin (each once): CR LF, origin, count and sum, then the records and their digest
// where the log is known.
std::string tally_line(uint64_t origin, uint64_t start, const std::optional<std::string>& logged) {
    uint64_t count = 0, sum = 0;
    if (origin < start) {
        primesieve::iterator it(origin);
        for (uint64_t prime = it.next_prime(); prime < start; prime = it.next_prime()) {
            ++count;
            sum += prime;
        }
    }
    std::string line =
        "\r\n" + std::to_string(origin) + " " + std::to_string(count) + " " + std::to_string(sum);
    if (logged) {
        line += " " + std::to_string(std::count(logged->begin(), logged->end(), '\n')) + " " +
                std::to_string(fnv1a_of(*logged));
    }
    return line;
}

uint64_t first_prime_from(uint64_t n) {
    primesieve::iterator it(n);
    return it.next_prime();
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
        EXPECT_EQ(run.checkpoint, "400009\r\n" + last_d.substr(0, last_d.size() - 2) +
                                      tally_line(0, 400009, expected));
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
        const uint64_t origin = std::stoull(
            c.checkpoint.starts_with("-") ? std::to_string(0 - std::stoull(c.checkpoint.substr(1)))
                                          : c.checkpoint);
        EXPECT_EQ(parallel.checkpoint, c.saved + tally_line(origin, std::stoull(c.saved), ""));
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
    EXPECT_EQ(search_pieces({.piece_span = 5000, .pieces = 10, .threads = 4}, console), 1);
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
            if (*at == primes->size() || (*primes)[*at] > 20100) {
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
                  "20011\r\n" + std::to_string(std::stoi(run.log.substr(run.log.rfind('=') + 1))) +
                      tally_line(0, 20011, reference_log(21000, 20000)));
    }
}

}  // namespace

namespace {

// The records of the triples whose first prime is in [from, below), from best 0, one line each.
std::vector<std::pair<uint64_t, int32_t>> records_between(uint64_t from, uint64_t below) {
    std::vector<std::pair<uint64_t, int32_t>> records;
    primesieve::iterator it(from);
    uint64_t p = it.next_prime(), q = it.next_prime();
    int32_t best = 0;
    for (; p < below; p = q, q = it.next_prime()) {
        primesieve::iterator after(q + 1);
        const auto d = static_cast<int32_t>(after.next_prime() - p);
        if (d > best) {
            best = d;
            records.emplace_back(p, d);
        }
    }
    return records;
}

// Their log lines.
std::string lines_of(const std::vector<std::pair<uint64_t, int32_t>>& records) {
    std::string lines;
    for (const auto& [p, d] : records) {
        lines += std::to_string(p) + ":d=" + std::to_string(d) + "\r\n";
    }
    return lines;
}

// A range ends exactly at its bound, however the pieces fall on it: every triple whose first
// prime is below it is tested and none at or above it; the checkpoint holds the first prime at
// or above it, with the count of the primes below; started again, the finished range is
// answered at once and nothing is written.
TEST_F(ParallelSearch, ARangeEndsExactlyAtItsBound) {
    const auto records = records_between(20000, 200000);
    ASSERT_GE(records.size(), 3u);
    const auto [p, d] = records[1];
    primesieve::iterator it(p + 1);
    const uint64_t q = it.next_prime();
    // On the record's prime (not tested), one past it (tested), on its middle prime, on a piece
    // boundary, one past it (a last piece of one integer), on a prime that is a piece boundary,
    // and below every prime.
    const uint64_t prime_on_grid = first_prime_from(60000);
    for (const uint64_t until :
         {p, p + 1, q, uint64_t{100000}, uint64_t{100001}, prime_on_grid, uint64_t{1}}) {
        for (const uint64_t span : {uint64_t{5000}, prime_on_grid / 12}) {
            for (const bool go_on : {true, false}) {
                SCOPED_TRACE("until " + std::to_string(until) + ", pieces of " +
                             std::to_string(span) + (go_on ? "" : ", fresh walks"));
                const std::string start = "0\r\n0";
                const Outcome run =
                    run_pieces(start, span, ENDLESS, 3, library_primes, go_on, until);
                EXPECT_EQ(run.status, 0);
                const std::string log = reference_log(until + 2000, until);
                EXPECT_EQ(run.log, log);
                EXPECT_TRUE(run.console.ends_with(range_end_line(until))) << run.console;
                const uint64_t next = first_prime_from(until);
                const std::string best =
                    log.empty() ? "0"
                                : log.substr(log.rfind('=') + 1, log.size() - log.rfind('=') - 3);
                EXPECT_EQ(run.checkpoint,
                          std::to_string(next) + "\r\n" + best + tally_line(0, next, log));

                std::ostringstream again;
                EXPECT_EQ(search_pieces({.piece_span = span, .threads = 3, .until = until}, again),
                          0);
                EXPECT_EQ(again.str(), range_end_line(until));
                EXPECT_EQ(read_file("out3.txt").value_or(""), run.log);
                EXPECT_EQ(read_file("start3.txt"), run.checkpoint);
            }
        }
    }
}

// A range that ends among the last primes below 2^64 ends there as any other: its line, the
// checkpoint at the first prime at or above its bound (the bound itself past the largest prime),
// and the count of every prime below the bound, also where no triple follows to end the walk.
TEST_F(ParallelSearch, ARangeEndsAtItsBoundAmongTheLastPrimes) {
    // Pieces of 5,000 from here have a boundary at 2^64 - 50, past the largest prime.
    const uint64_t origin = UINT64_MAX - 10049;
    std::vector<uint64_t> last_primes;
    primesieve::generate_primes(origin, UINT64_MAX, &last_primes);
    ASSERT_EQ(last_primes.back(), LARGEST_PRIME);
    // Those primes handed out as the library does, without setting up its sieve near 2^64 again
    // for every run: all that are at or past the start in one slice, then none.
    const OpenPrimes last_of_all = [&last_primes](uint64_t start) {
        auto left = std::make_shared<std::span<const uint64_t>>(
            std::lower_bound(last_primes.begin(), last_primes.end(), start), last_primes.end());
        return NextSlice([left]() { return std::exchange(*left, {}); });
    };
    const uint64_t second_to_last = last_primes[last_primes.size() - 2];
    // Past the second-to-last prime, on the largest and past it: the range's end in the piece
    // below that boundary, or in the only piece; and at 2^64 - 1, in the top piece, which holds no
    // prime, while the piece below runs out of them.
    const struct {
        uint64_t until;
        uint64_t span;
    } cases[] = {{second_to_last + 1, 5000},
                 {LARGEST_PRIME, PIECE_SPAN},
                 {LARGEST_PRIME + 1, 5000},
                 {UINT64_MAX, 5000}};
    for (const auto& [until, span] : cases) {
        SCOPED_TRACE("until " + std::to_string(until) + ", pieces of " + std::to_string(span));
        const Outcome run = run_pieces(std::to_string(origin) + "\r\n0", span, ENDLESS, 2,
                                       last_of_all, true, until);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.console.ends_with(range_end_line(until))) << run.console;
        const auto next = std::find_if(last_primes.begin(), last_primes.end(),
                                       [until](uint64_t prime) { return prime >= until; });
        uint64_t count = 0, sum = 0;
        for (auto prime = last_primes.begin(); prime != next; ++prime, ++count) {
            sum += *prime;
        }
        EXPECT_TRUE(run.checkpoint.starts_with(
            std::to_string(next == last_primes.end() ? until : *next) + "\r\n"))
            << run.checkpoint;
        // The records of the whole triples whose first prime is below the bound, from best 0.
        std::string log;
        uint64_t records = 0;
        int32_t best = 0;
        for (size_t i = 0; i + 2 < last_primes.size() && last_primes[i] < until; ++i) {
            const auto d = static_cast<int32_t>(last_primes[i + 2] - last_primes[i]);
            if (d > best) {
                best = d;
                log += std::to_string(last_primes[i]) + ":d=" + std::to_string(d) + "\r\n";
                ++records;
            }
        }
        EXPECT_EQ(run.log, log);
        EXPECT_TRUE(run.checkpoint.ends_with("\r\n" + std::to_string(origin) + " " +
                                             std::to_string(count) + " " + std::to_string(sum) +
                                             " " + std::to_string(records) + " " +
                                             std::to_string(fnv1a_of(log))))
            << run.checkpoint;

        std::ostringstream again;
        EXPECT_EQ(
            search_pieces({.piece_span = span, .threads = 2, .until = until}, again, last_of_all),
            0);
        EXPECT_EQ(again.str(), range_end_line(until));
        EXPECT_EQ(read_file("start3.txt"), run.checkpoint);
    }
}

// Every piece's progress line shows the first prime at or above the piece's start and the best
// span before it, in order, with the piece's records after it; the walks go on wherever a
// worker's next piece follows its last.
TEST_F(ParallelSearch, EachPieceShowsItsOwnFirstPrime) {
    // The second piece begins on a prime, which is its own, not the first piece's.
    const uint64_t span = 5000, pieces = 60, from = first_prime_from(1000000 + span) - span;
    const auto records = records_between(from, from + pieces * span);
    std::string expected;
    int32_t best = 0;
    size_t r = 0;
    for (uint64_t k = 0; k < pieces; ++k) {
        expected += "i=" + std::to_string(first_prime_from(from + k * span)) +
                    " d=" + std::to_string(best) + "\r";
        for (; r < records.size() && records[r].first < from + (k + 1) * span; ++r) {
            const std::string p = std::to_string(records[r].first);
            const std::string d = std::to_string(records[r].second);
            expected += p + ":d=" + d + "    \r\ni=" + p + " d=" + d + "\r";
            best = records[r].second;
        }
    }
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        const Outcome run = run_pieces(std::to_string(from) + "\r\n0", span, pieces, threads);
        EXPECT_EQ(run.console, expected);
    }
    // After the first piece, the checkpoint is that prime: where the second piece's first triple
    // begins, with the primes before it counted.
    const uint64_t second = from + span;
    const Outcome first = run_pieces(std::to_string(from) + "\r\n0", span, 1, 1);
    EXPECT_TRUE(first.checkpoint.starts_with(std::to_string(second) + "\r\n")) << first.checkpoint;
    EXPECT_TRUE(
        first.checkpoint.ends_with(tally_line(from, second, log_below(lines_of(records), second))))
        << first.checkpoint;
}

// A record's checkpoint tallies the primes before the record's prime, wherever the record falls
// in its slice of primes, and the records logged up to the record itself, which the log on disk
// holds by then; between records, with saves far apart, the checkpoint does not move.
TEST_F(ParallelSearch, ARecordsCheckpointCountsThePrimesBeforeIt) {
    const auto records = records_between(0, 300000);
    const std::string lines = lines_of(records);
    for (const size_t slice : {size_t{1}, size_t{3}, size_t{1000000}}) {
        SCOPED_TRACE(slice);
        begin_at("");
        SnapshotConsole snapshots;
        std::ostream console(&snapshots);
        ASSERT_EQ(
            search_pieces({.piece_span = 5000, .pieces = 60, .threads = 3, .save_every_s = 1e9},
                          console, in_slices_of(slice)),
            0);
        ASSERT_EQ(snapshots.at_record_lines.size(), records.size());
        for (size_t k = 1; k < records.size(); ++k) {
            const auto [p, d] = records[k - 1];
            const Snapshot& at_next = snapshots.at_record_lines[k];
            EXPECT_EQ(at_next.checkpoint, std::to_string(p) + "\r\n" + std::to_string(d) +
                                              tally_line(0, p, log_below(lines, p + 1)));
            Saved saved;
            ASSERT_TRUE(parse_checkpoint(at_next.checkpoint.value_or(""), saved));
            EXPECT_EQ(wrong_log_digest({saved}, at_next.log.value_or("")), "");
        }
        // The last checkpoint, after the last piece: every record.
        Saved saved;
        ASSERT_TRUE(parse_checkpoint(read_file("start3.txt").value_or(""), saved));
        EXPECT_EQ(saved.records, records.size());
        EXPECT_EQ(read_file("out3.txt"), lines);
        EXPECT_EQ(wrong_log_digest({saved}, lines), "");
    }
}

// The third line a search resumes from decides the one it writes: five numbers go on counting
// the records logged; three (what was logged since their origin not known) stay three; none, or
// a line of neither form, begin a new tally at the resumed start with nothing logged yet.
TEST_F(ParallelSearch, TheTallyGoesOnFromTheLineResumed) {
    const Outcome first = run_pieces("", 5000, 30, 3);
    const uint64_t resumed = saved_start(first);
    ASSERT_EQ(first.log, reference_log(resumed + 2000, resumed));
    const std::string two_lines = first.checkpoint.substr(0, first.checkpoint.rfind("\r\n"));
    ASSERT_EQ(first.checkpoint, two_lines + tally_line(0, resumed, first.log));
    const struct {
        std::string third_line;
        uint64_t origin;
        bool logged;
    } cases[] = {
        {first.checkpoint.substr(two_lines.size()), 0, true},
        {tally_line(0, resumed, std::nullopt), 0, false},
        {"", resumed, true},
        {tally_line(0, resumed, std::nullopt) + " 7", resumed, true},
        {first.checkpoint.substr(two_lines.size()) + " 7", resumed, true},
    };
    for (const auto& [third_line, origin, logged] : cases) {
        SCOPED_TRACE(testing::PrintToString(third_line));
        begin_at(two_lines + third_line);
        write_file("out3.txt", first.log);
        std::ostringstream console;
        ASSERT_EQ(search_pieces({.piece_span = 5000, .pieces = 30, .threads = 2, .save_every_s = 0},
                                console),
                  0);
        const std::string log = read_file("out3.txt").value_or("");
        const std::string checkpoint = read_file("start3.txt").value_or("");
        const uint64_t end = std::stoull(checkpoint);
        EXPECT_EQ(log, reference_log(end + 2000, end));
        const std::string since_origin = log.substr(origin == 0 ? 0 : first.log.size());
        EXPECT_TRUE(checkpoint.ends_with(
            tally_line(origin, end, logged ? std::optional(since_origin) : std::nullopt)))
            << checkpoint;
    }
}

// A console that sees the checkpoint at each progress line, that is as each piece is committed,
// and then holds the committing thread up for `pause`.
struct CheckpointAtEachPiece : std::streambuf {
    std::vector<std::string> seen;
    std::chrono::milliseconds pause{0};
    int overflow(int c) override {
        if (c == '\r') {
            seen.push_back(read_file("start3.txt").value_or(""));
            std::this_thread::sleep_for(pause);
        }
        return c;
    }
};

// Between records the checkpoint is saved once `save_every_s` has passed since the last save,
// and always after the last piece.
TEST_F(ParallelSearch, CheckpointsBetweenRecordsComeAtMostOnceAnInterval) {
    const std::string start = "1000000\r\n2147483647";  // no record can beat it
    for (const double every : {0.0, 1e9}) {
        SCOPED_TRACE(every);
        begin_at(start);
        CheckpointAtEachPiece pieces;
        std::ostream console(&pieces);
        ASSERT_EQ(
            search_pieces({.piece_span = 5000, .pieces = 20, .threads = 2, .save_every_s = every},
                          console),
            0);
        ASSERT_EQ(pieces.seen.size(), 20u);
        for (size_t k = 0; k < 20; ++k) {
            const uint64_t saved =
                k == 0 || every > 0 ? 1000000 : first_prime_from(1000000 + k * 5000);
            EXPECT_TRUE(pieces.seen[k].starts_with(std::to_string(saved) + "\r\n")) << k;
        }
        const uint64_t end = first_prime_from(1000000 + 20 * 5000);
        EXPECT_EQ(read_file("start3.txt"),
                  std::to_string(end) + "\r\n2147483647" + tally_line(1000000, end, ""));
    }
}

// Each save between records waits an interval from the save before it: over pieces that take
// some milliseconds each to commit, saves come every few pieces, not at every piece once the
// first interval has passed. Bounded by the run's own duration, so a loaded machine only
// allows more.
TEST_F(ParallelSearch, EachSaveBetweenRecordsWaitsAnIntervalAfterTheLast) {
    const double every = 0.1;
    const size_t pieces = 100;
    begin_at("1000000\r\n2147483647");  // no record can beat it
    CheckpointAtEachPiece slow;
    slow.pause = std::chrono::milliseconds(5);
    std::ostream console(&slow);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(
        search_pieces({.piece_span = 5000, .pieces = pieces, .threads = 2, .save_every_s = every},
                      console),
        0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(slow.seen.size(), pieces);
    // The saves before the last piece's, each a new start: n of them take n intervals at least.
    size_t saves = 0;
    for (size_t k = 1; k < pieces; ++k) {
        saves += slow.seen[k] != slow.seen[k - 1] ? 1 : 0;
    }
    EXPECT_GE(saves, 1u);  // half a second at least went by
    EXPECT_LE(static_cast<double>(saves), seconds / every) << seconds << " s";
}

}  // namespace

namespace {

// A failure in the committing thread itself (here the console's stream throws at the first
// record line) is said as what it is, and the files stay as the last commit left them.
TEST_F(ParallelSearch, AFailureWhileCommittingHasItsOwnLine) {
    struct Throwing : std::streambuf {
        int overflow(int c) override {
            if (c == '\n') {
                throw std::system_error(std::make_error_code(std::errc::io_error));
            }
            return c;
        }
    };
    begin_at("1000\r\n0");
    Throwing broken;
    std::ostream console(&broken);
    console.exceptions(std::ios::badbit);
    testing::internal::CaptureStderr();
    EXPECT_EQ(search_pieces({.piece_span = 5000, .pieces = 10, .threads = 3}, console), 1);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(errors.starts_with("the committing thread failed: ")) << errors;
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
    EXPECT_EQ(read_file("start3.txt"), "1000\r\n0");
    EXPECT_EQ(read_file("out3.txt"), std::nullopt);
}

// A stop reaches a worker in the middle of its piece, at its next slice. Here the committing
// thread fails at the first piece while the second is being walked from a source that would go
// on for seconds; after the failure its slices come slowly, and only a few may be taken.
TEST_F(ParallelSearch, AStopEndsAWalkInTheMiddleOfItsPiece) {
    constexpr uint64_t FROM = 1000000, SPAN = 5000;
    constexpr size_t SLICES_AFTER_FAILURE = 200;  // then the source runs dry
    std::atomic<size_t> handed_out{0}, after_failure{0};
    std::atomic<bool> failed{false};
    // The second piece's source: one number over and over, never past the piece's end.
    const OpenPrimes endless_second_piece = [&](uint64_t start) {
        if (start != FROM + SPAN) {
            return library_primes(start);
        }
        auto same = std::make_shared<std::vector<uint64_t>>(1000, start);
        return NextSlice([&, same]() {
            ++handed_out;
            if (failed) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (++after_failure > SLICES_AFTER_FAILURE) {
                    return std::span<const uint64_t>();
                }
            }
            return std::span<const uint64_t>(*same);
        });
    };
    // Fails at the first progress line, once the second piece's walk is under way.
    struct FailingOnceWalking : std::streambuf {
        std::atomic<size_t>* handed_out;
        std::atomic<bool>* failed;
        int overflow(int c) override {
            if (c == '\r') {
                wait_until([this] { return *handed_out > 0; }, 10);
                *failed = true;
                throw std::system_error(std::make_error_code(std::errc::io_error));
            }
            return c;
        }
    };
    begin_at(std::to_string(FROM) + "\r\n0");
    FailingOnceWalking broken;
    broken.handed_out = &handed_out;
    broken.failed = &failed;
    std::ostream console(&broken);
    console.exceptions(std::ios::badbit);
    testing::internal::CaptureStderr();
    EXPECT_EQ(search_pieces({.piece_span = SPAN, .threads = 2, .go_on = false}, console,
                            endless_second_piece),
              1);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(errors.starts_with("the committing thread failed: ")) << errors;
    ASSERT_GT(handed_out, 0u);
    EXPECT_LE(after_failure, 20u);
}

}  // namespace

namespace {

// A stop that comes while a piece's records are being committed ends the search after the record
// at hand, whose own checkpoint is then the one on disk: the first piece from 0 holds dozens of
// records, each some syncs, which a slow disk makes minutes. The signal is sent while the n-th
// record's console line is shown, before its files are written.
TEST_F(ParallelSearch, AStopBetweenAPiecesRecordsEndsAfterTheRecordAtHand) {
    struct StopAtRecord : std::streambuf {
        size_t stop_at = 0;
        size_t records = 0;
        int overflow(int c) override {
            if (c == '\n' && ++records == stop_at) {
                kill(getpid(), SIGUSR1);
                sigset_t pending;
                wait_until(
                    [&] { return sigpending(&pending) == 0 && !sigismember(&pending, SIGUSR1); },
                    10);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the watcher's lock
            }
            return c;
        }
    };
    sigset_t signals, before;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, &before);
    for (const size_t n : {1, 3}) {
        SCOPED_TRACE(n);
        begin_at("");
        StopAtRecord stopping;
        stopping.stop_at = n;
        std::ostream console(&stopping);
        int stopped_by = 0;
        EXPECT_EQ(search_pieces({.piece_span = 1000000, .threads = 2, .stop_signals = &signals},
                                console, library_primes, &stopped_by),
                  0);
        EXPECT_EQ(stopped_by, SIGUSR1);
        const std::string log = read_file("out3.txt").value_or("");
        ASSERT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), n) << log;
        const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
        const uint64_t p = std::stoull(last);
        EXPECT_EQ(read_file("start3.txt"),
                  std::to_string(p) + "\r\n" +
                      last.substr(last.find('=') + 1, last.find('\r') - last.find('=') - 1) +
                      tally_line(0, p, log));
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

namespace {

// Every walk is set up for the run that it begins: a run's first piece and its last integer, the
// runs of a range all of one length, as short as the fewest whole rounds of T runs of at most
// R allow, so that the workers end it together; a sole worker's one walk for the whole range.
TEST_F(ParallelSearch, EachWalkIsSetUpForItsRun) {
    struct Opened {
        uint64_t start, through;
    };
    const uint64_t span = 5000, from = 1000000;
    const uint64_t most = run_length(from, span);
    ASSERT_GT(most, 4u);
    for (const unsigned threads : {1u, 3u}) {
        for (const uint64_t pieces :
             {most * threads * 3 / 2, most * threads * 2, most * threads - 1}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(pieces) +
                         " pieces");
            std::mutex lock;
            std::vector<Opened> opened;
            const OpenStretch recording = [&](uint64_t start, uint64_t through) {
                std::lock_guard<std::mutex> hold(lock);
                opened.push_back({start, through});
                return library_primes_through(start, through);
            };
            begin_at(std::to_string(from) + "\r\n0");
            std::ostringstream console;
            const uint64_t until = from + pieces * span;
            ASSERT_EQ(search_pieces({.piece_span = span, .threads = threads, .until = until},
                                    console, recording),
                      0);
            ASSERT_FALSE(opened.empty());
            if (threads == 1) {
                ASSERT_EQ(opened.size(), 1u);
                EXPECT_EQ(opened[0].start, from);
                EXPECT_EQ(opened[0].through, until - 1);
                continue;
            }
            const uint64_t rounds = (pieces + threads * most - 1) / (threads * most);
            const uint64_t run = (pieces + threads * rounds - 1) / (threads * rounds);
            for (const Opened& walk : opened) {
                SCOPED_TRACE(walk.start);
                ASSERT_EQ((walk.start - from) % (run * span), 0u);
                EXPECT_EQ(walk.through, std::min(walk.start + run * span, until) - 1);
            }
        }
    }
}

}  // namespace
