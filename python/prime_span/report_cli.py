"""report.py's command line: shows the records of a search (a table, a picture) and checks its
logs.

Reads "out3.txt", the family logs ("gap.txt", "lonely.txt", "equidistant.txt", "pairwise.txt")
and, if it is there, "start3.txt" in DIR (the current directory by default), and never writes to
them. Without options it prints the tables and writes the pictures.
"""

import argparse
import os
import re
import sys
import textwrap

from .command_line import one_line_errors, print_lines
from .families import check_family_log, pairwise_chain, pairwise_mode
from .file_set import taking_note
from .formats import CHECKPOINT_NAME, DESCRIPTION_NAME, FAMILY_NAMES, LOG_NAME, \
    MOST_BFILE_BYTES, MOST_LOG_BYTES, U64_MAX, InputError, decimal, family_named, family_tally, \
    parse_bfile, parse_family_log, read_bytes, read_description, read_log, without_repeats
from .report import FAMILY_TITLES, PICTURE_NAME, draw_picture, family_csv, family_picture, \
    family_rows, family_summary, family_table, format_bfile, format_csv, format_summary, \
    format_table, picture_format, reached_lines, read_start, span_picture, table_rows, verify
from .sequences import SEQUENCE_ALIASES, SEQUENCES, compare_terms, family_terms, span_terms

SPAN = "span"
ALL_FAMILIES = (SPAN,) + FAMILY_NAMES


def first_index(text):
    """--first's value: a whole decimal number from 0 to 2^64 - 1."""
    if not re.fullmatch("[0-9]+", text) or decimal(text) > U64_MAX:
        raise argparse.ArgumentTypeError(f"not a whole number from 0 to 2^64 - 1: {text!r}")
    return int(text)


def family_list(text):
    """--family's value: names from span, gap, lonely, equidistant, pairwise, comma-separated,
    or all."""
    if text == "all":
        return ALL_FAMILIES
    names = text.split(",")
    for name in names:
        if name not in ALL_FAMILIES:
            raise argparse.ArgumentTypeError(f"not a family ({', '.join(ALL_FAMILIES)} or all): "
                                             f"{name!r}")
    return tuple(name for name in ALL_FAMILIES if name in names)


def sequence_name(text):
    """--bfile's value: an A-number of SEQUENCES, or spans, primes."""
    name = SEQUENCE_ALIASES.get(text, text.upper())
    if name not in SEQUENCES:
        raise argparse.ArgumentTypeError(
            f"not a sequence of these logs: {text!r} (spans, primes, "
            f"{', '.join(sorted(SEQUENCES))})")
    return name


