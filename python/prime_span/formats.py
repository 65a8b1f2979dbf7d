"""The two files of a search, as the programs write them, and how this package reads and writes
files.

The record log ("out3.txt") holds one line "p:d=d" and CR LF per record; a stop between a
record's line and its checkpoint leaves the line repeated right after itself. The checkpoint
("start3.txt") is "start CR LF best"; the parallel program adds a line "origin count sum records
digest" with the count and sum (mod 2^64) of the primes it walked in [origin, start), how many
record lines it logged since origin (a repeat counted once) and their 64-bit FNV-1a digest: the
last `records` lines of the log, repeats collapsed, hash to `digest`. Its older form of that line,
"origin count sum", says nothing of the log; both are read.

The parallel program also keeps record families, each in a log of its own ("gap.txt",
"lonely.txt", "equidistant.txt", "pairwise.txt") under the same rules as the record log, and
each with a line in the checkpoint after the third: "gap BEST RECORDS DIGEST" (lonely and
equidistant alike) and "pairwise MODE RECORDS DIGEST PAIRS...", in that order, only those
carried. Published b-files, "n a(n)" a line, are read here too.

The campaign tool's own files: a campaign's description ("campaign.txt", a line "key number"
for each of from, to, range-size, best, first-index), verify's certificates ("certified.txt", a
line "K FINGERPRINT ok|failed" per range and "quorum K FINGERPRINT HOST,..." per range a quorum
returned), status's looks ("looks.txt", a line "time searched" per look kept), and the pack that
carries a range's files over ssh. How files are written safely and directories locked is
durable.py's.
"""

import errno
import hashlib
import os
import re
import stat
from dataclasses import dataclass, field

LOG_NAME = "out3.txt"
CHECKPOINT_NAME = "start3.txt"

U64_MAX = 2**64 - 1
I32_MAX = 2**31 - 1

NUMBER = re.compile(r"0|[1-9][0-9]*")


@dataclass(frozen=True)
class LineForm:
    """A log's line form: `shown` as messages give it, `line` matching a whole line's text
    (without CR LF) with a group per number, `loose` the same with leading zeros allowed, `cut`
    what is left of a line that the disk or a stop cut off before its LF."""
    shown: str
    line: re.Pattern
    loose: re.Pattern
    cut: re.Pattern


def line_form(template, shown):
    """The LineForm of a template whose N stands for a number, every other byte for itself."""
    parts = re.split(rb"(N)", template)
    strict = b"".join(rb"(0|[1-9][0-9]*)" if part == b"N" else re.escape(part) for part in parts)
    loose = b"".join(rb"[0-9]+" if part == b"N" else re.escape(part) for part in parts)
    # Any prefix of a line and its CR: each number's digits whole or cut, each byte there or not.
    tokens = []
    for part in parts + [b"\r"]:
        if part == b"N":
            tokens.append(rb"[0-9]+")
        else:
            tokens.extend(re.escape(bytes([byte])) for byte in part)
    cut = tokens[0] + b"".join(b"(?:" + token for token in tokens[1:]) + b")?" * (len(tokens) - 1)
    return LineForm(shown, re.compile(strict), re.compile(loose), re.compile(cut))


RECORD_FORM = line_form(b"N:d=N", "p:d=d")
RECORD_LINE = RECORD_FORM.line
# start CR LF best, then the parallel program's "origin count sum [records digest]" after another
# CR LF. The best may be negative here: report.py shows such a checkpoint's start, the campaign
# refuses it.
CHECKPOINT = re.compile(rb"(0|[1-9][0-9]*)\r\n(-?(?:0|[1-9][0-9]*))"
                        rb"(?:\r\n(0|[1-9][0-9]*) (0|[1-9][0-9]*) (0|[1-9][0-9]*)"
                        rb"(?: (0|[1-9][0-9]*) (0|[1-9][0-9]*))?)?")

# A family's line in the checkpoint, after its third line: BEST RECORDS DIGEST, or for pairwise
# MODE RECORDS DIGEST and the pairs "G1,G2" (the chain's last term's, or the candidates' front).
FAMILY_LINE = re.compile(rb"(gap|lonely|equidistant) (0|[1-9][0-9]*) (0|[1-9][0-9]*) "
                         rb"(0|[1-9][0-9]*)")
PAIRWISE_LINE = re.compile(rb"pairwise (chain|front) (0|[1-9][0-9]*) (0|[1-9][0-9]*)"
                           rb"((?: (?:0|[1-9][0-9]*),(?:0|[1-9][0-9]*))*)")

# 64-bit FNV-1a, the log digest's hash.
FNV_OFFSET_BASIS = 14695981039346656037
FNV_PRIME = 1099511628211

