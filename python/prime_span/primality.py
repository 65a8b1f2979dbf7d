"""Primality of 64-bit numbers, independent of the sieve the programs use."""

import functools
import math

# The first twelve primes: exact for every n below 318665857834031151167461 (about 3.18 * 10^23,
# the least composite that passes them all; 3.3 * 10^24 is the bound for the bases up to 41), so
# for every 64-bit number.
MILLER_RABIN_BASES = (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37)
# Fewer of them suffice below these bounds (the least composites that pass the first 5, 6, 7 and
# 9 of them), which saves most of the work of a check of a log's lines at the heights searched.
FEWER_BASES = ((2152302898747, 5), (3474749660383, 6), (341550071728321, 7),
               (3825123056546413051, 9))
# The odd primes below 212, multiplied: an odd n past them with a common factor is composite, which
# one gcd tells.
SMALL_FACTORS = math.prod(n for n in range(3, 212, 2)
                          if all(n % d for d in range(3, int(n**0.5) + 1, 2)))
SMALL_FACTORS_END = 212


def is_prime(n):
    """Deterministic Miller-Rabin with the bases 2 to 37, exact for all n < 3.18 * 10^23."""
    if n < 2:
        return False
    for base in MILLER_RABIN_BASES:
        if n % base == 0:
            return n == base
    return passes_miller_rabin(n)


def passes_miller_rabin(n):
    """The strong probable-prime test of odd n > 37 to as many bases as its size needs."""
    bases = MILLER_RABIN_BASES
    for bound, count in FEWER_BASES:
        if n < bound:
            bases = MILLER_RABIN_BASES[:count]
            break
    odd = n - 1
    twos = 0
    while odd % 2 == 0:
        odd //= 2
        twos += 1
    for base in bases:
        x = pow(base, odd, n)
        if x == 1 or x == n - 1:
            continue
        for _ in range(twos - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def primes_between(low, high, most):
    """The primes strictly between low and high, the first `most` of them at most.

    Stopping early keeps a forged line with far-apart ends (3:d=2147483644) from testing and
    keeping every integer up to 2^31. Even numbers and those with a small factor are passed over
    without a test.
    """
    found = []
    n = low + 1
    while n < high:
        if n < SMALL_FACTORS_END:
            prime = is_prime(n)
        else:
            prime = n % 2 == 1 and math.gcd(n, SMALL_FACTORS) == 1 and passes_miller_rabin(n)
        if prime:
            found.append(n)
            if len(found) == most:
                break
        n += 1
    return found


# One range's end is the next one's start: the prime at or past it is asked for twice in a row.
@functools.lru_cache(maxsize=64)
def next_prime_at_or_after(n):
    while not is_prime(n):
        n += 1
    return n
