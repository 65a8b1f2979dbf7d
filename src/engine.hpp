// The record engine that both programs share: the span test over the primes as the sieve
// library hands them out, and the commit of what it finds to the console and the two files.
//
// A walk over the primes keeps only the last two primes it has seen: each new prime r ends the
// triple p < q < r whose span is d = r - p. A span larger than the best so far is handed on at
// once, so the primes themselves are never held beyond the slice the library gives out (a few
// thousand at a time). Spans below 2^64 stay far below 2^31, so the 32-bit difference is exact.
#ifndef ENGINE_HPP
#define ENGINE_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "files.hpp"

// The largest prime below 2^64: the sieve library must not be asked for a prime after it.
inline constexpr uint64_t LARGEST_PRIME = 18446744073709551557u;

// For a count of windows or pieces: keep going until the end of the 64-bit range.
inline constexpr uint64_t ENDLESS = UINT64_MAX;

inline constexpr const char* END_OF_RANGE_LINE =
    "the search reached the end of the 64-bit range\r\n";

// Which record families a scan also looks for: a bit (1 << family) for each.
inline constexpr unsigned ALL_FAMILIES = (1u << FAMILY_COUNT) - 1;

// What a scan looks for beside the spans: the families in `on`, each against the largest value
// seen or known (gap, lonely, equidistant), and the pairwise candidates against `front`, pairs of
// earlier primes none of which matches another in both: a pair that one of them matches in both
// is neither a term of the chain nor a candidate.
struct FamilyScan {
    unsigned on = 0;
    int32_t best[PAIRWISE] = {};
    std::vector<Pair> front;
    int32_t front_floor = -1;  // the largest min(g1, g2) of the front: pairs below it in both
                               // are matched; -1 while the front is empty
};

// Where a scan of the primes stands.
struct SpanScan {
    uint64_t p = 0;      // the second-to-last prime seen
    uint64_t q = 0;      // the last prime seen
    uint64_t count = 0;  // how many primes were seen
    uint64_t sum = 0;    // their sum, modulo 2^64
    int32_t best = 0;    // the largest span seen, or the best known when the scan began
    FamilyScan family;   // none unless asked for
};

// Adds pairs known to the scan's front (those of earlier primes).
void add_known_pairs(FamilyScan& family, const std::vector<Pair>& pairs);

// A span that beats the best: the first prime p of its triple, the span d, and the count and sum
// of the primes the scan saw before p.
struct Span {
    uint64_t p;
    int32_t d;
    uint64_t count_before;
    uint64_t sum_before;
};

// Called for each span that beats `best`, after `best` became that span; false stops the scan.
using OnSpan = std::function<bool(const Span& span)>;

// A family's find: a value that beats the family's best (which has become it), or a pairwise
// pair that no pair of the front matched in both (which has joined it). The triple p < q < r
// (for q = 2: none < 2 < 3, with g1 = 0 and p = 2, where the checkpoint at it stands), the count
// and sum of the primes the scan saw before p, and how many it saw before q.
struct FamilyFind {
    Family family;
    uint64_t p;
    uint64_t q;
    int32_t g1;
    int32_t g2;
    uint64_t count_before;
    uint64_t sum_before;
    uint64_t count_before_q;
};

// The value that a triple with gaps g1, g2 gives family `family` (gap, lonely, equidistant): g1;
// min(g1, g2), or g2 where g1 = 0 (2 is at distance 1 from 3); g1 where g1 == g2, else -1.
int32_t family_value(Family family, int32_t g1, int32_t g2);

// Whether a find is a record against a family's state, where all earlier primes are known: a
// value beyond its best; a pair beyond the chain's last term in both gaps, or one that no pair of
// the front matches in both. take_record makes it the state's.
bool is_record(const FamilyState& state, const FamilyFind& find);
void take_record(FamilyState& state, const FamilyFind& find);

// Called for each find, in the scan's order after the span of the same triple; false stops the
// scan.
using OnFamily = std::function<bool(const FamilyFind& find)>;
inline const OnFamily NO_FAMILY = [](const FamilyFind&) { return true; };

// Scans on over `primes` (increasing, each larger than the primes already seen): tests every
// triple that one of them ends, in order, for a span and for the families in `scan.family.on`.
// Returns false as soon as `on_span` or `on_family` does; the scan is then spent.
bool scan_primes(SpanScan& scan, std::span<const uint64_t> primes, const OnSpan& on_span,
                 const OnFamily& on_family = NO_FAMILY);

