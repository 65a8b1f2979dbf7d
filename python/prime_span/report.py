"""What report.py shows of a search's two files: the table, the summary, the b-file, the picture,
and the check of the log line by line, independent of the sieve."""

import math
import os
import sys
from dataclasses import dataclass

from .formats import MOST_CHECKPOINT_BYTES, MOST_LOG_BYTES, InputError, parse_checkpoint, \
    read_bytes, read_regular_file, split_log
from .families import family_value
from .triples import verify_records

PICTURE_NAME = "records.png"

# Records below this p are left out of the ratio panel's scale.
RATIO_SETTLED_FROM = 1000


def read_start(path):
    """The checkpoint's start, its count of primes walked and the Checkpoint, as (start,
    (origin, count), checkpoint).

    start is None if there is no checkpoint, "unreadable" if it is not whole (the checkpoint is
    None then); the count is None in the two-line form.
    """
    try:
        data = read_regular_file(path, MOST_CHECKPOINT_BYTES, "checkpoint")
    except FileNotFoundError:
        # A link to nothing is there, and no start.
        return ("unreadable" if os.path.lexists(path) else None), None, None
    except OSError:
        return "unreadable", None, None
    checkpoint = parse_checkpoint(data)
    if checkpoint is None:
        return "unreadable", None, None
    walked = None if checkpoint.origin is None else (checkpoint.origin, checkpoint.count)
    return checkpoint.start, walked, checkpoint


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
    return format_columns(("n", "p", "d", "merit", "ratio", "growth"), [
        (str(n), str(p), str(d), f"{merit:.3f}", f"{ratio:.4f}", growth_text(growth))
        for n, p, d, merit, ratio, growth in rows
    ])


def growth_text(growth):
    return "-" if growth is None else f"{growth:+d}"


def format_columns(header, rows):
    """The header and rows of cells as lines, each column right-aligned."""
    cells = [header] + rows
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    return ["  ".join(cell.rjust(width) for cell, width in zip(row, widths)).rstrip()
            for row in cells]


def format_csv(rows):
    out = ["n,p,d,merit,ratio,growth"]
    for n, p, d, merit, ratio, growth in rows:
        out.append(f"{n},{p},{d},{merit:.6f},{ratio:.6f},{'' if growth is None else growth}")
    return out


def height_text(start, last):
    """How far the search has come, in words; last is the last record's prime."""
    if isinstance(start, int):
        exponent = len(str(start)) - 1
        if exponent >= 3 and start == 10**exponent:
            return f"searched up to $10^{{{exponent}}}$"
        return f"searched up to {start:,}"
    return f"searched at least to {last:,} (the last record)"


def reached_lines(start, walked, checkpoint_path):
    """How far the search has come, as the summaries begin."""
    if start is None:
        reached = [f"search reached: no {checkpoint_path}"]
    elif start == "unreadable":
        reached = [f"search reached: {checkpoint_path} is unreadable"]
    else:
        reached = [f"search reached: {start} (the start in {checkpoint_path})"]
    if walked is not None:
        reached.append(f"primes walked: {walked[1]} in [{walked[0]}, {start})")
    return reached


def format_summary(start, walked, rows, repeats, checkpoint_path):
    reached = reached_lines(start, walked, checkpoint_path)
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


def format_bfile(terms):
    """Terms [(n, a(n), ...)] as the lines of an OEIS b-file: "n a(n)"."""
    return [f"{term[0]} {term[1]}" for term in terms]


# ---- The families' tables --------------------------------------------------------------------

FAMILY_TITLES = {
    "gap": "maximal gaps g = q - p between consecutive primes p < q",
    "lonely": "lonely primes q: a record distance d = min(q - p, r - q) to the nearest prime",
    "equidistant": "balanced primes q, q - p = r - q = g, with a record g",
    "pairwise": "the pairwise chain: q whose gaps q - p and r - q both exceed the previous term's",
    # A search begun past 2 with no term before it known: the chain's terms are among these.
    "pairwise candidates": "pairwise candidates: q whose gaps q - p and r - q no earlier "
                           "candidate matches in both",
}