# The most bytes each file holds; one past it is not read at all. A checkpoint is under 200 bytes.
# A log's lines are at most 45 bytes: a range's log holds its records, a few hundred lines at
# most, a search's from 2 a hundred or so up to 2^64, and a line repeated after a stop.
# A checkpoint is a few lines; the pairwise front of the record families may add some hundreds
# of pairs at most.
MOST_CHECKPOINT_BYTES = 1 << 16
MOST_LOG_BYTES = 1 << 20
MOST_DESCRIPTION_BYTES = 4096
# A published b-file: ten thousand terms or so, some tens of bytes each.
MOST_BFILE_BYTES = 1 << 26

# How much of a bad line a message quotes.
SHOWN_BYTES = 40


class InputError(Exception):
    """Bad input or a failed operation: its text is the one line shown to the user."""


@dataclass(frozen=True)
class Checkpoint:
    """A checkpoint's numbers: origin, count and sum are None in the two-line form, records and
    digest where the third line says nothing of the log; families its family lines, in order."""
    start: int
    best: int
    origin: int | None
    count: int | None
    sum: int | None
    records: int | None
    digest: int | None
    data: bytes
    families: tuple = ()


@dataclass(frozen=True)
class FamilyTally:
    """A checkpoint's family line: best is None for pairwise, mode ("chain" or "front") and pairs
    (each (g1, g2)) are pairwise's."""
    name: str
    best: int | None
    records: int
    digest: int
    mode: str | None
    pairs: tuple


def reason(error):
    """The system's reason for an OSError, as a message shows it."""
    return error.strerror or str(error)


def shown(text, most=SHOWN_BYTES):
    """A line's bytes as one printable line: control bytes escaped, cut after `most` bytes."""
    if isinstance(text, str):
        text = text.encode("utf-8", "backslashreplace")
    escapes = {ord("\r"): "\\r", ord("\n"): "\\n", ord("\t"): "\\t", ord("\\"): "\\\\",
               ord('"'): '\\"'}
    out = "".join(escapes.get(byte, chr(byte) if 32 <= byte < 127 else f"\\x{byte:02x}")
                  for byte in text[:most])
    return out + ("..." if len(text) > most else "")


def decimal(digits):
    """The value of a string of ASCII digits, or 2^64 for more digits than a 64-bit number has.

    Huge strings never reach int(), which refuses more than 4300 digits.
    """
    return int(digits) if len(digits) <= 20 else U64_MAX + 1


# ---- Reading ----------------------------------------------------------------------------------

def read_regular_file(path, most=-1, kind=None):
    """The bytes of a regular file, or of one a link leads to (at most `most` of them); OSError
    for anything else.

    Opened without blocking and looked at before it is read: a FIFO in its place is never waited
    on, a device never read. With `kind` (what the file is, such as "checkpoint"), a file of more
    than `most` bytes is not read at all but refused (EFBIG, its reason saying so): a huge file in
    a file's place would take all memory.
    """
    with open(os.open(path, os.O_RDONLY | os.O_NONBLOCK), "rb") as file:
        status = os.fstat(file.fileno())
        if stat.S_ISDIR(status.st_mode):
            raise OSError(errno.EISDIR, os.strerror(errno.EISDIR))
        if not stat.S_ISREG(status.st_mode):
            raise OSError(None, "not a regular file")
        if kind is None:
            return file.read() if most < 0 else read_at_most(file, most, status.st_size)
        # Its size looked at first, and at most one byte more read, in case it grows meanwhile;
        # read in pieces the size of the file, never into a buffer of the bound's size.
        data = b"" if status.st_size > most else read_at_most(file, most + 1, status.st_size)
        if len(data) > most or status.st_size > most:
            size = max(status.st_size, len(data))
            raise OSError(errno.EFBIG, f"{size} bytes{' or more' if size == most + 1 else ''}, "
                                       f"more than a {kind} holds ({most} at most)")
        return data


def read_at_most(file, most, size):
    """Up to `most` bytes of a file that held `size` at its fstat, in pieces no larger than it
    held then and a little more."""
    pieces, total = [], 0
    while total < most:
        piece = file.read(min(most - total, max(size - total, 0) + 65536))
        if not piece:
            break
        pieces.append(piece)
        total += len(piece)
    return b"".join(pieces)


def read_bytes(path, most=-1, kind=None):
    """read_regular_file, its failure as an InputError naming the file."""
    try:
        return read_regular_file(path, most, kind)
    except OSError as error:
        raise InputError(f'cannot read "{path}": {reason(error)}') from None


# ---- The record log ---------------------------------------------------------------------------

def shorten(digits):
    text = digits.decode("ascii")
    return text if len(text) <= 30 else text[:24] + "..."


