#include "search.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>

#include "files.hpp"

namespace {

// Clamped, not wrapped: the last window ends at the top of the 64-bit range.
uint64_t window_stop(uint64_t start, uint64_t window_span) {
    return start >= UINT64_MAX - window_span ? UINT64_MAX : start + window_span;
}

}  // namespace

int search_windows(uint64_t window_span, uint64_t passes, std::ostream& console,
                   const OpenPrimes& open_primes) {
    Checkpoint checkpoint;
    if (!load_checkpoint(checkpoint) || !open_log(checkpoint)) {
        return EXIT_FAILURE;
    }
    uint64_t start = checkpoint.start;
    uint64_t stop = window_stop(start, window_span);
    SpanScan scan{.best = checkpoint.best};
    const OnSpan on_record = [&console](uint64_t p, int32_t d) {
        return commit_record(console, p, d);
    };
    try {
        const NextSlice next_slice = open_primes(start);
        std::span<const uint64_t> slice = next_slice();
        uint64_t in_window = 0;  // primes of the current window seen so far
        for (uint64_t pass = 0; pass < passes; ++pass) {
            stop = window_stop(start, window_span);
            const bool at_top = stop == UINT64_MAX;
            if (pass > 0) {
                // The window begins with the two primes in hand, before the triple that
                // straddles it and the last window is tested.
                in_window = 2;
                show_progress(console, start, scan.best);
            }
            while (!slice.empty()) {
                const auto inside = static_cast<size_t>(
                    std::upper_bound(slice.begin(), slice.end(), stop) - slice.begin());
                if (in_window == 0 && inside > 0) {
                    show_progress(console, slice.front(), scan.best);
                }
                in_window += inside;
                if (!scan_primes(scan, slice.first(inside), on_record)) {
                    return EXIT_FAILURE;
                }
                slice = slice.subspan(inside);
                if (!slice.empty()) {
                    break;  // the next prime lies beyond the window
                }
                slice = next_slice();
            }
            if (in_window == 0) {
                show_progress(console, start, scan.best);
            } else if (in_window < 3 && !at_top) {
                std::fprintf(stderr,
                             "the window [%" PRIu64 ", %" PRIu64
                             "] holds fewer than three primes\r\n",
                             start, stop);
                return EXIT_FAILURE;
            }
            // The last two primes begin the next window's first triple.
            if (in_window >= 2) {
                start = scan.p;
            }
            if (!save_checkpoint(start, scan.best)) {
                return EXIT_FAILURE;
            }
            if (at_top) {
                console << END_OF_RANGE_LINE << std::flush;
                return EXIT_SUCCESS;
            }
        }
        return EXIT_SUCCESS;
    } catch (const std::exception&) {
        std::fprintf(stderr, "%s\r\n", sieve_failure(start, stop).c_str());
    }
    return EXIT_FAILURE;
}

int run_search() {
    // Before anything is read or written: one search per directory.
    if (!lock_directory()) {
        return EXIT_FAILURE;
    }
    prepare_process();
    return search_windows(WINDOW_SPAN, ENDLESS, std::cout);
}
