#include "parallel.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "files.hpp"

namespace {

// What a worker hands the committing thread for one piece.
struct PieceResult {
    uint64_t first_prime = 0;  // the piece's first prime, or its start when it holds none
    uint64_t next_start = 0;   // the checkpoint after the piece
    uint64_t count = 0;        // the primes from the piece's start up to `next_start`
    uint64_t sum = 0;
    // The spans that beat every earlier one of the piece, their counts from the piece's start.
    std::vector<Span> candidates;
    // The same for the families: their values that beat every earlier one of the piece and the
    // best known when it was taken, the pairs that no earlier one of them matched in both.
    std::vector<FamilyFind> finds;
    // There are no primes after it, and no range was asked for: the search ends with it.
    bool at_top = false;
    // The range that the search was asked for ends with it.
    bool at_until = false;
    // The line to print when the piece could not be scanned.
    std::string error;
};

// A worker's walk. It goes on into the next piece when that is the one the worker takes next,
// which spares the sieve library setting itself up again (at 10^18 that is more than the scan of
// a whole piece).
struct Worker {
    PrimeWalk walk;
    bool open = false;        // the walk can go on at `goes_on_at`
    uint64_t goes_on_at = 0;  // the start of the piece after the walk's last one
    uint64_t through = 0;     // how far a walk opened now would go: the sieve is set up for that
};

// The pieces, as the workers and the committing thread share them.
struct Pieces {
    uint64_t start;  // the resumed start: piece k begins at start + k * span
    uint64_t span;
    std::optional<uint64_t> until;  // the end of the range asked for: p < until
    uint64_t last;        // the search's last integer: until - 1, or 2^64 - 1 without a range
    uint64_t last_piece;  // the piece that holds it (range_end decides both)
    unsigned threads;
    const OpenStretch* open_stretch;
    bool go_on;  // whether walks go on into the pieces after theirs (tests turn it off)

