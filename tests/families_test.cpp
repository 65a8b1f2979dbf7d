// The record families through the parallel search's seam, against a plain sieve of the test's
// own: every family's log and checkpoint line over small ranges, from 0 and from chosen heights,
// across piece boundaries and slice joints, and resumed at every record.
#include "parallel.hpp"
#include "sliced_primes.hpp"
#include "test_support.hpp"

namespace {

// The primes in [from, to), from a plain segmented sieve of Eratosthenes.
std::vector<uint64_t> sieve_primes(uint64_t from, uint64_t to) {
    uint64_t root = 1;
    while ((root + 1) * (root + 1) < to) {
        ++root;
    }
    std::vector<bool> small_composite(root + 1, false);
    std::vector<bool> composite(to - from, false);
    for (uint64_t n = 2; n <= root; ++n) {
        if (small_composite[n]) {
            continue;
        }
        for (uint64_t m = n * n; m <= root; m += n) {
            small_composite[m] = true;
        }
        for (uint64_t m = std::max(n * n, (from + n - 1) / n * n); m < to; m += n) {
            composite[m - from] = true;
        }
    }
    std::vector<uint64_t> primes;
    for (uint64_t n = std::max<uint64_t>(from, 2); n < to; ++n) {
        if (!composite[n - from]) {
            primes.push_back(n);
        }
    }
    return primes;
}

// What a search from `start` with nothing known below must log in each family, for the triples
// whose first prime is below `below`, from the plain sieve's primes.
using Expected = FamilyReference;

Expected expected_families(uint64_t start, uint64_t below) {
    const std::vector<uint64_t> primes = sieve_primes(start, below + 3000);
    size_t next = 0;
    return family_reference(start, below, [&]() { return primes.at(next++); });
}

struct Walk {
    uint64_t span = 5000;
    unsigned threads = 2;
    size_t slice = 0;
    bool go_on = true;
    uint64_t records = ENDLESS;
    uint64_t pieces = ENDLESS;
};

int search(const Walk& run, uint64_t until, std::optional<unsigned> families = ALL_FAMILIES) {
    std::ostringstream console;
    return search_pieces({.piece_span = run.span,
                          .pieces = run.pieces,
                          .records = run.records,
                          .threads = run.threads,
                          .until = until,
                          .save_every_s = 0,
                          .families = families,
                          .go_on = run.go_on},
                         console, in_slices_of(run.slice));
}

// The checkpoint's lines after its third.
std::string family_lines(const std::string& checkpoint) {
    size_t at = checkpoint.find("\r\n");
    at = at == std::string::npos ? at : checkpoint.find("\r\n", at + 2);
    at = at == std::string::npos ? at : checkpoint.find("\r\n", at + 2);
    return at == std::string::npos ? "" : checkpoint.substr(at);
}

void start_at(uint64_t start) {
    for (const char* name :
         {"out3.txt", "start3.txt", "gap.txt", "lonely.txt", "equidistant.txt", "pairwise.txt"}) {
        std::filesystem::remove(name);
    }
    if (start > 0) {
        write_file("start3.txt", std::to_string(start) + "\r\n0");
    }
}

void expect_families(const Expected& expected) {
    for (int f = 0; f < FAMILY_COUNT; ++f) {
        EXPECT_EQ(read_file(FAMILY_FILES[f]).value_or(""), expected.logs[f]) << FAMILY_FILES[f];
    }
    EXPECT_EQ(family_lines(read_file("start3.txt").value_or("")), expected.lines);
}

using Families = InTempDir;

// The published first terms of each family (those the issue lists), from 0.
TEST_F(Families, ThePublishedFirstTerms) {
    ASSERT_EQ(search({}, 300000), 0);
    const std::vector<std::pair<Family, std::vector<std::string>>> published{
        {GAP,
         {"2:g=1", "3:g=2", "7:g=4", "23:g=6", "89:g=8", "113:g=14", "523:g=18", "887:g=20",
          "1129:g=22", "1327:g=34"}},
        {LONELY,
         {"2:d=1", "5:d=2", "23:d=4", "53:d=6", "211:d=12", "1847:d=14", "2179:d=18", "3967:d=20",
          "16033:d=24"}},
        {EQUIDISTANT, {"5:g=2", "53:g=6", "211:g=12", "16787:g=24", "69623:g=30", "247141:g=42"}},
        {PAIRWISE,
         {"2:g=0,1", "3:g=1,2", "7:g=2,4", "23:g=4,6", "89:g=6,8", "211:g=12,12", "1847:g=16,14",
          "2179:g=18,24", "14107:g=20,36"}},
    };
    for (const auto& [family, terms] : published) {
        const std::string log = read_file(FAMILY_FILES[family]).value_or("");
        size_t at = 0;
        for (const std::string& term : terms) {
            ASSERT_TRUE(log.compare(at, term.size() + 1, term + " ") == 0)
                << FAMILY_FILES[family] << " at " << at << ": " << log.substr(at, 40);
            at = log.find('\n', at) + 1;
        }
    }
    EXPECT_TRUE(
        read_file("gap.txt").value_or("").starts_with("2:g=1 k=1\r\n3:g=2 k=2\r\n"
                                                      "7:g=4 k=4\r\n"));
    EXPECT_TRUE(read_file("lonely.txt").value_or("").starts_with("2:d=1 g=0,1 k=1\r\n"));
    EXPECT_TRUE(read_file("pairwise.txt").value_or("").starts_with("2:g=0,1 k=1\r\n"));
}

// Every family as the plain sieve gives it, whatever the workers, the pieces, the slices, and
// from 0 (the chain), from 1, 2 and 3 (the triple none, 2, 3 only from 2 or below; the front from
// 3) and from chosen heights (the front: exactly the primes that no earlier one matches in both).
TEST_F(Families, EveryFamilyAsAPlainSieveGivesIt) {
    struct Case {
        uint64_t start;
        uint64_t until;
        Walk run;
    };
    const uint64_t high = 1000000000000;
    const std::vector<Case> cases{
        {0, 300000, {.span = 5000, .threads = 1}},
        {0, 300000, {.span = 5000, .threads = 3, .slice = 1}},
        {0, 300000, {.span = 4650, .threads = 8, .slice = 2}},
        {0, 300000, {.span = 7919, .threads = 2, .slice = 3, .go_on = false}},
        {1, 100000, {.span = 5000, .threads = 2, .slice = 1000}},
        {2, 100000, {.span = 5000, .threads = 2, .slice = 2}},
        {3, 100000, {.span = 5000, .threads = 2, .slice = 1}},
        {4, 100000, {.span = 5000, .threads = 3}},
        {1000003, 1400000, {.span = 6000, .threads = 3, .slice = 7}},
        {high, high + 300000, {.span = 10000, .threads = 4, .slice = 5}},
        {high + 17, high + 300000, {.span = 20000, .threads = 1, .go_on = false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("from " + std::to_string(c.start) + " to " + std::to_string(c.until) +
                     ", pieces of " + std::to_string(c.run.span) + ", " +
                     std::to_string(c.run.threads) + " threads, slices of " +
                     std::to_string(c.run.slice) + (c.run.go_on ? "" : ", fresh walks"));
        start_at(c.start);
        ASSERT_EQ(search(c.run, c.until), 0);
        expect_families(expected_families(c.start, c.until));
    }
}

// Whichever families are searched, the spans, their log and the checkpoint's first three lines
// where the range ends are those of the spans alone, and each family's log is the same as with
// every other family searched beside it.
TEST_F(Families, EachFamilyAsIfAlone) {
    for (const uint64_t start : {uint64_t{0}, uint64_t{1000000000000}}) {
        const uint64_t until = start + 300000;
        const Walk walk{.span = 7000, .threads = 3, .slice = 5};
        start_at(start);
        ASSERT_EQ(search(walk, until, 0u), 0);
        const std::string spans_log = read_file("out3.txt").value_or("");
        const std::string spans_checkpoint = read_file("start3.txt").value_or("");
        start_at(start);
        ASSERT_EQ(search(walk, until), 0);
        std::string all_logs[FAMILY_COUNT];
        for (int f = 0; f < FAMILY_COUNT; ++f) {
            all_logs[f] = read_file(FAMILY_FILES[f]).value_or("");
        }
        for (const unsigned families : {1u << GAP, 1u << LONELY, 1u << EQUIDISTANT, 1u << PAIRWISE,
                                        (1u << LONELY) | (1u << EQUIDISTANT), ALL_FAMILIES}) {
            SCOPED_TRACE("from " + std::to_string(start) + ", families " +
                         std::to_string(families));
            start_at(start);
            ASSERT_EQ(search(walk, until, families), 0);
            EXPECT_EQ(read_file("out3.txt").value_or(""), spans_log);
            const std::string checkpoint = read_file("start3.txt").value_or("");
            EXPECT_EQ(checkpoint.substr(0, checkpoint.size() - family_lines(checkpoint).size()),
                      spans_checkpoint);
            for (int f = 0; f < FAMILY_COUNT; ++f) {
                EXPECT_EQ(read_file(FAMILY_FILES[f]).value_or(""),
                          (families >> f & 1) != 0 ? all_logs[f] : "")
                    << FAMILY_FILES[f];
            }
        }
    }
}

// A gap or a triple that straddles a piece boundary belongs to the piece of its first prime:
// boundaries right after p, at q, right after q and at r of some records of each family.
TEST_F(Families, ATripleAcrossAPieceBoundaryIsItsFirstPrimes) {
    const Expected from_0 = expected_families(0, 260000);
    for (int f = 0; f < FAMILY_COUNT; ++f) {
        // The records above 20,000: records from 0, so records from any start below them too.
        const std::string& log = from_0.logs[f];
        int tried = 0;
        for (size_t at = 0; at < log.size() && tried < 2; at = log.find('\n', at) + 1) {
            const uint64_t term = std::stoull(log.substr(at));
            if (term < 20000) {
                continue;
            }
            ++tried;
            const std::vector<uint64_t> around = sieve_primes(term - 2000, term + 2000);
            const size_t t =
                static_cast<size_t>(std::find(around.begin(), around.end(), term) - around.begin());
            const size_t i = f == GAP ? t : t - 1;  // the triple's first prime
            const uint64_t p = around[i], q = around[i + 1], r = around[i + 2];
            const std::string line = log.substr(at, log.find('\n', at) + 1 - at);
            for (const uint64_t boundary : {p + 1, q, q + 1, r}) {
                for (const bool go_on : {true, false}) {
                    SCOPED_TRACE(line + "boundary " + std::to_string(boundary) +
                                 (go_on ? "" : ", fresh walks"));
                    const uint64_t start = boundary - 10000;  // the third piece begins there
                    start_at(start);
                    ASSERT_EQ(search({.span = 5000, .threads = 2, .go_on = go_on}, start + 30000),
                              0);
                    const Expected expected = expected_families(start, start + 30000);
                    expect_families(expected);
                    const std::string logged = read_file(FAMILY_FILES[f]).value_or("");
                    const std::string prefix = line.substr(0, line.find(" k="));
                    EXPECT_NE(logged.find(prefix), std::string::npos) << logged;
                }
            }
        }
        EXPECT_EQ(tried, 2) << FAMILY_FILES[f];
    }
}

// The files after a search from 0 that committed `records` records and stopped.
struct Files {
    std::string checkpoint;
    std::string logs[1 + FAMILY_COUNT];
};

const char* const LOGS[1 + FAMILY_COUNT] = {"out3.txt", "gap.txt", "lonely.txt", "equidistant.txt",
                                            "pairwise.txt"};

Files files_now() {
    Files files{read_file("start3.txt").value_or(""), {}};
    for (int log = 0; log <= FAMILY_COUNT; ++log) {
        files.logs[log] = read_file(LOGS[log]).value_or("");
    }
    return files;
}

void put_files(const Files& files) {
    start_at(0);
    write_file("start3.txt", files.checkpoint);
    for (int log = 0; log <= FAMILY_COUNT; ++log) {
        if (!files.logs[log].empty()) {
            write_file(LOGS[log], files.logs[log]);
        }
    }
}

// Resumed at every record's checkpoint, the search goes on to the unbroken run's files; and
// resumed where a stop fell between a record's log line and its checkpoint (the line on disk,
// the checkpoint still the one before), it writes that line once more, right after itself, and
// its checkpoints count it once, so that the files are the unbroken run's with that one line
// repeated.
TEST_F(Families, ResumedAtEveryRecord) {
    const uint64_t until = 60000;
    const Walk whole{.span = 5000, .threads = 3, .slice = 3};
    start_at(0);
    ASSERT_EQ(search(whole, until), 0);
    const Files unbroken = files_now();
    uint64_t total = 0;
    for (const std::string& log : unbroken.logs) {
        total += static_cast<uint64_t>(std::count(log.begin(), log.end(), '\n'));
    }
    ASSERT_GT(total, 60u);
    // Before the first record: the checkpoint that takes the families on, no log.
    start_at(0);
    Walk none = whole;
    none.pieces = 0;
    ASSERT_EQ(search(none, until), 0);
    Files before = files_now();
    EXPECT_EQ(before.checkpoint,
              "0\r\n0\r\n0 0 0 0 14695981039346656037\r\n"
              "gap 0 0 14695981039346656037\r\n"
              "lonely 0 0 14695981039346656037\r\n"
              "equidistant 0 0 14695981039346656037\r\n"
              "pairwise chain 0 14695981039346656037");
    for (uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("record " + std::to_string(n));
        start_at(0);
        Walk part = whole;
        part.records = n;
        ASSERT_EQ(search(part, until), 0);
        const Files at_record = files_now();
        // The one log that grew by a line.
        int grown = -1;
        for (int log = 0; log <= FAMILY_COUNT; ++log) {
            if (at_record.logs[log] != before.logs[log]) {
                EXPECT_EQ(grown, -1);
                grown = log;
            }
        }
        ASSERT_NE(grown, -1);
        const std::string& grew = at_record.logs[grown];
        ASSERT_TRUE(grew.starts_with(before.logs[grown]));
        const std::string line = grew.substr(before.logs[grown].size());
        ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

        put_files(at_record);
        ASSERT_EQ(search(whole, until), 0);
        const Files resumed = files_now();
        EXPECT_EQ(resumed.checkpoint, unbroken.checkpoint);
        for (int log = 0; log <= FAMILY_COUNT; ++log) {
            EXPECT_EQ(resumed.logs[log], unbroken.logs[log]) << LOGS[log];
        }

        Files between = at_record;
        between.checkpoint = before.checkpoint;
        put_files(between);
        ASSERT_EQ(search(whole, until), 0);
        const Files repeated = files_now();
        EXPECT_EQ(repeated.checkpoint, unbroken.checkpoint);
        for (int log = 0; log <= FAMILY_COUNT; ++log) {
            std::string expected = unbroken.logs[log];
            if (log == grown) {
                expected.insert(before.logs[log].size(), line);
            }
            EXPECT_EQ(repeated.logs[log], expected) << LOGS[log];
        }
        before = at_record;
    }
}

}  // namespace
