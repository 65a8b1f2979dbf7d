#!/usr/bin/python3
"""Shows the records of a search: a table, a picture, and an independent check of the log.

Reads "out3.txt" and, if it is there, "start3.txt" in DIR (the current directory by default)
and never writes to them. Without options it prints the table and writes the picture.
"""

import argparse
import errno
import math
import os
import re
import stat
import sys

LOG_NAME = "out3.txt"
CHECKPOINT_NAME = "start3.txt"
PICTURE_NAME = "records.png"

U64_MAX = 2**64 - 1
I32_MAX = 2**31 - 1

RECORD_LINE = re.compile(rb"(0|[1-9][0-9]*):d=(0|[1-9][0-9]*)")
# What is left of a record line that the disk or a stop cut off before its CR LF.
CUT_LINE = re.compile(rb"[0-9]+(:(d(=([0-9]+\r?)?)?)?)?")
# start CR LF best; the parallel program adds a line with the origin, count and sum of the primes
# it walked up to start, and then the records it logged since the origin and their digest.
CHECKPOINT = re.compile(rb"(0|[1-9][0-9]*)\r\n-?(?:0|[1-9][0-9]*)"
                        rb"(?:\r\n(0|[1-9][0-9]*) (0|[1-9][0-9]*) (0|[1-9][0-9]*)"
                        rb"(?: (0|[1-9][0-9]*) (0|[1-9][0-9]*))?)?")

# Records below this p are left out of the ratio panel's scale.
RATIO_SETTLED_FROM = 1000

# How much of a bad line a message quotes.
SHOWN_BYTES = 40

# The first twelve primes: exact for every n below 318665857834031151167461 (about 3.18 * 10^23,
# the least composite that passes them all; 3.3 * 10^24 is the bound for the bases up to 41), so
# for every 64-bit number.
MILLER_RABIN_BASES = (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37)


class InputError(Exception):
    """Bad input: its text is the one line shown to the user."""