// The primes from some start upward, one slice at a time, in increasing order; an empty slice
// once there are no more below 2^64. A slice stays valid until the next call. Opening a source
// is where a test hands the loops slices of the sizes it chooses.
using NextSlice = std::function<std::span<const uint64_t>()>;
using OpenPrimes = std::function<NextSlice(uint64_t start)>;
// The same, told how far the walk means to go (`through`, its last integer): a source may set
// itself up for that stretch, and hands out the primes past it all the same.
using OpenStretch = std::function<NextSlice(uint64_t start, uint64_t through)>;

// The sieve library's primes from `start`: one iterator, walking on for as long as it is called.
// Its errors arrive as exceptions from the call. The library sieves in stretches, and sets up
// its sieving primes (those up to the square root of the stretch's end) afresh for each: as
// long as about 2 sqrt(start) integers' scan each time (measured: 0.6 s at 10^18, where a scan
// of 10^9 integers takes 0.4 s). Left to itself it makes the first stretch about 10^9 long at
// 10^18 and each next one four times longer; given `through`, it makes the first reach
// `through`, so that a walk that means to go that far sets up once. Past `through` the primes
// come all the same, in stretches of the library's choosing.
NextSlice library_primes(uint64_t start);
NextSlice library_primes_through(uint64_t start, uint64_t through);

// How the line about memory running out begins, before the interval "[a, b]".
inline constexpr const char* NO_MEMORY_FOR_PRIMES = "not enough memory for the primes of";

// The line that says why the primes of [a, b] could not be had, for the exception being
// handled: memory ran out, or the sieve library's own reason. Call it inside a catch block.
std::string sieve_failure(uint64_t a, uint64_t b);

// A walk over the primes from a start: the primes handed out but not yet fed, and the scan of
// those fed. Both programs' loops feed it up to a bound of theirs, and both take the checkpoint
// from resume_point, so the rule of where the next triple begins lives here alone.
struct PrimeWalk {
    NextSlice next_slice;
    std::span<const uint64_t> slice;
    SpanScan scan;
    bool ended = false;  // the source has no more primes
};

PrimeWalk open_walk(const OpenPrimes& open_primes, uint64_t start, int32_t best);

// The next prime the walk would feed, or none once the primes have run out.
std::optional<uint64_t> next_unfed(PrimeWalk& walk);

// Feeds every prime up to and including `last`, testing each triple that one of them ends; stops
// at the first prime past `last`, which stays unfed, or where the primes run out. False when
// `on_span` returned false or `stop` was set (looked at between slices): the walk is then spent.
bool feed_through(PrimeWalk& walk, uint64_t last, const OnSpan& on_span,
                  const std::atomic<bool>* stop = nullptr, const OnFamily& on_family = NO_FAMILY);

// Feeds, one at a time, the primes after `last` that end the triples beginning at or before it,
// until the second-to-last prime fed lies past `last`: then every triple whose first prime is at
// most `last` is tested and no other, and resume_point is the first prime past `last`. False
// where the primes run out first, or where `on_span` returned false.
bool finish_triples(PrimeWalk& walk, uint64_t last, const OnSpan& on_span,
                    const OnFamily& on_family = NO_FAMILY);

// Where the walk's untested triples begin, with the count and sum of the primes before it: the
// last two primes fed begin the next triple, so it is the second-to-last prime fed, or `began`
// (where the walk was opened) while fewer than two were fed.
struct ResumePoint {
    uint64_t start;
    uint64_t count;
    uint64_t sum;
};
ResumePoint resume_point(const PrimeWalk& walk, uint64_t began);

// Console lines, each formatted whole and written at once so a console never shows part of one.
void show_progress(std::ostream& console, uint64_t prime, int32_t best);

// A record: its console line (flushed), its progress line, then its log line and checkpoint
// (with the tally, if one is kept). False after a line on standard error, when a file could not
// be written.
bool commit_record(std::ostream& console, uint64_t p, int32_t d,
                   const std::optional<Tally>& tally = std::nullopt);

// Standard output as the programs write it: unbuffered on a console, else in blocks of 4096 bytes
// flushed at every record. A full disk under a file-size limit, or a closed pipe, make writes
// fail with an error instead of ending the process: the console is not worth losing the search
// for, and the two files report their own errors. A standard stream that was closed is opened
// on /dev/null, so that no file opened later takes its number.
void prepare_process();

#endif
