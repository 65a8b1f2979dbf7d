"""The campaign's records as one unbroken search from its start would log them: the finished
ranges' logs merged in order up to the first unfinished range, each range checked, and the files
such a search leaves. `merge` writes them into DIR; `verify` checks DIR's logs against them.
Nothing here writes.

Each record family is merged as the spans are: a range's line is a record of the unbroken search
when it beats the running best, which starts at the campaign's (gap, lonely, equidistant). A
line's k counts the primes from the range's start: the merged line's counts them from the
campaign's, so the primes the earlier ranges walked are added and the line written anew.
Pairwise is a chain: a range's candidates (or, from the bottom, its chain) give the terms that
exceed the last one in both gaps, from the campaign's pairwise-best; where the term before the
campaign is not known, the merged log is the candidates of one search from its start: those that
no candidate before them matches in both gaps. Both are exact: every true term, and every
candidate of the unbroken search, is a candidate of its range.
"""

from dataclasses import dataclass, field, replace

from .check import examine_finished_range
from .families import add_to_front, family_value
from .formats import FamilyTally, InputError, carrying_checkpoint, checkpoint_bytes, \
    family_line, family_named, log_digest


@dataclass
class MergedFamily:
    """A family merged so far: its lines as merged [(text, FamilyRecord)], k chained; best the
    running best (gap, lonely, equidistant); for pairwise its mode ("chain" or "front") and
    pairs: the last term's gaps (or the campaign's pairwise-best before any), or the front of
    the candidates as families.add_to_front keeps it [(line index, FamilyRecord)]."""
    name: str
    lines: list = field(default_factory=list)
    best: int | None = None
    mode: str | None = None
    pairs: tuple = ()
    front: list = field(default_factory=list)


@dataclass(frozen=True)
class MergedSearch:
    """The campaign's records over its finished ranges: records as [(text, p, d, range)], best,
    the tally of the merged files' checkpoint, the last finished range's FinishedRange or None,
    the first unfinished state or None, and each family merged {name: MergedFamily}."""
    records: list
    best: int
    counted: tuple
    last: object
    stop: object
    families: dict


def merged_search(campaign, states):
    """The campaign's records over its finished ranges from `from`, in order, up to the first
    unfinished one, each range checked, with each family the campaign carries merged too, as a
    MergedSearch. InputError naming the first range that fails its check."""
    best = campaign["best"]
    records = []
    count = primes_sum = 0
    last = None
    stop = None
    families = family_starts(campaign)
    for state in states:
        if state["state"] != "finished":
            stop = state
            break
        try:
            last = examine_finished_range(campaign, state["k"])
        except InputError as error:
            raise InputError(f"range {state['k']}: {error}") from None
        for text, p, d in last.records:
            if d > best:
                records.append((text, p, d, state["k"]))
                best = d
        for name, merged_family in families.items():
            merge_family(merged_family, last.families[name], count)
        count += last.checkpoint.count
        primes_sum = (primes_sum + last.checkpoint.sum) % 2**64
    return MergedSearch(records, best, tally(campaign, count, primes_sum, records), last, stop,
                        families)


def family_starts(campaign):
    """{name: MergedFamily} of each family the campaign carries, before any range: its best
    below `from`; pairwise a chain after its term before (or from nothing, where `from` <= 2),
    else candidates."""
    starts = {}
    for name in campaign["families"]:
        best = campaign["family-best"][name]
        if name != "pairwise":
            starts[name] = MergedFamily(name, best=best)
        else:
            mode = "chain" if best is not None or campaign["from"] <= 2 else "front"
            starts[name] = MergedFamily(name, mode=mode, pairs=() if best is None else (best,))
    return starts


def merge_family(merged_family, lines, walked):
    """The next range's family lines [(text, FamilyRecord)] merged in; `walked` the primes the
    earlier ranges walked."""
    family = family_named(merged_family.name)
    for _, record in lines:
        if merged_family.mode is None:
            value = family_value(family, record)
            if value <= merged_family.best:
                continue
            merged_family.best = value
        elif merged_family.mode == "chain":
            before = merged_family.pairs
            if before and not (record.g1 > before[0][0] and record.g2 > before[0][1]):
                continue
            merged_family.pairs = ((record.g1, record.g2),)
        else:
            if any(kept.g1 >= record.g1 and kept.g2 >= record.g2
                   for _, kept in merged_family.front):
                continue
            merged_family.front = add_to_front(merged_family.front,
                                               (len(merged_family.lines), record))
            merged_family.pairs = tuple((kept.g1, kept.g2) for _, kept in merged_family.front)
        chained = replace(record, k=record.k + walked)
        merged_family.lines.append((family_line(family, chained), chained))


def family_tallies(families):
    """The merged checkpoint's family lines, as FamilyTally records, in the families' order."""
    return tuple(FamilyTally(name, merged_family.best, len(merged_family.lines),
                             log_digest(text for text, _ in merged_family.lines),
                             merged_family.mode, merged_family.pairs)
                 for name, merged_family in families.items())


def family_logs(families):
    """{name: the merged log's bytes} of each family."""
    return {name: b"".join(text + b"\r\n" for text, _ in merged_family.lines)
            for name, merged_family in families.items()}


def tally(campaign, count, primes_sum, records):
    return (campaign["from"], count, primes_sum, len(records),
            log_digest(text for text, _, _, _ in records))


def merged_files(campaign, search):
    """The log and checkpoint one unbroken search from `from` over the merged ranges (a
    MergedSearch) leaves; with families, the checkpoint carries them. Where no range is
    finished, the checkpoint stands at `from`: with families, the form that carries them from
    there (the campaign's starting values), so that a search resumed from it goes on as the
    merge does."""
    log = b"".join(text + b"\r\n" for text, _, _, _ in search.records)
    if search.last is None:
        if search.families:
            return log, carrying_checkpoint(campaign["from"], search.best, campaign["families"],
                                            campaign["family-best"])
        return log, checkpoint_bytes(campaign["from"], search.best)
    return log, checkpoint_bytes(search.last.checkpoint.start, search.best, search.counted,
                                 family_tallies(search.families))
