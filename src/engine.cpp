#include "engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <primesieve.hpp>

#include "files.hpp"

namespace {

// The first index in [from, to) whose triple's span exceeds `best`, or `to`. Records are rare,
// so spans are first OR-ed together a block at a time, which vectorises: no span in a block is
// larger than the OR of them all, so most blocks are passed over without a compare each. Built
// twice, the AVX2 build chosen at start-up where the processor has it.
__attribute__((target_clones("avx2", "default"))) size_t find_record(const uint64_t* primes,
                                                                     size_t from, size_t to,
                                                                     int32_t best) {
    constexpr size_t BLOCK = 32;
    for (size_t i = from; i < to; i += BLOCK) {
        const size_t block_end = std::min(to, i + BLOCK);
        uint64_t all_spans = 0;
        for (size_t j = i; j < block_end; ++j) {
            all_spans |= primes[j + 2] - primes[j];
        }
        if (static_cast<int64_t>(all_spans) > best) {
            for (size_t j = i; j < block_end; ++j) {
                if (static_cast<int32_t>(primes[j + 2] - primes[j]) > best) {
                    return j;
                }
            }
        }
    }
    return to;
}

// One prime after the ones seen: it ends the triple that the last two began.
bool step(SpanScan& scan, uint64_t r, const OnSpan& on_span) {
    bool more = true;
    if (scan.seen == 2) {
        const auto d = static_cast<int32_t>(r - scan.p);
        if (d > scan.best) {
            scan.best = d;
            more = on_span(scan.p, d);
        }
    } else {
        ++scan.seen;
    }
    scan.p = scan.q;
    scan.q = r;
    return more;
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
    for (size_t i = find_record(primes.data(), 0, n - 2, scan.best); i < n - 2;
         i = find_record(primes.data(), i + 1, n - 2, scan.best)) {
        scan.best = static_cast<int32_t>(primes[i + 2] - primes[i]);
        if (!on_span(primes[i], scan.best)) {
            return false;
        }
    }
    scan.p = primes[n - 2];
    scan.q = primes[n - 1];
    return true;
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
bool commit_record(std::ostream& console, uint64_t p, int32_t d) {
    char line[48];
    std::snprintf(line, sizeof line, "%" PRIu64 ":d=%" PRId32 "    \r\n", p, d);
    console << line << std::flush;
    show_progress(console, p, d);
    return save_record(p, d);
}

void prepare_process() {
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
