// Helpers shared by the tests: a fresh working directory per test, whole-file reads and writes,
// and the built program run as a child process.
#ifndef TEST_SUPPORT_HPP
#define TEST_SUPPORT_HPP

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <primesieve.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Each test runs in a new empty directory, the program's files being relative to it.
class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // In TMPDIR, else /tmp; a failure named in one line, not a throw in every test.
        const char* tmpdir = std::getenv("TMPDIR");
        const std::string parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
        std::string pattern = parent + "/span-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr)
            << "cannot make a directory in \"" << parent << "\": " << std::strerror(errno);
        dir_ = pattern;
        old_dir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        if (dir_.empty()) {
            return;
        }
        std::filesystem::current_path(old_dir_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::filesystem::path old_dir_;
};

inline std::optional<std::string> read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
}

// A checkpoint as read back by a test; the tally is the parallel program's third line, and
// records and digest its last two numbers when it has five.
struct Saved {
    uint64_t start = 0;
    int64_t best = 0;
    bool tallied = false;
    uint64_t origin = 0;
    uint64_t count = 0;
    uint64_t sum = 0;
    bool logged = false;
    uint64_t records = 0;
    uint64_t digest = 0;
    // The record families' lines after the third: each family's name, records and digest.
    struct Family {
        std::string name;
        uint64_t records = 0;
        uint64_t digest = 0;
    };
    std::vector<Family> families;
};

// Decimal digits that fit 64 bits (two numbers run together do not).
inline bool take_digits(const std::string& text, size_t& at, uint64_t& value) {
    const size_t first = at;
    bool fits = true;
    for (value = 0; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const auto digit = static_cast<uint64_t>(text[at] - '0');
        fits = fits && value <= (UINT64_MAX - digit) / 10;
        value = value * 10 + digit;
    }
    return at > first && fits;
}

inline bool take(const std::string& text, size_t& at, const std::string& expected) {
    if (text.compare(at, expected.size(), expected) != 0) {
        return false;
    }
    at += expected.size();
    return true;
}

// The 64-bit FNV-1a hash of `bytes`, worked out here on its own.
inline uint64_t fnv1a_of(const std::string& bytes) {
    uint64_t hash = 14695981039346656037u;
    for (const char byte : bytes) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211u;
    }
    return hash;
}

// A checkpoint as the programs write it, whole: digits, CR LF, an optional minus and digits;
// then, from the parallel program, CR LF and three or five numbers with a space between.
inline bool parse_checkpoint(const std::string& text, Saved& saved) {
    size_t at = 0;
    uint64_t best = 0;
    if (!take_digits(text, at, saved.start) || !take(text, at, "\r\n")) {
        return false;
    }
    const bool negative = take(text, at, "-");
    if (!take_digits(text, at, best)) {
        return false;
    }
    saved.best = negative ? -static_cast<int64_t>(best) : static_cast<int64_t>(best);
    saved.tallied = at != text.size();
    if (saved.tallied && (!take(text, at, "\r\n") || !take_digits(text, at, saved.origin) ||
                          !take(text, at, " ") || !take_digits(text, at, saved.count) ||
                          !take(text, at, " ") || !take_digits(text, at, saved.sum))) {
        return false;
    }
    saved.logged = saved.tallied && at != text.size();
    if (saved.logged && (!take(text, at, " ") || !take_digits(text, at, saved.records) ||
                         !take(text, at, " ") || !take_digits(text, at, saved.digest))) {
        return false;
    }
    // Then, after the five, a line per family: its name, its best (pairwise: its mode), records
    // and digest, and pairwise's pairs.
    while (saved.logged && take(text, at, "\r\n")) {
        Saved::Family family;
        const size_t space = text.find(' ', at);
        const size_t end = std::min(text.find("\r\n", at), text.size());
        if (space >= end) {
            return false;
        }
        family.name = text.substr(at, space - at);
        at = text.find(' ', space + 1);
        if (at >= end || !take(text, at, " ") || !take_digits(text, at, family.records) ||
            !take(text, at, " ") || !take_digits(text, at, family.digest)) {
            return false;
        }
        saved.families.push_back(family);
        at = end;
    }
    return at == text.size();
}

// The record families' logs, in the checkpoint's order of their lines.
inline const std::vector<std::pair<std::string, std::string>> FAMILY_LOG_NAMES{
    {"gap", "gap.txt"},
    {"lonely", "lonely.txt"},
    {"equidistant", "equidistant.txt"},
    {"pairwise", "pairwise.txt"}};

