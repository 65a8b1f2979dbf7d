#include "engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <primesieve.hpp>

#include "files.hpp"

// The walk reads the iterator's buffer directly (see library_primes); its layout is the library's
// own business, checked for this major version only.
static_assert(PRIMESIEVE_VERSION_MAJOR == 11,
              "library_primes reads primesieve::iterator's primes_ and size_ as primesieve 11 "
              "lays them out: check them against this version's iterator.hpp, then this line");

namespace {

// The first index in [from, to) whose triple's span exceeds `best`, or `to`; adds the primes
// before that index to `sum`. Records are rare, so spans are first OR-ed together a block at a
// time, which vectorises: no span in a block is larger than the OR of them all, so most blocks
// are passed over without a compare each. The sum is taken in the same pass, while the primes
// are in registers. Built twice, the AVX2 build chosen at start-up where the processor has it.
__attribute__((target_clones("avx2", "default"))) size_t find_record(const uint64_t* primes,
                                                                     size_t from, size_t to,
                                                                     int32_t best, uint64_t& sum) {
    constexpr size_t BLOCK = 32;
    for (size_t i = from; i < to; i += BLOCK) {
        const size_t block_end = std::min(to, i + BLOCK);
        uint64_t all_spans = 0;
        uint64_t block_sum = 0;
        for (size_t j = i; j < block_end; ++j) {
            all_spans |= primes[j + 2] - primes[j];
            block_sum += primes[j];
        }
        if (static_cast<int64_t>(all_spans) <= best) {
            sum += block_sum;
            continue;
        }
        for (size_t j = i; j < block_end; ++j) {
            if (static_cast<int32_t>(primes[j + 2] - primes[j]) > best) {
                return j;
            }
            sum += primes[j];
        }
    }
    return to;
}

// One prime after the ones seen: it ends the triple that the last two began.
bool step(SpanScan& scan, uint64_t r, const OnSpan& on_span) {
    bool more = true;
    if (scan.count >= 2) {
        const auto d = static_cast<int32_t>(r - scan.p);
        if (d > scan.best) {
            scan.best = d;
            more = on_span({scan.p, d, scan.count - 2, scan.sum - scan.p - scan.q});
        }
    }
    ++scan.count;
    scan.sum += r;
    scan.p = scan.q;
    scan.q = r;
    return more;
}

bool refill(PrimeWalk& walk) {
    if (walk.slice.empty() && !walk.ended) {
        walk.slice = walk.next_slice();
        walk.ended = walk.slice.empty();
    }
    return !walk.slice.empty();
}

}  // namespace

bool scan_primes(SpanScan& scan, std::span<const uint64_t> primes, const OnSpan& on_span) {
    // The first two primes end the triples that began before them, one at a time.
    const size_t n = primes.size();
    for (size_t i = 0; i < std::min<size_t>(n, 2); ++i) {
        if (!step(scan, primes[i], on_span)) {
            return false;
        }
    }
    if (n <= 2) {
        return true;
    }
    // The triples within: their first primes are at 0 to n - 3.
    const uint64_t count_before_slice = scan.count - 2;
    uint64_t summed = scan.sum - primes[0] - primes[1];  // the primes before primes[i]
    for (size_t i = find_record(primes.data(), 0, n - 2, scan.best, summed); i < n - 2;
         i = find_record(primes.data(), i + 1, n - 2, scan.best, summed)) {
        scan.best = static_cast<int32_t>(primes[i + 2] - primes[i]);
        if (!on_span({primes[i], scan.best, count_before_slice + i, summed})) {
            return false;
        }
        summed += primes[i];
    }
    scan.count = count_before_slice + n;
    scan.sum = summed + primes[n - 2] + primes[n - 1];
    scan.p = primes[n - 2];
    scan.q = primes[n - 1];
    return true;
}

PrimeWalk open_walk(const OpenPrimes& open_primes, uint64_t start, int32_t best) {
    PrimeWalk walk;
    walk.next_slice = open_primes(start);
    walk.scan.best = best;
    return walk;
}

