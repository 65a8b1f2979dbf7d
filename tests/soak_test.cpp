// Kills the program again and again at the worst moments and checks that nothing is lost: the
// checkpoint is always whole and never moves back, and the log, once lines repeated by a stop
// between a record's log line and its checkpoint are collapsed, is that of one unbroken run.
//
// The moments come from a seeded generator; the seed is printed, and SOAK_SEED=<seed> replays
// the same choices (the moments themselves still depend on the machine's speed).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "test_support.hpp"

namespace {

constexpr int KILLS = 50;

off_t file_size(const char* name) {
    struct stat info {};
    return stat(name, &info) == 0 ? info.st_size : 0;
}

// The size of every log together: out3.txt's and the families'.
off_t logs_size() {
    off_t size = file_size("out3.txt");
    for (const auto& [family, log] : FAMILY_LOG_NAMES) {
        size += file_size(log.c_str());
    }
    return size;
}

// The families' logs as they are now, by the family's name.
std::map<std::string, std::string> family_logs() {
    std::map<std::string, std::string> logs;
    for (const auto& [family, log] : FAMILY_LOG_NAMES) {
        logs[family] = read_file(log).value_or("");
    }
    return logs;
}

bool exists(const char* name) {
    struct stat info {};
    return stat(name, &info) == 0;
}

Saved current_checkpoint(Saved fallback) {
    Saved saved{};
    const auto text = read_file("start3.txt");
    return text && parse_checkpoint(*text, saved) ? saved : fallback;
}

// Kill moments are aimed within a millisecond or two, so files are watched closely.
bool poll_until(const std::function<bool()>& done, double seconds) {
    return wait_until(done, seconds, std::chrono::microseconds(100));
}

struct LogLine {
    uint64_t p;
    int64_t d;
    std::string text;
};

// The log's lines; fails the test on any line that is not whole.
std::vector<LogLine> read_log() {
    const std::string log = read_file("out3.txt").value_or("");
    std::vector<LogLine> lines;
    for (size_t at = 0; at < log.size();) {
        const size_t begin = at;
        LogLine line{};
        uint64_t d = 0;
        const bool whole = take_digits(log, at, line.p) && take(log, at, ":d=") &&
                           take_digits(log, at, d) && take(log, at, "\r\n");
        EXPECT_TRUE(whole) << "not a whole line at byte " << begin << ": " << log.substr(begin, 40);
        if (!whole) {
            return lines;
        }
        line.d = static_cast<int64_t>(d);
        line.text = log.substr(begin, at - begin);
        lines.push_back(line);
    }
    return lines;
}

// A checkpoint saved at a record holds the record's prime, which the log already holds (its
// line is written first); any other start was saved at a window's end.
bool saved_at_window_end(uint64_t start) {
    // Lines start at a line break, or at the beginning: one is put there to find both alike.
    std::string log = "\n";
    log += read_file("out3.txt").value_or("");
    std::string line_start = "\n";
    line_start += std::to_string(start);
    line_start += ":d=";
    return log.find(line_start) == std::string::npos;
}

// Whatever an assertion leaves behind: the reader thread, and a program still running.
struct Cleanup {
    std::atomic<bool>& reading;
    std::thread& reader;
    pid_t running = -1;
    ~Cleanup() {
        if (running > 0) {
            kill(running, SIGKILL);
            wait_program(running);
        }
        reading = false;
        if (reader.joinable()) {
            reader.join();
        }
    }
};

uint64_t seed_to_use() {
    if (const char* replay = std::getenv("SOAK_SEED")) {
        return std::strtoull(replay, nullptr, 10);
    }
    return std::random_device{}();
}

class Soak : public InTempDir {
  protected:
    // Runs the whole soak of `program` from `first_checkpoint` ("" for none), against one
    // unbroken run of the first program, or of `reference` with `reference_args`; and the
    // families' logs, where it writes them, against those of the unbroken run.
    void soak(const std::string& first_checkpoint, const char* program = PROGRAM_PATH,
              const std::vector<std::string>& args = {}, const char* reference = PROGRAM_PATH,
              const std::vector<std::string>& reference_args = {});
};

void Soak::soak(const std::string& first_checkpoint, const char* program,
                const std::vector<std::string>& args, const char* reference_program,
                const std::vector<std::string>& reference_args) {
    const uint64_t seed = seed_to_use();
    std::printf("soak seed: %llu (replay with SOAK_SEED=%llu)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    std::filesystem::create_directory("soak");
    std::filesystem::create_directory("reference");
    std::filesystem::current_path("soak");
    if (!first_checkpoint.empty()) {
        write_file("start3.txt", first_checkpoint);
    }

    // Another program sharing the checkpoint, reading it as fast as it can.
    std::atomic<bool> reading{true};
    std::atomic<long> reads{0};
    std::atomic<long> torn_reads{0};
    std::string torn_example;
    std::set<std::string> seen_checkpoints;  // by the reader, then the reads after the kills
    const std::filesystem::path checkpoint_path = std::filesystem::current_path() / "start3.txt";
    std::thread reader([&] {
        while (reading) {
            const auto text = read_file(checkpoint_path.string());
            Saved saved{};
            if (text) {
                ++reads;
                if (!parse_checkpoint(*text, saved) && torn_reads++ == 0) {
                    torn_example = *text;
                }
                seen_checkpoints.insert(*text);
            }
        }
    });

    Cleanup cleanup{reading, reader};
    const auto began = std::chrono::steady_clock::now();
    Saved last = current_checkpoint({});
    std::vector<Saved> after_kills;
    int kills_at_records = 0, kills_at_random = 0, kills_at_window_ends = 0;
    for (int kill_number = 0; kill_number < KILLS; ++kill_number) {
        const off_t log_size = logs_size();
        const Saved resumed_from = last;
        const pid_t pid = cleanup.running =
            start_program("/dev/null", "errors.txt", args, {}, program);
        if (kill_number < KILLS / 2) {
            // Inside a record's writes: just after its log line lands, before, during or after
            // the checkpoint that follows it. These come first, while the search is low and
            // records come fast; where none comes within a second, a kill at random.
            const bool grew = poll_until([&] { return logs_size() > log_size; }, 1.0);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
            ++(grew ? kills_at_records : kills_at_random);
        } else if (random() % 2 == 0) {
            // Anywhere in a window, mostly while its primes are sieved.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 500000));
            ++kills_at_random;
        } else if (random() % 2 == 0) {
            // Just after a window's checkpoint, as the next window begins.
            poll_until(
                [&] {
                    const Saved now = current_checkpoint(resumed_from);
                    return now.start != resumed_from.start && saved_at_window_end(now.start);
                },
                20);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
            ++kills_at_window_ends;
        } else {
            // Inside a checkpoint rewrite, while its new content is not in place yet: above
            // the first records, that is a window's end.
            poll_until([] { return exists("start3.txt.tmp"); }, 20);
            ++kills_at_window_ends;
        }
        kill(pid, SIGKILL);
        cleanup.running = -1;
        ASSERT_EQ(wait_program(pid), 128 + SIGKILL)
            << "the program ended by itself: " << read_file("errors.txt").value_or("");

        const auto text = read_file("start3.txt");
        Saved now{};
        if (text || last.start != 0 || last.best != 0) {
            ASSERT_TRUE(text && parse_checkpoint(*text, now))
                << "checkpoint after kill " << kill_number << ": " << text.value_or("(missing)");
            ASSERT_GE(now.start, last.start) << "the start moved back at kill " << kill_number;
            ASSERT_GE(now.best, last.best) << "the best moved back at kill " << kill_number;
            last = now;
            after_kills.push_back(now);
        }
    }

    const double kill_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // At last an unbroken run past its third window.
    const pid_t pid = cleanup.running = start_program("/dev/null", "errors.txt", args, {}, program);
    std::vector<uint64_t> window_ends;
    ASSERT_TRUE(poll_until(
        [&] {
            const Saved now = current_checkpoint(last);
            if (now.start != last.start && saved_at_window_end(now.start)) {
                window_ends.push_back(now.start);
            }
            last = now;
            return window_ends.size() == 3;
        },
        60));
    kill(pid, SIGKILL);
    cleanup.running = -1;
    wait_program(pid);
    reading = false;
    reader.join();
    EXPECT_EQ(torn_reads, 0) << "a reader saw: " << torn_example;
    // Every tally seen, after a kill or by the reader, counts the primes before its start.
    std::vector<Saved> tallies = after_kills;
    for (const std::string& text : seen_checkpoints) {
        Saved saved;
        if (parse_checkpoint(text, saved)) {
            tallies.push_back(saved);
        }
    }
    EXPECT_EQ(wrong_tally(tallies), "");
    // And every one with the records logged has those of the log, which only grew since, and
    // those of each family's log.
    EXPECT_EQ(wrong_log_digest(tallies, read_file("out3.txt").value_or("")), "");
    const std::map<std::string, std::string> soaked_families = family_logs();
    EXPECT_EQ(wrong_family_digests(tallies, soaked_families), "");
    const auto family_digests =
        std::accumulate(tallies.begin(), tallies.end(), size_t{0},
                        [](size_t n, const Saved& saved) { return n + saved.families.size(); });
    const auto digests = std::count_if(tallies.begin(), tallies.end(),
                                       [](const Saved& saved) { return saved.logged; });
    const Saved final_checkpoint = current_checkpoint(Saved{});

    // The log: whole lines, strictly rising once adjacent repeats are collapsed.
    const std::vector<LogLine> lines = read_log();
    std::vector<LogLine> collapsed;
    for (const LogLine& line : lines) {
        if (collapsed.empty() || collapsed.back().text != line.text) {
            ASSERT_TRUE(collapsed.empty() ||
                        (line.p > collapsed.back().p && line.d > collapsed.back().d))
                << "out of order: " << line.text;
            collapsed.push_back(line);
        }
    }
    ASSERT_FALSE(collapsed.empty());

    // One unbroken run from the same beginning, as far as the soak got: past every line of
    // every log.
    uint64_t reached = std::max(final_checkpoint.start, collapsed.back().p + 1);
    size_t family_lines = 0, repeated_family_lines = 0;
    for (const auto& [family, log] : soaked_families) {
        std::string bad;
        const std::vector<std::string> lines = family_lines_of(log, &bad);
        EXPECT_EQ(bad, "") << family << ": a line is not whole";
        for (size_t i = 0; i < lines.size(); ++i) {
            ASSERT_TRUE(i == 0 || std::stoull(lines[i]) > std::stoull(lines[i - 1]))
                << family << " out of order: " << lines[i];
            reached = std::max<uint64_t>(reached, std::stoull(lines[i]) + 1);
        }
        family_lines += lines.size();
        repeated_family_lines +=
            static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) - lines.size();
    }
    std::filesystem::current_path("../reference");
    if (!first_checkpoint.empty()) {
        write_file("start3.txt", first_checkpoint);
    }
    const pid_t reference = cleanup.running =
        start_program("/dev/null", "errors.txt", reference_args, {}, reference_program);
    const bool got_there =
        poll_until([&] { return current_checkpoint(Saved{}).start >= reached; }, 120);
    kill(reference, SIGKILL);
    cleanup.running = -1;
    wait_program(reference);
    ASSERT_TRUE(got_there);
    std::string expected, soaked;
    int64_t best_before_checkpoint = 0;
    for (const LogLine& line : read_log()) {
        if (line.p < reached) {
            expected += line.text;
        }
        if (line.p < final_checkpoint.start) {
            best_before_checkpoint = line.d;
        }
    }
    for (const LogLine& line : collapsed) {
        soaked += line.text;
    }
    EXPECT_EQ(soaked, expected);
    EXPECT_EQ(final_checkpoint.best, best_before_checkpoint);
    // Each family's log: a beginning of the unbroken run's, holding at least every line whose
    // term lies below the final checkpoint's start (its triple's first prime does too).
    for (const auto& [family, log] : family_logs()) {
        const std::vector<std::string> unbroken = family_lines_of(log);
        const std::vector<std::string> lines = family_lines_of(soaked_families.at(family));
        size_t below_start = 0;
        while (below_start < unbroken.size() &&
               std::stoull(unbroken[below_start]) < final_checkpoint.start) {
            ++below_start;
        }
        EXPECT_GE(lines.size(), below_start) << family;
        EXPECT_LE(lines.size(), unbroken.size()) << family;
        for (size_t i = 0; i < std::min(lines.size(), unbroken.size()); ++i) {
            ASSERT_EQ(lines[i], unbroken[i]) << family << " line " << i;
        }
    }
    std::filesystem::current_path("..");

    std::printf(
        "soak of %s: %d kills (%d at records, %d at random, %d at window ends) in %.1f s, %zu "
        "repeated log lines, %zu records compared, %ld checkpoint reads, %ld checkpoints' records "
        "and digest checked, %zu family lines compared (%zu repeated), %zu family records and "
        "digests checked, final checkpoint %llu/%lld, seed %llu\n",
        std::filesystem::path(program).filename().c_str(), KILLS, kills_at_records, kills_at_random,
        kills_at_window_ends, kill_seconds, lines.size() - collapsed.size(), collapsed.size(),
        reads.load(), static_cast<long>(digests), family_lines, repeated_family_lines,
        family_digests, static_cast<unsigned long long>(final_checkpoint.start),
        static_cast<long long>(final_checkpoint.best), static_cast<unsigned long long>(seed));
}

TEST_F(Soak, FromNothing) {
    soak("");
}

// Records come fast at first from a best of 0, and no window starts at 0.
TEST_F(Soak, FromAHighStart) {
    soak("1000000000000000\r\n0");
}

// The parallel program, killed with pieces in flight, must leave what the first program does.
// Once, from nothing: its reference run is the first program's, on one thread.
TEST_F(Soak, ParallelFromNothing) {
    soak("", PARALLEL_PATH, {"--threads", "2"});
}

// With every family, from a high start (the pairwise front): the kills fall inside the families'
// records' writes too. Its reference run is the parallel program's with the families, on every
// core (its spans are the first program's, as the soak above shows).
TEST_F(Soak, ParallelWithFamiliesFromAHighStart) {
    soak("1000000000000\r\n0", PARALLEL_PATH, {"--threads", "2", "--families", "all"},
         PARALLEL_PATH, {"--families", "all"});
}

}  // namespace
