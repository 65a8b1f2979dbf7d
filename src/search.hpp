// The first program's loop: one thread walks the primes upward in windows of WINDOW_SPAN
// integers, the closed intervals [start, start + WINDOW_SPAN]. A window is what the progress
// line and the checkpoint are about: its first prime is shown when it begins, and at its end the
// second-to-last prime becomes the next window's start, so consecutive windows share two primes
// and each triple of consecutive primes p < q < r is tested exactly once, in the window that holds
// r. The primes themselves come from one walk of the sieve library for the whole run, which goes
// on across window ends; nothing but the last two primes is held.
#ifndef SEARCH_HPP
#define SEARCH_HPP

#include <cstdint>
#include <ostream>

#include "engine.hpp"

inline constexpr uint64_t WINDOW_SPAN = 1000000000;

// The program: resumes from "start3.txt" in the current directory and searches upward, with
// progress and records on standard output. Returns the exit status: 0 once the search reached
// the end of the 64-bit range, 1 when another search runs in this directory, the checkpoint is
// not a regular file, a file could not be written or the primes could not be had (one line on
// standard error says why).
int run_search();

// The loop behind run_search, with what tests need to drive it: the window width, how many
// windows to scan before returning 0, the stream that stands for the console, and where the
// primes come from. Every window below the top of the range must hold at least three primes, or
// the loop stops with an error; any width of 4,650 or more does (no gap between primes below
// 2^64 exceeds 1,550).
int search_windows(uint64_t window_span, uint64_t passes, std::ostream& console,
                   const OpenPrimes& open_primes = library_primes);

#endif