def parse_arguments(argv):
    description = (
        f'Shows the records in "{LOG_NAME}" and in the family logs beside it (gap.txt, '
        'lonely.txt, equidistant.txt, pairwise.txt): prints a table of each and writes a picture '
        'of each, checks the logs (--verify), prints a sequence as an OEIS b-file (--bfile) or '
        f'checks it against a published one (--against). Reads the logs and "{CHECKPOINT_NAME}"; '
        'never writes to them.')
    epilog = [
        "The span table: n is the record's number, p the first prime of the triple p < q < r, "
        "d = r - p its span, merit = d / ln p, ratio = d / (ln p)^2, growth = d minus the "
        "previous record's d. The families' tables: gap n p g merit ratio growth k, lonely n q d "
        "g1 g2 merit growth k, equidistant n q g merit growth k, pairwise n q g1 g2 k; g1 = q - "
        "p, g2 = r - q, k the term prime's index among the primes walked from the search's "
        "origin (pi of it where the origin is 0). A line repeated right after itself is shown "
        "once.",
        "Sequences for --bfile: span A031133 (p; also 'primes'), A031134 (r), A031132 (d; also "
        "'spans'), A096265 (q, with 2 first); gap A002386 (p), A000101 (q), A005250 (g), "
        "A005669 (pi(p)); lonely A023186 (q), A023187 (d); equidistant A058867 (q), A058868 "
        "(g); pairwise A087770 (q). Numbered from --first N, else from the first index in "
        f"DIR/{DESCRIPTION_NAME} where DIR is a campaign's, else from 1.",
    ]
    parser = one_line_errors(argparse.ArgumentParser(
        prog="report.py", formatter_class=argparse.RawDescriptionHelpFormatter,
        description=textwrap.fill(description, 79),
        epilog="\n\n".join(textwrap.fill(paragraph, 79) for paragraph in epilog)))
    parser.add_argument("dir", nargs="?", default=None, metavar="DIR",
                        help="the directory that holds the files (default: the current one)")
    parser.add_argument("--family", type=family_list, metavar="LIST",
                        help="the families to show or check, comma-separated: span (out3.txt), "
                             "gap, lonely, equidistant, pairwise, or all (default: each whose "
                             "log is in DIR)")
    parser.add_argument("-o", dest="output", metavar="PATH",
                        help=f"where to write the span picture (default: DIR/{PICTURE_NAME}); "
                             "a name ending in .png writes PNG, .svg writes SVG; a family's "
                             "picture is that name with -FAMILY before its suffix "
                             "(records-gap.png)")
    parser.add_argument("--csv", action="store_true",
                        help="print one family's table as CSV (a header and one row per "
                             "record, no summary): span's, or the one --family names")
    parser.add_argument("--no-plot", action="store_true", help="print the tables only")
    parser.add_argument("--verify", action="store_true",
                        help="only check the logs, each on its own: every line's primes prime "
                             "and consecutive, its value its family's, its records growing as "
                             "its family's rule says, and a family log's records and digest "
                             "those its line in the checkpoint gives; exit 1 naming the first "
                             "bad line of each log that fails")
    parser.add_argument("--bfile", type=sequence_name, metavar="SEQ",
                        help="only print a sequence as an OEIS b-file, one line \"n a(n)\" per "
                             "record: SEQ an A-number below, or spans (A031132), primes "
                             "(A031133)")
    parser.add_argument("--first", type=first_index, metavar="N",
                        help="with --bfile: the first line's n")
    parser.add_argument("--against", metavar="FILE",
                        help="with --bfile SEQ: compare the sequence with the published b-file "
                             "FILE position by position instead of printing it: where they "
                             "first differ (exit 1), else how far each goes past the other; "
                             "without --bfile, SEQ is read from a name bNNNNNN.txt")
    arguments = parser.parse_args(argv)
    table_options = arguments.output is not None or arguments.csv or arguments.no_plot
    if arguments.against is not None and arguments.bfile is None:
        match = re.fullmatch(r"b([0-9]{6})(\.txt)?", os.path.basename(arguments.against))
        if not match or f"A{match.group(1)}" not in SEQUENCES:
            parser.error("--against FILE: name the sequence with --bfile SEQ (FILE's name is "
                         "not bNNNNNN.txt of a sequence these logs give)")
        arguments.bfile = f"A{match.group(1)}"
    if arguments.verify and (table_options or arguments.bfile):
        parser.error("--verify only checks the logs: it takes none of -o, --csv, --no-plot, "
                     "--bfile, --against")
    if arguments.bfile and table_options:
        parser.error("--bfile only prints the log: it takes none of -o, --csv, --no-plot")
    if arguments.bfile and arguments.family is not None:
        parser.error("--bfile's sequence says its family: it takes no --family")
    if arguments.first is not None and not arguments.bfile:
        parser.error("--first goes with --bfile")
    if arguments.csv and arguments.family is not None and len(arguments.family) != 1:
        parser.error("--csv prints one table: name one family with --family")
    return arguments


def in_dir(directory, name):
    return name if directory is None else os.path.join(directory, name)


def log_name(family):
    return LOG_NAME if family == SPAN else family_named(family).log_name


def chosen_families(arguments):
    """The families to show: those --family names, else each whose log is in DIR (the span's
    also where none is, so that its absence is what the user is told)."""
    if arguments.family is not None:
        return arguments.family
    if arguments.csv:
        return (SPAN,)
    present = tuple(family for family in ALL_FAMILIES
                    if os.path.lexists(in_dir(arguments.dir, log_name(family))))
    return present if present else (SPAN,)


def picture_path(path, family):
    """A family's picture: the span picture's name with -FAMILY before its suffix."""
    if family == SPAN:
        return path
    stem, suffix = os.path.splitext(path)
    return f"{stem}-{family}{suffix}"


def read_family(family, path):
    """A family log's whole lines as (number, text, FamilyRecord), its cut line's number."""
    return parse_family_log(family, path, read_bytes(path, MOST_LOG_BYTES, "record log"))


