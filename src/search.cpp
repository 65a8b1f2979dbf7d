#include "search.hpp"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <primesieve.hpp>
#include <string>
#include <vector>

#include "files.hpp"

namespace {

// The largest prime below 2^64: the sieve library must not be asked for a prime after it.
constexpr uint64_t LARGEST_PRIME = 18446744073709551557u;

// Each console line is formatted whole and written at once, so an unbuffered console never
// shows part of one.
std::string progress_line(uint64_t prime, int32_t best) {
    char line[48];
    std::snprintf(line, sizeof line, "i=%" PRIu64 " d=%" PRId32 "\r", prime, best);
    return line;
}

std::string record_line(uint64_t p, int32_t d) {
    char line[48];
    std::snprintf(line, sizeof line, "%" PRIu64 ":d=%" PRId32 "    \r\n", p, d);
    return line;
}

std::string window_text(uint64_t start, uint64_t stop) {
    char text[48];
    std::snprintf(text, sizeof text, "[%" PRIu64 ", %" PRIu64 "]", start, stop);
    return text;
}

// Shows the record, then logs it, then checkpoints it: the log line is on disk before the
// checkpoint moves past the record, so a stop in between repeats the line rather than lose it.
bool handle_record(uint64_t p, int32_t d, std::ostream& console) {
    console << record_line(p, d) << std::flush;
    console << progress_line(p, d);
    return save_record(p, d);
}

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
                // Spans below 2^64 stay far below 2^31, so the 32-bit difference is exact.
                if (static_cast<int32_t>(primes[j + 2] - primes[j]) > best) {
                    return j;
                }
            }
        }
    }
    return to;
}

// Appends the primes of [start, stop] to the empty `primes` and tests every triple among them.
// The primes arrive from the sieve in slices of a few thousand; each triple is tested as soon as
// its last prime is in, while the slice is still in the cache, so the test costs next to
// nothing beside the sieving. Returns false when a record or the window could not be handled.
bool scan_window(uint64_t start, uint64_t stop, std::vector<uint64_t>& primes, int32_t& best,
                 std::ostream& console) {
    try {
        if (start > LARGEST_PRIME) {
            console << progress_line(start, best);
            return true;
        }
        // Reserved up front, as one fill of the whole window would: growing by doubling would
        // need half as much memory again.
        primes.reserve(primesieve::prime_count_approx(start, stop));
        primesieve::iterator slices(start, stop);
        size_t tested = 0;  // triples from this index on are not tested yet
        bool more = true;
        while (more) {
            slices.generate_next_primes();
            const uint64_t* slice = slices.primes_;
            const uint64_t* slice_end = std::upper_bound(slice, slice + slices.size_, stop);
            more = slice_end == slice + slices.size_ && slice_end > slice && slice_end[-1] < stop &&
                   slice_end[-1] < LARGEST_PRIME;
            if (primes.empty() && slice_end > slice) {
                console << progress_line(*slice, best);
            }
            primes.insert(primes.end(), slice, slice_end);

            const size_t end = primes.size() < 3 ? 0 : primes.size() - 2;
            for (size_t i = find_record(primes.data(), tested, end, best); i < end;
                 i = find_record(primes.data(), i + 1, end, best)) {
                best = static_cast<int32_t>(primes[i + 2] - primes[i]);
                if (!handle_record(primes[i], best, console)) {
                    return false;
                }
            }
            tested = end;
        }
        if (primes.empty()) {
            console << progress_line(start, best);
        }
        return true;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "not enough memory for the primes of %s\r\n",
                     window_text(start, stop).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cannot sieve %s: %s\r\n", window_text(start, stop).c_str(),
                     error.what());
    }
    return false;
}

}  // namespace

int search_windows(uint64_t window_span, uint64_t passes, std::ostream& console) {
    Checkpoint checkpoint;
    if (!load_checkpoint(checkpoint)) {
        return EXIT_FAILURE;
    }
    uint64_t start = checkpoint.start;
    int32_t best = checkpoint.best;
    std::vector<uint64_t> primes;  // one buffer for the whole run; clear() keeps its capacity

    for (uint64_t pass = 0; pass < passes; ++pass) {
        // Clamped, not wrapped: the last window ends at the top of the 64-bit range.
        const bool at_top = start >= UINT64_MAX - window_span;
        const uint64_t stop = at_top ? UINT64_MAX : start + window_span;
        if (!scan_window(start, stop, primes, best, console)) {
            return EXIT_FAILURE;
        }
        const size_t n = primes.size();
        if (n < 3 && !at_top) {
            std::fprintf(stderr, "the window %s holds fewer than three primes\r\n",
                         window_text(start, stop).c_str());
            return EXIT_FAILURE;
        }
        // The last two primes begin the next window's first triple.
        if (n >= 2) {
            start = primes[n - 2];
        }
        primes.clear();
        if (!save_checkpoint(start, best)) {
            return EXIT_FAILURE;
        }
        if (at_top) {
            console << "the search reached the end of the 64-bit range\r\n" << std::flush;
            return EXIT_SUCCESS;
        }
    }
    return EXIT_SUCCESS;
}

int run_search() {
    // Before anything is read or written: one search per directory.
    if (!lock_directory()) {
        return EXIT_FAILURE;
    }
    // A console shows each progress line the moment it is written; a file or a pipe gets blocks
    // of 4096 bytes, flushed at every record line.
    std::setvbuf(stdout, nullptr, isatty(STDOUT_FILENO) ? _IONBF : _IOFBF, 4096);
    return search_windows(WINDOW_SPAN, ENDLESS, std::cout);
}
