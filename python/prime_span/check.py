"""The check of a range's files: is this range K's result, finished, searched whole, its log
exactly what the walk logged?

One way to ask, whatever is asked: each check returns what it found or raises InputError, its
text the one line that says why not. examine_finished_range is what a finished range's files
themselves can show, cheaply, and takes a directory other than the range's own, for files sent
back from elsewhere that are to be checked before they replace the range's; check_primes adds
what the primes say (each log line a true triple, the count of primes walked primecount's);
check_range_state checks a range as read_range read it, finished or not; survey_ranges sorts
them all. Nothing here writes.
"""

import os
import signal
import subprocess
import sys
from dataclasses import dataclass, field

from .children import dying_with
from .families import add_to_front, check_against_tally, check_family_log, does_not_grow, \
    wrong_primes
from .formats import CHECKPOINT_NAME, LOG_NAME, NUMBER, U64_MAX, InputError, family_named, \
    family_tally, log_digest, parse_family_log, parse_record, reason, split_log, without_repeats
from .layout import check_carried_families, range_bounds, range_directory, read_family_logs, \
    read_range, read_search_files
from .primality import next_prime_at_or_after
from .triples import is_triple, verify_records


@dataclass(frozen=True)
class FinishedRange:
    """A finished range's files as checked: records are (text, p, d), repeats collapsed;
    family_logs {name: bytes or None} of every family the campaign searches, families {name:
    [(text, FamilyRecord)]} their lines, repeats collapsed."""
    k: int
    low: int
    high: int
    directory: str
    checkpoint: object
    log: bytes | None
    records: list
    family_logs: dict = field(default_factory=dict)
    families: dict = field(default_factory=dict)


def read_log_lines(path, data, low, high, cut_allowed):
    """The log's record lines as [(line number, text, p, d)], repeats collapsed, each p in
    [low, high) and p and d growing; InputError naming the first line that is not."""
    if not data:
        # No line logged yet (an empty log: its creation reached the disk, its first line not).
        return []
    lines, cut = split_log(path, data)
    if cut is not None and not cut_allowed:
        raise InputError(f"{path}:{cut}: last line cut short (no CR LF at its end)")
    records = []
    for number, text in without_repeats(lines):
        p, d = parse_record(path, number, text)
        if not low <= p < high:
            raise InputError(f"{path}:{number}: p = {p} is outside the range [{low}, {high})")
        if records and (p <= records[-1][2] or d <= records[-1][3]):
            raise InputError(f"{path}:{number}: {text.decode()} does not grow from the line "
                             "before")
        records.append((number, text, p, d))
    return records


def check_origin(checkpoint, low):
    """A count of primes in the checkpoint, if any, counted from the range's start."""
    if checkpoint.origin is not None and checkpoint.origin != low:
        raise InputError(f"its count starts at {checkpoint.origin}, not at the range's start "
                         f"{low}")


def check_best(checkpoint, best, where=""):
    """The checkpoint's best span is the log's (`where` its line, for the message)."""
    if checkpoint.best != best:
        raise InputError(f"its checkpoint's best span {checkpoint.best} is not its log's "
                         f"{best}{where}")


def check_tally(checkpoint, low):
    """The count line there, counted from the range's start, and saying what the log holds."""
    if checkpoint.origin is None:
        raise InputError("its checkpoint holds no prime count")
    check_origin(checkpoint, low)
    if checkpoint.records is None:
        raise InputError("its checkpoint does not say what its log holds (an older "
                         "prime-span-records-parallel wrote it): search the range again")


def check_logged(path, checkpoint, lines):
    """The first checkpoint.records lines are the ones the checkpoint's digest and best say."""
    records = checkpoint.records
    if len(lines) < records:
        raise InputError(f'"{path}" holds {len(lines)} record line'
                         f"{'s' if len(lines) != 1 else ''}, its checkpoint says {records}: "
                         "lines are missing")
    best = lines[records - 1][3] if records else 0
    check_best(checkpoint, best, f" (line {lines[records - 1][0]})" if records else "")
    if log_digest(text for _, text, _, _ in lines[:records]) != checkpoint.digest:
        raise InputError(f'"{path}" is not the log its checkpoint\'s digest says: a line was '
                         "changed, lost or added")