def warn_cut(path, cut):
    if cut is not None:
        print(f"{path}:{cut}: warning: last line cut short (no CR LF), left out",
              file=sys.stderr)


def main(argv):
    arguments = parse_arguments(argv)
    checkpoint_path = in_dir(arguments.dir, CHECKPOINT_NAME)
    # Files being put in place by the campaign tool are its to finish: this never writes them.
    note = taking_note(arguments.dir or ".")
    if note is not None:
        print(f"warning: {note}", file=sys.stderr)
    try:
        if arguments.verify:
            return verify_families(arguments, checkpoint_path)
        if arguments.bfile:
            return print_sequence(arguments, checkpoint_path)
        return show_families(arguments, checkpoint_path)
    except InputError as error:
        if sys.stdout is not None:
            sys.stdout.flush()
        print(error, file=sys.stderr)
        return 1


def verify_families(arguments, checkpoint_path):
    """Each chosen log checked on its own: its lines, or one line naming its first fault."""
    start, _, checkpoint = read_start(checkpoint_path)
    # What a family log is checked against, where the checkpoint does not carry it.
    absent = f"there is no {checkpoint_path}" if start is None else \
        f"{checkpoint_path} is unreadable" if checkpoint is None else None
    failed = False
    families = chosen_families(arguments)
    if arguments.family is None and checkpoint is not None:
        # The families the checkpoint carries too: a log moved away is a fault, not a silence.
        carried = {tally.name for tally in checkpoint.families}
        families = tuple(name for name in ALL_FAMILIES if name in families or name in carried)
    for name in families:
        path = in_dir(arguments.dir, log_name(name))
        try:
            if name == SPAN:
                lines = verify(path)
            else:
                family = family_named(name)
                tally = family_tally(checkpoint, name)
                if tally is not None and not os.path.lexists(path):
                    if tally.records:
                        raise InputError(f'"{path}" is missing, and {checkpoint_path}\'s {name} '
                                         f"line counts {tally.records} line"
                                         f"{'s' if tally.records != 1 else ''} in it")
                    print_lines([f"{path}: no line logged yet, as {checkpoint_path}'s {name} "
                                 "line says"])
                    continue
                lines, cut = read_family(family, path)
                if cut is not None:
                    raise InputError(f"{path}:{cut}: last line cut short (no CR LF at its end)")
                try:
                    lines = check_family_log(family, path, lines, checkpoint, checkpoint_path,
                                             absent)
                except ValueError as error:
                    raise InputError(str(error)) from None
        except InputError as error:
            if sys.stdout is not None:
                sys.stdout.flush()
            print(error, file=sys.stderr)
            failed = True
            continue
        print_lines(lines)
    return 1 if failed else 0


def sequence_terms(arguments, sequence, checkpoint_path):
    """The sequence's terms from its log as [(n, a(n), the record's prime, line number)]."""
    name, what = SEQUENCES[sequence]
    path = in_dir(arguments.dir, log_name(name))
    start, walked, checkpoint = read_start(checkpoint_path)
    if name == SPAN:
        records, cut = read_log(path)
        warn_cut(path, cut)
        kept = without_repeats(records)
        terms = span_terms(what, kept, path)
    else:
        family = family_named(name)
        lines, cut = read_family(family, path)
        warn_cut(path, cut)
        kept = without_repeats([(number, record) for number, _, record in lines])
        if name == "pairwise" and pairwise_mode(family_tally(checkpoint, name), kept) == "front":
            kept = pairwise_chain(kept)
            if kept is None:
                raise InputError(f"{path} holds candidates (the search began past 2 with no "
                                 f"term before it known): {sequence}'s terms need the term "
                                 "before the search, which its log does not say (a campaign's "
                                 "merge gives them)")
        offset = k_offset(path, walked) if what == "k" else 0
        terms = family_terms(family, what, kept, offset)
    if not kept:
        raise InputError(f'"{path}" holds no whole record line')
    first = arguments.first
    if sequence == "A096265" and kept[0][1] == 2:
        # The middle primes' sequence has 2 before the record at 2 (whose middle prime is 3).
        terms = [(2, 2, None)] + terms
    if first is None:
        first = campaign_first_index(arguments.dir, name)
        if first is None:
            first = 1
        elif sequence == "A096265" and kept[0][1] != 2:
            first += 1
    return [(first + index, *term) for index, term in enumerate(terms)], start


