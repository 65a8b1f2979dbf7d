"""Whether a log's lines are records of the span, independently of the sieve: each a triple of
consecutive primes p < q < r = p + d (Miller-Rabin, exact for 64-bit numbers), p and d growing.
Used by report.py --verify and by the campaign's check of a range and of the merged log."""

from .formats import parse_record
from .primality import is_prime, primes_between


def not_a_triple(p, d):
    """None if p, p + d are primes with exactly one prime between them, else why not."""
    r = p + d
    if not is_prime(p):
        return f"p = {p} is not prime"
    if not is_prime(r):
        return f"r = p + d = {r} is not prime"
    between = primes_between(p, r, 2)
    if len(between) != 1:
        what = "none" if not between else f"at least 2 ({between[0]}, {between[1]})"
        return (f"{p}, {r} are not three consecutive primes with one between: primes strictly "
                f"between: {what}")
    return None


def is_triple(p, d):
    return not_a_triple(p, d) is None


def verify_records(path, lines):
    """Checks whole log lines [(line number, text)] independently of the sieve: (records
    verified, line numbers of repeats, None) or, at the first bad line, (.., .., (its number,
    why)). A line that is not a record line raises InputError."""
    previous = None
    repeats = []
    verified = 0
    for number, text in lines:
        if previous is not None and text == previous[1]:
            repeats.append(number)
            continue
        p, d = parse_record(path, number, text)
        if previous is not None and p <= previous[2]:
            why = f"p = {p} does not grow (line {previous[0]} has p = {previous[2]})"
        elif previous is not None and d <= previous[3]:
            why = f"d = {d} does not grow (line {previous[0]} has d = {previous[3]})"
        else:
            why = not_a_triple(p, d)
        if why is not None:
            return verified, repeats, (number, why)
        previous = (number, text, p, d)
        verified += 1
    return verified, repeats, None