def match_line(form, path, number, text):
    """A whole line's text (without CR LF) matched against its form; InputError saying why not."""
    match = form.line.fullmatch(text)
    if not match:
        if b"\r" in text:
            why = "stray CR"
        elif form.loose.fullmatch(text):
            why = "a number with a leading zero"
        else:
            why = "not a record line"
        raise InputError(f'{path}:{number}: {why}: "{shown(text)}" (expected "{form.shown}" and '
                         "CR LF)")
    return match


def parse_record(path, number, text):
    """One whole line's text (without CR LF) as (p, d)."""
    match = match_line(RECORD_FORM, path, number, text)
    p_digits, d_digits = match.group(1), match.group(2)
    p, d = decimal(p_digits), decimal(d_digits)
    if p < 2 or p > U64_MAX:
        raise InputError(f"{path}:{number}: p = {shorten(p_digits)} is out of range "
                         "(2 to 2^64 - 1)")
    if d < 1 or d > I32_MAX:
        raise InputError(f"{path}:{number}: d = {shorten(d_digits)} is out of range "
                         "(1 to 2^31 - 1)")
    if p + d > U64_MAX:
        raise InputError(f"{path}:{number}: r = p + d = {p + d} is past 2^64 - 1")
    return p, d


def split_log(path, data, form=RECORD_FORM):
    """The log's whole lines as (line number, text) and the cut last line's number, or None.

    Lines end in LF; a whole line must end in CR LF. Bytes after the last LF are a line cut short,
    which must be the start of a line of the log's form.
    """
    if not data:
        raise InputError(f'"{path}" is empty')
    pieces = data.split(b"\n")
    lines = []
    for index, piece in enumerate(pieces[:-1]):
        if not piece.endswith(b"\r"):
            raise InputError(f'{path}:{index + 1}: line ends in LF without CR: "{shown(piece)}"')
        lines.append((index + 1, piece[:-1]))
    cut = None
    tail = pieces[-1]
    if tail:
        cut = len(pieces)
        if not form.cut.fullmatch(tail):
            raise InputError(f'{path}:{cut}: not a record line: "{shown(tail)}" (and no CR LF)')
    return lines, cut


def parse_log(path, data):
    """The log's records as (line number, p, d), repeats included, and the cut line's number."""
    lines, cut = split_log(path, data)
    return [(number, *parse_record(path, number, text)) for number, text in lines], cut


def read_log(path):
    return parse_log(path, read_bytes(path, MOST_LOG_BYTES, "record log"))


# ---- The family logs ---------------------------------------------------------------------------

@dataclass(frozen=True)
class Family:
    """A record family's log: its name, file, line form and the names of the line's numbers."""
    name: str
    log_name: str
    form: LineForm
    fields: tuple


FAMILIES = (
    Family("gap", "gap.txt", line_form(b"N:g=N k=N", "p:g=g k=k"), ("p", "g", "k")),
    Family("lonely", "lonely.txt", line_form(b"N:d=N g=N,N k=N", "q:d=d g=g1,g2 k=k"),
           ("q", "d", "g1", "g2", "k")),
    Family("equidistant", "equidistant.txt", line_form(b"N:g=N k=N", "q:g=g k=k"),
           ("q", "g", "k")),
    Family("pairwise", "pairwise.txt", line_form(b"N:g=N,N k=N", "q:g=g1,g2 k=k"),
           ("q", "g1", "g2", "k")),
)
FAMILY_NAMES = tuple(family.name for family in FAMILIES)


def family_named(name):
    return FAMILIES[FAMILY_NAMES.index(name)]


@dataclass(frozen=True)
class FamilyRecord:
    """One family log line's numbers: the term prime (p for gap, q for the others), the gaps
    g1 = q - p and g2 = r - q around it (g2 None for gap, the same as g1 for equidistant), the
    value the line gives (gap's and equidistant's g, lonely's d; None for pairwise) and k."""
    term: int
    g1: int
    g2: int | None
    value: int | None
    k: int


def parse_family_record(family, path, number, text):
    """One whole line's text (without CR LF) of a family's log as a FamilyRecord."""
    match = match_line(family.form, path, number, text)
    numbers = {}
    for name, digits in zip(family.fields, match.groups()):
        value = decimal(digits)
        low, high, bounds = ((2, U64_MAX, "2 to 2^64 - 1") if name in ("p", "q") else
                             (1, U64_MAX, "1 to 2^64 - 1") if name == "k" else
                             (0, I32_MAX, "0 to 2^31 - 1"))
        if not low <= value <= high:
            raise InputError(f"{path}:{number}: {name} = {shorten(digits)} is out of range "
                             f"({bounds})")
        numbers[name] = value
    if family.name == "gap":
        record = FamilyRecord(numbers["p"], numbers["g"], None, numbers["g"], numbers["k"])
    elif family.name == "equidistant":
        record = FamilyRecord(numbers["q"], numbers["g"], numbers["g"], numbers["g"],
                              numbers["k"])
    else:
        record = FamilyRecord(numbers["q"], numbers["g1"], numbers["g2"], numbers.get("d"),
                              numbers["k"])
    above = record.g1 if record.g2 is None else record.g2
    if record.term + above > U64_MAX:
        raise InputError(f"{path}:{number}: {record.term} + {above} is past 2^64 - 1")
    if record.g2 is not None and record.g1 > record.term:
        raise InputError(f"{path}:{number}: {record.term} - {record.g1} is below 0")
    return record