PICTURE_TITLES = {
    "gap": "Maximal gaps g = q \u2212 p between consecutive primes p < q",
    "lonely": "Lonely primes q: a record distance d to the nearest prime",
    "equidistant": "Balanced primes q with a record gap g = q \u2212 p = r \u2212 q",
    "pairwise": "The pairwise chain: q whose gaps q \u2212 p and r \u2212 q both exceed the "
                "last term's",
    "pairwise candidates": "Pairwise candidates: q whose gaps q \u2212 p and r \u2212 q no "
                           "earlier q matches in both",
}


@dataclass(frozen=True)
class FamilyRow:
    """A family's record as the table and the picture show it; value is what the family keeps
    records of (pairwise: the smaller gap)."""
    n: int
    term: int
    g1: int
    g2: int | None
    value: int
    k: int


def family_rows(family, collapsed):
    return [FamilyRow(n, record.term, record.g1, record.g2,
                      min(record.g1, record.g2) if family.name == "pairwise"
                      else family_value(family, record), record.k)
            for n, (_, record) in enumerate(collapsed, 1)]


def family_cells(family, rows, csv=False):
    """The header and cells of a family's table: gap: n p g merit ratio growth k; lonely: n q d
    g1 g2 merit growth k; equidistant: n q g merit growth k; pairwise: n q g1 g2 k. For CSV,
    more decimals and no "-" for the first growth."""
    places = (6, 6) if csv else (3, 4)
    term = "p" if family.name == "gap" else "q"
    if family.name == "pairwise":
        return ("n", "q", "g1", "g2", "k"), [
            (str(row.n), str(row.term), str(row.g1), str(row.g2), str(row.k)) for row in rows]
    value = "d" if family.name == "lonely" else "g"
    gaps = ("g1", "g2") if family.name == "lonely" else ()
    ratio = ("ratio",) if family.name == "gap" else ()
    header = ("n", term, value) + gaps + ("merit",) + ratio + ("growth", "k")
    cells = []
    previous = None
    for row in rows:
        log_term = math.log(row.term)
        growth = None if previous is None else row.value - previous
        cells.append((str(row.n), str(row.term), str(row.value))
                     + ((str(row.g1), str(row.g2)) if gaps else ())
                     + (f"{row.value / log_term:.{places[0]}f}",)
                     + ((f"{row.value / log_term**2:.{places[1]}f}",) if ratio else ())
                     + (("" if growth is None else str(growth)) if csv else
                        growth_text(growth), str(row.k)))
        previous = row.value
    return header, cells


def family_table(family, rows):
    return format_columns(*family_cells(family, rows))


def family_csv(family, rows):
    header, cells = family_cells(family, rows, csv=True)
    return [",".join(row) for row in [header] + cells]


def family_summary(family, rows, repeats, noun):
    counted = f"{noun}: {len(rows)}"
    if repeats:
        counted += f" ({repeats} repeated line{'s' if repeats != 1 else ''} left out)"
    if family.name == "pairwise" or not rows:
        return [counted]
    best = max(rows, key=lambda row: row.value / math.log(row.term))
    value = "d" if family.name == "lonely" else "g"
    return [counted, f"largest merit: {best.value / math.log(best.term):.3f} (n = {best.n}, "
                     f"{best.term}:{value}={best.value})"]


def record_text(row):
    return f"{row[1]}:d={row[2]}"


def picture_format(path):
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in (".png", ".svg"):
        raise InputError(f'cannot write "{path}": the name must end in .png or .svg')
    return suffix[1:]


@dataclass(frozen=True)
class Picture:
    """What a picture shows: each record's prime (xs) against its values, one series (label,
    values) or more, with the curve (ln x)^2, and below it ratio_values over that curve; texts
    name each record in the note on the ratios above the scale."""
    title: str
    x_label: str
    y_label: str
    curve_label: str
    ratio_label: str
    xs: list
    series: list
    ratio_values: list
    texts: list


def span_picture(rows):
    spans = [row[2] for row in rows]
    return Picture("Records of the span d = r \u2212 p of three consecutive primes p < q < r",
                   "p, the first prime of the triple (log scale)", "span d = r \u2212 p",
                   "(ln p)\u00b2", "d / (ln p)\u00b2", [row[1] for row in rows],
                   [("record span d", spans)], spans, [record_text(row) for row in rows])


