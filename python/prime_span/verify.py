"""`verify`: every finished range's files checked, and what the primes say of them; then the
merged log. The results are kept in DIR/certified.txt for `status` (its form formats.py's),
replaced whole under the lock of DIR/ranges."""

import os
import sys

from .check import check_primes, examine_finished_range, prime_counter, triple_start
from .durable import lock_directory, write_atomically
from .formats import CERTIFIED_NAME, LOG_NAME, InputError, certificates_bytes, family_named, \
    fingerprint, read_certificates, read_regular_file, reason, split_log
from .layout import RANGES_NAME, load_campaign, read_range
from .merged_search import family_logs, merged_files, merged_search
from .quorum import agreeing, read_results
from .triples import verify_records


def write_certified(campaign, results, quorums):
    """Adds this verify's results (and, for its ranges, their quorums) to certified.txt, under
    the campaign's lock for it (the ranges' directory's, which no search takes), so that two
    verifies at once keep both's results."""
    ranges = os.path.join(campaign["dir"], RANGES_NAME)
    lock = lock_directory(ranges, wait=True)
    try:
        certified, kept = read_certificates(campaign)
        certified.update(results)
        kept = {k: entry for k, entry in kept.items() if k not in results}
        kept.update(quorums)
        write_atomically(campaign["dir"], CERTIFIED_NAME,
                         certificates_bytes(campaign, certified, kept))
    finally:
        os.close(lock)


def quorum_line(results, quorums):
    """What a quorum certified, or None where no range's results were kept."""
    certified = sorted(k for k, (_, result) in results.items() if result == "ok")
    agreed = [k for k in certified if len(quorums.get(k, (None, []))[1]) >= 2]
    fewer = [k for k in certified if k not in agreed]
    least = min((len(quorums[k][1]) for k in agreed), default=0)
    return (f"quorum: {len(agreed)} of {len(certified)} certified range"
            f"{'s' if len(certified) != 1 else ''} returned alike by 2 or more hosts"
            + (f" (the fewest: {least})" if agreed else "")
            + (f"; not: {', '.join(str(k) for k in fewer[:20])}{', ...' if len(fewer) > 20 else ''}"
               if fewer else ""))


def verify_merged_log(log, records):
    """The merged log checked line by line, as report.py --verify checks it."""
    if not records:
        return "merged log: no record yet"
    try:
        lines, _ = split_log(LOG_NAME, log)
        verified, _, failure = verify_records(LOG_NAME, lines)
    except InputError as error:
        return f"merged log: line ?: {error}"
    if failure is None:
        return f"merged log: {verified} records verified"
    number, why = failure
    return f"merged log: line {number}, from range {records[number - 1][3]}: {why}"


def merged_logs(campaign, search):
    """(file name, merged log, its lines as (text, range)) of the merged log and of each family's
    (a MergedSearch's), a family line's range the one its triple's first prime lies in."""
    logs = [(LOG_NAME, merged_files(campaign, search)[0],
             [(text, k) for text, _, _, k in search.records])]
    for name, data in family_logs(search.families).items():
        family = family_named(name)
        lines = [(text, range_holding(campaign, triple_start(family, record)))
                 for text, record in search.families[name].lines]
        logs.append((family.log_name, data, lines))
    return logs


def range_holding(campaign, p):
    """The range whose bounds hold p (range 0 for None: the line of 2, which has no prime below
    it)."""
    return 0 if p is None else (p - campaign["from"]) // campaign["range-size"]


def merge_frontiers(data, log, lines, last):
    """The ranges j (-1: none) such that `data` is the merged log `log` up to the end of range
    j, the last merged range being `last`; `lines` are the merged lines' (text, range)."""
    frontiers, length, index = set(), 0, 0
    for j in range(-1, last + 1):
        while index < len(lines) and lines[index][1] <= j:
            length += len(lines[index][0]) + 2
            index += 1
        if len(data) == length:
            frontiers.add(j)
    return frontiers if log.startswith(data) else set()


