"""`compare`: two sweeps of one campaign, range by range."""

import sys

from .formats import InputError
from .layout import load_campaign, range_records, read_range


def comparable(state):
    lines = [text for text, _, _ in range_records(state)]
    counted = state["counted"]
    return lines, state["start"], None if counted is None else (counted[1], counted[2])


def command_compare(arguments):
    first, second = load_campaign(arguments.dir1), load_campaign(arguments.dir2)
    for key in ("from", "to", "range-size"):
        if first[key] != second[key]:
            raise InputError(f"not sweeps of one campaign: {key} {first[key]} in "
                                f'"{first["dir"]}", {second[key]} in "{second["dir"]}"')
    both = only = 0
    for k in range(first["count"]):
        a, b = read_range(first, k), read_range(second, k)
        if a["state"] != "finished" or b["state"] != "finished":
            only += a["state"] == "finished" or b["state"] == "finished"
            continue
        (lines_a, start_a, counted_a), (lines_b, start_b, counted_b) = \
            comparable(a), comparable(b)
        difference = None
        if lines_a != lines_b:
            index = next((i for i, (x, y) in enumerate(zip(lines_a, lines_b)) if x != y),
                         min(len(lines_a), len(lines_b)))
            shown = [lines[index].decode() if index < len(lines) else "no line"
                     for lines in (lines_a, lines_b)]
            difference = f"record {index + 1}: {shown[0]} against {shown[1]}"
        elif start_a != start_b:
            difference = f"checkpoint {start_a} against {start_b}"
        elif counted_a is None or counted_b is None:
            difference = "no prime count in " + (" and ".join(
                f'"{state["path"]}"' for state, counted in ((a, counted_a), (b, counted_b))
                if counted is None))
        elif counted_a != counted_b:
            difference = (f"{counted_a[0]} primes summing to {counted_a[1]} against "
                          f"{counted_b[0]} summing to {counted_b[1]}")
        if difference is not None:
            print(f"range {k} differs: {difference}", file=sys.stderr)
            return 1
        both += 1
    print(f"{both} range{'s' if both != 1 else ''} finished in both agree"
          + (f"; {only} finished in one only" if only else ""))
    return 0