def parse_family_log(family, path, data):
    """A family log's whole lines as (line number, text, FamilyRecord), repeats included, and the
    cut line's number; an empty log (made, no line logged yet) has none."""
    if not data:
        return [], None
    lines, cut = split_log(path, data, family.form)
    return [(number, text, parse_family_record(family, path, number, text))
            for number, text in lines], cut


# ---- Published b-files --------------------------------------------------------------------------

BFILE_LINE = re.compile(rb"[ \t]*(0|[1-9][0-9]*)[ \t]+(-?(?:0|[1-9][0-9]*))[ \t]*\r?")
# a(n) longer than this is no term of these sequences, and is not read into a number.
BFILE_DIGITS = 1000


def parse_bfile(path, data):
    """An OEIS b-file's terms, one by one, as (line number, n, a(n) as text): "n a(n)" a line,
    n growing by one; comment lines (#) and blank ones skipped. One at a time, never all held: a
    b-file may hold millions of terms."""
    previous = None
    number = at = 0
    while at < len(data):
        end = data.find(b"\n", at)
        end = len(data) if end < 0 else end
        line = data[at:end]
        number, at = number + 1, end + 1
        if not line.strip() or line.lstrip().startswith(b"#"):
            continue
        match = BFILE_LINE.fullmatch(line)
        if not match or len(match.group(1)) > 20 or len(match.group(2)) > BFILE_DIGITS:
            raise InputError(f'{path}:{number}: not a b-file line "n a(n)": "{shown(line)}"')
        n = int(match.group(1))
        if previous is not None and n != previous + 1:
            raise InputError(f"{path}:{number}: n = {n} does not follow n = {previous}")
        previous = n
        yield number, n, match.group(2).decode()
    if previous is None:
        raise InputError(f'"{path}" holds no term')


def without_repeats(records):
    """The records with a line repeated right after itself (a stop's repeat) left out; each
    record is (line number, ...) and compared without its number."""
    kept = []
    for record in records:
        if kept and record[1:] == kept[-1][1:]:
            continue
        kept.append(record)
    return kept


# ---- The checkpoint ---------------------------------------------------------------------------

def parse_checkpoint(data):
    """A Checkpoint from the bytes of one, or None if they are not one as the programs write it
    (a number past 2^64 - 1 included)."""
    lines = data.split(b"\r\n")
    match = CHECKPOINT.fullmatch(b"\r\n".join(lines[:3]))
    if not match:
        return None
    numbers = [None if digits is None else int(digits) if len(digits) <= 21 else U64_MAX + 1
               for digits in match.groups()]
    if max(abs(number) for number in numbers if number is not None) > U64_MAX:
        return None
    families = ()
    if len(lines) > 3:
        # Family lines need the third line's records and digest.
        families = parse_family_tallies(lines[3:]) if numbers[-1] is not None else None
        if families is None:
            return None
    return Checkpoint(*numbers, data, families)


def parse_family_tallies(lines):
    """The checkpoint's family lines as FamilyTally records, or None if they are not such lines,
    one per family, in the families' order."""
    tallies = []
    for line in lines:
        match = FAMILY_LINE.fullmatch(line)
        pairwise = PAIRWISE_LINE.fullmatch(line)
        if match:
            name, mode, pairs = match.group(1).decode(), None, ()
            best, records, digest = (decimal(digits) for digits in match.groups()[1:])
            numbers = [best, records, digest]
        elif pairwise:
            name, mode, best = "pairwise", pairwise.group(1).decode(), None
            records, digest = decimal(pairwise.group(2)), decimal(pairwise.group(3))
            pairs = tuple(tuple(decimal(gap) for gap in pair.split(b","))
                          for pair in pairwise.group(4).split(b" ")[1:])
            numbers = [records, digest] + [gap for pair in pairs for gap in pair]
            if mode == "chain" and len(pairs) > 1:
                return None
        else:
            return None
        if tallies and FAMILY_NAMES.index(name) <= FAMILY_NAMES.index(tallies[-1].name):
            return None
        if max(numbers) > U64_MAX:
            return None
        tallies.append(FamilyTally(name, best, records, digest, mode, pairs))
    return tuple(tallies)


