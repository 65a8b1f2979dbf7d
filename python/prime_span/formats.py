"""The two files of a search, as the programs write them, and how this package reads and writes
files.

The record log ("out3.txt") holds one line "p:d=d" and CR LF per record; a stop between a
record's line and its checkpoint leaves the line repeated right after itself. The checkpoint
("start3.txt") is "start CR LF best"; the parallel program adds a line "origin count sum records
digest" with the count and sum (mod 2^64) of the primes it walked in [origin, start), how many
record lines it logged since origin (a repeat counted once) and their 64-bit FNV-1a digest: the
last `records` lines of the log, repeats collapsed, hash to `digest`. Its older form of that line,
"origin count sum", says nothing of the log; both are read.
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
RECORD_LINE = re.compile(rb"(0|[1-9][0-9]*):d=(0|[1-9][0-9]*)")
# What is left of a record line that the disk or a stop cut off before its CR LF.
CUT_LINE = re.compile(rb"[0-9]+(:(d(=([0-9]+\r?)?)?)?)?")
# start CR LF best, then the parallel program's "origin count sum [records digest]" after another
# CR LF. The best may be negative here: report.py shows such a checkpoint's start, the campaign
# refuses it.
CHECKPOINT = re.compile(rb"(0|[1-9][0-9]*)\r\n(-?(?:0|[1-9][0-9]*))"
                        rb"(?:\r\n(0|[1-9][0-9]*) (0|[1-9][0-9]*) (0|[1-9][0-9]*)"
                        rb"(?: (0|[1-9][0-9]*) (0|[1-9][0-9]*))?)?")

# 64-bit FNV-1a, the log digest's hash.
FNV_OFFSET_BASIS = 14695981039346656037
FNV_PRIME = 1099511628211

# The most bytes each file holds; one past it is not read at all. A checkpoint is under 200 bytes.
# A log's lines are at most 45 bytes: a range's log holds its records, a few hundred lines at
# most, a search's from 2 a hundred or so up to 2^64, and a line repeated after a stop.
MOST_CHECKPOINT_BYTES = 4096
MOST_LOG_BYTES = 1 << 20
MOST_DESCRIPTION_BYTES = 4096

# How much of a bad line a message quotes.
SHOWN_BYTES = 40


class InputError(Exception):
    """Bad input or a failed operation: its text is the one line shown to the user."""


@dataclass(frozen=True)
class Checkpoint:
    """A checkpoint's numbers: origin, count and total are None in the two-line form, records and
    digest where the third line says nothing of the log."""
    start: int
    best: int
    origin: int | None
    count: int | None
    total: int | None
    records: int | None
    digest: int | None
    data: bytes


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


def parse_record(path, number, text):
    """One whole line's text (without CR LF) as (p, d)."""
    match = RECORD_LINE.fullmatch(text)
    if not match:
        if b"\r" in text:
            why = "stray CR"
        elif re.fullmatch(rb"[0-9]+:d=[0-9]+", text):
            why = "a number with a leading zero"
        else:
            why = "not a record line"
        raise InputError(f'{path}:{number}: {why}: "{shown(text)}" (expected "p:d=d" and CR LF)')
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


def split_log(path, data):
    """The log's whole lines as (line number, text) and the cut last line's number, or None.

    Lines end in LF; a whole line must end in CR LF. Bytes after the last LF are a line cut short.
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
        if not CUT_LINE.fullmatch(tail):
            raise InputError(f'{path}:{cut}: not a record line: "{shown(tail)}" (and no CR LF)')
    return lines, cut


def parse_log(path, data):
    """The log's records as (line number, p, d), repeats included, and the cut line's number."""
    lines, cut = split_log(path, data)
    return [(number, *parse_record(path, number, text)) for number, text in lines], cut


def read_log(path):
    return parse_log(path, read_bytes(path, MOST_LOG_BYTES, "record log"))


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
    match = CHECKPOINT.fullmatch(data)
    if not match:
        return None
    numbers = [None if digits is None else int(digits) if len(digits) <= 21 else U64_MAX + 1
               for digits in match.groups()]
    if max(abs(number) for number in numbers if number is not None) > U64_MAX:
        return None
    return Checkpoint(*numbers, data)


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
