"""`verify`: every finished range's log and count checked, and the merged log; the results kept
in DIR/certified.txt for `status`."""

import hashlib
import os
import subprocess
import sys

from .formats import LOG_NAME, NUMBER, InputError, read_regular_file, reason, split_log, \
    write_atomically
from .layout import CERTIFIED_NAME, MAX_RANGES, all_states, check_finished_start, \
    load_campaign, range_records
from .merge import merged, merged_files
from .report import verify_log, verify_records


def fingerprint(state):
    digest = hashlib.sha256(state["checkpoint"] + b"\0" + (state["log"] or b""))
    return digest.hexdigest()[:32]


def read_certified(campaign):
    """{range: (fingerprint, "ok" or "failed")} from the last verify, if any."""
    path = os.path.join(campaign["dir"], CERTIFIED_NAME)
    certified = {}
    try:
        data = read_regular_file(path, 64 * MAX_RANGES)
    except OSError:
        return certified
    for line in data.decode("ascii", "replace").splitlines():
        words = line.split(" ")
        if len(words) == 3 and NUMBER.fullmatch(words[0]) and words[2] in ("ok", "failed"):
            certified[int(words[0])] = (words[1], words[2])
    return certified


def primecount_pi(n, threads):
    """pi(n) from primecount; pi of a negative number is 0."""
    if n < 2:
        return 0
    command = ["primecount", str(n)]
    if threads is not None:
        command += ["-t", str(threads)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, check=False)
    except OSError as error:
        raise InputError(f'cannot run "primecount": {reason(error)} (Debian: primecount-bin)') \
            from None
    if done.returncode != 0 or not NUMBER.fullmatch(done.stdout.strip()):
        why = (done.stderr.strip().splitlines() or ["no count"])[-1]
        raise InputError(f"primecount {n}: {why}")
    return int(done.stdout.strip())


def verify_range(state, pi):
    """None if range k is certified, else the failure's line."""
    k = state["k"]
    try:
        check_finished_start(state)
        range_records(state)
        if state["log"]:
            verify_log(state["log_path"], state["log"])
    except InputError as error:
        text = str(error)
        return text if text.startswith(f"range {k}:") else f"range {k}: {text}"
    counted = state["counted"]
    if counted is None:
        return f"range {k}: not certified: its checkpoint holds no prime count"
    origin, count, _ = counted
    if origin != state["low"]:
        return (f"range {k}: not certified: its count starts at {origin}, not at the range's "
                f"start {state['low']}")
    expected = pi(state["high"] - 1) - pi(state["low"] - 1)
    if count != expected:
        return (f"range {k}: counted {count} primes in [{state['low']}, {state['high']}), "
                f"primecount says {expected}: a piece was skipped or repeated")
    return None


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


def command_verify(arguments):
    campaign = load_campaign(arguments.dir)
    states = all_states(campaign)
    cache = {}

    def pi(n):
        if n not in cache:
            cache[n] = primecount_pi(n, arguments.threads)
        return cache[n]

    failures = []
    certified = read_certified(campaign)
    finished = [state for state in states if state["state"] == "finished"]
    for state in finished:
        failure = verify_range(state, pi)
        certified[state["k"]] = (fingerprint(state), "ok" if failure is None else "failed")
        if failure is not None:
            failures.append(failure)
            print(failure, file=sys.stderr, flush=True)
    lines = "".join(f"{k} {certified[k][0]} {certified[k][1]}\n" for k in sorted(certified)
                    if k < campaign["count"])
    write_atomically(campaign["dir"], CERTIFIED_NAME, lines.encode())
    merged_line = "merged log: not checked (a range fails)"
    if not failures:
        records, best, total, last, _ = merged(campaign, states)
        log, _ = merged_files(campaign, records, best, total, last)
        merged_line = verify_merged_log(log, records)
        if merged_line.startswith("merged log: line"):
            failures.append(merged_line)
            print(merged_line, file=sys.stderr, flush=True)
    print(f"{len(finished) - len(failures)} of {len(finished)} finished range"
          f"{'s' if len(finished) != 1 else ''} certified by primecount; {merged_line}")
    return 1 if failures else 0