// A family log's lines, each whole as written (the term's prime, ':', then the line's own form,
// CR LF), a line repeated right after itself taken once; `bad` holds what is not whole.
inline std::vector<std::string> family_lines_of(const std::string& log,
                                                std::string* bad = nullptr) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find("\r\n", at);
        uint64_t term = 0;
        size_t digits_end = at;
        if (end == std::string::npos || !take_digits(log, digits_end, term) ||
            log.compare(digits_end, 1, ":") != 0 || log.find(" k=", at) > end) {
            if (bad != nullptr) {
                *bad = log.substr(at, 60);
            }
            break;
        }
        const std::string line = log.substr(at, end + 2 - at);
        if (lines.empty() || lines.back() != line) {
            lines.push_back(line);
        }
        at = end + 2;
    }
    return lines;
}

// Checks each checkpoint's families against their logs (`logs`, a family's name to its log as
// it was on disk at or after the checkpoint was saved, the logs only growing, and holding only
// lines since the checkpoints' origin): the first `records` lines of each, a line repeated right
// after itself taken once, must hash to `digest`. "" when all hold, else the first that does not.
inline std::string wrong_family_digests(const std::vector<Saved>& checkpoints,
                                        const std::map<std::string, std::string>& logs) {
    for (const Saved& saved : checkpoints) {
        for (const Saved::Family& family : saved.families) {
            const auto log = logs.find(family.name);
            const std::vector<std::string> lines =
                family_lines_of(log == logs.end() ? "" : log->second);
            std::string first;
            for (size_t i = 0; i < std::min<size_t>(family.records, lines.size()); ++i) {
                first += lines[i];
            }
            if (family.records > lines.size() || fnv1a_of(first) != family.digest) {
                return "the checkpoint at " + std::to_string(saved.start) + " says " + family.name +
                       " " + std::to_string(family.records) + " " + std::to_string(family.digest) +
                       ", its log holds " + std::to_string(lines.size()) + " lines: \"" + first +
                       "\"";
            }
        }
    }
    return "";
}

// The family logs that a search from `start` with nothing known below it writes for the triples
// whose first prime is below `below`, and the checkpoint's family lines after it (each after a
// CR LF), worked out on their own from `next_prime`, which gives the primes from `start` upward:
// the maxima plainly, the pairwise chain (from 2 or below) or front (each q that no earlier q of
// the search matches in both gaps) by a table of the largest g2 seen for each g1 or more.
struct FamilyReference {
    std::string logs[4];  // in FAMILY_LOG_NAMES' order
    std::string lines;
};

inline FamilyReference family_reference(uint64_t start, uint64_t below,
                                        const std::function<uint64_t()>& next_prime) {
    struct Term {
        uint64_t term;
        int64_t g1;
        int64_t g2;
        uint64_t k;
    };
    const bool chain = start <= 2;
    std::vector<Term> found[4];
    int64_t best[3] = {0, 0, 0};
    std::vector<int64_t> largest_g2(4000, -1);  // for g1 at least the index
    const auto record_pair = [&](const Term& term) {
        std::vector<Term>& pairs = found[3];
        if (chain) {
            if (pairs.empty() || (term.g1 > pairs.back().g1 && term.g2 > pairs.back().g2)) {
                pairs.push_back(term);
            }
        } else if (largest_g2[term.g1] < term.g2) {
            pairs.push_back(term);
            for (int64_t g = 0; g <= term.g1; ++g) {
                largest_g2[g] = std::max(largest_g2[g], term.g2);
            }
        }
    };
    uint64_t p = next_prime(), q = next_prime(), r = next_prime(), k = 1;  // k: p's index
    if (p == 2) {
        found[1].push_back({2, 0, 1, 1});
        best[1] = 1;
        record_pair({2, 0, 1, 1});
    }
    for (; p < below; p = q, q = r, r = next_prime(), ++k) {
        const auto g1 = static_cast<int64_t>(q - p), g2 = static_cast<int64_t>(r - q);
        if (g1 > best[0]) {
            best[0] = g1;
            found[0].push_back({p, g1, g2, k});
        }
        if (std::min(g1, g2) > best[1]) {
            best[1] = std::min(g1, g2);
            found[1].push_back({q, g1, g2, k + 1});
        }
        if (g1 == g2 && g1 > best[2]) {
            best[2] = g1;
            found[2].push_back({q, g1, g2, k + 1});
        }
        record_pair({q, g1, g2, k + 1});
    }
    FamilyReference reference;
    for (size_t f = 0; f < 4; ++f) {
        std::string& log = reference.logs[f];
        for (const Term& term : found[f]) {
            const int64_t m = term.g1 == 0 ? term.g2 : std::min(term.g1, term.g2);
            log.append(std::to_string(term.term)).append(f == 1 ? ":d=" : ":g=");
            log.append(std::to_string(f == 1 ? m : term.g1));
            if (f == 1) {
                log.append(" g=").append(std::to_string(term.g1));
            }
            if (f == 1 || f == 3) {
                log.append(",").append(std::to_string(term.g2));
            }
            log.append(" k=").append(std::to_string(term.k)).append("\r\n");
        }
        reference.lines.append("\r\n").append(FAMILY_LOG_NAMES[f].first).append(" ");
        reference.lines.append(f < 3 ? std::to_string(best[f]) : chain ? "chain" : "front");
        reference.lines.append(" ").append(std::to_string(found[f].size()));
        reference.lines.append(" ").append(std::to_string(fnv1a_of(log)));
        for (size_t i = 0; f == 3 && i < found[f].size(); ++i) {
            bool matched_later = chain && i + 1 < found[f].size();
            for (size_t j = i + 1; !chain && j < found[f].size(); ++j) {
                matched_later = matched_later || (found[f][j].g1 >= found[f][i].g1 &&
                                                  found[f][j].g2 >= found[f][i].g2);
            }
            if (!matched_later) {
                reference.lines.append(" ").append(std::to_string(found[f][i].g1));
                reference.lines.append(",").append(std::to_string(found[f][i].g2));
            }
        }
    }
    return reference;
}

