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
"""

import ctypes
import errno
import fcntl
import os
import re
import stat
import tempfile
from dataclasses import dataclass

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
    """A checkpoint's numbers: origin, count and total are None in the two-line form, records and
    digest where the third line says nothing of the log; families its family lines, in order."""
    start: int
    best: int
    origin: int | None
    count: int | None
    total: int | None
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
            return file.read(most)
        # Its size looked at first, and at most one byte more read, in case it grows meanwhile.
        data = b"" if status.st_size > most else file.read(most + 1)
        if len(data) > most or status.st_size > most:
            size = max(status.st_size, len(data))
            raise OSError(errno.EFBIG, f"{size} bytes{' or more' if size == most + 1 else ''}, "
                                       f"more than a {kind} holds ({most} at most)")
        return data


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
    """An OEIS b-file's terms as (line number, n, a(n) as text): "n a(n)" a line, n growing by
    one; comment lines (#) and blank ones skipped."""
    terms = []
    for number, line in enumerate(data.split(b"\n"), 1):
        if not line.strip() or line.lstrip().startswith(b"#"):
            continue
        match = BFILE_LINE.fullmatch(line)
        if not match or len(match.group(1)) > 20 or len(match.group(2)) > BFILE_DIGITS:
            raise InputError(f'{path}:{number}: not a b-file line "n a(n)": "{shown(line)}"')
        n = int(match.group(1))
        if terms and n != terms[-1][1] + 1:
            raise InputError(f"{path}:{number}: n = {n} does not follow n = {terms[-1][1]}")
        terms.append((number, n, match.group(2).decode()))
    if not terms:
        raise InputError(f'"{path}" holds no term')
    return terms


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


def checkpoint_bytes(start, best, tally=None):
    """A checkpoint as the programs write it; tally is (origin, count, sum[, records, digest])."""
    data = f"{start}\r\n{best}"
    if tally is not None:
        data += "\r\n" + " ".join(str(number) for number in tally)
    return data.encode()


def log_digest(lines):
    """The 64-bit FNV-1a of the lines' bytes, each "p:d=d" and CR LF, in order; `lines` are
    their texts without CR LF."""
    digest = FNV_OFFSET_BASIS
    for text in lines:
        for byte in text + b"\r\n":
            digest = ((digest ^ byte) * FNV_PRIME) & U64_MAX
    return digest


# ---- Writing ----------------------------------------------------------------------------------

def write_all(descriptor, data):
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]


def write_new_file(path, data, synced=True):
    """A new file (never through a link, never over one that is there) holding data, synced
    unless told not to; OSError if any step fails."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o666)
    try:
        write_all(descriptor, data)
        if synced:
            os.fsync(descriptor)
    except OSError as error:
        # Named, as a failed open is: a full disk shows here.
        raise OSError(error.errno, error.strerror, path) from None
    finally:
        os.close(descriptor)


def write_atomically(directory, name, data):
    """Replaces directory/name with data: a temp file of a name of its own, synced, renamed over
    it, the directory synced. InputError naming the file if any step fails; the temp file is then
    removed."""
    path = os.path.join(directory, name)
    temp = None
    try:
        descriptor, temp = tempfile.mkstemp(prefix=f".{name}.", dir=directory)
        os.close(descriptor)
        os.unlink(temp)
        write_new_file(temp, data)
        os.rename(temp, path)
        temp = None
        sync_directory(directory)
    except OSError as error:
        raise InputError(f'cannot write "{path}": {reason(error)}') from None
    finally:
        if temp is not None:
            try:
                os.unlink(temp)
            except OSError:
                pass


def lock_directory(path, wait=False):
    """An exclusive flock on the directory `path`, as the programs take their search
    directory's, as a descriptor to close; without `wait`, None where another holds it."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as error:
        raise InputError(f'cannot open "{path}": {reason(error)}') from None
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX if wait else fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(descriptor)
        return None
    except OSError as error:
        os.close(descriptor)
        raise InputError(f'cannot lock "{path}": {reason(error)}') from None
    return descriptor


def sync_directory(path):
    """The directory's entries on disk (OSError if not)."""
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def sync_file_system(path):
    """Everything written to path's file system on disk (syncfs; sync where there is none)."""
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if ctypes.CDLL(None, use_errno=True).syncfs(descriptor) != 0:
            os.sync()
    except (OSError, AttributeError):
        os.sync()
    finally:
        os.close(descriptor)