std::optional<uint64_t> next_unfed(PrimeWalk& walk) {
    return refill(walk) ? std::optional<uint64_t>(walk.slice.front()) : std::nullopt;
}

bool feed_through(PrimeWalk& walk, uint64_t last, const OnSpan& on_span,
                  const std::atomic<bool>* stop) {
    while (refill(walk)) {
        if (stop != nullptr && *stop) {
            return false;
        }
        const auto through = static_cast<size_t>(
            std::upper_bound(walk.slice.begin(), walk.slice.end(), last) - walk.slice.begin());
        if (!scan_primes(walk.scan, walk.slice.first(through), on_span)) {
            return false;
        }
        walk.slice = walk.slice.subspan(through);
        if (!walk.slice.empty()) {
            break;  // the next prime lies past `last`
        }
    }
    return true;
}

bool finish_triples(PrimeWalk& walk, uint64_t last, const OnSpan& on_span) {
    while (walk.scan.count < 2 || walk.scan.p <= last) {
        if (!refill(walk) || !scan_primes(walk.scan, walk.slice.first(1), on_span)) {
            return false;
        }
        walk.slice = walk.slice.subspan(1);
    }
    return true;
}

ResumePoint resume_point(const PrimeWalk& walk, uint64_t began) {
    const SpanScan& scan = walk.scan;
    if (scan.count >= 2) {
        return {scan.p, scan.count - 2, scan.sum - scan.p - scan.q};
    }
    return {began, 0, 0};
}

NextSlice library_primes(uint64_t start) {
    struct Walk {
        primesieve::iterator iterator;
        bool done;  // the largest prime below 2^64 was handed out
    };
    auto walk = std::make_shared<Walk>(primesieve::iterator(start), start > LARGEST_PRIME);
    return [walk]() -> std::span<const uint64_t> {
        if (walk->done) {
            return {};
        }
        // The iterator's buffer after generate_next_primes(), read as the library's own
        // next_prime() reads it (public members, not in its documentation; checked against
        // primesieve 11.0, and a test compares the walk with generate_primes()).
        primesieve::iterator& it = walk->iterator;
        it.generate_next_primes();
        walk->done = it.size_ == 0 || it.primes_[it.size_ - 1] == LARGEST_PRIME;
        return {it.primes_, it.size_};
    };
}

std::string sieve_failure(uint64_t a, uint64_t b) {
    char interval[48];
    std::snprintf(interval, sizeof interval, "[%" PRIu64 ", %" PRIu64 "]", a, b);
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return std::string(NO_MEMORY_FOR_PRIMES) + " " + interval;
    } catch (const std::exception& error) {
        return std::string("cannot sieve ") + interval + ": " + error.what();
    }
}

void show_progress(std::ostream& console, uint64_t prime, int32_t best) {
    char line[48];
    std::snprintf(line, sizeof line, "i=%" PRIu64 " d=%" PRId32 "\r", prime, best);
    console << line;
}

// Shows the record, then logs it and checkpoints it: the log line is on disk before the
// checkpoint moves past the record, so a stop in between repeats the line rather than lose it.
bool commit_record(std::ostream& console, uint64_t p, int32_t d,
                   const std::optional<Tally>& tally) {
    char line[48];
    std::snprintf(line, sizeof line, "%" PRIu64 ":d=%" PRId32 "    \r\n", p, d);
    console << line << std::flush;
    show_progress(console, p, d);
    return save_record(p, d, tally);
}

void prepare_process() {
    // A closed standard stream's number would go to the next file opened (a FIFO log kept open on
    // 1 would take the console's lines), so it is opened on /dev/null, which loses what is
    // written to it as the closed stream did.
    int fd = open("/dev/null", O_RDWR);
    while (fd >= 0 && fd <= STDERR_FILENO) {
        fd = open("/dev/null", O_RDWR);
    }
    if (fd >= 0) {
        close(fd);
    }
    // A buffer of our own: given none, the C library may pick the output's block size instead.
    static char buffer[4096];
    if (isatty(STDOUT_FILENO)) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else {
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}