def is_prime(n):
    """Deterministic Miller-Rabin with the bases 2 to 37, exact for all n < 3.18 * 10^23."""
    if n < 2:
        return False
    for base in MILLER_RABIN_BASES:
        if n % base == 0:
            return n == base
    odd = n - 1
    twos = 0
    while odd % 2 == 0:
        odd //= 2
        twos += 1
    for base in MILLER_RABIN_BASES:
        x = pow(base, odd, n)
        if x == 1 or x == n - 1:
            continue
        for _ in range(twos - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def primes_between(low, high, most):
    """The primes strictly between low and high, the first `most` of them at most.

    Stopping early keeps a forged line with far-apart ends (3:d=2147483644) from testing and
    keeping every integer up to 2^31.
    """
    found = []
    for n in range(low + 1, high):
        if is_prime(n):
            found.append(n)
            if len(found) == most:
                break
    return found


def read_regular_file(path):
    """The bytes of a regular file, or of one a link leads to; OSError for anything else.

    Opened without blocking and looked at before it is read: a FIFO in its place is never waited
    on, a device never read.
    """
    with open(os.open(path, os.O_RDONLY | os.O_NONBLOCK), "rb") as file:
        mode = os.fstat(file.fileno()).st_mode
        if stat.S_ISDIR(mode):
            raise OSError(errno.EISDIR, os.strerror(errno.EISDIR))
        if not stat.S_ISREG(mode):
            raise OSError(None, "not a regular file")
        return file.read()


def read_bytes(path):
    try:
        return read_regular_file(path)
    except OSError as error:
        raise InputError(f'cannot read "{path}": {error.strerror or error}') from None


def shown(text):
    """A line's bytes as one printable line: control bytes escaped, long lines cut."""
    escapes = {ord("\r"): "\\r", ord("\n"): "\\n", ord("\t"): "\\t", ord("\\"): "\\\\",
               ord('"'): '\\"'}
    out = "".join(escapes.get(byte, chr(byte) if 32 <= byte < 127 else f"\\x{byte:02x}")
                  for byte in text[:SHOWN_BYTES])
    return out + ("..." if len(text) > SHOWN_BYTES else "")


def shorten(digits):
    text = digits.decode("ascii")
    return text if len(text) <= 30 else text[:24] + "..."


def decimal(digits):
    """The value of a string of ASCII digits, or 2^64 for more digits than a 64-bit number has.

    Huge strings never reach int(), which refuses more than 4300 digits.
    """
    return int(digits) if len(digits) <= 20 else U64_MAX + 1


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


def read_log(path):
    """The log's records as (line number, p, d), repeats included, and the cut line's number."""
    lines, cut = split_log(path, read_bytes(path))
    records = [(number, *parse_record(path, number, text)) for number, text in lines]
    return records, cut


def read_start(path):
    """The checkpoint's start and its count of primes walked, as (start, (origin, count)).

    start is None if there is no checkpoint, "unreadable" if it is not whole; the count is None
    in the two-line form.
    """
    try:
        data = read_regular_file(path)
    except FileNotFoundError:
        # A link to nothing is there, and no start.
        return ("unreadable" if os.path.lexists(path) else None), None
    except OSError:
        return "unreadable", None
    match = CHECKPOINT.fullmatch(data)
    if not match:
        return "unreadable", None
    numbers = [decimal(digits) for digits in match.groups() if digits is not None]
    if max(numbers) > U64_MAX:
        return "unreadable", None
    walked = (numbers[1], numbers[2]) if len(numbers) >= 4 else None
    return numbers[0], walked


def verify(path):
    """Checks every line of the log independently of the sieve; returns the lines to print.

    Raises InputError naming the first bad line.
    """
    lines, cut = split_log(path, read_bytes(path))
    previous = None
    repeats = []
    verified = 0
    for number, text in lines:
        if previous is not None and text == previous[1]:
            repeats.append(number)
            continue
        p, d = parse_record(path, number, text)
        r = p + d
        if previous is not None:
            previous_p, previous_d = previous[2], previous[3]
            if p <= previous_p:
                raise InputError(f"{path}:{number}: p = {p} does not grow "
                                 f"(line {previous[0]} has p = {previous_p})")
            if d <= previous_d:
                raise InputError(f"{path}:{number}: d = {d} does not grow "
                                 f"(line {previous[0]} has d = {previous_d})")
        if not is_prime(p):
            raise InputError(f"{path}:{number}: p = {p} is not prime")
        if not is_prime(r):
            raise InputError(f"{path}:{number}: r = p + d = {r} is not prime")
        between = primes_between(p, r, 2)
        if len(between) != 1:
            what = "none" if not between else f"at least 2 ({between[0]}, {between[1]})"
            raise InputError(f"{path}:{number}: {p}, {r} are not three consecutive primes "
                             f"with one between: primes strictly between: {what}")
        previous = (number, text, p, d)
        verified += 1
    if cut is not None:
        raise InputError(f"{path}:{cut}: last line cut short (no CR LF at its end)")
    out = [f"{verified} records verified"]
    if repeats:
        where = ", ".join(str(n) for n in repeats)
        noun = "line" if len(repeats) == 1 else "lines"
        out.append(f"{len(repeats)} repeated {noun} accepted (a stop between a record's log "
                   f"line and its checkpoint): {path} line {where}")
    return out


def table_rows(records):
    """(n, p, d, merit, ratio, growth) for each record; a line repeated after itself is left out.

    growth is d minus the previous record's d; None for the first.
    """
    rows = []
    previous_d = None
    for _, p, d in records:
        log_p = math.log(p)
        growth = None if previous_d is None else d - previous_d
        rows.append((len(rows) + 1, p, d, d / log_p, d / log_p**2, growth))
        previous_d = d
    return rows


def without_repeats(records):
    kept = []
    for record in records:
        if kept and record[1:] == kept[-1][1:]:
            continue
        kept.append(record)
    return kept


def format_table(rows):
    header = ("n", "p", "d", "merit", "ratio", "growth")
    cells = [header] + [
        (str(n), str(p), str(d), f"{merit:.3f}", f"{ratio:.4f}",
         "-" if growth is None else f"{growth:+d}")
        for n, p, d, merit, ratio, growth in rows
    ]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    return ["  ".join(cell.rjust(width) for cell, width in zip(row, widths)).rstrip()
            for row in cells]


def format_csv(rows):
    out = ["n,p,d,merit,ratio,growth"]
    for n, p, d, merit, ratio, growth in rows:
        out.append(f"{n},{p},{d},{merit:.6f},{ratio:.6f},{'' if growth is None else growth}")
    return out


def height_text(start, rows):
    """How far the search has come, in words."""
    if isinstance(start, int):
        exponent = len(str(start)) - 1
        if exponent >= 3 and start == 10**exponent:
            return f"searched up to $10^{{{exponent}}}$"
        return f"searched up to {start:,}"
    return f"searched at least to {rows[-1][1]:,} (the last record)"


def format_summary(start, walked, rows, repeats, checkpoint_path):
    if start is None:
        reached = [f"search reached: no {checkpoint_path}"]
    elif start == "unreadable":
        reached = [f"search reached: {checkpoint_path} is unreadable"]
    else:
        reached = [f"search reached: {start} (the start in {checkpoint_path})"]
    if walked is not None:
        reached.append(f"primes walked: {walked[1]} in [{walked[0]}, {start})")
    best_merit = max(rows, key=lambda row: row[3])
    best_ratio = max(rows, key=lambda row: row[4])
    counted = f"records: {len(rows)}"
    if repeats:
        counted += f" ({repeats} repeated line{'s' if repeats != 1 else ''} left out)"
    return reached + [
        counted,
        f"largest merit: {best_merit[3]:.3f} (n = {best_merit[0]}, {record_text(best_merit)})",
        f"largest ratio: {best_ratio[4]:.4f} (n = {best_ratio[0]}, {record_text(best_ratio)})",
    ]


def format_bfile(records, kind, first):
    """The records as an OEIS b-file: "n a(n)", n from `first`, a(n) the span or the prime."""
    column = 2 if kind == "spans" else 1
    return [f"{first + index} {record[column]}" for index, record in enumerate(records)]


def record_text(row):
    return f"{row[1]}:d={row[2]}"


def picture_format(path):
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in (".png", ".svg"):
        raise InputError(f'cannot write "{path}": the name must end in .png or .svg')
    return suffix[1:]


def draw(rows, start, path):
    """Writes the picture: spans against p with (ln p)^2, and d / (ln p)^2 below."""
    fmt = picture_format(path)
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
    except ImportError:
        raise InputError("cannot draw the picture: matplotlib is missing "
                         "(install Debian's python3-matplotlib)") from None

    ps = [row[1] for row in rows]
    ds = [row[2] for row in rows]
    ratios = [row[4] for row in rows]
    # A float: twice a top of 2^63 or more is past the integers matplotlib takes.
    top = float(start if isinstance(start, int) and start > ps[-1] else ps[-1])
    curve_x = [2 * (top / 2) ** (i / 400) for i in range(401)]
    curve_y = [math.log(x) ** 2 for x in curve_x]

    figure, (upper, lower) = pyplot.subplots(
        2, 1, sharex=True, figsize=(10, 8), height_ratios=(3, 2), layout="constrained")
    counted = "1 record" if len(rows) == 1 else f"{len(rows)} records"
    figure.suptitle(f"Records of the span d = r \u2212 p of three consecutive primes p < q < r\n"
                    f"{counted}, {height_text(start, rows)}", fontsize=14)

    upper.plot(curve_x, curve_y, color="tab:orange", linewidth=1.5, label="(ln p)\u00b2")
    upper.plot(ps, ds, "o", color="tab:blue", markersize=5, label="record span d")
    upper.set_xscale("log")
    upper.set_ylabel("span d = r \u2212 p", fontsize=12)
    upper.grid(True, which="major", alpha=0.4)
    upper.legend(loc="upper left", fontsize=11)

    lower.plot(ps, ratios, "o-", color="tab:green", markersize=5, linewidth=0.8)
    # The first few primes have ratios of several units, far above the rest: cut the axis there
    # and list them in a note, so that the band of the others stays readable.
    settled = [ratio for p, ratio in zip(ps, ratios) if p >= RATIO_SETTLED_FROM]
    if settled and max(ratios) > 1.5 * max(settled):
        ceiling = 1.25 * max(settled)
        lower.set_ylim(0, ceiling)
        above = [(p, d, ratio) for p, d, ratio in zip(ps, ds, ratios) if ratio > ceiling]
        lower.plot([p for p, _, _ in above], [ceiling] * len(above), "^", color="tab:green",
                   markersize=7, clip_on=False)
        note = "above the scale (\u25b2): " + ", ".join(
            f"{p}:d={d} ({ratio:.2f})" for p, d, ratio in above)
        lower.text(0.99, 0.04, note, transform=lower.transAxes, ha="right", va="bottom",
                   fontsize=10, bbox={"facecolor": "white", "edgecolor": "0.7"})
    else:
        lower.set_ylim(bottom=0)
    lower.set_xscale("log")
    lower.set_xlabel("p, the first prime of the triple (log scale)", fontsize=12)
    lower.set_ylabel("d / (ln p)\u00b2", fontsize=12)
    lower.grid(True, which="major", alpha=0.4)
    # A margin to the right of the last record, but not past the 64-bit range.
    lower.set_xlim(1.5, min(top * 2, 2.0**64))

    try:
        figure.savefig(path, format=fmt, dpi=100)
    except OSError as error:
        raise InputError(f'cannot write "{path}": {error.strerror or error}') from None
    finally:
        pyplot.close(figure)


def first_index(text):
    """--first's value: a whole decimal number from 0 to 2^64 - 1."""
    if not re.fullmatch("[0-9]+", text) or decimal(text) > U64_MAX:
        raise argparse.ArgumentTypeError(f"not a whole number from 0 to 2^64 - 1: {text!r}")
    return int(text)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="report.py",
        description=f'Shows the records in "{LOG_NAME}": prints a table of them and writes a '
                    f'picture, checks the log (--verify) or prints it as a b-file (--bfile). '
                    f'Reads "{LOG_NAME}" and "{CHECKPOINT_NAME}"; never writes to them.',
        epilog="Columns: n is the record's number, p the first prime of the triple p < q < r, "
               "d = r - p its span, merit = d / ln p, ratio = d / (ln p)^2, growth = d minus the "
               "previous record's d. A line repeated right after itself is shown once.")
    parser.add_argument("dir", nargs="?", default=None, metavar="DIR",
                        help="the directory that holds the two files (default: the current one)")
    parser.add_argument("-o", dest="output", metavar="PATH",
                        help=f"where to write the picture (default: DIR/{PICTURE_NAME}); "
                             "a name ending in .png writes PNG, .svg writes SVG")
    parser.add_argument("--csv", action="store_true",
                        help="print the table as CSV (a header and one row per record, "
                             "no summary)")
    parser.add_argument("--no-plot", action="store_true", help="print the table only")
    parser.add_argument("--verify", action="store_true",
                        help="only check the log: every p and r = p + d prime with exactly one "
                             "prime between, p and d growing strictly from line to line; "
                             "exit 1 naming the first bad line")
    parser.add_argument("--bfile", choices=("spans", "primes"), metavar="spans|primes",
                        help="only print the log as an OEIS b-file, one line \"n a(n)\" per "
                             "record: a(n) the span d (A031132) or the prime p (A031133)")
    parser.add_argument("--first", type=first_index, metavar="N",
                        help="with --bfile: the first n (default 1)")
    arguments = parser.parse_args(argv)
    table_options = arguments.output is not None or arguments.csv or arguments.no_plot
    if arguments.verify and (table_options or arguments.bfile):
        parser.error("--verify only checks the log: it takes none of -o, --csv, --no-plot, "
                     "--bfile")
    if arguments.bfile and table_options:
        parser.error("--bfile only prints the log: it takes none of -o, --csv, --no-plot")
    if arguments.first is not None and not arguments.bfile:
        parser.error("--first goes with --bfile")
    return arguments