    std::mutex lock;
    std::condition_variable changed;
    uint64_t end_piece;  // the last piece that may be needed: `last_piece`, or one where the
                         // search ends early
    uint64_t next_claim = 0;
    uint64_t round_run = 0;   // the length of the runs of the current round (see claim)
    unsigned round_left = 0;  // the runs of that round still to be taken
    uint64_t committed = 0;
    std::map<uint64_t, PieceResult> done;
    uint64_t lost = UINT64_MAX;  // the first piece whose result could not be kept, memory gone
    std::atomic<int> failed{0};  // the errno of a worker that failed outside its scans
    std::atomic<bool> stop{false};
    int stop_signal = 0;  // the stop signal that came first, under the lock
    std::atomic<int32_t> best{0};
    unsigned families = 0;  // the families searched: a bit (1 << family) each
    // What the committed pieces know of the families, under the lock: their bests, pairwise's
    // pairs.
    int32_t family_best[PAIRWISE] = {};
    std::vector<Pair> known_pairs;
    std::atomic<bool> over{false};  // the search has ended: the signals' watcher ends too
};

uint64_t piece_begin(const Pieces& pieces, uint64_t k) {
    return pieces.start + k * pieces.span;
}

// Where the search ends, decided here alone: its last integer, and the piece that holds it,
// which both the claims (no piece after it is taken) and the scans (that piece is cut at the
// last integer and ends the range) go by. Piece k holds [start + k span, start + (k + 1) span),
// so integer n >= start lies in piece (n - start) / span, which cannot overflow; without a range
// that is the grid's top piece, the one that reaches 2^64 - 1 (shorter than the others, or as
// long). Called with start < until.
void range_end(Pieces& pieces) {
    pieces.last = pieces.until ? *pieces.until - 1 : UINT64_MAX;
    pieces.last_piece = (pieces.last - pieces.start) / pieces.span;
}

// The piece's last integer: the last piece ends where the search does, any other a span after
// its beginning.
uint64_t piece_last(const Pieces& pieces, uint64_t k) {
    return k == pieces.last_piece ? pieces.last : piece_begin(pieces, k) + pieces.span - 1;
}

// Scans piece k: every triple whose first prime lies in it, against `best_known`. None when the
// stop cut it short: a part of a piece is never committed.
std::optional<PieceResult> scan_piece(Worker& worker, Pieces& pieces, uint64_t k,
                                      int32_t best_known) {
    const uint64_t a = piece_begin(pieces, k);
    const uint64_t last = piece_last(pieces, k);
    PrimeWalk& walk = worker.walk;
    if (!worker.open || worker.goes_on_at != a || !pieces.go_on) {
        const uint64_t through = worker.through;
        const OpenStretch& open_stretch = *pieces.open_stretch;
        walk = open_walk([&](uint64_t start) { return open_stretch(start, through); }, a, 0);
    }
    worker.open = false;  // until the piece is scanned whole
    PieceResult result;
    // Going on from the piece before, the walk has fed this piece's first two primes already.
    const ResumePoint began = resume_point(walk, a);
    result.first_prime = walk.scan.count >= 2 ? began.start : next_unfed(walk).value_or(a);
    walk.scan.best = std::max(walk.scan.best, best_known);
    FamilyScan& family = walk.scan.family;
    family.on = pieces.families;
    if (family.on != 0) {
        std::lock_guard<std::mutex> hold(pieces.lock);
        for (const Family f : {GAP, LONELY, EQUIDISTANT}) {
            family.best[f] = std::max(family.best[f], pieces.family_best[f]);
        }
        add_known_pairs(family, pieces.known_pairs);
    }
    const OnSpan collect = [&result, &began](const Span& span) {
        result.candidates.push_back(
            {span.p, span.d, span.count_before - began.count, span.sum_before - began.sum});
        return true;
    };
    const OnFamily collect_find = [&result, &began](const FamilyFind& find) {
        FamilyFind from_piece = find;
        from_piece.count_before -= began.count;
        from_piece.sum_before -= began.sum;
        from_piece.count_before_q -= began.count;
        result.finds.push_back(from_piece);
        return true;
    };
    if (!feed_through(walk, last, collect, &pieces.stop, collect_find)) {
        return std::nullopt;
    }
    // The triples that begin in this piece and end after it; then the first prime after it is
    // where the next piece's first triple begins.
    if (finish_triples(walk, last, collect, collect_find)) {
        const ResumePoint end = resume_point(walk, a);
        result.next_start = end.start;
        result.count = end.count - began.count;
        result.sum = end.sum - began.sum;
        result.at_until = pieces.until && k == pieces.last_piece;
        worker.open = true;
        worker.goes_on_at = last + 1;
        return result;
    }
    // No more primes: that is the top of the 64-bit range, where the checkpoint holds the
    // second-to-last prime, as at the first program's last window, or the piece's start when it
    // holds fewer than two primes. Anywhere else the primes ran out early, an error.
    if (walk.scan.count > 0 ? walk.scan.q != LARGEST_PRIME : a <= LARGEST_PRIME) {
        result.error = "the primes ran out at " + std::to_string(walk.scan.q) +
                       ", below the top of the 64-bit range";
    }
    ResumePoint end = resume_point(walk, a);
    // A range asked for ends here too, as anywhere else: at the first prime at or past its end
    // (the largest prime, if any), else at its end, so that every prime below its end is counted.
    result.at_until = pieces.until.has_value();
    if (result.at_until) {
        const SpanScan& scan = walk.scan;
        end = scan.count > 0 && scan.q >= *pieces.until
                  ? ResumePoint{scan.q, scan.count - 1, scan.sum - scan.q}
                  : ResumePoint{*pieces.until, scan.count, scan.sum};
    }
    result.at_top = !result.at_until;
    result.next_start = end.start;
    result.count = end.count - began.count;
    result.sum = end.sum - began.sum;
    return result;
}

// How far past the committed pieces a worker may claim piece k: 2 T R, with R (run_length) at the
// height of piece k, so the bound grows as the search climbs.
uint64_t claim_ahead(const Pieces& pieces, uint64_t k) {
    return 2 * uint64_t{pieces.threads} * run_length(piece_begin(pieces, k), pieces.span);
}

// The length of the runs of a round that begins at piece `first`: the pieces left up to the end
// are cut into runs of at most R, as many as a whole number of rounds of T runs needs, all of one
// length. So the workers, which start together and walk at one speed, end a range together, each
// having set up its sieve once a round, as T separate searches over its parts would end.
uint64_t round_run_length(const Pieces& pieces, uint64_t first) {
    const uint64_t left = pieces.end_piece + 1 - first;
    const uint64_t round =
        uint64_t{pieces.threads} * run_length(piece_begin(pieces, first), pieces.span);
    const uint64_t rounds = left / round + (left % round != 0);
    const uint64_t runs = rounds * pieces.threads;
    return left / runs + (left % runs != 0);
}

// Takes the next run of pieces, [first, end), and says how far its walk is to be set up for in
// `through`; false when the search is stopping. Runs are taken in rounds of T, one length each.
bool claim(Pieces& pieces, uint64_t& first, uint64_t& end, uint64_t& through) {
    std::unique_lock<std::mutex> hold(pieces.lock);
    pieces.changed.wait(hold, [&] {
        return pieces.stop ||
               (pieces.next_claim <= pieces.end_piece &&
                pieces.next_claim < pieces.committed + claim_ahead(pieces, pieces.next_claim));
    });
    if (pieces.stop) {
        return false;
    }
    first = pieces.next_claim;
    if (pieces.round_left == 0) {
        pieces.round_run = round_run_length(pieces, first);
        pieces.round_left = pieces.threads;
    }
    --pieces.round_left;
    end = std::min(first + pieces.round_run, pieces.end_piece + 1);
    pieces.next_claim = end;
    // A sole worker takes every run after its last, so its walk goes on to the range's end.
    through = piece_last(pieces, pieces.threads == 1 ? pieces.end_piece : end - 1);
    return true;
}

// Scans piece k and hands its result over; false when the search cannot go past it.
bool scan_and_hand_over(Worker& worker, Pieces& pieces, uint64_t k) {
    bool goes_on = false;
    try {
        PieceResult result;
        try {
            std::optional<PieceResult> scanned = scan_piece(worker, pieces, k, pieces.best);
            if (!scanned) {
                return false;
            }
            result = std::move(*scanned);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            // Named by the piece being scanned, also when it failed reading the two primes after
            // it that its last triples need.
            result.error = sieve_failure(piece_begin(pieces, k), piece_last(pieces, k));
        }
        goes_on = !result.at_top && !result.at_until && result.error.empty();
        std::lock_guard<std::mutex> hold(pieces.lock);
        pieces.done[k] = std::move(result);
        if (!goes_on) {
            pieces.end_piece = std::min(pieces.end_piece, k);  // nothing after it is needed
        }
    } catch (const std::bad_alloc&) {
        // Memory ran out, perhaps too far to keep a result or a message: the piece is marked
        // lost, which allocates nothing, and the committing thread says why.
        std::lock_guard<std::mutex> hold(pieces.lock);
        pieces.lost = std::min(pieces.lost, k);
        pieces.end_piece = std::min(pieces.end_piece, k);
    }
    if (!goes_on) {
        worker.open = false;
    }
    pieces.changed.notify_all();
    return goes_on;
}

// A worker that failed outside its scans (the lock, the wait): the pieces it took will never
// come, so the committing thread stops the search. Under the lock where it can be had, so that
// the committing thread cannot miss the news between its check and its wait.
void fail(Pieces& pieces, int error) {
    try {
        std::lock_guard<std::mutex> hold(pieces.lock);
        pieces.failed = error;
    } catch (const std::system_error&) {
        pieces.failed = error;
    }
    pieces.changed.notify_all();
}

void work(Pieces& pieces) {
    try {
        Worker worker;
        uint64_t first = 0, end = 0;
        while (claim(pieces, first, end, worker.through)) {
            for (uint64_t k = first; k < end && !pieces.stop; ++k) {
                if (!scan_and_hand_over(worker, pieces, k)) {
                    break;
                }
            }
        }
    } catch (const std::system_error& error) {
        fail(pieces, error.code().value() != 0 ? error.code().value() : EIO);
    } catch (const std::bad_alloc&) {
        fail(pieces, ENOMEM);
    }
}

// The checkpoint after the last committed piece, if it is not saved yet: saved at most every
// `save_every_s` between records, and at once where the search ends.
bool save_pending(std::optional<Checkpoint>& pending) {
    if (!pending) {
        return true;
    }
    const Checkpoint due = *pending;
    pending.reset();
    return save_checkpoint(due.start, due.best, due.tally);
}

// Whether a stop signal has come.
bool stopped(Pieces& pieces) {
    std::lock_guard<std::mutex> hold(pieces.lock);
    return pieces.stop_signal != 0;
}

// The tally at a record whose first prime has `count_before` and `sum_before` of the piece's
// primes before it: with every family's state as it stands.
Tally at_record(const Tally& tally, uint64_t count_before, uint64_t sum_before) {
    Tally at = tally;
    at.count += count_before;
    at.sum += sum_before;
    return at;
}

// A find's log line, its index K counted from the tally's origin: `count` primes before the
// piece, then those of the piece up to its term (p for gap, q for the others).
FamilyRecord family_record(const FamilyFind& find, uint64_t count) {
    const bool at_p = find.family == GAP;
    return {find.family, at_p ? find.p : find.q, find.g1, find.g2,
            count + (at_p ? find.count_before : find.count_before_q) + 1};
}

// Commits the pieces in order, the caller's thread the only one that writes the console and
// the files.
int commit_pieces(Pieces& pieces, const PieceSearch& search, Tally tally, std::ostream& console) {
    using Clock = std::chrono::steady_clock;
    const auto save_every = std::chrono::duration<double>(search.save_every_s);
    auto last_save = Clock::now();
    std::optional<Checkpoint> pending;
    int32_t best = pieces.best;
    uint64_t records = 0;
    for (uint64_t k = 0; k < search.pieces; ++k) {
        PieceResult result;
        {
            std::unique_lock<std::mutex> hold(pieces.lock);
            pieces.changed.wait(hold, [&] {
                return pieces.done.count(k) > 0 || k >= pieces.lost || pieces.failed != 0 ||
                       pieces.stop_signal != 0;
            });
            if (pieces.stop_signal != 0) {
                // Stopped by a signal: what was committed is saved, no piece in flight nor a
                // part of one.
                hold.unlock();
                return save_pending(pending) ? EXIT_SUCCESS : EXIT_FAILURE;
            }
            if (pieces.done.count(k) == 0) {
                hold.unlock();
                save_pending(pending);
                if (pieces.failed != 0) {
                    std::fprintf(stderr, "a worker thread failed: %s\r\n",
                                 std::strerror(pieces.failed));
                } else {
                    std::fprintf(stderr, "%s [%" PRIu64 ", %" PRIu64 "]\r\n", NO_MEMORY_FOR_PRIMES,
                                 piece_begin(pieces, k), piece_last(pieces, k));
                }
                return EXIT_FAILURE;
            }
            result = std::move(pieces.done[k]);
            pieces.done.erase(k);
        }
        if (!result.error.empty()) {
            save_pending(pending);
            std::fprintf(stderr, "%s\r\n", result.error.c_str());
            return EXIT_FAILURE;
        }
        show_progress(console, result.first_prime, best);
        // The spans' and the families' candidates, in the order of their triples (by the count
        // before q), a span before the families of its own triple.
        const std::vector<Span>& spans = result.candidates;
        const std::vector<FamilyFind>& finds = result.finds;
        for (size_t s = 0, f = 0; s < spans.size() || f < finds.size();) {
            const bool span_next =
                f == finds.size() ||
                (s < spans.size() && spans[s].count_before + 1 <= finds[f].count_before_q);
            if (span_next ? spans[s].d <= best
                          : !is_record(*tally.families[finds[f].family], finds[f])) {
                (span_next ? s : f) += 1;
                continue;
            }
            if (stopped(pieces)) {
                // Between two records, each some syncs: the last one's checkpoint is on disk,
                // or the last piece's is still to be saved.
                return save_pending(pending) ? EXIT_SUCCESS : EXIT_FAILURE;
            }
            // Its own checkpoint includes it: renamed in only once its line is on disk.
            bool saved = false;
            if (span_next) {
                const Span& candidate = spans[s++];
                best = candidate.d;
                if (tally.logged) {
                    add_logged_record(*tally.logged, candidate.p, candidate.d);
                }
                saved =
                    commit_record(console, candidate.p, candidate.d,
                                  at_record(tally, candidate.count_before, candidate.sum_before));
            } else {
                const FamilyFind& find = finds[f++];
                FamilyState& state = *tally.families[find.family];
                take_record(state, find);
                const FamilyRecord record = family_record(find, tally.count);
                add_logged_line(state.logged, family_line(record));
                saved = save_family_record(
                    {find.p, best, at_record(tally, find.count_before, find.sum_before)}, record);
            }
            if (!saved) {
                return EXIT_FAILURE;
            }
            pending.reset();  // the record's checkpoint is past it
            last_save = Clock::now();
            if (++records == search.records) {
                return EXIT_SUCCESS;
            }
        }
        pieces.best = best;
        if (pieces.families != 0) {
            std::lock_guard<std::mutex> hold(pieces.lock);
            for (const Family f : {GAP, LONELY, EQUIDISTANT}) {
                if (tally.families[f]) {
                    pieces.family_best[f] = tally.families[f]->best;
                }
            }
            if (tally.families[PAIRWISE]) {
                pieces.known_pairs = tally.families[PAIRWISE]->pairs;
            }
        }
        tally.count += result.count;
        tally.sum += result.sum;
        pending = Checkpoint{result.next_start, best, tally};
        const bool ends = result.at_top || result.at_until || k + 1 == search.pieces;
        if (ends || Clock::now() - last_save >= save_every) {
            if (!save_pending(pending)) {
                return EXIT_FAILURE;
            }
            last_save = Clock::now();
        }
        if (result.at_top) {
            console << END_OF_RANGE_LINE << std::flush;
            return EXIT_SUCCESS;
        }
        if (result.at_until) {
            console << range_end_line(*pieces.until) << std::flush;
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

// Ends the process as killed by `signal`, so that a shell or an engine sees the signal (status
// 128 + N): its default action back, unblocked in this thread, raised. Returns only if that
// action does not end a process.
void end_by_signal(int signal) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
}

// Between polls of `pieces.over`, which the signals' watcher waits no longer than: the search
// ends that much later.
constexpr long WATCH_POLL_NS = 50000000;

// A stop signal repeated within this time of the first is the same stop: an engine that signals
// a task's whole process group while a tool in it passes the signal on (GNU parallel, Slurm and
// the campaign's run together) delivers it twice within milliseconds.
constexpr auto SAME_STOP = std::chrono::seconds(1);

// Takes the stop signals for the whole process, blocked in every thread. The first stops the
// search: the committing thread saves the checkpoint of the last committed piece, the workers
// leave their pieces at the next slice. A later one, while that takes long (a slow disk), ends
// the process at once, which the save's atomic replace allows: the checkpoint is the old or the
// new.
void watch_signals(Pieces& pieces, const sigset_t& signals) {
    const timespec poll{0, WATCH_POLL_NS};
    std::chrono::steady_clock::time_point first_at;
    while (!pieces.over) {
        const int signal = sigtimedwait(&signals, nullptr, &poll);
        if (signal <= 0) {
            continue;  // the poll's end, or an interruption
        }
        if (pieces.stop_signal != 0 && std::chrono::steady_clock::now() - first_at < SAME_STOP) {
            continue;
        }
        first_at = std::chrono::steady_clock::now();
        bool first = false;
        try {
            std::lock_guard<std::mutex> hold(pieces.lock);
            first = pieces.stop_signal == 0;
            if (first) {
                pieces.stop_signal = signal;
                pieces.stop = true;
            }
        } catch (const std::system_error&) {
            end_by_signal(signal);  // the stop cannot be passed on: as if nobody took it
        }
        if (!first) {
            end_by_signal(signal);
        }
        pieces.changed.notify_all();
    }
}

// The signals that stop the search with its checkpoint saved: Ctrl-C's SIGINT, the SIGTERM of
// kill and of the engines (GNU parallel, Slurm), the SIGHUP of a closed terminal or ssh session.
// One that the program was started with ignored (nohup, a script's background job) is left so:
// blocked, it would be taken all the same.
sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
            sigaddset(&signals, signal);
        }
    }
    return signals;
}

