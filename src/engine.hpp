// The record engine that both programs share: the span test over the primes as the sieve
// library hands them out, and the commit of what it finds to the console and the two files.
//
// A walk over the primes keeps only the last two primes it has seen: each new prime r ends the
// triple p < q < r whose span is d = r - p. A span larger than the best so far is handed on at
// once, so the primes themselves are never held beyond the slice the library gives out (a few
// thousand at a time). Spans below 2^64 stay far below 2^31, so the 32-bit difference is exact.
#ifndef ENGINE_HPP
#define ENGINE_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>

// The largest prime below 2^64: the sieve library must not be asked for a prime after it.
inline constexpr uint64_t LARGEST_PRIME = 18446744073709551557u;

// For a count of windows or pieces: keep going until the end of the 64-bit range.
inline constexpr uint64_t ENDLESS = UINT64_MAX;

inline constexpr const char* END_OF_RANGE_LINE =
    "the search reached the end of the 64-bit range\r\n";

// Where a walk over the primes stands.
struct SpanScan {
    uint64_t p = 0;     // the second-to-last prime seen
    uint64_t q = 0;     // the last prime seen
    uint64_t seen = 0;  // how many primes were seen, counted up to 2
    int32_t best = 0;   // the largest span seen, or the best known when the walk began
};

// Called for each span that beats `best`, after `best` became that span; false stops the walk.
using OnSpan = std::function<bool(uint64_t p, int32_t d)>;

// Walks on over `primes` (increasing, each larger than the primes already seen): tests every
// triple that one of them ends, in order. Returns false as soon as `on_span` does.
bool scan_primes(SpanScan& scan, std::span<const uint64_t> primes, const OnSpan& on_span);

// The primes from some start upward, one slice at a time, in increasing order; an empty slice
// once there are no more below 2^64. A slice stays valid until the next call. Opening a source
// is where a test hands the loop slices of the sizes it chooses.
using NextSlice = std::function<std::span<const uint64_t>()>;
using OpenPrimes = std::function<NextSlice(uint64_t start)>;

// The sieve library's primes from `start`: one iterator, walking on for as long as it is called,
// so its sieving primes are set up once. Its errors arrive as exceptions from the call.
NextSlice library_primes(uint64_t start);

// How the line about memory running out begins, before the interval "[a, b]".
inline constexpr const char* NO_MEMORY_FOR_PRIMES = "not enough memory for the primes of";

// The line that says why the primes of [a, b] could not be had, for the exception being
// handled: memory ran out, or the sieve library's own reason. Call it inside a catch block.
std::string sieve_failure(uint64_t a, uint64_t b);

// Console lines, each formatted whole and written at once so a console never shows part of one.
void show_progress(std::ostream& console, uint64_t prime, int32_t best);

// A record: its console line (flushed), its progress line, then its log line and checkpoint.
// False after a line on standard error, when a file could not be written.
bool commit_record(std::ostream& console, uint64_t p, int32_t d);

// Standard output as the programs write it: unbuffered on a console, else in blocks of 4096 bytes
// flushed at every record. A full disk under a file-size limit, or a closed pipe, make writes
// fail with an error instead of ending the process: the console is not worth losing the search
// for, and the two files report their own errors.
void prepare_process();

#endif
