"""`compare`: two sweeps of one campaign, range by range: every range finished in both must pass
its check in each, with the same log and the same family logs (repeats collapsed) and the same
checkpoint. It writes nothing."""

import os
import sys

from .check import examine_finished_range
from .formats import FAMILY_NAMES, InputError, shown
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


def lines_difference(what, lines_a, lines_b, first=1, quoted=False):
    """Where two files' lines (texts, repeats collapsed) first differ, numbered from `first`, or
    None."""
    if lines_a == lines_b:
        return None
    index = next((i for i, (x, y) in enumerate(zip(lines_a, lines_b)) if x != y),
                 min(len(lines_a), len(lines_b)))
    texts = [("no line" if index >= len(lines) else f'"{shown(lines[index])}"' if quoted
              else lines[index].decode()) for lines in (lines_a, lines_b)]
    return f"{what} {index + first}: {texts[0]} against {texts[1]}"


def difference(a, b):
    """How two checked FinishedRanges differ, or None: their logs' lines, each family log's
    (in the families' order), then their checkpoints' numbers and family lines."""
    differs = lines_difference("record", [text for text, _, _ in a.records],
                               [text for text, _, _ in b.records])
    for name in FAMILY_NAMES:
        if differs is None and (name in a.families or name in b.families):
            differs = lines_difference(f"{name} record",
                                       [text for text, _ in a.families.get(name, [])],
                                       [text for text, _ in b.families.get(name, [])])
    if differs is not None:
        return differs
    for field in CHECKPOINT_FIELDS:
        x, y = getattr(a.checkpoint, field), getattr(b.checkpoint, field)
        if x != y:
            return f"checkpoint's {FIELD_NAMES.get(field, field)}: {x} against {y}"
    # Its family lines, each after the three: the same families, each line the same bytes.
    return lines_difference("checkpoint's line", *(checked.checkpoint.data.split(b"\r\n")[3:]
                                                   for checked in (a, b)), first=4, quoted=True)


def families_text(campaign):
    return ",".join(campaign["families"]) or "none"


def command_compare(arguments):
    first, second = load_campaign(arguments.dir1), load_campaign(arguments.dir2)
    if same_directory(first["dir"], second["dir"]):
        raise InputError(f'"{first["dir"]}" and "{second["dir"]}" are one campaign: compare '
                         "two sweeps made and run apart")
    for key in ("from", "to", "range-size"):
        if first[key] != second[key]:
            raise InputError(f"not sweeps of one campaign: {key} {first[key]} in "
                             f'"{first["dir"]}", {second[key]} in "{second["dir"]}"')
    # Their ranges' checkpoints and logs could not be alike.
    if first["families"] != second["families"]:
        raise InputError(f"not sweeps of one campaign: families {families_text(first)} in "
                         f'"{first["dir"]}", {families_text(second)} in "{second["dir"]}"')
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
            by_quorum[side] += len(agreeing(results, examined.checkpoint.data, examined.log,
                                            examined.family_logs)) >= 2
    print(f"{both} range{'s' if both != 1 else ''} finished in both agree"
          + (f"; {only} finished in one only" if only else ""))
    if any(kept):
        print(f"quorum: of these, {by_quorum[0]} in \"{first['dir']}\" and {by_quorum[1]} in "
              f"\"{second['dir']}\" returned alike by 2 or more hosts")
    return 0