const char* const USAGE =
    "usage: prime-span-records-parallel [--threads N] [--until B] [--families LIST]\r\n"
    "Searches for record spans of three consecutive primes in the current directory, on N\r\n"
    "threads (default: the processors it may run on), with the same files as\r\n"
    "prime-span-records, which it can resume from and hand over to at any stop.\r\n"
    "With --until B it searches the triples whose first prime is below B, then saves the\r\n"
    "checkpoint at the first prime at or above B, says \"the range ends at B\" and exits 0.\r\n"
    "Its checkpoint has a third line: the origin, count and sum (modulo 2^64) of the primes\r\n"
    "it walked from the origin up to the checkpoint's start, then the number of record\r\n"
    "lines it logged since the origin and their 64-bit FNV-1a digest, each line as logged\r\n"
    "(with its CR LF), so that a reader can check that the log's last lines are exactly\r\n"
    "those (a line repeated right after itself counts once). Resumed from a checkpoint\r\n"
    "with origin, count and sum alone, it keeps writing those three.\r\n"
    "With --families LIST (comma-separated: gap, lonely, equidistant, pairwise, or all) the\r\n"
    "same walk also logs the records of those families of consecutive primes p < q < r,\r\n"
    "each in its own log, with its state, records and digest on a line of the checkpoint:\r\n"
    "  gap.txt          p:g=G1 k=K             q - p larger than every gap before\r\n"
    "  lonely.txt       q:d=M g=G1,G2 k=K      M = min(q - p, r - q) larger than before\r\n"
    "  equidistant.txt  q:g=G1 k=K             q - p = r - q, larger than before\r\n"
    "  pairwise.txt     q:g=G1,G2 k=K          both gaps larger than the last term's\r\n"
    "K is the term's index among the primes from the checkpoint's origin (pi(term) from 0).\r\n"
    "Started at a height past 2 with nothing known below, pairwise.txt holds the candidates:\r\n"
    "each q whose two gaps no earlier prime of the search matches in both.\r\n"
    "Default: the families the checkpoint carries (none on a fresh start). A list that\r\n"
    "leaves out a family the checkpoint carries is refused, and so is a family's log that\r\n"
    "holds lines where the checkpoint does not carry the family (move it away to start\r\n"
    "that family afresh from the checkpoint's height).\r\n";

