#include "search.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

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
    if (!load_checkpoint(checkpoint) || !cut_unfinished_line()) {
        return EXIT_FAILURE;
    }
    uint64_t start = checkpoint.start;
    uint64_t stop = window_stop(start, window_span);
    const OnSpan on_record = [&console](const Span& span) {
        return commit_record(console, span.p, span.d);
    };
    try {
        PrimeWalk walk = open_walk(open_primes, start, checkpoint.best);
        for (uint64_t pass = 0; pass < passes; ++pass) {
            stop = window_stop(start, window_span);
            const bool at_top = stop == UINT64_MAX;
            // After the first window, the window begins with the two primes in hand: its progress
            // line comes before the triple that straddles it and the last window is tested.
            const uint64_t seen_before = walk.scan.count - (pass > 0 ? 2 : 0);
            const std::optional<uint64_t> first = pass > 0 ? start : next_unfed(walk);
            show_progress(console, first && *first <= stop ? *first : start, walk.scan.best);
            if (!feed_through(walk, stop, on_record)) {
                return EXIT_FAILURE;
            }
            if (walk.scan.count - seen_before < 3 && !at_top) {
                std::fprintf(stderr,
                             "the window [%" PRIu64 ", %" PRIu64
                             "] holds fewer than three primes\r\n",
                             start, stop);
                return EXIT_FAILURE;
            }
            start = resume_point(walk, start).start;
            if (!save_checkpoint(start, walk.scan.best)) {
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