def examine_finished_range(campaign, k, directory=None):
    """Range k's files in `directory` (default: its own, DIR/ranges/K) as a FinishedRange;
    InputError with the reason, in one line, they are not range k's finished result.

    `campaign` is the description as read_description or load_campaign returns it; the range's
    bounds [low, high) come from it. Checked: the checkpoint ("start3.txt", a regular file read
    without blocking) stands on the first prime at or past high, its count of primes starts at
    low, and its third line says what the log holds (records and digest); the log ("out3.txt",
    missing only if no record was logged) is whole CR LF lines, each p in [low, high), p and d
    growing (a line repeated right after itself counted once), exactly as many as the
    checkpoint's records, hashing to its digest, the last one's span the checkpoint's best, and,
    where the range holds a prime, the first one its first triple; in a campaign with record
    families, each family's log against its line in the checkpoint (check_finished_families).
    Not checked: whether the lines are true triples of consecutive primes and whether the count
    is pi's: check_primes does that.
    """
    directory = range_directory(campaign, k) if directory is None else directory
    checkpoint, log = read_search_files(directory)
    return examine_files(campaign, k, directory, checkpoint, log)


def examine_files(campaign, k, directory, checkpoint, log, family_logs=None):
    """examine_finished_range on files already read from `directory`; family_logs as
    layout.read_family_logs reads them, read from `directory` where not given.

    Each family the campaign searches is checked as check_finished_families says."""
    check_carried_families(campaign, directory, checkpoint)
    if family_logs is None:
        family_logs = read_family_logs(directory, campaign["families"])
    low, high = range_bounds(campaign, k)
    end = next_prime_at_or_after(high)
    if checkpoint.start < high:
        raise InputError(f"not finished: its checkpoint stands at {checkpoint.start}, below its "
                         f"end {high}")
    if checkpoint.start != end:
        raise InputError(f"its checkpoint stands at {checkpoint.start}, not at {end}, the "
                         f"first prime at or past its end {high}")
    check_tally(checkpoint, low)
    log_path = os.path.join(directory, LOG_NAME)
    lines = read_log_lines(log_path, log, low, high, cut_allowed=False)
    check_logged(log_path, checkpoint, lines)
    if len(lines) > checkpoint.records:
        raise InputError(f"{log_path}:{lines[checkpoint.records][0]}: a line its checkpoint "
                         f"does not count (its checkpoint says {checkpoint.records})")
    check_first_line(log_path, low, high, lines)
    families = check_finished_families(campaign["families"], directory, checkpoint,
                                       family_logs, low, high)
    return FinishedRange(k, low, high, directory, checkpoint, log,
                         [(text, p, d) for _, text, p, d in lines],
                         {name: family_logs.get(name) for name in campaign["families"]},
                         {name: [(text, record) for _, text, record in lines]
                          for name, lines in families.items()})


# ---- The record families' logs ----------------------------------------------------------------

def read_family_lines(family, path, data, low, high, mode, cut_allowed):
    """A family log's lines as [(line number, text, FamilyRecord)], repeats collapsed, each
    line's triple's first prime in [low, high) (q and r may lie past high; the line of 2, which
    has no prime below it, only where low <= 2), growing as the family's records do (pairwise
    candidates in front mode: none matched in both gaps by an earlier one); InputError naming
    the first line that is not."""
    lines, cut = parse_family_log(family, path, data)
    if cut is not None and not cut_allowed:
        raise InputError(f"{path}:{cut}: last line cut short (no CR LF at its end)")
    collapsed = without_repeats(lines)
    front = [] if mode == "front" else None
    previous = None
    for number, text, record in collapsed:
        p = triple_start(family, record)
        if p is None and low > 2:
            raise InputError(f"{path}:{number}: the line of 2, which has no prime below it, in a "
                             f"range from {low}")
        if p is not None and not low <= p < high:
            raise InputError(f"{path}:{number}: p = {p} is outside the range [{low}, {high})")
        why = None if previous is None else does_not_grow(family, previous, record, front)
        if why is not None:
            raise InputError(f"{path}:{number}: {why}")
        if front is not None:
            front = add_to_front(front, (number, record))
        previous = (number, record)
    return collapsed


def triple_start(family, record):
    """The first prime of a family line's triple (or gap): the range it belongs to holds it;
    None for the line of 2, which has none."""
    if family.name == "gap":
        return record.term
    return None if record.g1 == 0 else record.term - record.g1