// A whole decimal number from 1 to `most`, or 0.
uint64_t parse_whole(const char* text, uint64_t most) {
    uint64_t value = 0;
    if (*text == '\0') {
        return 0;
    }
    for (const char* c = text; *c != '\0'; ++c) {
        const auto digit = static_cast<uint64_t>(*c - '0');
        if (*c < '0' || *c > '9' || value > (most - digit) / 10) {
            return 0;
        }
        value = value * 10 + digit;
    }
    return value;
}

// The sieve library allocates a walk's sieving primes in some 60 blocks that grow to 16 MB each
// (400 MB at 10^18). Left to itself the allocator maps every block above 128 kB on its own and
// unmaps it when the walk ends, which in one process of many threads costs every worker: at
// 10^18 on 8 threads, one run of 40 pieces each, 28.3 s against 25.1 s with the blocks below
// 4 MB taken from its heaps (median of 3 on a busy machine; 23.8 s against 18.8 s in another
// trial with 32 MB), at the same peak memory. Below 1 MB, as here, is as fast (on 4 threads, two
// runs each: 36.0 s against 35.4 s with 4 MB, within the machine's noise) and keeps the heaps
// small: a worker's next walk reuses them, and with 4 MB the peak was 0.2 % above that of
// separate searches, with 32 MB 2 %. The larger blocks, most of the bytes, are still mapped and
// unmapped.
void take_small_blocks_from_the_heap() {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

// The families that the search takes on, into `tally`: those asked for (the checkpoint's when
// none were), each carried one as the checkpoint has it, each new one with nothing to beat (from
// a start at or below 2 the pairwise chain with nothing before it, else its front). Returns 0,
// or the exit status after one line on standard error, touching no file: a family carried that
// the list leaves out (its log would lose records); families asked for where the checkpoint's
// tally does not know the records logged; a family's log that holds a line where the checkpoint
// does not carry the family (the first program ran since, or the checkpoint was replaced),
// which would go on from a state that does not know that line.
int take_families(const PieceSearch& search, const Checkpoint& checkpoint, Tally& tally) {
    unsigned carried = 0;
    for (int f = 0; f < FAMILY_COUNT; ++f) {
        carried |= tally.families[f] ? 1u << f : 0;
    }
    const unsigned families = search.families.value_or(carried);
    for (int f = 0; f < FAMILY_COUNT; ++f) {
        if ((carried >> f & 1) != 0 && (families >> f & 1) == 0) {
            std::fprintf(stderr,
                         "--families leaves out %s, which \"%s\" carries: its log \"%s\" would "
                         "lose records\r\n",
                         FAMILY_NAMES[f], CHECKPOINT_FILE, FAMILY_FILES[f]);
            return 2;
        }
    }
    if (families != 0 && !tally.logged) {
        std::fprintf(stderr,
                     "cannot search the families from \"%s\": its third line does not say how "
                     "many records were logged\r\n",
                     CHECKPOINT_FILE);
        return 2;
    }
    for (int f = 0; f < FAMILY_COUNT; ++f) {
        bool holds = false;
        if (!holds_a_line(static_cast<Family>(f), holds)) {
            return EXIT_FAILURE;
        }
        if (holds && (carried >> f & 1) == 0) {
            std::fprintf(stderr,
                         "\"%s\" holds records but \"%s\" does not carry the %s family: move "
                         "\"%s\" away to start it afresh from this height\r\n",
                         FAMILY_FILES[f], CHECKPOINT_FILE, FAMILY_NAMES[f], FAMILY_FILES[f]);
            return EXIT_FAILURE;
        }
    }
    for (int f = 0; f < FAMILY_COUNT; ++f) {
        if ((families >> f & 1) != 0 && !tally.families[f]) {
            tally.families[f] = FamilyState{0, f == PAIRWISE && checkpoint.start > 2, {}, {}};
        }
    }
    return 0;
}

}  // namespace