// Checks each checkpoint that has records and digest against `log`, as it was on disk at or
// after the checkpoint was saved (lines are only appended, and a record's line is on disk before
// its checkpoint is): the whole lines from its origin up to it (at a record's own checkpoint,
// the record's line too), a line repeated right after itself taken once, must be `records` lines
// that hash to `digest`. "" when all hold, else the first that does not.
inline std::string wrong_log_digest(const std::vector<Saved>& checkpoints, const std::string& log) {
    struct Line {
        uint64_t p;
        uint64_t d;
        std::string text;
    };
    std::vector<Line> collapsed;
    for (size_t at = 0; at < log.size();) {
        const size_t begin = at;
        Line line{};
        if (!take_digits(log, at, line.p) || !take(log, at, ":d=") ||
            !take_digits(log, at, line.d) || !take(log, at, "\r\n")) {
            break;
        }
        line.text = log.substr(begin, at - begin);
        if (collapsed.empty() || collapsed.back().text != line.text) {
            collapsed.push_back(line);
        }
    }
    for (const Saved& saved : checkpoints) {
        if (!saved.logged) {
            continue;
        }
        std::string since_origin;
        uint64_t records = 0;
        for (const Line& line : collapsed) {
            if (line.p >= saved.origin &&
                (line.p < saved.start ||
                 (line.p == saved.start && static_cast<int64_t>(line.d) <= saved.best))) {
                since_origin += line.text;
                ++records;
            }
        }
        if (saved.records != records || saved.digest != fnv1a_of(since_origin)) {
            return "the checkpoint at " + std::to_string(saved.start) + " " +
                   std::to_string(saved.best) + " says " + std::to_string(saved.records) + " " +
                   std::to_string(saved.digest) + ", the log from " + std::to_string(saved.origin) +
                   " holds " + std::to_string(records) + " " +
                   std::to_string(fnv1a_of(since_origin)) + ": \"" + since_origin + "\"";
        }
    }
    return "";
}

// Checks each tallied checkpoint against the primes in [origin, start), counted and summed
// afresh in one walk over them: "" when all hold, else the first that does not.
inline std::string wrong_tally(std::vector<Saved> checkpoints) {
    std::erase_if(checkpoints, [](const Saved& saved) { return !saved.tallied; });
    std::sort(checkpoints.begin(), checkpoints.end(),
              [](const Saved& a, const Saved& b) { return a.start < b.start; });
    if (checkpoints.empty()) {
        return "";
    }
    const uint64_t origin = checkpoints.front().origin;
    primesieve::iterator it(origin);
    uint64_t prime = it.next_prime(), count = 0, sum = 0;
    for (const Saved& saved : checkpoints) {
        for (; prime < saved.start; prime = it.next_prime()) {
            ++count;
            sum += prime;
        }
        if (saved.origin != origin || saved.count != count || saved.sum != sum) {
            return "the checkpoint at " + std::to_string(saved.start) + " tallies " +
                   std::to_string(saved.origin) + " " + std::to_string(saved.count) + " " +
                   std::to_string(saved.sum) + ", the primes from " + std::to_string(origin) +
                   " are " + std::to_string(count) + " " + std::to_string(sum);
        }
    }
    return "";
}

