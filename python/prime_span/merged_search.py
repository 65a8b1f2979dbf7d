"""The campaign's records as one unbroken search from its start would log them: the finished
ranges' logs merged in order up to the first unfinished range, each range checked, and the two
files such a search leaves. `merge` writes them into DIR; `verify` checks DIR's log against
them. Nothing here writes."""

from .check import examine_finished_range
from .formats import InputError, checkpoint_bytes, log_digest


def merged(campaign, states):
    """The campaign's records over its finished ranges from `from`, in order, up to the first
    unfinished one, each range checked: (records as [(text, p, d, range)], best, tally of the
    merged files' checkpoint, the last finished range's FinishedRange or None, the first
    unfinished state or None). InputError naming the first range that fails its check."""
    best = campaign["best"]
    records = []
    count = primes_sum = 0
    last = None
    for state in states:
        if state["state"] != "finished":
            return records, best, tally(campaign, count, primes_sum, records), last, state
        try:
            last = examine_finished_range(campaign, state["k"])
        except InputError as error:
            raise InputError(f"range {state['k']}: {error}") from None
        for text, p, d in last.records:
            if d > best:
                records.append((text, p, d, state["k"]))
                best = d
        count += last.checkpoint.count
        primes_sum = (primes_sum + last.checkpoint.sum) % 2**64
    return records, best, tally(campaign, count, primes_sum, records), last, None


def tally(campaign, count, primes_sum, records):
    return (campaign["from"], count, primes_sum, len(records),
            log_digest(text for text, _, _, _ in records))


def merged_files(campaign, records, best, counted, last):
    """The log and checkpoint one unbroken search from `from` over the merged ranges leaves."""
    log = b"".join(text + b"\r\n" for text, _, _, _ in records)
    if last is None:
        return log, checkpoint_bytes(campaign["from"], best)
    return log, checkpoint_bytes(last.checkpoint.start, best, counted)
