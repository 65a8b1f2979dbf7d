// The search loop: windows of primes from the sieve library, the span test, the console lines.
//
// The primes of one window, the closed interval [start, start + WINDOW_SPAN], are held at once:
// about 50.8 million from 0 (407 MB at 8 bytes each), fewer higher up. The next window starts at
// the second-to-last prime of the current one, so each triple of consecutive primes p < q < r is
// tested exactly once. A span d = r - p is a record when it is strictly larger than every span
// before it; records are shown, logged and checkpointed in increasing order of p.
#ifndef SEARCH_HPP
#define SEARCH_HPP

#include <cstdint>
#include <ostream>

inline constexpr uint64_t WINDOW_SPAN = 1000000000;

// For `passes`: keep going until the end of the 64-bit range.
inline constexpr uint64_t ENDLESS = UINT64_MAX;

// The program: resumes from "start3.txt" in the current directory and searches upward, with
// progress and records on standard output. Returns the exit status: 0 once the search reached
// the end of the 64-bit range, 1 when another search runs in this directory, the checkpoint is
// not a regular file, a file could not be written or the primes of a window could not be had
// (one line on standard error says why).
int run_search();

// The loop behind run_search, with what tests need to drive it: the window width, how many
// windows to scan before returning 0, and the stream that stands for the console. Every window
// below the top of the range must hold at least three primes, or the loop stops with an error;
// any width of 4,650 or more does (no gap between primes below 2^64 exceeds 1,550).
int search_windows(uint64_t window_span, uint64_t passes, std::ostream& console);

#endif
