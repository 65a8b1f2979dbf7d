"""The record families beside the spans: what makes a family log's line a true record of its
family, the check of a whole log against the primes and its checkpoint's line, and the pairwise
chain from a log of candidates.

p < q < r are consecutive primes, g1 = q - p, g2 = r - q; 2 has no prime below it (g1 = 0, g2 =
1). gap: p, a record of g1; lonely: q, a record of min(g1, g2) (1 for q = 2); equidistant: q with
g1 = g2, a record of g1 among those; pairwise: q whose g1 and g2 both exceed the previous term's.
"""

from .formats import family_tally, log_digest, without_repeats
from .primality import is_prime, primes_between


def line_primes(family, record):
    """The primes a line names, as (p, q, r) (None where the line does not reach one)."""
    if family.name == "gap":
        return record.term, record.term + record.g1, None
    below = None if record.g1 == 0 else record.term - record.g1
    return below, record.term, record.term + record.g2


def family_value(family, record):
    """The value the family keeps records of, from the line's gaps."""
    if family.name == "lonely":
        return record.g2 if record.term == 2 else min(record.g1, record.g2)
    return record.g1


def wrong_primes(family, record):
    """Why a line's primes are not prime and consecutive, or None."""
    if family.name == "gap" and record.g1 == 0:
        return "g = 0 is no gap"
    if (record.g1 == 0) != (family.name != "gap" and record.term == 2):
        return ("g1 = 0, but only 2 has no prime below it" if record.g1 == 0 else
                "2 has no prime below it: g1 must be 0")
    if family.name != "gap" and record.g2 == 0:
        return "g2 = 0: r = q"
    p, q, r = line_primes(family, record)
    named = [("p = ", p), ("q = p + g = ", q)] if family.name == "gap" else \
        [("p = q - g1 = ", p), ("q = ", q), ("r = q + g2 = ", r)]
    ends = [(name, number) for name, number in named if number is not None]
    for name, number in ends:
        if not is_prime(number):
            return f"{name}{number} is not prime"
    for (_, low), (_, high) in zip(ends, ends[1:]):
        between = primes_between(low, high, 1)
        if between:
            return f"{low} and {high} are not consecutive primes: {between[0]} lies between"
    return None


def does_not_grow(family, previous, record, front):
    """Why a line is not a record after `previous` (number, record), or None; for pairwise
    candidates (front not None) why an earlier candidate matches it in both gaps."""
    number, before = previous
    if record.term <= before.term:
        name = "p" if family.name == "gap" else "q"
        return f"{name} = {record.term} does not grow (line {number} has {name} = {before.term})"
    if record.k <= before.k:
        return f"k = {record.k} does not grow (line {number} has k = {before.k})"
    if family.name != "pairwise":
        value, old = family_value(family, record), family_value(family, before)
        name = "d" if family.name == "lonely" else "g"
        if value <= old:
            return f"{name} = {value} does not grow (line {number} has {name} = {old})"
        return None
    if front is None:
        if record.g1 <= before.g1 or record.g2 <= before.g2:
            return (f"g = {record.g1},{record.g2} does not exceed the term before in both gaps "
                    f"(line {number} has g = {before.g1},{before.g2})")
        return None
    for earlier_number, earlier in front:
        if earlier.g1 >= record.g1 and earlier.g2 >= record.g2:
            return (f"g = {record.g1},{record.g2} is matched in both gaps by an earlier "
                    f"candidate (line {earlier_number} has g = {earlier.g1},{earlier.g2})")
    return None


def add_to_front(front, line):
    """The front after a new candidate that no member matches: the members it matches in both
    gaps left out, it added last."""
    record = line[1]
    return [(number, kept) for number, kept in front
            if not (record.g1 >= kept.g1 and record.g2 >= kept.g2)] + [line]


def pairwise_mode(tally, lines):
    """Whether pairwise.txt holds the chain or candidates: its checkpoint line says; without one,
    a log that begins at 2 is the chain from the bottom, any other is taken as candidates (the
    weaker check: a chain passes it too)."""
    if tally is not None:
        return tally.mode
    return "chain" if lines and lines[0][1].term == 2 else "front"


