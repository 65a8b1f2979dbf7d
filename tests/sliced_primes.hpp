// The sieve library's primes in slices of a test's choosing, for the tests that drive the search
// loops through their seam (they link the search's library).
#ifndef SLICED_PRIMES_HPP
#define SLICED_PRIMES_HPP

#include <algorithm>
#include <memory>
#include <span>

#include "engine.hpp"

// The sieve's primes handed out at most `size` at a time (0: as the library hands them out), so
// that records fall on slice joints and on the first two primes of a slice.
inline OpenPrimes in_slices_of(size_t size) {
    return [size](uint64_t start) {
        auto next = std::make_shared<NextSlice>(library_primes(start));
        auto left = std::make_shared<std::span<const uint64_t>>();
        return NextSlice([=]() {
            if (left->empty()) {
                *left = (*next)();
            }
            const size_t taken = size == 0 ? left->size() : std::min(size, left->size());
            const std::span<const uint64_t> slice = left->first(taken);
            *left = left->subspan(taken);
            return slice;
        });
    };
}

#endif