def starting_mode(low):
    """The pairwise mode a range's search starts in: the chain from nothing at the bottom, else
    candidates, nothing being known below the range."""
    return "chain" if low <= 2 else "front"


def check_mode(family, tally, checkpoint_path, low):
    """Pairwise in the mode a range's search starts in, and stays in."""
    if family.name == "pairwise" and tally.mode != starting_mode(low):
        raise InputError(f"{checkpoint_path}'s pairwise line is in {tally.mode} mode, where a "
                         f"search of a range from {low} is in {starting_mode(low)} mode")


def check_family_tally(family, path, collapsed, tally, checkpoint_path):
    """The lines are the ones the checkpoint's family line counts (families.py's check), at
    most one more; where none is counted, the family still at a range's start."""
    where = f"{checkpoint_path}'s {family.name} line"
    try:
        check_against_tally(family, path, [(number, record) for number, _, record in collapsed],
                            {number: text for number, text, _ in collapsed}, tally,
                            checkpoint_path)
    except ValueError as error:
        raise InputError(str(error)) from None
    if tally.records == 0 and (tally.best or 0) != 0 or \
            tally.records == 0 and tally.mode == "chain" and tally.pairs:
        raise InputError(f"{where} counts no line, but does not stand where a range starts "
                         "(nothing to beat)")


def check_finished_families(names, directory, checkpoint, family_logs, low, high):
    """Each family's log of a finished range: whole CR LF lines in its form, inside the range and
    growing (read_family_lines), exactly as many as the checkpoint's family line counts, hashing
    to its digest, the last one's value its best; each k at most the primes the range walked
    (gap's, whose term is p) or one more (a term q may be the first prime past the range); the
    first line pinned where it is always a record (first_family_line). {name: lines}."""
    checkpoint_path = os.path.join(directory, CHECKPOINT_NAME)
    found = {}
    for name in names:
        family = family_named(name)
        path = os.path.join(directory, family.log_name)
        tally = family_tally(checkpoint, name)
        check_mode(family, tally, checkpoint_path, low)
        lines = read_family_lines(family, path, family_logs.get(name), low, high, tally.mode,
                                  cut_allowed=False)
        check_family_tally(family, path, lines, tally, checkpoint_path)
        if len(lines) > tally.records:
            raise InputError(f"{path}:{lines[tally.records][0]}: a line its checkpoint's {name} "
                             f"line does not count (it counts {tally.records})")
        most = checkpoint.count + (0 if name == "gap" else 1)
        for number, _, record in lines:
            if record.k > most:
                raise InputError(f"{path}:{number}: k = {record.k}, where the range walked "
                                 f"{checkpoint.count} primes")
        expected = first_family_line(name, low, high)
        if expected is not None and not lines:
            raise InputError(f'"{path}" holds no line, where [{low}, {high}) holds primes: '
                             f"{expected.decode()} is always a record")
        if expected is not None and lines[0][1] != expected:
            raise InputError(f"{path}:{lines[0][0]}: {lines[0][1].decode()} is not the range's "
                             f"first {'gap' if name == 'gap' else 'triple'} {expected.decode()}, "
                             "which its search logs first")
        found[name] = lines
    return found


def first_family_line(name, low, high):
    """The line a search of [low, high) logs first in a family where one is always a record:
    gap's first gap, lonely's and pairwise's first triple (the line of 2 where low <= 2);
    equidistant has none; None where the range holds no prime (or it ends past 2^64 - 1)."""
    if name == "equidistant":
        return None
    if low <= 2:
        if high <= 2:
            return None
        return b"2:d=1 g=0,1 k=1" if name == "lonely" else \
            b"2:g=1 k=1" if name == "gap" else b"2:g=0,1 k=1"
    p = next_prime_at_or_after(low)
    if p >= high or p >= U64_MAX:
        return None
    q = next_prime_at_or_after(p + 1)
    if name == "gap":
        return f"{p}:g={q - p} k=1".encode() if q <= U64_MAX else None
    r = next_prime_at_or_after(q + 1) if q < U64_MAX else U64_MAX + 1
    if r > U64_MAX:
        return None
    g1, g2 = q - p, r - q
    if name == "lonely":
        return f"{q}:d={min(g1, g2)} g={g1},{g2} k=2".encode()
    return f"{q}:g={g1},{g2} k=2".encode()