// The checkpoint's start in the current directory, 0 when there is none to read.
inline uint64_t saved_start() {
    const auto text = read_file("start3.txt");
    return text && !text->empty() && std::isdigit(static_cast<unsigned char>((*text)[0]))
               ? std::stoull(*text)
               : 0;
}

// The directory lock as any program sharing the files takes it; -1 while another holds it.
inline int lock_here() {
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0 && flock(dir, LOCK_EX | LOCK_NB) != 0) {
        close(dir);
        return -1;
    }
    return dir;
}

// Checkpoints at the top of the 64-bit range, and what either program shows and saves from each
// before it ends there. 18446744073709551557 is the largest prime below 2^64,
// 18446744073709551533 and ...521 the two before it.
struct TopOfRange {
    std::string checkpoint;
    std::string console;  // before the line that says the search reached the end
    std::string saved;
};

inline const std::vector<TopOfRange> TOP_OF_RANGE{
    // An edited checkpoint: -5 reads as 2^64 - 5, above the largest prime: nothing to scan.
    {"-5", "i=18446744073709551611 d=0\r", "18446744073709551611\r\n0"},
    // The largest prime alone: fewer than two primes, the start stays.
    {"18446744073709551557\r\n5", "i=18446744073709551557 d=5\r", "18446744073709551557\r\n5"},
    {"18446744073709551533\r\n40", "i=18446744073709551533 d=40\r", "18446744073709551533\r\n40"},
    // Not a prime, with two primes above it: the first of them begins the triple that never ends.
    {"18446744073709551525\r\n0", "i=18446744073709551533 d=0\r", "18446744073709551533\r\n0"},
    // 2^64 - 10^9: the window's end would wrap; it ends at 2^64 - 1 and is scanned whole.
    {"18446744072709551616\r\n2147483647", "i=18446744072709551701 d=2147483647\r",
     "18446744073709551533\r\n2147483647"},
};

// What the console and the two files held at one moment.
struct Snapshot {
    std::string console;
    std::optional<std::string> log;
    std::optional<std::string> checkpoint;
};

// A console that, the moment a record line arrives, takes a copy of both files: what was on
// disk before the record's own writes began.
struct SnapshotConsole : std::streambuf {
    std::string text;
    std::vector<Snapshot> at_record_lines;

    std::streamsize xsputn(const char* bytes, std::streamsize n) override {
        text.append(bytes, static_cast<size_t>(n));
        if (text.ends_with("    \r\n")) {
            at_record_lines.push_back({text, read_file("out3.txt"), read_file("start3.txt")});
        }
        return n;
    }
    int overflow(int c) override {
        const char byte = static_cast<char>(c);
        return c == EOF ? 0 : (xsputn(&byte, 1), c);
    }
};

// Calls `done` every `interval` until it holds or `seconds` pass; says whether it held.
inline bool wait_until(const std::function<bool()>& done, double seconds,
                       std::chrono::microseconds interval = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// The record log that one pass over the primes below `limit` gives, from a plain sieve of
// Eratosthenes: triples whose first prime is below `first_below`, from best span `best`.
inline std::string reference_log(uint64_t limit, uint64_t first_below, int32_t best = 0) {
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

#ifdef PROGRAM_PATH
// Starts a built program (the first one unless told) in the current directory with its standard
// output and standard error sent to the two files, any extra arguments, and `in_child` run just
// before it starts (to set a limit, say).
inline pid_t start_program(const std::string& out_file, const std::string& err_file,
                           const std::vector<std::string>& extra_args = {},
                           const std::function<void()>& in_child = {},
                           const char* program = PROGRAM_PATH) {
    std::fflush(nullptr);  // else the child writes out what this process has buffered
    const pid_t pid = fork();
    if (pid == 0) {
        if (in_child) {
            in_child();
        }
        if (!freopen(out_file.c_str(), "w", stdout) || !freopen(err_file.c_str(), "w", stderr)) {
            _exit(127);
        }
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& arg : extra_args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for the child; its exit status, or 128 + the signal that ended it.
inline int wait_program(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

#endif
