// The parallel program's search: the same records, log and checkpoint as the first program, with
// the primes scanned on every core.
//
// The range is cut into pieces of PIECE_SPAN integers on a fixed grid from the resumed start; a
// piece owns the triples p < q < r whose first prime p lies in it, so a triple that straddles two
// pieces is tested once, by the earlier. Workers scan whole pieces into candidates: the spans
// that beat every earlier span of their piece and the best span known when the piece was taken.
// One thread, the caller's, commits the pieces strictly in order: it shows the piece's progress
// line (its first prime), turns its candidates into records against the true best (console line,
// log line, checkpoint, exactly as the first program), then saves the checkpoint: the first
// prime of the next piece, where its first triple begins. The checkpoint never runs ahead of what
// was committed, so a stop loses at most the pieces in flight.
#ifndef PARALLEL_HPP
#define PARALLEL_HPP

#include <cstdint>
#include <ostream>

#include "engine.hpp"

inline constexpr uint64_t PIECE_SPAN = 1000000000;

// At most this many workers: more only cost memory (each holds its own sieve).
inline constexpr unsigned MAX_THREADS = 1024;

// Consecutive pieces that one worker takes at once, so that its sieve is set up once for all of
// them: the library sieves with the primes up to the square root of where it stands, and setting
// those up costs as much as sieving some tens of times their square root's worth of integers
// (measured: a fifth of a piece at 10^15, more than a piece at 10^18). Taken long enough that
// it stays a few percent; at most 16, which bounds what a stop loses.
uint64_t run_length(uint64_t from, uint64_t span);

// The program: reads its options, then searches in the current directory like the first
// program. Returns the exit status: 2 for bad options (one line on standard error, no file
// touched), otherwise as the first program.
int run_parallel_search(int argc, char** argv);

// The search behind it, with what tests need to drive it: the width of a piece (at least 4,650,
// so that every piece below the top holds primes), how many pieces to commit before returning 0,
// the number of workers, the stream that stands for the console, where the primes come from, and
// whether a worker's walk may go on into the next piece it takes (off: every piece is walked
// afresh, as it is wherever the pieces of one worker are not consecutive).
int search_pieces(uint64_t piece_span, uint64_t pieces, unsigned threads, std::ostream& console,
                  const OpenPrimes& open_primes = library_primes, bool go_on = true);

#endif