def family_tally(checkpoint, name):
    """The checkpoint's line of the family `name`, or None if it does not carry that family."""
    for tally in checkpoint.families if checkpoint is not None else ():
        if tally.name == name:
            return tally
    return None


def checkpoint_bytes(start, best, tally=None, families=()):
    """A checkpoint as the programs write it; tally is (origin, count, sum[, records, digest]),
    families its family lines as FamilyTally records, in the families' order."""
    data = f"{start}\r\n{best}"
    if tally is not None:
        data += "\r\n" + " ".join(str(number) for number in tally)
    data += "".join("\r\n" + family_tally_text(family) for family in families)
    return data.encode()


def family_tally_text(tally):
    """A FamilyTally as its checkpoint line: "gap BEST RECORDS DIGEST", "pairwise MODE RECORDS
    DIGEST PAIRS..."."""
    if tally.name != "pairwise":
        return f"{tally.name} {tally.best} {tally.records} {tally.digest}"
    pairs = "".join(f" {g1},{g2}" for g1, g2 in tally.pairs)
    return f"pairwise {tally.mode} {tally.records} {tally.digest}{pairs}"


def starting_tallies(names, start, best=None):
    """The family lines a search from `start` begins with, no line logged yet: each family's best
    (best[name]; 0 where not given), pairwise in chain mode after its term before (a pair in
    best) or from nothing at the bottom (start <= 2), else in front mode, nothing known below."""
    best = best or {}
    tallies = []
    for name in names:
        if name != "pairwise":
            tallies.append(FamilyTally(name, best.get(name) or 0, 0, FNV_OFFSET_BASIS, None, ()))
            continue
        before = best.get(name)
        mode = "chain" if before is not None or start <= 2 else "front"
        tallies.append(FamilyTally(name, None, 0, FNV_OFFSET_BASIS, mode,
                                   () if before is None else (before,)))
    return tuple(tallies)


def carrying_checkpoint(start, best, names, family_best=None):
    """The checkpoint of a search at `start` that has walked nothing yet and carries the families
    `names` from there: its count from `start`, no record line, each family at its start
    (starting_tallies). A search resumed from it by hand, without --families, keeps them."""
    return checkpoint_bytes(start, best, (start, 0, 0, 0, FNV_OFFSET_BASIS),
                            starting_tallies(names, start, family_best))


def family_line(family, record):
    """A family log line's text (without CR LF) from a FamilyRecord, as the program writes it."""
    if family.name == "gap":
        return f"{record.term}:g={record.g1} k={record.k}".encode()
    if family.name == "lonely":
        return f"{record.term}:d={record.value} g={record.g1},{record.g2} k={record.k}".encode()
    if family.name == "equidistant":
        return f"{record.term}:g={record.g1} k={record.k}".encode()
    return f"{record.term}:g={record.g1},{record.g2} k={record.k}".encode()


def log_digest(lines):
    """The 64-bit FNV-1a of the lines' bytes, each "p:d=d" and CR LF, in order; `lines` are
    their texts without CR LF."""
    digest = FNV_OFFSET_BASIS
    for text in lines:
        for byte in text + b"\r\n":
            digest = ((digest ^ byte) * FNV_PRIME) & U64_MAX
    return digest


# ---- The campaign's description ("campaign.txt") ----------------------------------------

DESCRIPTION_NAME = "campaign.txt"

# The largest prime below 2^64: every range [a, b) with b at most this has a prime at or past b
# for its checkpoint to stand on.
LARGEST_PRIME = 18446744073709551557
# More directories than this is a mistake in the range size, not a plan.
MAX_RANGES = 100000

DESCRIPTION_KEYS = ("from", "to", "range-size", "best", "first-index")
# A campaign that carries record families says which ("families gap,pairwise", in the families'
# order) and, for each, its best below `from` to beat and the number of its first term there:
# "gap-best 1132", "gap-first-index 80"; pairwise's best is the two gaps of its term before
# `from`, "pairwise-best 1000,1200", absent where that term is not known (its ranges' candidates
# are then merged as the candidates of one search from `from`). A campaign without families has
# none of these lines, as before there were families.
FAMILY_KEY_SUFFIXES = ("-best", "-first-index")
PAIR = re.compile(r"(0|[1-9][0-9]*),(0|[1-9][0-9]*)")
FAMILY_LIST = re.compile(r"(?:gap|lonely|equidistant|pairwise)(?:,(?:gap|lonely|equidistant|"
                         r"pairwise))*")