def k_offset(path, walked):
    """What turns the log's k into pi of its prime: pi(origin - 1), by primecount where the
    search's origin is not 0."""
    if walked is None:
        raise InputError(f"A005669 is pi(p): {path}'s k counts the primes from the search's "
                         "origin, which the checkpoint does not give (no third line)")
    origin = walked[0]
    if origin == 0:
        return 0
    # Late: the campaign's check carries the prime counter, and imports this module's.
    from .check import prime_counter
    return prime_counter()(origin - 1)


def campaign_first_index(directory, family):
    """The number of the campaign's first record of the family where DIR is a campaign's (its
    description there), else None; None too for a family the campaign does not carry."""
    if not os.path.lexists(in_dir(directory, DESCRIPTION_NAME)):
        return None
    campaign = read_description(directory or ".")
    if family == SPAN:
        return campaign["first-index"]
    return campaign["family-first-index"].get(family)


def print_sequence(arguments, checkpoint_path):
    terms, start = sequence_terms(arguments, arguments.bfile, checkpoint_path)
    if arguments.against is None:
        print_lines(format_bfile(terms))
        return 0
    published = parse_bfile(arguments.against, read_bytes(arguments.against, MOST_BFILE_BYTES,
                                                          "b-file"))
    name = SEQUENCES[arguments.bfile][0]
    height = start if isinstance(start, int) else None
    print_lines(compare_terms(arguments.bfile, terms, published,
                              in_dir(arguments.dir, log_name(name)), arguments.against, height,
                              "p" if name in (SPAN, "gap") else "q"))
    return 0


def show_families(arguments, checkpoint_path):
    families = chosen_families(arguments)
    drawing = not arguments.no_plot
    picture = arguments.output or in_dir(arguments.dir, PICTURE_NAME)
    if drawing:
        picture_format(picture)
    start, walked, checkpoint = read_start(checkpoint_path)
    pictures = []
    for index, name in enumerate(families):
        path = in_dir(arguments.dir, log_name(name))
        if name == SPAN:
            lines, drawn = span_section(path, start, walked, checkpoint_path, arguments.csv)
        else:
            lines, drawn = family_section(family_named(name), path, start, walked, checkpoint,
                                          checkpoint_path, arguments.csv)
        print_lines(([""] if index else []) + lines)
        if drawn is not None:
            pictures.append((drawn, picture_path(picture, name)))
    if drawing:
        for drawn, path in pictures:
            draw_picture(drawn, start, path)
            print(f"wrote {path}", file=sys.stderr)
    return 0


def span_section(path, start, walked, checkpoint_path, csv):
    records, cut = read_log(path)
    warn_cut(path, cut)
    kept = without_repeats(records)
    if not kept:
        raise InputError(f'"{path}" holds no whole record line')
    rows = table_rows(kept)
    if csv:
        return format_csv(rows), None
    return format_table(rows) + [""] + format_summary(
        start, walked, rows, len(records) - len(kept), checkpoint_path), span_picture(rows)


def family_section(family, path, start, walked, checkpoint, checkpoint_path, csv):
    """A family's heading, table and summary, and its picture (None without records)."""
    lines, cut = read_family(family, path)
    warn_cut(path, cut)
    kept = without_repeats([(number, record) for number, _, record in lines])
    repeats = len(lines) - len(kept)
    noun = "records"
    note = []
    if family.name == "pairwise" and pairwise_mode(family_tally(checkpoint, family.name),
                                                   kept) == "front":
        chain = pairwise_chain(kept)
        if chain is None:
            noun = "candidates"
            note = ["the log holds candidates (the search began past 2 with no term before it "
                    "known): the chain's terms are among them, from the term before the search "
                    "on"]
        else:
            kept = chain
            note = ["the chain, from the log's candidates (the search began at 2)"]
    rows = family_rows(family, kept)
    if csv:
        return family_csv(family, rows), None
    title = "pairwise candidates" if noun == "candidates" else family.name
    heading = [f"{path}: {FAMILY_TITLES[title]}"]
    if not rows:
        return heading + reached_lines(start, walked, checkpoint_path) + \
            [f"{noun}: none logged yet"], None
    summary = reached_lines(start, walked, checkpoint_path) + \
        family_summary(family, rows, repeats, noun) + note
    return heading + family_table(family, rows) + [""] + summary, family_picture(family, rows,
                                                                                title)
