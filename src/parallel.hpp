// The parallel program's search: the same records, log and checkpoint as the first program, with
// the primes scanned on every core, and the record families (files.hpp) found in the same walk.
//
// The range is cut into pieces of PIECE_SPAN integers on a fixed grid from the resumed start; a
// piece owns the triples p < q < r whose first prime p lies in it, so a triple that straddles two
// pieces is tested once, by the earlier. Workers scan whole pieces into candidates: the spans
// that beat every earlier span of their piece and the best span known when the piece was taken.
// One thread, the caller's, commits the pieces strictly in order: it shows the piece's progress
// line (its first prime), turns its candidates into records against the true best (console line,
// log line, checkpoint, exactly as the first program), then, at most every SAVE_EVERY_S between
// records, saves the checkpoint: the first prime of the next piece, where its first triple
// begins. The checkpoint never runs ahead of what was committed, so a stop loses at most the
// pieces in flight and those committed since the last save; a stop by SIGINT, SIGTERM or SIGHUP
// saves those committed on its way out, and loses only the pieces in flight.
//
// The families go the same way: a worker's scan yields each family's candidates beside the spans'
// (engine.hpp), and the committing thread takes them in the order of their triples with the
// spans', each record with its own line in its family's log and its own checkpoint, which holds
// every family's state.
//
// The checkpoint also tallies the primes walked (files.hpp): a worker counts and sums the primes
// of its piece, and the committing thread adds them up in order, so the tally at any checkpoint
// is that of the primes from its origin up to the checkpoint's start. The committing thread also
// adds each record's log line to the tally's digest before the record's checkpoint is written.
#ifndef PARALLEL_HPP
#define PARALLEL_HPP

#include <signal.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "engine.hpp"

inline constexpr uint64_t PIECE_SPAN = 1000000000;

// At most this many workers: more only cost memory (each holds its own sieve).
inline constexpr unsigned MAX_THREADS = 1024;

// At most how many consecutive pieces one worker takes at once, its run, whose walk is set up
// once for all of them: the sieve library sets up its sieving primes afresh for every walk, which
// costs as much as scanning about 2 sqrt(height) integers (measured from 10^15 to 10^18: 0.08 of
// a piece at 10^15, 1.6 pieces at 10^18, where it is 0.6 s). Runs some 32 times that long keep
// it near 3 % (at 10^18, 65 pieces); at most MAX_RUN, which bounds what a stop loses. Near a
// range's end the runs are shortened so that the workers end together (see claim).
inline constexpr uint64_t MAX_RUN = 128;
uint64_t run_length(uint64_t from, uint64_t span);

// Between records, the checkpoint is saved at most this often: each save is two syncs, which a
// seeking disk or a network file system gives some tens of a second at best.
inline constexpr double SAVE_EVERY_S = 1.0;

// What to search, and the seams that tests drive it by.
struct PieceSearch {
    uint64_t piece_span = PIECE_SPAN;  // at least 4,650, so that every piece below the top
                                       // holds primes
    uint64_t pieces = ENDLESS;         // how many pieces to commit before returning 0
    uint64_t records = ENDLESS;        // how many records (of any log) to commit before
                                       // returning 0, the last one's checkpoint saved
    unsigned threads = 1;
    std::optional<uint64_t> until =
        std::nullopt;                    // test only the triples whose first prime is below it
    double save_every_s = SAVE_EVERY_S;  // 0: a checkpoint after every piece
    // The record families to search beside the spans, a bit (1 << family) each; none given:
    // those the checkpoint carries.
    std::optional<unsigned> families = std::nullopt;
    bool go_on = true;  // whether a worker's walk may go on into the next piece it takes (off:
                        // every piece is walked afresh, as wherever a worker's pieces are apart)
    // Signals blocked in every thread by the caller, that a thread of the search waits for: the
    // first stops the search with the checkpoint of the last committed piece saved, a second
    // ends the process at once. None: the search leaves signals alone.
    const sigset_t* stop_signals = nullptr;
};

// The processors this process may run on (taskset, a container's share), at least 1: the
// default number of threads.
unsigned available_processors();

// The program: reads its options, then searches in the current directory like the first
// program. Returns the exit status: 2 for bad options (one line on standard error, no file
// touched), otherwise as the first program; 0 also where the range asked for ends. Stopped by
// SIGINT, SIGTERM or SIGHUP (unless it was started with one ignored), it saves the checkpoint
// of the last committed piece, then ends as killed by that signal.
int run_parallel_search(int argc, char** argv);

// The families of a LIST as --families takes it: comma-separated names of FAMILY_NAMES, or
// "all"; none for anything else (an empty name, an unknown one).
std::optional<unsigned> parse_families(const std::string& list);

// The search behind it, with the console a stream of the caller's and the primes from where the
// caller says: by default the sieve library's, each walk set up for the stretch its worker means
// to walk in one go (its run; a sole worker's, the range), or a source that is not told. Where
// one of `search.stop_signals` stopped it, that signal goes to `stopped_by` (else 0), and the
// status is that of the last save.
int search_pieces(const PieceSearch& search, std::ostream& console,
                  const OpenStretch& open_stretch = library_primes_through,
                  int* stopped_by = nullptr);
int search_pieces(const PieceSearch& search, std::ostream& console, const OpenPrimes& open_primes,
                  int* stopped_by = nullptr);

// The line that says the range asked for is searched: "the range ends at B", CR LF.
std::string range_end_line(uint64_t until);

#endif