def parse_family_list(text):
    """The families a comma-separated list names ("all" for every one), in the families' order;
    None if it is not such a list."""
    names = set()
    for word in text.split(","):
        if word == "all":
            names.update(FAMILY_NAMES)
        elif word in FAMILY_NAMES:
            names.add(word)
        else:
            return None
    return tuple(name for name in FAMILY_NAMES if name in names)


def range_count(first, last, size):
    return (last - first + size - 1) // size


def check_description(values, where):
    """Raises InputError if the numbers do not make a campaign."""
    first, last, size = values["from"], values["to"], values["range-size"]
    if first >= last:
        raise InputError(f"{where}from {first} is not below to {last}")
    if last > LARGEST_PRIME:
        raise InputError(f"{where}to {last} is past {LARGEST_PRIME}, the largest 64-bit prime")
    if size < 1:
        raise InputError(f"{where}the range size must be at least 1")
    count = range_count(first, last, size)
    if count > MAX_RANGES:
        raise InputError(f"{where}{count} ranges of {size} is more than {MAX_RANGES}: "
                         "choose a larger range size")
    if values["best"] > I32_MAX:
        raise InputError(f"{where}best {values['best']} is past 2^31 - 1")
    for name in values.get("families", ()):
        best = values["family-best"].get(name)
        gaps = best if isinstance(best, tuple) else (best,)
        if any(gap is not None and gap > I32_MAX for gap in gaps):
            raise InputError(f"{where}{name}-best {format_family_best(best)} is past 2^31 - 1")
        if name == "pairwise" and best is not None and first <= 2:
            raise InputError(f"{where}pairwise-best is the term before from {first}, and no "
                             "prime lies below 2")
        if values["family-first-index"][name] > U64_MAX:
            raise InputError(f"{where}{name}-first-index is past 2^64 - 1")


def format_family_best(best):
    return f"{best[0]},{best[1]}" if isinstance(best, tuple) else str(best)


def description_text(values):
    text = "".join(f"{key} {values[key]}\n" for key in DESCRIPTION_KEYS)
    families = values.get("families", ())
    if families:
        text += f"families {','.join(families)}\n"
    for name in families:
        best = values["family-best"][name]
        if best is not None:
            text += f"{name}-best {format_family_best(best)}\n"
        text += f"{name}-first-index {values['family-first-index'][name]}\n"
    return text


def read_description(directory):
    path = os.path.join(directory, DESCRIPTION_NAME)
    try:
        data = read_regular_file(path, MOST_DESCRIPTION_BYTES, "campaign description")
    except FileNotFoundError:
        if not os.path.isdir(directory):
            why = "not a directory" if os.path.exists(directory) else "no such directory"
            raise InputError(f'"{directory}" is not a campaign directory: {why}') from None
        raise InputError(f'"{directory}" is not a campaign: it has no {DESCRIPTION_NAME}') \
            from None
    except OSError as error:
        raise InputError(f'cannot read "{path}": {reason(error)}') from None
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        raise InputError(f'"{path}" is not a campaign description') from None
    values = {}
    words_of = {}
    lines = text.split("\n")
    if lines[-1] != "":
        raise InputError(f'"{path}" is not a campaign description (its last line has no end)')
    family_keys = {name + suffix for name in FAMILY_NAMES for suffix in FAMILY_KEY_SUFFIXES}
    for number, line in enumerate(lines[:-1], 1):
        words = line.split(" ")
        key = words[0]
        value = words[1] if len(words) == 2 else ""
        # Each key's value: a number; the families' list; pairwise's best a pair of gaps.
        form = (FAMILY_LIST if key == "families" else PAIR if key == "pairwise-best" else
                NUMBER if key in DESCRIPTION_KEYS or key in family_keys else None)
        if len(words) != 2 or form is None or not form.fullmatch(value):
            raise InputError(f'{path}:{number}: not "key number" with a key of '
                             f'{", ".join(DESCRIPTION_KEYS)}: "{shown(line)}"')
        if key in words_of:
            raise InputError(f"{path}:{number}: {key} a second time")
        words_of[key] = (number, value)
    for key, (number, word) in words_of.items():
        if key == "families":
            values[key] = parse_family_list(word)
            if word != ",".join(values[key]):
                raise InputError(f'{path}:{number}: not the families once each in their order '
                                 f'({",".join(FAMILY_NAMES)}): "{shown(word)}"')
            continue
        numbers = word.split(",")
        if max(len(digits) for digits in numbers) > 20 or \
                max(int(digits) for digits in numbers) > U64_MAX:
            raise InputError(f"{path}:{number}: {key} is past 2^64 - 1")
        values[key] = tuple(map(int, numbers)) if key == "pairwise-best" else int(word)
    missing = [key for key in DESCRIPTION_KEYS if key not in values]
    if missing:
        raise InputError(f'"{path}" is not a campaign description: no {", ".join(missing)}')
    families = values.pop("families", ())
    values.update(families=families, **{"family-best": {}, "family-first-index": {}})
    for name in FAMILY_NAMES:
        best = values.pop(f"{name}-best", None)
        index = values.pop(f"{name}-first-index", None)
        if name not in families:
            if best is not None or index is not None:
                raise InputError(f'"{path}": {name}-{"best" if best is not None else "first-index"}'
                                 f" where the campaign does not carry the {name} family")
            continue
        if index is None:
            raise InputError(f'"{path}" is not a campaign description: no {name}-first-index')
        if best is None and name != "pairwise":
            raise InputError(f'"{path}" is not a campaign description: no {name}-best')
        values["family-best"][name] = best
        values["family-first-index"][name] = index
    check_description(values, f"{path}: ")
    values["count"] = range_count(values["from"], values["to"], values["range-size"])
    values["dir"] = directory
    return values