def merged_logs_on_disk(campaign, logs, last):
    """None if DIR's logs, where a merge wrote them, are the ranges' merged logs, each up to the
    end of one range, the same for all (a merge from before more ranges finished); else why
    not. `logs` are (file name, merged log, its lines as (text, range)); `last` the last merged
    range. What is vouched for is DIR's files."""
    common, seen = None, []
    for name, log, lines in logs:
        path = os.path.join(campaign["dir"], name)
        if not os.path.lexists(path):
            continue
        try:
            data = read_regular_file(path, len(log) + 1)
        except OSError as error:
            return f'merged log: cannot read "{path}": {reason(error)}'
        frontiers = merge_frontiers(data, log, lines, last)
        if not frontiers:
            return (f'merged log: "{path}" is not the ranges\' merged log (a line lost, added or '
                    "changed): merge again")
        if common is not None and not common & frontiers:
            other = next((seen_path for seen_path, seen_frontiers in seen
                          if not seen_frontiers & frontiers), seen[0][0])
            return f'merged log: "{other}" and "{path}" are not of one merge: merge again'
        common = frontiers if common is None else common & frontiers
        seen.append((path, frontiers))
    return None


def command_verify(arguments):
    campaign = load_campaign(arguments.dir)
    pi = prime_counter(arguments.threads)
    failures = []
    # A range whose files cannot be read is named, and the others certified all the same.
    states, unread = [], []
    for k in range(campaign["count"]):
        try:
            states.append(read_range(campaign, k))
        except InputError as error:
            why = str(error)
            unread.append(k)
            failures.append(why)
            print(why if why.startswith(f"range {k}: ") else f"range {k}: {why}",
                  file=sys.stderr, flush=True)
    results = {}
    quorums = {}
    any_kept = False
    finished = [state for state in states if state["state"] == "finished"]
    # Every boundary counted once, in order.
    for n in sorted({n for state in finished for n in (state["low"] - 1, state["high"] - 1)}):
        pi(n)
    for state in finished:
        seen = (state["low"], state["high"], state["checkpoint"].data, state["log"],
                state["family_logs"])
        try:
            examined = examine_finished_range(campaign, state["k"])
            seen = (examined.low, examined.high, examined.checkpoint.data, examined.log,
                    examined.family_logs)
            check_primes(examined, pi)
            failure = None
        except InputError as error:
            failure = str(error)
        results[state["k"]] = (fingerprint(*seen), "ok" if failure is None else "failed")
        kept = read_results(state["path"])
        any_kept = any_kept or bool(kept)
        hosts = agreeing(kept, *seen[2:])
        if failure is None and hosts:
            quorums[state["k"]] = (fingerprint(*seen), hosts)
        if failure is not None:
            failures.append(failure)
            print(f"range {state['k']}: {failure}", file=sys.stderr, flush=True)
    merged_line = "merged log: not checked (a range fails)"
    if unread:
        merged_line = "merged log: not checked (a range's files are not read)"
    if not failures:
        search = merged_search(campaign, states)
        logs = merged_logs(campaign, search)
        merged_line = verify_merged_log(logs[0][1], search.records)
        on_disk = merged_logs_on_disk(campaign, logs,
                                      -1 if search.last is None else search.last.k)
        if on_disk is not None:
            merged_line = on_disk
        if merged_line.startswith("merged log: line") or on_disk is not None:
            failures.append(merged_line)
            print(merged_line, file=sys.stderr, flush=True)
        elif search.families:
            merged_line += "; families: " + ", ".join(
                f"{name} {len(merged_family.lines)}"
                for name, merged_family in search.families.items()) + " records"
    # The merged log's failure is no range's: the count is of the ranges that passed.
    certified = sum(1 for _, result in results.values() if result == "ok")
    print(f"{certified} of {len(finished)} finished range"
          f"{'s' if len(finished) != 1 else ''} certified"
          + (f" ({len(unread)} range{'s' if len(unread) != 1 else ''} not read)" if unread
             else "") + f"; {merged_line}")
    if any_kept:
        print(quorum_line(results, quorums))
    # Kept last: where they cannot be kept, what was found is shown all the same.
    try:
        write_certified(campaign, results, quorums)
    except InputError as error:
        sys.stdout.flush()
        print(f"prime-span-campaign verify: {error}: these results are not kept for status",
              file=sys.stderr)
        return 1
    return 1 if failures else 0