def family_picture(family, rows, title=None):
    """A family's picture, titled as its table is headed (`title` a key of PICTURE_TITLES; its
    name by default)."""
    term = "p" if family.name == "gap" else "q"
    xs = [row.term for row in rows]
    if family.name == "pairwise":
        series = [("q \u2212 p", [row.g1 for row in rows]), ("r \u2212 q", [row.g2 for row in rows])]
        texts = [f"{row.term}:g={row.g1},{row.g2}" for row in rows]
        y_label, ratio_label = "the gaps around q", "min(q \u2212 p, r \u2212 q) / (ln q)\u00b2"
    else:
        value = "d" if family.name == "lonely" else "g"
        series = [(f"record {value}", [row.value for row in rows])]
        texts = [f"{row.term}:{value}={row.value}" for row in rows]
        y_label = {"gap": "gap g = q \u2212 p", "lonely": "distance d to the nearest prime",
                   "equidistant": "gap g = q \u2212 p = r \u2212 q"}[family.name]
        ratio_label = f"{value} / (ln {term})\u00b2"
    x_label = ("p, the first prime of the gap" if family.name == "gap" else
               "q, the middle prime") + " (log scale)"
    return Picture(PICTURE_TITLES[title or family.name],
                   x_label, y_label, f"(ln {term})\u00b2", ratio_label, xs, series,
                   [row.value for row in rows], texts)


def draw(rows, start, path):
    """Writes the span records' picture."""
    draw_picture(span_picture(rows), start, path)


def draw_picture(picture, start, path):
    """Writes the picture: the values against x with (ln x)^2, and the ratios below."""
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

    ps = picture.xs
    ds = picture.ratio_values
    ratios = [d / math.log(p) ** 2 for p, d in zip(ps, ds)]
    # A float: twice a top of 2^63 or more is past the integers matplotlib takes.
    top = float(start if isinstance(start, int) and start > ps[-1] else ps[-1])
    curve_x = [2 * (top / 2) ** (i / 400) for i in range(401)]
    curve_y = [math.log(x) ** 2 for x in curve_x]

    figure, (upper, lower) = pyplot.subplots(
        2, 1, sharex=True, figsize=(10, 8), height_ratios=(3, 2), layout="constrained")
    counted = "1 record" if len(ps) == 1 else f"{len(ps)} records"
    figure.suptitle(f"{picture.title}\n{counted}, {height_text(start, ps[-1])}", fontsize=14)

    upper.plot(curve_x, curve_y, color="tab:orange", linewidth=1.5, label=picture.curve_label)
    for (label, values), colour in zip(picture.series, ("tab:blue", "tab:red")):
        upper.plot(ps, values, "o", color=colour, markersize=5, label=label)
    upper.set_xscale("log")
    upper.set_ylabel(picture.y_label, fontsize=12)
    upper.grid(True, which="major", alpha=0.4)
    upper.legend(loc="upper left", fontsize=11)

    lower.plot(ps, ratios, "o-", color="tab:green", markersize=5, linewidth=0.8)
    # The first few primes have ratios of several units, far above the rest: cut the axis there
    # and list them in a note, so that the band of the others stays readable.
    settled = [ratio for p, ratio in zip(ps, ratios) if p >= RATIO_SETTLED_FROM]
    if settled and max(ratios) > 1.5 * max(settled):
        ceiling = 1.25 * max(settled)
        lower.set_ylim(0, ceiling)
        above = [(p, text, ratio) for p, text, ratio in zip(ps, picture.texts, ratios)
                 if ratio > ceiling]
        lower.plot([p for p, _, _ in above], [ceiling] * len(above), "^", color="tab:green",
                   markersize=7, clip_on=False)
        note = "above the scale (\u25b2): " + ", ".join(
            f"{text} ({ratio:.2f})" for _, text, ratio in above)
        lower.text(0.99, 0.04, note, transform=lower.transAxes, ha="right", va="bottom",
                   fontsize=10, bbox={"facecolor": "white", "edgecolor": "0.7"})
    else:
        lower.set_ylim(bottom=0)
    lower.set_xscale("log")
    lower.set_xlabel(picture.x_label, fontsize=12)
    lower.set_ylabel(picture.ratio_label, fontsize=12)
    lower.grid(True, which="major", alpha=0.4)
    # A margin to the right of the last record, but not past the 64-bit range.
    lower.set_xlim(1.5, min(top * 2, 2.0**64))

    try:
        figure.savefig(path, format=fmt, dpi=100)
    except OSError as error:
        raise InputError(f'cannot write "{path}": {error.strerror or error}') from None
    finally:
        pyplot.close(figure)