std::optional<unsigned> parse_families(const std::string& list) {
    unsigned families = 0;
    size_t from = 0;
    while (true) {
        const size_t comma = list.find(',', from);
        const std::string name = list.substr(from, comma == list.npos ? list.npos : comma - from);
        const auto known = std::find(std::begin(FAMILY_NAMES), std::end(FAMILY_NAMES), name);
        if (name == "all") {
            families |= ALL_FAMILIES;
        } else if (known != std::end(FAMILY_NAMES)) {
            families |= 1u << (known - std::begin(FAMILY_NAMES));
        } else {
            return std::nullopt;
        }
        if (comma == list.npos) {
            return families;
        }
        from = comma + 1;
    }
}

std::string range_end_line(uint64_t until) {
    return "the range ends at " + std::to_string(until) + "\r\n";
}

unsigned available_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        return std::max(1, CPU_COUNT(&allowed));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

uint64_t run_length(uint64_t from, uint64_t span) {
    const double setup = 2 * std::sqrt(static_cast<double>(from));
    return std::min<uint64_t>(MAX_RUN,
                              1 + static_cast<uint64_t>(32 * setup / static_cast<double>(span)));
}

int search_pieces(const PieceSearch& search, std::ostream& console, const OpenPrimes& open_primes,
                  int* stopped_by) {
    return search_pieces(
        search, console, [&open_primes](uint64_t start, uint64_t) { return open_primes(start); },
        stopped_by);
}

