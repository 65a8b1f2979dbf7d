"""What report.py shows of a search's two files: the table, the summary, the b-file, the picture,
and the check of the log line by line, independent of the sieve."""

import math
import os
import sys

from .formats import MOST_CHECKPOINT_BYTES, MOST_LOG_BYTES, InputError, parse_checkpoint, \
    parse_record, read_bytes, read_regular_file, split_log
from .primality import is_prime, primes_between

PICTURE_NAME = "records.png"

# Records below this p are left out of the ratio panel's scale.
RATIO_SETTLED_FROM = 1000


def read_start(path):
    """The checkpoint's start and its count of primes walked, as (start, (origin, count)).

    start is None if there is no checkpoint, "unreadable" if it is not whole; the count is None
    in the two-line form.
    """
    try:
        data = read_regular_file(path, MOST_CHECKPOINT_BYTES, "checkpoint")
    except FileNotFoundError:
        # A link to nothing is there, and no start.
        return ("unreadable" if os.path.lexists(path) else None), None
    except OSError:
        return "unreadable", None
    checkpoint = parse_checkpoint(data)
    if checkpoint is None:
        return "unreadable", None
    walked = None if checkpoint.origin is None else (checkpoint.origin, checkpoint.count)
    return checkpoint.start, walked


def verify_records(path, lines):
    """Checks whole log lines [(line number, text)] independently of the sieve: (records
    verified, line numbers of repeats, None) or, at the first bad line, (.., .., (its number,
    why)). A line that is not a record line raises InputError."""
    previous = None
    repeats = []
    verified = 0
    for number, text in lines:
        if previous is not None and text == previous[1]:
            repeats.append(number)
            continue
        p, d = parse_record(path, number, text)
        r = p + d
        why = None
        if previous is not None and p <= previous[2]:
            why = f"p = {p} does not grow (line {previous[0]} has p = {previous[2]})"
        elif previous is not None and d <= previous[3]:
            why = f"d = {d} does not grow (line {previous[0]} has d = {previous[3]})"
        elif not is_prime(p):
            why = f"p = {p} is not prime"
        elif not is_prime(r):
            why = f"r = p + d = {r} is not prime"
        else:
            between = primes_between(p, r, 2)
            if len(between) != 1:
                what = "none" if not between else f"at least 2 ({between[0]}, {between[1]})"
                why = (f"{p}, {r} are not three consecutive primes with one between: primes "
                       f"strictly between: {what}")
        if why is not None:
            return verified, repeats, (number, why)
        previous = (number, text, p, d)
        verified += 1
    return verified, repeats, None


def verify_log(path, data):
    """Checks every line of a log's bytes; returns the lines to print.

    Raises InputError naming the first bad line.
    """
    lines, cut = split_log(path, data)
    verified, repeats, failure = verify_records(path, lines)
    if failure is not None:
        raise InputError(f"{path}:{failure[0]}: {failure[1]}")
    if cut is not None:
        raise InputError(f"{path}:{cut}: last line cut short (no CR LF at its end)")
    out = [f"{verified} records verified"]
    if repeats:
        where = ", ".join(str(n) for n in repeats)
        noun = "line" if len(repeats) == 1 else "lines"
        out.append(f"{len(repeats)} repeated {noun} accepted (a stop between a record's log "
                   f"line and its checkpoint): {path} line {where}")
    return out


def verify(path):
    return verify_log(path, read_bytes(path, MOST_LOG_BYTES, "record log"))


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
        # Named: another python3 first on PATH (pyenv's, a venv's) lacks Debian's packages.
        raise InputError(f'cannot draw the picture: "{sys.executable}" has no matplotlib '
                         "(Debian's python3-matplotlib is for /usr/bin/python3, which "
                         "scripts/report.py runs with)") from None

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