def check_unfinished_families(campaign, state):
    """A stopped or running range's family logs checked as far as they can be: inside the range
    and growing; stopped, each holds what its checkpoint's line says and at most one line more,
    logged by a stop before the checkpoint caught up, which must be a true one past the
    checkpoint. At the range's start with no count, no family log may hold a line: the program
    refuses to resume there."""
    checkpoint = state["checkpoint"]
    checkpoint_path = os.path.join(state["path"], CHECKPOINT_NAME)
    for name in campaign["families"]:
        family = family_named(name)
        path = os.path.join(state["path"], family.log_name)
        data = state["family_logs"].get(name)
        if checkpoint.origin is None:
            if data:
                raise InputError(f'"{path}" holds lines, where its checkpoint at the range\'s '
                                 "start carries no family (an older search's log left in "
                                 "place): move it away")
            continue
        tally = family_tally(checkpoint, name)
        check_mode(family, tally, checkpoint_path, state["low"])
        lines = read_family_lines(family, path, data, state["low"], state["high"], tally.mode,
                                  cut_allowed=True)
        if state["state"] == "searching":
            continue
        check_family_tally(family, path, lines, tally, checkpoint_path)
        if len(lines) > tally.records:
            number, _, record = lines[-1]
            p = triple_start(family, record)
            if (p if p is not None else 2) < checkpoint.start or \
                    wrong_primes(family, record) is not None:
                raise InputError(f"{path}:{number}: a line past its checkpoint that its search "
                                 "did not log")


def first_triple(low, high):
    """The line a search of [low, high) logs first: its first triple, which beats the best of 0
    that a range starts from; None where the range holds no prime (or the triple ends past
    2^64 - 1)."""
    p = next_prime_at_or_after(low)
    if p >= high:
        return None
    r = next_prime_at_or_after(next_prime_at_or_after(p + 1) + 1)
    return f"{p}:d={r - p}".encode() if r <= U64_MAX else None


def check_first_line(path, low, high, lines):
    """A finished range that holds a prime logged at least one record, its first triple first:
    what the check can pin without walking the range."""
    expected = first_triple(low, high)
    if expected is None:
        return
    if not lines:
        raise InputError(f'"{path}" holds no record line, where [{low}, {high}) holds primes: '
                         f"its first triple {expected.decode()} is always a record")
    if lines[0][1] != expected:
        raise InputError(f"{path}:{lines[0][0]}: {lines[0][1].decode()} is not the range's first "
                         f"triple {expected.decode()}, which its search logs first")


def check_unfinished_range(path, checkpoint, log, low, high, searching):
    """A stopped or running range's files checked as far as they can be: its log's lines inside
    the range and growing, counted from its start; stopped, the log holds what its checkpoint
    says, and at most one line more (logged by a stop before the checkpoint caught up), which
    must be a true triple past the checkpoint; at the range's start with no count, that line
    is the range's first triple."""
    check_origin(checkpoint, low)
    if checkpoint.origin is None and checkpoint.start != low:
        raise InputError(f"its checkpoint stands at {checkpoint.start} with no count of primes "
                         "from the range's start")
    lines = read_log_lines(path, log, low, high, cut_allowed=True)
    if searching:
        return
    if checkpoint.records is not None:
        check_logged(path, checkpoint, lines)
        saved = checkpoint.records
    elif checkpoint.origin is None:
        # At the range's start, nothing walked: a stop may have logged its first record only.
        check_reset_log(path, lines, low, high)
        return
    else:
        saved = len(lines) - (1 if lines and lines[-1][3] > checkpoint.best else 0)
        if checkpoint.origin is not None:
            check_best(checkpoint, lines[saved - 1][3] if saved else 0)
    if len(lines) > saved + 1:
        raise InputError(f"{path}:{lines[saved + 1][0]}: more lines than its checkpoint says "
                         f"({saved})")
    if len(lines) == saved + 1:
        number, _, p, d = lines[-1]
        if p < checkpoint.start or not is_triple(p, d):
            raise InputError(f"{path}:{number}: a line past its checkpoint that its search did "
                             "not log")