def check_family_log(family, path, lines, checkpoint, checkpoint_path, absent=None):
    """Checks a family log's whole lines [(line number, text, FamilyRecord)] on their own and
    against the checkpoint's family line; returns the lines to print. absent says why there is
    no checkpoint to check against, if there is none. Raises ValueError with the first fault,
    "path:line: why" or a sentence naming the files."""
    collapsed = without_repeats([(number, record) for number, _, record in lines])
    tally = family_tally(checkpoint, family.name)
    mode = pairwise_mode(tally, collapsed) if family.name == "pairwise" else None
    front = [] if mode == "front" else None
    previous = None
    for number, record in collapsed:
        why = wrong_primes(family, record)
        if why is None and family.name == "lonely" and record.value != family_value(family,
                                                                                    record):
            why = (f"d = {record.value} is not the distance to the nearest prime "
                   f"{family_value(family, record)}")
        if why is None and previous is not None:
            why = does_not_grow(family, previous, record, front)
        if why is not None:
            raise ValueError(f"{path}:{number}: {why}")
        if front is not None:
            front = add_to_front(front, (number, record))
        previous = (number, record)
    noun = "candidates" if mode == "front" else "records"
    out = [f"{path}: {len(collapsed)} {noun} verified"]
    kept_numbers = {number for number, _ in collapsed}
    repeats = [number for number, _, _ in lines if number not in kept_numbers]
    if repeats:
        out.append(f"{path}: {len(repeats)} repeated line{'s' if len(repeats) != 1 else ''} "
                   f"accepted (a stop between a line and its checkpoint): line "
                   f"{', '.join(str(n) for n in repeats)}")
    if tally is None:
        why = absent or f"{checkpoint_path} carries no {family.name} line"
        out.append(f"{path}: {why}: the log's records and digest not checked")
        return out
    texts = {number: text for number, text, _ in lines}
    out.extend(check_against_tally(family, path, collapsed, texts, tally, checkpoint_path))
    return out


def check_against_tally(family, path, collapsed, texts, tally, checkpoint_path):
    """The log's first tally.records lines (repeats collapsed) are the ones the checkpoint's
    family line counts, hash to its digest and end in its best (pairwise: its pairs); at most one
    line follows them, logged by a stop before its checkpoint."""
    where = f"{checkpoint_path}'s {family.name} line"
    counted = tally.records
    if len(collapsed) < counted:
        raise ValueError(f"{path} holds {len(collapsed)} line{'s' if len(collapsed) != 1 else ''}"
                         f", {where} counts {counted}: lines are missing")
    if len(collapsed) > counted + 1:
        raise ValueError(f"{path}:{collapsed[counted + 1][0]}: a line {where} does not count "
                         f"(it counts {counted}, and a stop leaves at most one more)")
    kept = collapsed[:counted]
    if log_digest(texts[number] for number, _ in kept) != tally.digest:
        raise ValueError(f"{path} is not the log {where}'s digest says: a line was changed, lost "
                         "or added")
    if family.name != "pairwise":
        if kept and tally.best != family_value(family, kept[-1][1]):
            raise ValueError(f"{where} has best {tally.best}, not {path}'s "
                             f"{family_value(family, kept[-1][1])} (line {kept[-1][0]})")
    else:
        expected = None
        if tally.mode == "front":
            front = []
            for line in kept:
                front = add_to_front(front, line)
            expected = tuple((record.g1, record.g2) for _, record in front)
        elif kept:
            expected = ((kept[-1][1].g1, kept[-1][1].g2),)
        if expected is not None and tally.pairs != expected:
            shown_pairs = " ".join(f"{g1},{g2}" for g1, g2 in tally.pairs) or "none"
            logged = " ".join(f"{g1},{g2}" for g1, g2 in expected) or "none"
            what = "front" if tally.mode == "front" else "last term's gaps"
            raise ValueError(f"{where} has the pairs {shown_pairs}, not the {what} of {path}: "
                             f"{logged}")
    out = [f"{path}: {counted} line{'s' if counted != 1 else ''} as {where} counts them "
           "(records and digest)"]
    if len(collapsed) > counted:
        out.append(f"{path}:{collapsed[-1][0]}: logged, its checkpoint not yet written (a stop; "
                   "the search logs it again on resume)")
    return out


def pairwise_chain(collapsed):
    """The chain from a search's candidates, where the search began at the bottom (its first
    candidate is 2, with nothing before it): each candidate kept that exceeds the last kept in
    both gaps. None where the term before the search is not known."""
    if not collapsed or collapsed[0][1].term != 2:
        return None
    chain = []
    for number, record in collapsed:
        if not chain or (record.g1 > chain[-1][1].g1 and record.g2 > chain[-1][1].g2):
            chain.append((number, record))
    return chain