# ---- The certificates ("certified.txt") -------------------------------------------------------

CERTIFIED_NAME = "certified.txt"
# A host's name as results are kept under it and certificates name it: lower case, never ".",
# "..", a temp name or a path.
HOST_NAME = re.compile(r"[a-z0-9][a-z0-9._-]*")
# The most a certificate line takes, with its quorum's hosts.
MOST_CERTIFICATE_BYTES = 320


def fingerprint(low, high, checkpoint, log, family_logs=None):
    """What a certificate is for: the range's bounds and its files' bytes; `family_logs` ({name:
    bytes or None}) those of the families the campaign carries, each after "\0NAME\0" in the
    families' order (a missing log as an empty one), so that a campaign without families keeps
    its fingerprints."""
    data = f"{low} {high}\0".encode() + checkpoint + b"\0" + (log or b"")
    for name in FAMILY_NAMES:
        if name in (family_logs or {}):
            data += f"\0{name}\0".encode() + (family_logs[name] or b"")
    return hashlib.sha256(data).hexdigest()[:32]


def read_certificates(campaign, strict=False):
    """({range: (fingerprint, "ok" or "failed")}, {range: (fingerprint, [hosts])}) from the last
    verify, if any: "K FINGERPRINT ok" lines, and "quorum K FINGERPRINT HOST,..." lines for the
    hosts of a quorum whose kept results were the certified files. None where there is no
    certified.txt; one that cannot be read, or a line not in its form, is none either, or with
    `strict` an InputError saying why."""
    path = os.path.join(campaign["dir"], CERTIFIED_NAME)
    certified, quorums = {}, {}
    try:
        data = read_regular_file(path, MOST_CERTIFICATE_BYTES * MAX_RANGES,
                                 "list of certificates")
    except FileNotFoundError:
        return certified, quorums
    except OSError as error:
        if strict:
            raise InputError(f'cannot read "{path}": {reason(error)}') from None
        return certified, quorums
    lines = data.split(b"\n")
    if lines[-1] and strict:
        raise InputError(f'cannot read "{path}": its last line has no end')
    for number, line in enumerate(lines if lines[-1] else lines[:-1], 1):
        words = line.decode("ascii", "replace").split(" ")
        if len(words) == 3 and NUMBER.fullmatch(words[0]) and words[2] in ("ok", "failed"):
            certified[int(words[0])] = (words[1], words[2])
        elif (len(words) == 4 and words[0] == "quorum" and NUMBER.fullmatch(words[1])
              and all(HOST_NAME.fullmatch(host) for host in words[3].split(","))):
            quorums[int(words[1])] = (words[2], words[3].split(","))
        elif strict:
            raise InputError(f'cannot read "{path}": line {number} is not a certificate: '
                             f'"{shown(line)}"')
    return certified, quorums


def read_certified(campaign, strict=False):
    """{range: (fingerprint, "ok" or "failed")} from the last verify, if any."""
    return read_certificates(campaign, strict)[0]


def certificates_bytes(campaign, certified, quorums):
    """certified.txt holding these certificates and quorums, of the campaign's ranges only."""
    lines = "".join(f"{k} {certified[k][0]} {certified[k][1]}\n" for k in sorted(certified)
                    if k < campaign["count"])
    lines += "".join(f"quorum {k} {quorums[k][0]} {','.join(quorums[k][1])}\n"
                     for k in sorted(quorums) if k < campaign["count"])
    return lines.encode()


# ---- Status's looks ("looks.txt") -------------------------------------------------------------

LOOKS_NAME = "looks.txt"
KEPT_LOOKS = 64


