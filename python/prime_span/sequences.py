"""The OEIS sequences a search's logs give, by A-number, and the check of one against a published
b-file, position by position."""

from .families import family_value, line_primes
from .formats import InputError
from .primality import primes_between


# Each sequence the logs give: its family and what a(n) is of a record: the line's p, q or r, or
# its value (span d, gap g, lonely d, equidistant g), or gap's k (pi(p)).
SEQUENCES = {
    "A031133": ("span", "p"), "A031134": ("span", "r"), "A031132": ("span", "d"),
    "A096265": ("span", "q"),
    "A002386": ("gap", "p"), "A000101": ("gap", "q"), "A005250": ("gap", "g"),
    "A005669": ("gap", "k"),
    "A023186": ("lonely", "q"), "A023187": ("lonely", "d"),
    "A058867": ("equidistant", "q"), "A058868": ("equidistant", "g"),
    "A087770": ("pairwise", "q"),
}
# --bfile's older names.
SEQUENCE_ALIASES = {"spans": "A031132", "primes": "A031133"}
# a(n) is a prime of the record's triple: a published term below the search's height must be in
# the log.
PRIMES = ("p", "q", "r")


def span_terms(what, records, path):
    """(a(n), the record's prime p, line number) of each span record (line number, p, d)."""
    terms = []
    for number, p, d in records:
        value = {"p": p, "r": p + d, "d": d}.get(what)
        if value is None:
            # The middle prime: the one prime between p and p + d in a true record.
            between = primes_between(p, p + d, 1)
            if not between:
                raise InputError(f"{path}:{number}: no prime between {p} and {p + d}: not three "
                                 "consecutive primes (see --verify)")
            value = between[0]
        terms.append((value, p, number))
    return terms


def family_terms(family, what, collapsed, k_offset=0):
    """(a(n), the term prime, line number) of each record (line number, FamilyRecord)."""
    terms = []
    for number, record in collapsed:
        p, q, r = line_primes(family, record)
        if family.name == "gap":
            value = {"p": p, "q": q, "g": record.g1, "k": record.k + k_offset}[what]
        else:
            value = {"q": q, "d": family_value(family, record), "g": record.g1}[what]
        terms.append((value, record.term, number))
    return terms


def compare_terms(sequence, terms, published, log_path, bfile_path, height, term_name):
    """Compares the log's terms [(n, a(n), term prime, line number)] with a published b-file's
    (line number, n, a(n) text), taken one by one as parse_bfile gives them: the lines to print
    where they agree, InputError naming the first n where they differ. height is where the
    search has come (the checkpoint's start), or None; term_name is how the term prime is called
    ("p" or "q")."""
    by_n = {n: (value, prime, number) for n, value, prime, number in terms}
    prime_valued = SEQUENCES[sequence][1] in PRIMES
    # Of the b-file only what is said of it is kept: its first and last n, the n in common, and
    # the first and last of its terms past the log's and before them.
    first_n = last_n = None
    common = []
    further, before = [], []
    for line, n, text in published:
        first_n = n if first_n is None else first_n
        last_n = n
        if n in by_n:
            value, _, number = by_n[n]
            if str(value) != text:
                raise InputError(f"{bfile_path}:{line}: {sequence} differs at n = {n}: {log_path} "
                                 f"has {value} (line {number}), {bfile_path} has {text}")
            common.append(n)
        elif (prime_valued and height is not None and terms and n > terms[-1][0]
              and int(text) < height):
            raise InputError(f"{bfile_path}:{line}: {sequence} differs at n = {n}: {log_path} "
                             f"has no term there though the search has come to {height}, "
                             f"{bfile_path} has {text}")
        if n > terms[-1][0]:
            further = [further[0] if further else (n, text), (n, text)]
        if n < terms[0][0]:
            before = [before[0] if before else (n, text), (n, text)]
    reached = "" if height is None else f" (the search has come to {height})"
    if common:
        out = [f"{sequence}: {log_path} and {bfile_path} agree at n = {common[0]} to "
               f"{common[-1]} ({len(common)} term{'s' if len(common) != 1 else ''})"]
    else:
        out = [f"{sequence}: {log_path} (n = {terms[0][0]} to {terms[-1][0]}) and {bfile_path} "
               f"(n = {first_n} to {last_n}) have no n in common"]
    beyond = [term for term in terms if term[0] > last_n]
    if beyond:
        out.append(f"{log_path} goes {len(beyond)} term{'s' if len(beyond) != 1 else ''} past "
                   f"{bfile_path}: n = {beyond[0][0]} to {beyond[-1][0]}, up to "
                   f"{term_name} = {beyond[-1][2]}{reached}")
    if further:
        count = further[-1][0] - further[0][0] + 1
        top = f", up to {further[-1][1]}" if prime_valued else ""
        out.append(f"{bfile_path} goes {count} term{'s' if count != 1 else ''} "
                   f"further: n = {further[0][0]} to {further[-1][0]}{top}{reached}")
    if before:
        out.append(f"{bfile_path}'s n = {before[0][0]} to {before[-1][0]} come before "
                   f"{log_path}'s first term (n = {terms[0][0]})")
    if not beyond and not further:
        out.append(f"{log_path} ends where {bfile_path} ends{reached}")
    return out
