#include "parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "files.hpp"

namespace {

struct Candidate {
    uint64_t p;
    int32_t d;
};

// What a worker hands the committing thread for one piece.
struct PieceResult {
    uint64_t first_prime = 0;  // the piece's first prime, or its start when it holds none
    uint64_t next_start = 0;   // the checkpoint after the piece
    std::vector<Candidate> candidates;
    bool at_end = false;  // there are no primes after it: the search ends with this piece
    std::string error;    // the line to print when the piece could not be scanned
};

// A worker's walk over the primes. It goes on into the next piece when that is the one the
// worker takes next, which spares the sieve library setting itself up again (at 10^18 that is
// more than the scan of a whole piece).
struct Walk {
    NextSlice next_slice;
    std::span<const uint64_t> slice;  // the primes of the current slice not yet fed
    SpanScan scan;
    bool ended = false;       // the source has no more primes
    uint64_t goes_on_at = 0;  // the start of the piece that it can go on with
    bool open = false;        // a fresh walk starts from a best of 0: every span is at least 3
};

// The pieces, as the workers and the committing thread share them.
struct Pieces {
    uint64_t start;  // the resumed start: piece k begins at start + k * span
    uint64_t span;
    uint64_t top;        // the last piece of the grid, the one that reaches 2^64 - 1
    uint64_t run_limit;  // how far past the committed pieces workers may take pieces
    const OpenPrimes* open_primes;
    bool go_on;  // whether walks go on into the pieces after theirs (tests turn it off)