int search_pieces(const PieceSearch& search, std::ostream& console, const OpenStretch& open_stretch,
                  int* stopped_by) {
    Checkpoint checkpoint;
    if (!load_checkpoint(checkpoint)) {
        return EXIT_FAILURE;
    }
    if (search.until && checkpoint.start >= *search.until) {
        console << range_end_line(*search.until) << std::flush;
        return EXIT_SUCCESS;  // finished before: nothing to write
    }
    Pieces pieces;
    pieces.start = checkpoint.start;
    pieces.span = search.piece_span;
    pieces.until = search.until;
    range_end(pieces);
    pieces.threads = search.threads;
    pieces.end_piece = pieces.last_piece;
    pieces.open_stretch = &open_stretch;
    pieces.go_on = search.go_on;
    pieces.best = checkpoint.best;
    // A checkpoint without a tally (the first program's, or one written by hand) begins a new
    // count where the search resumes, with nothing logged since.
    Tally tally = checkpoint.tally.value_or(Tally{checkpoint.start, 0, 0, LoggedRecords{}});
    if (const int refused = take_families(search, checkpoint, tally)) {
        return refused;
    }
    bool added_families = false;
    for (int f = 0; f < FAMILY_COUNT; ++f) {
        added_families = added_families || (tally.families[f] &&
                                            !(checkpoint.tally && checkpoint.tally->families[f]));
        if (tally.families[f]) {
            pieces.families |= 1u << f;
            if (f != PAIRWISE) {
                pieces.family_best[f] = tally.families[f]->best;
            } else {
                pieces.known_pairs = tally.families[f]->pairs;
            }
        }
    }

    std::vector<std::thread> workers;
    std::thread watcher;
    int status = EXIT_FAILURE;
    bool started = false;
    try {
        if (search.stop_signals != nullptr) {
            watcher = std::thread(watch_signals, std::ref(pieces), std::cref(*search.stop_signals));
        }
        for (unsigned t = 0; t < search.threads; ++t) {
            workers.emplace_back(work, std::ref(pieces));
        }
        started = true;
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "cannot start the worker threads: %s\r\n", error.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "cannot start the worker threads: %s\r\n", std::strerror(ENOMEM));
    }
    // Only once the workers run: a start that fails touches no file.
    bool opened = started && open_log(checkpoint);
    for (int f = 0; f < FAMILY_COUNT && opened; ++f) {
        opened = !tally.families[f] || open_family_log(checkpoint, static_cast<Family>(f));
    }
    // A family taken on here is in the checkpoint before its first line is in its log: a stop
    // between the two must not leave a log with a line that no checkpoint carries.
    if (opened && added_families) {
        opened = save_checkpoint(checkpoint.start, checkpoint.best, tally);
    }
    if (opened) {
        try {
            status = commit_pieces(pieces, search, tally, console);
        } catch (const std::system_error& error) {
            std::fprintf(stderr, "the committing thread failed: %s\r\n", error.what());
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "the committing thread failed: %s\r\n", std::strerror(ENOMEM));
        }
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
    pieces.over = true;
    if (watcher.joinable()) {
        watcher.join();
    }
    if (stopped_by != nullptr) {
        *stopped_by = pieces.stop_signal;
    }
    return status;
}