def check_reset_log(path, lines, low, high):
    """A checkpoint at the range's start with no count: its log holds nothing, or the one line a
    stop logged before its first checkpoint, the range's first triple. More is an older search's
    log left beside a reset checkpoint, which no search of the range can end with."""
    if len(lines) > 1:
        raise InputError(f"{path}:{lines[1][0]}: more lines than its checkpoint at the range's "
                         "start allows (1): an older search's log left in place")
    if lines and lines[0][1] != first_triple(low, high):
        raise InputError(f"{path}:{lines[0][0]}: {lines[0][1].decode()} is not the range's first "
                         "triple, the one line its checkpoint at the range's start allows")


def check_range_state(campaign, state):
    """Checks that a range's files, as read_range read them, are as its state says (finished:
    the check of a finished range; else as far as a stopped or running one can be checked);
    InputError "STATE, but why not" if not: what status shows as BAD."""
    try:
        if state["state"] == "finished":
            examine_files(campaign, state["k"], state["path"], state["checkpoint"], state["log"],
                          state["family_logs"])
        else:
            check_unfinished_range(state["log_path"], state["checkpoint"], state["log"],
                                   state["low"], state["high"], state["state"] == "searching")
            check_unfinished_families(campaign, state)
    except InputError as error:
        raise InputError(f"{state['state']}, but {error}") from None


def survey_ranges(campaign):
    """The ranges as a sender of ranges sees them: (the finished ones that pass their check, the
    ones to search, {range: why it is bad}). A bad range, finished or not, is to be mended, not
    searched: its files as they stand would fail at any door."""
    finished, waiting, bad = [], [], {}
    for k in range(campaign["count"]):
        try:
            state = read_range(campaign, k)
            check_range_state(campaign, state)
        except InputError as error:
            bad[k] = str(error)
            continue
        (finished if state["state"] == "finished" else waiting).append(k)
    return finished, waiting, bad


def not_sent_line(k, why):
    """The line that names a bad range that is not sent out to be searched."""
    return f"{why if why.startswith(f'range {k}: ') else f'range {k}: {why}'}: not sent out"


# ---- What the primes say ----------------------------------------------------------------------

# primecount in this machine's Python (Debian's python3-primecountpy), in a process of its own:
# importing it (cysignals) replaces the handlers of SIGINT and SIGHUP, and a stop in the midst of
# a count, caught there in any of primecount's threads, ends the process with status 0 or in a
# crash. There the stops are blocked and it dies with this process; here they are handled at
# once, however long a count takes. It answers "ready" or "missing", then a count per number.
COUNTER_CODE = """
import sys
try:
    from primecountpy import primecount
except ImportError:
    print("missing", flush=True)
    sys.exit()
print("ready", flush=True)
for line in sys.stdin:
    print(primecount.prime_pi(int(line)), flush=True)
"""


def prime_counter(threads=None):
    """pi(n) for any n (0 below 2), each n counted once: primecount in a process of this
    machine's Python (Debian's python3-primecountpy, with python3-cysignals-bare), else the
    primecount command (Debian's primecount-bin) on `threads` threads."""
    cache = {}
    counter = []

    def in_process(n):
        if not counter:
            counter.append(start_counter())
        if counter[0] is None:
            return None
        try:
            counter[0].stdin.write(f"{n}\n".encode())
            counter[0].stdin.flush()
            answer = counter[0].stdout.readline().strip()
        except OSError:
            answer = b""
        if not answer.isdigit():
            raise InputError(f"primecount {n}: python3-primecountpy ended without a count")
        return int(answer)

    def count(n):
        # primecountpy takes a C long: the command counts past 2^63 - 1.
        found = in_process(n) if n < 2**63 else None
        return primecount_command(n, threads) if found is None else found

    def pi(n):
        if n < 2:
            return 0
        if n not in cache:
            cache[n] = count(n)
        return cache[n]
    return pi


def start_counter():
    """The process that counts with python3-primecountpy, or None where it cannot be had."""
    try:
        process = subprocess.Popen([sys.executable, "-B", "-c", COUNTER_CODE],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   preexec_fn=dying_with(os.getpid(), signal.SIGKILL,
                                                         stops_blocked=True))
    except OSError:
        return None
    if process.stdout.readline().strip() != b"ready":
        process.stdin.close()
        process.wait()
        return None
    return process