def read_looks(campaign, total):
    """[(time, searched)] kept in looks.txt, a line "time searched" each, oldest first; none where
    the file is missing or not in its form (a count past `total` included)."""
    path = os.path.join(campaign["dir"], LOOKS_NAME)
    try:
        text = read_regular_file(path, 64 * (KEPT_LOOKS + 1)).decode("ascii")
    except (OSError, UnicodeDecodeError):
        return []
    looks = []
    for line in text.split("\n")[:-1] if text.endswith("\n") else ["bad"]:
        words = line.split(" ")
        if len(words) != 2 or not all(NUMBER.fullmatch(word) and len(word) <= 20
                                      for word in words):
            return []
        looks.append((int(words[0]), int(words[1])))
    if looks != sorted(looks) or any(searched > total for _, searched in looks):
        return []
    return looks


def looks_bytes(looks):
    """looks.txt holding the last KEPT_LOOKS of `looks`."""
    return "".join(f"{t} {s}\n" for t, s in looks[-KEPT_LOOKS:]).encode()


# ---- The pack: a range's files on a pipe ----------------------------------------------------

PACK_MAGIC = "prime-span-range"
# A range's log holds its local records, a few dozen lines up to 2^64, and a line repeated after
# each stop: a log in a pack past this is not one, nor is a family log. A pack's checkpoint is
# bounded as a checkpoint is anywhere (a pairwise front makes it long).
MOST_PACK_BYTES = 1 << 20
# A whole pack at most: its checkpoint, its log and a log for each family, and its few lines.
MOST_PACK_MESSAGE_BYTES = (1 + len(FAMILIES)) * MOST_PACK_BYTES + MOST_CHECKPOINT_BYTES + 1024


@dataclass(frozen=True)
class Pack:
    """A range's number, bounds and files as a pack carries them; log None where there is none,
    family_logs {name: bytes or None} of the families the campaign carries."""
    k: int
    low: int
    high: int
    checkpoint: bytes
    log: bytes | None
    family_logs: dict = field(default_factory=dict)


def pack(k, low, high, checkpoint, log, family_logs=None):
    """A range's number, bounds and files as one message: a header line, then each file as
    "name length" and its bytes and a line end: the checkpoint, the log, each family's log of
    `family_logs` ({name: bytes or None}, the campaign's families) in the families' order; then
    "end". A missing log has length 0."""
    files = [(CHECKPOINT_NAME, checkpoint), (LOG_NAME, log)]
    files += [(family.log_name, (family_logs or {})[family.name]) for family in FAMILIES
              if family.name in (family_logs or {})]
    return (f"{PACK_MAGIC} {k} {low} {high}\n".encode()
            + b"".join(f"{name} {len(data or b'')}\n".encode() + (data or b"") + b"\n"
                       for name, data in files) + b"end\n")


def unpack(data, families=()):
    """The Pack in a whole pack's bytes, carrying the logs of `families` (names, the campaign's,
    in the families' order); None while it is not whole yet; InputError if it is not a pack of
    those files."""
    at = 0

    def line(pattern, expected=None):
        nonlocal at
        end = data.find(b"\n", at, at + 200)
        if end < 0:
            if len(data) - at >= 200:
                raise InputError("not a range's files (a line too long)")
            return None
        match = re.fullmatch(pattern, data[at:end])
        if not match:
            raise InputError(f'not a range\'s files: "{shown(data[at:end])}"'
                             + (f' where "{expected}" was due' if expected else ""))
        at = end + 1
        return match

    def number(digits):
        if not NUMBER.fullmatch(digits.decode()) or len(digits) > 20:
            raise InputError("not a range's files (a number out of range)")
        return int(digits)

    header = line(re.escape(PACK_MAGIC.encode()) + rb" ([0-9]+) ([0-9]+) ([0-9]+)")
    if header is None:
        return None
    k, low, high = (number(group) for group in header.groups())
    names = [(CHECKPOINT_NAME, MOST_CHECKPOINT_BYTES), (LOG_NAME, MOST_PACK_BYTES)]
    names += [(family_named(name).log_name, MOST_PACK_BYTES) for name in families]
    files = []
    for name, most in names:
        sized = line(re.escape(name.encode()) + rb" ([0-9]+)", f"{name} LENGTH")
        if sized is None:
            return None
        size = number(sized.group(1))
        if size > most:
            raise InputError(f"not a range's files ({name} of {size} bytes)")
        if len(data) < at + size + 1:
            return None
        if data[at + size:at + size + 1] != b"\n":
            raise InputError(f"not a range's files ({name} is not {size} bytes)")
        files.append(data[at:at + size])
        at += size + 1
    if line(rb"end", "end") is None:
        return None
    if at != len(data):
        raise InputError("not a range's files (bytes after its end)")
    checkpoint, log, *logs = files
    return Pack(k, low, high, checkpoint, log or None,
                {name: logged or None for name, logged in zip(families, logs)})
