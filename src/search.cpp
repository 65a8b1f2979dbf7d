#include "search.hpp"

#include <unistd.h>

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

// Appends the primes of [start, stop] to `primes`.
bool fill_window(uint64_t start, uint64_t stop, std::vector<uint64_t>& primes) {
    try {
        primesieve::generate_primes(start, stop, &primes);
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

// Shows the record, then logs it, then checkpoints it: the log line is on disk before the
// checkpoint moves past the record, so a stop in between repeats the line rather than lose it.
bool handle_record(uint64_t p, int32_t d, std::ostream& console) {
    console << record_line(p, d) << std::flush;
    console << progress_line(p, d);
    return append_record(p, d) && save_checkpoint(p, d);
}

}  // namespace

int search_windows(uint64_t window_span, uint64_t passes, std::ostream& console) {
    Checkpoint checkpoint;
    load_checkpoint(checkpoint);
    uint64_t start = checkpoint.start;
    int32_t best = checkpoint.best;
    std::vector<uint64_t> primes;  // one buffer for the whole run; clear() keeps its capacity

    for (uint64_t pass = 0; pass < passes; ++pass) {
        // Clamped, not wrapped: the last window ends at the top of the 64-bit range.
        const bool at_top = start >= UINT64_MAX - window_span;
        const uint64_t stop = at_top ? UINT64_MAX : start + window_span;
        if (!fill_window(start, stop, primes)) {
            return EXIT_FAILURE;
        }
        const size_t n = primes.size();
        console << progress_line(n > 0 ? primes[0] : start, best);

        for (size_t i = 0; i + 2 < n; ++i) {
            // Spans below 2^64 stay far below 2^31, so the 32-bit difference is exact.
            const auto d = static_cast<int32_t>(primes[i + 2] - primes[i]);
            if (d > best) {
                best = d;
                if (!handle_record(primes[i], d, console)) {
                    return EXIT_FAILURE;
                }
            }
        }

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
    // A console shows each progress line the moment it is written; a file or a pipe gets blocks
    // of 4096 bytes, flushed at every record line.
    std::setvbuf(stdout, nullptr, isatty(STDOUT_FILENO) ? _IONBF : _IOFBF, 4096);
    return search_windows(WINDOW_SPAN, ENDLESS, std::cout);
}
