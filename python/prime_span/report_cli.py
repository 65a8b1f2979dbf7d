"""report.py's command line: shows the records of a search (a table, a picture) and checks its
log.

Reads "out3.txt" and, if it is there, "start3.txt" in DIR (the current directory by default)
and never writes to them. Without options it prints the table and writes the picture.
"""

import argparse
import os
import re
import sys

from .command_line import one_line_errors, print_lines
from .file_set import taking_note
from .formats import CHECKPOINT_NAME, LOG_NAME, U64_MAX, InputError, decimal, read_log, \
    without_repeats
from .report import PICTURE_NAME, draw, format_bfile, format_csv, format_summary, \
    format_table, picture_format, read_start, table_rows, verify


def first_index(text):
    """--first's value: a whole decimal number from 0 to 2^64 - 1."""
    if not re.fullmatch("[0-9]+", text) or decimal(text) > U64_MAX:
        raise argparse.ArgumentTypeError(f"not a whole number from 0 to 2^64 - 1: {text!r}")
    return int(text)


def parse_arguments(argv):
    parser = one_line_errors(argparse.ArgumentParser(
        prog="report.py",
        description=f'Shows the records in "{LOG_NAME}": prints a table of them and writes a '
                    f'picture, checks the log (--verify) or prints it as a b-file (--bfile). '
                    f'Reads "{LOG_NAME}" and "{CHECKPOINT_NAME}"; never writes to them.',
        epilog="Columns: n is the record's number, p the first prime of the triple p < q < r, "
               "d = r - p its span, merit = d / ln p, ratio = d / (ln p)^2, growth = d minus the "
               "previous record's d. A line repeated right after itself is shown once."))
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


def in_dir(directory, name):
    return name if directory is None else os.path.join(directory, name)


def main(argv):
    arguments = parse_arguments(argv)
    log_path = in_dir(arguments.dir, LOG_NAME)
    checkpoint_path = in_dir(arguments.dir, CHECKPOINT_NAME)
    # Files being put in place by the campaign tool are its to finish: this never writes them.
    note = taking_note(arguments.dir or ".")
    if note is not None:
        print(f"warning: {note}", file=sys.stderr)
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
