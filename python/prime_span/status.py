"""`status`: how far every range is and when each last moved, the rate and the end it gives, the
frontier and the best span. It reads the ranges and DIR/certified.txt, and writes only
DIR/looks.txt (progress.py), where it keeps a look for the rate."""

import sys
import time

from .check import check_range_state
from .file_set import FilesPending
from .formats import InputError, family_named, fingerprint, format_family_best, \
    parse_family_log, parse_log, read_certified, read_looks, without_repeats
from .layout import describe_stop, load_campaign, percent, range_bounds, read_range
from .merged_search import family_starts, merge_family
from .progress import duration, keep_look, moved_age, past_looks, rate_lines
from .quorum import describe_results, read_results


def command_status(arguments):
    campaign = load_campaign(arguments.dir)
    try:
        certified = read_certified(campaign, strict=True)
    except InputError as error:
        # Its ranges are then shown as not checked: that is all that can be said of them.
        print(f"prime-span-campaign status: {error}: no range is shown as checked",
              file=sys.stderr)
        certified = {}
    print(f"campaign [{campaign['from']}, {campaign['to']}) in {campaign['count']} range"
          f"{'s' if campaign['count'] != 1 else ''} of {campaign['range-size']}; best span to "
          f"beat {campaign['best']}")
    problems = 0
    # Ranges whose files are being put in place, which this reader cannot finish: no fault.
    pending = 0
    rows = []
    states = []
    now = time.time()
    for k in range(campaign["count"]):
        low, high = range_bounds(campaign, k)
        try:
            state = read_range(campaign, k, lock_check=True)
            check_range_state(campaign, state)
        except FilesPending as note:
            pending += 1
            rows.append((k, f"[{low}, {high})", str(note).removeprefix(f"range {k}: "), None))
            states.append(None)
            continue
        except InputError as error:
            problems += 1
            rows.append((k, f"[{low}, {high})", f"BAD: {error}", None))
            states.append(None)
            continue
        states.append(state)
        if state["state"] == "finished":
            mark = certified.get(k)
            if mark is None or mark[0] != fingerprint(low, high, state["checkpoint"].data,
                                                      state["log"], state["family_logs"]):
                check = "not checked"
            else:
                check = "certified" if mark[1] == "ok" else "verify FAILED"
            what = f"finished, {check}"
        elif state["state"] == "searching":
            what = f"searching now, at {state['start']} ({percent(state)})"
        elif state["state"] == "stopped":
            what = f"stopped at {state['start']} ({percent(state)})"
        else:
            what = "not started"
        # What hosts of a quorum returned for it, where `ssh --quorum` kept their results.
        results = read_results(state["path"])
        if results:
            what += "; " + (describe_results(results, state["checkpoint"].data, state["log"],
                                             state["family_logs"])
                            if state["state"] == "finished" else describe_results(results))
        rows.append((k, f"[{low}, {high})", what, moved_age(state, now)))
    # Runs of ranges in the same state, when there are many, on one line each, with when the
    # last of them moved.
    width = max(len(row[1]) for row in rows)
    what_width = max((len(row[2]) for row in rows if row[3] is not None), default=0)
    index = 0
    while index < len(rows):
        end = index
        while (len(rows) > 20 and end + 1 < len(rows) and rows[end + 1][2] == rows[index][2]
               and not rows[index][2].startswith(("searching", "stopped", "BAD"))):
            end += 1
        ages = [row[3] for row in rows[index:end + 1] if row[3] is not None]
        last_moved = f"moved {duration(min(ages))} ago" if ages else ""
        what = f"{rows[index][2]:<{what_width}}  {last_moved}" if last_moved else rows[index][2]
        if end == index:
            print(f"  range {rows[index][0]:<6} {rows[index][1]:<{width}}  {what}")
        else:
            label = f"{rows[index][0]}-{rows[end][0]}"
            span = f"[{range_bounds(campaign, index)[0]}, {range_bounds(campaign, end)[1]})"
            print(f"  ranges {label:<5} {span:<{width}}  {what}")
        index = end + 1
    counts = {}
    searched = 0
    for state in states:
        if state is not None:
            counts[state["state"]] = counts.get(state["state"], 0) + 1
            searched += min(state["start"], state["high"]) - state["low"]
    total = campaign["to"] - campaign["from"]
    summary = ", ".join(f"{counts[name]} {name}" for name in
                        ("finished", "searching", "stopped", "not started") if name in counts)
    print(f"totals: {summary}; {searched} of {total} integers searched "
          f"({100 * searched / total:.1f}%)")
    # A bad range counts for nothing searched: a look then would show the campaign going back.
    if problems or pending:
        why = "a range is bad" if problems else "a range's files are being put in place"
        print(f"rate: not known while {why}\nend: not known while {why}")
    else:
        looks, ahead = past_looks(read_looks(campaign, total), now)
        if ahead:
            print(f"prime-span-campaign status: {len(ahead)} look{'s' if len(ahead) != 1 else ''} "
                  f"kept in looks.txt from later than now (a clock ahead of this one's, by "
                  f"{duration(ahead[-1][0] - now)}): dropped", file=sys.stderr)
        print("\n".join(rate_lines(looks, now, searched, total)))
        try:
            keep_look(campaign, looks, now, searched, dropped=bool(ahead))
        except InputError as error:
            print(f"prime-span-campaign status: this look is not kept for the rate: {error}",
                  file=sys.stderr)
    frontier_states = []
    for state in states:
        if state is None or state["state"] != "finished":
            break
        frontier_states.append(state)
    frontier = frontier_states[-1]["high"] if frontier_states else campaign["from"]
    if len(frontier_states) == len(states):
        stop_text = "every range is finished"
    elif states[len(frontier_states)] is None:
        stop_text = f"range {len(frontier_states)} stops it: " + (
            "bad" if rows[len(frontier_states)][2].startswith("BAD") else
            "its files are being put in place")
    else:
        stop_text = describe_stop(states[len(frontier_states)])
    print(f"frontier: {frontier} (contiguous from {campaign['from']}); {stop_text}")
    # The best span below the frontier is the campaign's; one beyond it is a record only if no
    # range still open below it beats it.
    best_below = campaign["best"]
    best, at = campaign["best"], None
    for state in states:
        if state is None or not state["log"]:
            continue
        try:
            records, _ = parse_log(state["log_path"], state["log"])
        except InputError:
            continue
        for _, p, d in records:
            if d > best:
                best, at = d, (p, state["k"])
            if state["k"] < len(frontier_states):
                best_below = max(best_below, d)
    print(f"best span up to the frontier: {best_below}" + (
        f"; beyond it: {best} at p = {at[0]} (range {at[1]})"
        if at is not None and best > best_below else ""))
    for line in family_lines(campaign, frontier_states):
        print(line)
    return 1 if problems else 0


def family_lines(campaign, frontier_states):
    """A line per family: its best up to the frontier, the finished ranges' lines merged from the
    campaign's start as merge merges them (no primes counted)."""
    families = family_starts(campaign)
    for state in frontier_states:
        for name, merged_family in families.items():
            family = family_named(name)
            try:
                lines, _ = parse_family_log(family, state["path"], state["family_logs"][name])
            except InputError:
                lines = []
            merge_family(merged_family, [(text, record) for _, text, record in
                                         without_repeats(lines)], 0)
    shown = []
    for name, merged_family in families.items():
        if merged_family.mode == "front":
            count = len(merged_family.lines)
            shown.append(f"pairwise up to the frontier: {count} candidate"
                         f"{'s' if count != 1 else ''}, the term before {campaign['from']} not "
                         "known")
        elif merged_family.mode == "chain":
            shown.append("pairwise up to the frontier: " + (
                f"last term's gaps {format_family_best(merged_family.pairs[0])}"
                if merged_family.pairs else "no term"))
        else:
            shown.append(f"{name} best up to the frontier: {merged_family.best}")
    return shown