int run_parallel_search(int argc, char** argv) {
    PieceSearch search;
    search.threads = available_processors();
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(USAGE, stdout);
            return EXIT_SUCCESS;
        }
        const std::string name = option.substr(0, option.find('='));
        if (name != "--threads" && name != "--until" && name != "--families") {
            std::fprintf(stderr, "unknown option \"%s\"; see --help\r\n", argv[i]);
            return 2;
        }
        const char* value = nullptr;
        if (name.size() < option.size()) {
            value = argv[i] + name.size() + 1;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            std::fprintf(stderr, "%s needs %s\r\n", name.c_str(),
                         name == "--families" ? "a list" : "a number");
            return 2;
        }
        if (name == "--families") {
            search.families = parse_families(value);
            if (!search.families) {
                std::fprintf(stderr,
                             "--families takes a comma-separated list of gap, lonely, "
                             "equidistant, pairwise or all, not \"%s\"\r\n",
                             value);
                return 2;
            }
        } else if (name == "--threads") {
            search.threads = static_cast<unsigned>(parse_whole(value, MAX_THREADS));
            if (search.threads == 0) {
                std::fprintf(stderr, "--threads takes a whole number from 1 to %u, not \"%s\"\r\n",
                             MAX_THREADS, value);
                return 2;
            }
        } else {
            search.until = parse_whole(value, UINT64_MAX);
            if (*search.until == 0) {
                std::fprintf(stderr,
                             "--until takes a whole number from 1 to 2^64 - 1 "
                             "(18446744073709551615), not \"%s\"\r\n",
                             value);
                return 2;
            }
        }
    }
    // Before anything is read or written: the same lock as the first program's, so the two
    // never search one directory at once.
    if (!lock_directory()) {
        return EXIT_FAILURE;
    }
    prepare_process();
    take_small_blocks_from_the_heap();
    // Blocked before any thread starts, so in all of them; the watcher takes them.
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    search.stop_signals = &signals;
    int signal = 0;
    const int status = search_pieces(search, std::cout, library_primes_through, &signal);
    // A signal that came after the search ended ends the process now, by its default action; so
    // does one while the last flush waits on a console that nobody reads.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    std::cout.flush();
    std::fflush(stdout);
    if (signal != 0) {
        end_by_signal(signal);
        return 128 + signal;
    }
    return status;
}
