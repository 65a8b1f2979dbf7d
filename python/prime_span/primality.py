"""Primality of 64-bit numbers, independent of the sieve the programs use."""

# The first twelve primes: exact for every n below 318665857834031151167461 (about 3.18 * 10^23,
# the least composite that passes them all; 3.3 * 10^24 is the bound for the bases up to 41), so
# for every 64-bit number.
MILLER_RABIN_BASES = (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37)


def is_prime(n):
    """Deterministic Miller-Rabin with the bases 2 to 37, exact for all n < 3.18 * 10^23."""
    if n < 2:
        return False
    for base in MILLER_RABIN_BASES:
        if n % base == 0:
            return n == base
    odd = n - 1
    twos = 0
    while odd % 2 == 0:
        odd //= 2
        twos += 1
    for base in MILLER_RABIN_BASES:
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
    keeping every integer up to 2^31.
    """
    found = []
    for n in range(low + 1, high):
        if is_prime(n):
            found.append(n)
            if len(found) == most:
                break
    return found


def next_prime_at_or_after(n):
    while not is_prime(n):
        n += 1
    return n