    std::mutex lock;
    std::condition_variable changed;
    uint64_t last;  // the last piece that may be needed: the top, or one where the search ends
    uint64_t next_claim = 0;
    uint64_t committed = 0;
    std::map<uint64_t, PieceResult> done;
    uint64_t lost = UINT64_MAX;  // the first piece whose result could not be kept, memory gone
    std::atomic<bool> stop{false};
    std::atomic<int32_t> best{0};
};

bool refill(Walk& walk) {
    if (walk.slice.empty() && !walk.ended) {
        walk.slice = walk.next_slice();
        walk.ended = walk.slice.empty();
    }
    return !walk.slice.empty();
}

// Feeds the walk's next `count` primes, or fewer where they run out; returns how many it fed.
size_t feed(Walk& walk, size_t count, const OnSpan& on_span) {
    size_t fed = 0;
    while (fed < count && refill(walk)) {
        const size_t take = std::min(count - fed, walk.slice.size());
        scan_primes(walk.scan, walk.slice.first(take), on_span);
        walk.slice = walk.slice.subspan(take);
        fed += take;
    }
    return fed;
}

// Scans the piece [a, a + span), or [a, 2^64) for the last one: every triple whose first prime
// lies in it, against `best_known`.
PieceResult scan_piece(Walk& walk, Pieces& pieces, uint64_t a, bool last, int32_t best_known) {
    if (!walk.open || walk.goes_on_at != a || !pieces.go_on) {
        walk = Walk{};
        walk.next_slice = (*pieces.open_primes)(a);
        walk.open = true;
    }
    PieceResult result;
    const OnSpan collect = [&result](uint64_t p, int32_t d) {
        result.candidates.push_back({p, d});
        return true;
    };
    // Going on from the piece before, the walk has fed this piece's first two primes already.
    uint64_t own = walk.scan.seen == 2 ? 2 : 0;
    walk.scan.best = std::max(walk.scan.best, best_known);
    result.first_prime = own > 0 ? walk.scan.p : refill(walk) ? walk.slice.front() : a;

    const uint64_t b = last ? UINT64_MAX : a + pieces.span;
    while (refill(walk) && !pieces.stop) {
        const auto below = static_cast<size_t>(
            std::lower_bound(walk.slice.begin(), walk.slice.end(), b) - walk.slice.begin());
        scan_primes(walk.scan, walk.slice.first(below), collect);
        walk.slice = walk.slice.subspan(below);
        own += below;
        if (!walk.slice.empty()) {
            break;  // the next prime lies beyond the piece
        }
    }
    // The two triples that begin in this piece and end in the next.
    const size_t after = last ? 0 : feed(walk, 1, collect);
    result.next_start = walk.scan.q;
    if (after == 1 && feed(walk, 1, collect) == 1) {
        walk.goes_on_at = b;
        return result;
    }
    // No more primes: that is the top of the 64-bit range, where the checkpoint holds the
    // second-to-last prime, as at the first program's last window, or the piece's start when it
    // holds fewer than two primes. Anywhere else the primes ran out early, an error.
    if (walk.scan.seen > 0 ? walk.scan.q != LARGEST_PRIME : a <= LARGEST_PRIME) {
        result.error = "the primes ran out at " + std::to_string(walk.scan.q) +
                       ", below the top of the 64-bit range";
    }
    own += after;
    result.at_end = true;
    result.next_start = own >= 2 ? walk.scan.p : a;
    walk.open = false;
    return result;
}

// Takes the next run of pieces, [first, end); false when the search is stopping.
bool claim(Pieces& pieces, uint64_t& first, uint64_t& end) {
    std::unique_lock<std::mutex> hold(pieces.lock);
    pieces.changed.wait(hold, [&] {
        return pieces.stop || (pieces.next_claim <= pieces.last &&
                               pieces.next_claim < pieces.committed + pieces.run_limit);
    });
    if (pieces.stop) {
        return false;
    }
    first = pieces.next_claim;
    const uint64_t length = run_length(pieces.start + first * pieces.span, pieces.span);
    end = std::min(first + length, pieces.last + 1);
    pieces.next_claim = end;
    return true;
}

void work(Pieces& pieces) {
    Walk walk;
    uint64_t first = 0, end = 0;
    while (claim(pieces, first, end)) {
        for (uint64_t k = first; k < end && !pieces.stop; ++k) {
            const uint64_t a = pieces.start + k * pieces.span;
            const bool last = k == pieces.top;
            bool final = true;
            try {
                PieceResult result;
                try {
                    result = scan_piece(walk, pieces, a, last, pieces.best);
                } catch (const std::bad_alloc&) {
                    throw;
                } catch (const std::exception&) {
                    // Named by the piece being scanned, also when it failed reading the two
                    // primes after it that its last triples need.
                    result.error = sieve_failure(a, last ? UINT64_MAX : a + pieces.span - 1);
                }
                final = result.at_end || !result.error.empty();
                std::lock_guard<std::mutex> hold(pieces.lock);
                pieces.done[k] = std::move(result);
                if (final) {
                    pieces.last = std::min(pieces.last, k);  // nothing after it is needed
                }
            } catch (const std::bad_alloc&) {
                // Memory ran out, perhaps too far to keep a result or a message: the piece is
                // marked lost, which allocates nothing, and the committing thread says why.
                std::lock_guard<std::mutex> hold(pieces.lock);
                pieces.lost = std::min(pieces.lost, k);
                pieces.last = std::min(pieces.last, k);
            }
            if (final) {
                walk.open = false;
            }
            pieces.changed.notify_all();
            if (final) {
                break;
            }
        }
    }
}

// Commits the pieces in order, the caller's thread the only one that writes the console and
// the files.
int commit_pieces(Pieces& pieces, uint64_t count, std::ostream& console) {
    int32_t best = pieces.best;
    for (uint64_t k = 0; k < count; ++k) {
        PieceResult result;
        {
            std::unique_lock<std::mutex> hold(pieces.lock);
            pieces.changed.wait(hold, [&] { return pieces.done.count(k) > 0 || k >= pieces.lost; });
            if (pieces.done.count(k) == 0) {
                const uint64_t a = pieces.start + k * pieces.span;
                std::fprintf(stderr, "%s [%" PRIu64 ", %" PRIu64 "]\r\n", NO_MEMORY_FOR_PRIMES, a,
                             k == pieces.top ? UINT64_MAX : a + pieces.span - 1);
                return EXIT_FAILURE;
            }
            result = std::move(pieces.done[k]);
            pieces.done.erase(k);
        }
        if (!result.error.empty()) {
            std::fprintf(stderr, "%s\r\n", result.error.c_str());
            return EXIT_FAILURE;
        }
        show_progress(console, result.first_prime, best);
        for (const Candidate& candidate : result.candidates) {
            if (candidate.d > best) {
                best = candidate.d;
                if (!commit_record(console, candidate.p, candidate.d)) {
                    return EXIT_FAILURE;
                }
            }
        }
        pieces.best = best;
        if (!save_checkpoint(result.next_start, best)) {
            return EXIT_FAILURE;
        }
        if (result.at_end) {
            console << END_OF_RANGE_LINE << std::flush;
            return EXIT_SUCCESS;
        }
        {
            std::lock_guard<std::mutex> hold(pieces.lock);
            pieces.committed = k + 1;
        }
        pieces.changed.notify_all();
    }
    return EXIT_SUCCESS;
}

const char* const USAGE =
    "usage: prime-span-records-parallel [--threads N]\r\n"
    "Searches for record spans of three consecutive primes in the current directory, on N\r\n"
    "threads (default: the processors it may run on), with the same files as\r\n"
    "prime-span-records, which it can resume from and hand over to at any stop.\r\n";

// A whole number from 1 to MAX_THREADS, or 0.
unsigned parse_threads(const char* text) {
    unsigned value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > MAX_THREADS) {
            return 0;
        }
        value = value * 10 + static_cast<unsigned>(*c - '0');
    }
    return value <= MAX_THREADS ? value : 0;
}