def print_lines(lines):
    """Prints the lines on standard output; InputError if they cannot be written (a full disk)."""
    if sys.stdout is None:
        raise InputError(f"cannot write to the standard output: {os.strerror(errno.EBADF)}")
    try:
        sys.stdout.write("".join(line + "\n" for line in lines))
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        # What is left in the buffer goes nowhere, rather than fail again at the exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        raise InputError(f"cannot write to the standard output: {error.strerror}") from None


def in_dir(directory, name):
    return name if directory is None else os.path.join(directory, name)


def main(argv):
    arguments = parse_arguments(argv)
    log_path = in_dir(arguments.dir, LOG_NAME)
    checkpoint_path = in_dir(arguments.dir, CHECKPOINT_NAME)
    try:
        if arguments.verify:
            print_lines(verify(log_path))
            return 0
        drawing = not arguments.no_plot and not arguments.bfile
        picture_path = arguments.output or in_dir(arguments.dir, PICTURE_NAME)
        if drawing:
            picture_format(picture_path)
        records, cut = read_log(log_path)
        if cut is not None:
            print(f"{log_path}:{cut}: warning: last line cut short (no CR LF), left out",
                  file=sys.stderr)
        kept = without_repeats(records)
        if not kept:
            raise InputError(f'"{log_path}" holds no whole record line')
        if arguments.bfile:
            first = 1 if arguments.first is None else arguments.first
            print_lines(format_bfile(kept, arguments.bfile, first))
            return 0
        rows = table_rows(kept)
        start, walked = read_start(checkpoint_path)
        if arguments.csv:
            lines = format_csv(rows)
        else:
            lines = format_table(rows) + [""] + format_summary(
                start, walked, rows, len(records) - len(kept), checkpoint_path)
        print_lines(lines)
        if drawing:
            draw(rows, start, picture_path)
            print(f"wrote {picture_path}", file=sys.stderr)
        return 0
    except InputError as error:
        if sys.stdout is not None:
            sys.stdout.flush()
        print(error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
    except BrokenPipeError:
        # The reader went away (report.py | head): not an error of ours.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
