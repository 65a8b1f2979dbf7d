"""`compare`: two sweeps of one campaign, range by range: every range finished in both must pass
its check in each, with the same log (repeats collapsed) and the same checkpoint. It writes
nothing."""

import os
import sys

from .check import examine_finished_range
from .formats import InputError
from .layout import load_campaign, read_range
from .quorum import agreeing, read_results

CHECKPOINT_FIELDS = ("start", "best", "origin", "count", "sum", "records", "digest")
FIELD_NAMES = {"sum": "sum of primes", "count": "count of primes", "records": "record lines",
               "digest": "log digest"}


def same_directory(first, second):
    try:
        a, b = os.stat(first), os.stat(second)
    except OSError:
        return False
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def difference(a, b):
    """How two checked FinishedRanges differ, or None."""
    lines_a, lines_b = [text for text, _, _ in a.records], [text for text, _, _ in b.records]
    if lines_a != lines_b:
        index = next((i for i, (x, y) in enumerate(zip(lines_a, lines_b)) if x != y),
                     min(len(lines_a), len(lines_b)))
        shown = [lines[index].decode() if index < len(lines) else "no line"
                 for lines in (lines_a, lines_b)]
        return f"record {index + 1}: {shown[0]} against {shown[1]}"
    for field in CHECKPOINT_FIELDS:
        x, y = getattr(a.checkpoint, field), getattr(b.checkpoint, field)
        if x != y:
            return f"checkpoint's {FIELD_NAMES.get(field, field)}: {x} against {y}"
    return None


def command_compare(arguments):
    first, second = load_campaign(arguments.dir1), load_campaign(arguments.dir2)
    if same_directory(first["dir"], second["dir"]):
        raise InputError(f'"{first["dir"]}" and "{second["dir"]}" are one campaign: compare '
                         "two sweeps made and run apart")
    for key in ("from", "to", "range-size"):
        if first[key] != second[key]:
            raise InputError(f"not sweeps of one campaign: {key} {first[key]} in "
                             f'"{first["dir"]}", {second[key]} in "{second["dir"]}"')
    both = only = 0
    # Of the ranges that agree, those that hosts of a quorum returned alike in each sweep.
    kept = [False, False]
    by_quorum = [0, 0]
    for k in range(first["count"]):
        a, b = read_range(first, k), read_range(second, k)
        if a["state"] != "finished" or b["state"] != "finished":
            only += a["state"] == "finished" or b["state"] == "finished"
            continue
        checked = []
        for campaign in (first, second):
            try:
                checked.append(examine_finished_range(campaign, k))
            except InputError as error:
                raise InputError(f'range {k} of "{campaign["dir"]}": {error}') from None
        differs = difference(*checked)
        if differs is not None:
            print(f"range {k} differs: {differs}", file=sys.stderr)
            return 1
        both += 1
        for side, examined in enumerate(checked):
            results = read_results(examined.directory)
            kept[side] = kept[side] or bool(results)
            by_quorum[side] += len(agreeing(results, examined.checkpoint.data, examined.log)) >= 2
    print(f"{both} range{'s' if both != 1 else ''} finished in both agree"
          + (f"; {only} finished in one only" if only else ""))
    if any(kept):
        print(f"quorum: of these, {by_quorum[0]} in \"{first['dir']}\" and {by_quorum[1]} in "
              f"\"{second['dir']}\" returned alike by 2 or more hosts")
    return 0