// The processors this process may run on (taskset, a container's share), at least 1.
unsigned available_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        return std::max(1, CPU_COUNT(&allowed));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

uint64_t run_length(uint64_t from, uint64_t span) {
    const double setup = 100 * std::sqrt(static_cast<double>(from));
    return std::min<uint64_t>(16, 1 + static_cast<uint64_t>(setup / static_cast<double>(span)));
}

int search_pieces(uint64_t piece_span, uint64_t pieces_to_commit, unsigned threads,
                  std::ostream& console, const OpenPrimes& open_primes, bool go_on) {
    Checkpoint checkpoint;
    if (!load_checkpoint(checkpoint)) {
        return EXIT_FAILURE;
    }
    Pieces pieces;
    pieces.start = checkpoint.start;
    pieces.span = piece_span;
    pieces.top = (UINT64_MAX - checkpoint.start) / piece_span;
    pieces.last = pieces.top;
    pieces.run_limit = 2 * threads * run_length(checkpoint.start, piece_span);
    pieces.open_primes = &open_primes;
    pieces.go_on = go_on;
    pieces.best = checkpoint.best;

    std::vector<std::thread> workers;
    int status = EXIT_FAILURE;
    try {
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back(work, std::ref(pieces));
        }
        // Only once the workers run: a start that fails touches no file.
        if (open_log(checkpoint)) {
            status = commit_pieces(pieces, pieces_to_commit, console);
        }
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "cannot start the worker threads: %s\r\n", error.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "cannot start the worker threads: %s\r\n", std::strerror(ENOMEM));
    }
    {
        // Under the lock, so that no worker misses it between its check and its wait.
        std::lock_guard<std::mutex> hold(pieces.lock);
        pieces.stop = true;
    }
    pieces.changed.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
    return status;
}

int run_parallel_search(int argc, char** argv) {
    unsigned threads = available_processors();
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(USAGE, stdout);
            return EXIT_SUCCESS;
        }
        const char* value = nullptr;
        if (option == "--threads" && i + 1 < argc) {
            value = argv[++i];
        } else if (option.starts_with("--threads=")) {
            value = argv[i] + std::strlen("--threads=");
        } else if (option == "--threads") {
            std::fputs("--threads needs a number\r\n", stderr);
            return 2;
        } else {
            std::fprintf(stderr, "unknown option \"%s\"; see --help\r\n", argv[i]);
            return 2;
        }
        threads = parse_threads(value);
        if (threads == 0) {
            std::fprintf(stderr, "--threads takes a whole number from 1 to %u, not \"%s\"\r\n",
                         MAX_THREADS, value);
            return 2;
        }
    }
    // Before anything is read or written: the same lock as the first program's, so the two
    // never search one directory at once.
    if (!lock_directory()) {
        return EXIT_FAILURE;
    }
    prepare_process();
    return search_pieces(PIECE_SPAN, ENDLESS, threads, std::cout);
}