def primecount_command(n, threads):
    command = ["primecount", str(n)] + ([] if threads is None else ["-t", str(threads)])
    try:
        done = subprocess.run(command, capture_output=True, text=True, check=False,
                              preexec_fn=dying_with(os.getpid()))
    except OSError as error:
        raise InputError(f'cannot run "primecount": {reason(error)} (Debian: primecount-bin, or '
                         "python3-primecountpy)") from None
    if done.returncode != 0 or not NUMBER.fullmatch(done.stdout.strip()):
        why = (done.stderr.strip().splitlines() or ["no count"])[-1]
        raise InputError(f"primecount {n}: {why}")
    return int(done.stdout.strip())


def check_primes(finished, pi):
    """Checks what the primes say of a FinishedRange (as examine_finished_range returns it);
    InputError, its text the reason in one line, if they say it is not the range's result.

    The primes say: every log line p:d=d is three consecutive primes p < q < p + d (Miller-Rabin,
    exact for 64-bit numbers), every family line's primes are consecutive and lonely's distance
    the nearer of its two gaps, equidistant's first line the range's first balanced prime (the
    walk that finds it is too slow for status), and the checkpoint's count of primes walked is
    pi(high - 1) - pi(low - 1), pi from primecount (`pi`, as prime_counter returns it; give one
    for many ranges, so that each boundary is counted once). The count shows that as many primes
    were walked as the range holds: a piece skipped or walked twice changes it, unless another
    piece with as many primes was doubled or skipped too. The sum of the primes walked is not
    checked (no independent sum is at hand): compare checks it against a second sweep.
    """
    if finished.log:
        path = os.path.join(finished.directory, LOG_NAME)
        lines, _ = split_log(path, finished.log)
        _, _, failure = verify_records(path, lines)
        if failure is not None:
            raise InputError(f"{path}:{failure[0]}: {failure[1]}")
    checkpoint_path = os.path.join(finished.directory, CHECKPOINT_NAME)
    for name, data in finished.family_logs.items():
        # Each line's primes (and lonely's distance), by families.py's check of a whole log.
        family = family_named(name)
        path = os.path.join(finished.directory, family.log_name)
        lines, _ = parse_family_log(family, path, data)
        try:
            check_family_log(family, path, lines, finished.checkpoint, checkpoint_path)
        except ValueError as error:
            raise InputError(str(error)) from None
    if "equidistant" in finished.families:
        check_first_balanced(finished)
    expected = pi(finished.high - 1) - pi(finished.low - 1)
    if finished.checkpoint.count != expected:
        raise InputError(f"counted {finished.checkpoint.count} primes in [{finished.low}, "
                         f"{finished.high}), primecount says {expected}: a piece was skipped or "
                         "repeated")


def first_balanced_line(low, high):
    """The equidistant line a search of [low, high) logs first: its first triple with g1 = g2,
    which always beats the 0 a range starts from, and its k; None where there is none (or it
    ends past 2^64 - 1). Found by walking the primes from low: some hundred at 10^18, a few ms,
    which is why verify pins it and status does not."""
    p = next_prime_at_or_after(low)
    if p >= high or p >= U64_MAX:
        return None
    q, k = next_prime_at_or_after(p + 1), 2
    while p < high and q < U64_MAX:
        r = next_prime_at_or_after(q + 1)
        if r > U64_MAX:
            return None
        if q - p == r - q:
            return f"{q}:g={q - p} k={k}".encode()
        p, q, k = q, r, k + 1
    return None


def check_first_balanced(finished):
    """A finished range's equidistant log begins with the range's first balanced triple: a
    family taken on part way (a search without it, then with it) logs its first line higher,
    and no other line shows that it missed those below."""
    path = os.path.join(finished.directory, family_named("equidistant").log_name)
    lines = finished.families["equidistant"]
    expected = first_balanced_line(finished.low, finished.high)
    if expected is None or lines and lines[0][0] == expected:
        return
    if not lines:
        raise InputError(f'"{path}" holds no line, where [{finished.low}, {finished.high}) holds '
                         f"the balanced prime of {expected.decode()}, always a record: the "
                         "family was not searched from the range's start")
    raise InputError(f'"{path}": its first line {lines[0][0].decode()} is not the range\'s '
                     f"first balanced triple {expected.decode()}, which its search logs first "
                     "(the family taken on part way?)")
