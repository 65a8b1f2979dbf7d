"""How fast a campaign goes and when it will end: the integers searched now against an earlier
look that `status` kept in DIR/looks.txt, and when each range last moved (its checkpoint's time).

looks.txt (its form formats.py's) holds a line "time searched" per look kept, in whole seconds
since 1970 and the integers searched then, oldest first: a look at least a minute after the
newest kept, at most 64 of them; it is replaced whole (a temp file renamed over it). Nothing
runs between looks, so the rate is that of the engines, hosts and runs at once, whatever they
are, as far as the ranges' checkpoints show it.
"""

import os
import time

from .durable import write_atomically
from .formats import CHECKPOINT_NAME, LOOKS_NAME, looks_bytes

# A look kept at most every minute, so that the kept ones reach back an hour or more.
LOOK_SPACING = 60
# The recent past that the rate is of: from the oldest kept look within it.
RATE_WINDOW = 3600
# Checkpoints are saved about once a second: over less than a minute, a range's last second
# would weigh too much.
SHORTEST_SPAN = 60


def past_looks(looks, now):
    """(the looks kept up to now, those from later than now): a look kept by a clock ahead of
    this one's, which would hold back every later look until this clock caught up."""
    return ([look for look in looks if look[0] <= now],
            [look for look in looks if look[0] > now])


def keep_look(campaign, looks, now, searched, dropped=False):
    """Adds this look to looks.txt where the newest kept is a minute old or more, or where looks
    were `dropped` from it; InputError if it cannot be written."""
    at = int(now)
    if looks and at - looks[-1][0] < LOOK_SPACING and not dropped:
        return
    write_atomically(campaign["dir"], LOOKS_NAME, looks_bytes(looks + [(at, searched)]))


def rate_lines(looks, now, searched, total):
    """The lines "rate: ..." and "end: ..." of status."""
    rate, rate_line, unknown = measured_rate(looks, now, searched)
    if searched == total:
        return [rate_line, "end: every range is finished"]
    if rate is None or rate == 0:
        return [rate_line, f"end: not known: {unknown}"]
    left = (total - searched) / rate
    end = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(now + left))
    return [rate_line, f"end: in about {duration(left)}, at {end}, if the rest, "
                       f"{total - searched} integers, goes at that rate"]


def measured_rate(looks, now, searched):
    """(integers a second or None, the rate's line, why the end is not known where it is not)."""
    if searched == 0:
        return None, "rate: none yet: no range has moved", "no range has moved yet"
    earlier = [look for look in looks if look[0] <= now - SHORTEST_SPAN]
    if not earlier:
        return (None, "rate: not known yet: no look of status a minute old or more is kept "
                "(this one is, for the next)", "the rate is not known yet")
    # Only the looks since the integers searched last fell (a range's files replaced) measure
    # a rate: of those, the oldest within the hour, else the newest.
    series = looks + [(now, searched)]
    fall = max((n for n in range(1, len(series)) if series[n][1] < series[n - 1][1]),
               default=0)
    if fall == len(series) - 1:
        then, searched_then = series[-2]
        return (None, f"rate: not known: {searched_then - searched} integers fewer searched "
                f"than {duration(now - then)} ago (a range's files replaced)",
                "the rate is not known")
    since = [look for look in series[fall:-1] if look[0] <= now - SHORTEST_SPAN]
    if not since:
        return (None, "rate: not known yet: fewer integers searched at a look under a minute "
                "ago than before it (a range's files replaced)", "the rate is not known yet")
    recent = [look for look in since if look[0] >= now - RATE_WINDOW]
    then, searched_then = recent[0] if recent else since[-1]
    span = now - then
    rate = (searched - searched_then) / span
    line = f"rate: {int(rate)} integers a second over the last {duration(span)}"
    if rate == 0:
        return 0, line + ": no range moved", f"no range moved over the last {duration(span)}"
    return rate, line, None


def moved_age(state, now):
    """Seconds since the range last moved (its checkpoint was written), or None where it has
    not moved from its start."""
    if state["start"] == state["low"]:
        return None
    try:
        written = os.stat(os.path.join(state["path"], CHECKPOINT_NAME)).st_mtime
    except OSError:
        return None
    return max(0, now - written)


def duration(seconds):
    seconds = int(seconds)
    if seconds < 60:
        return f"{seconds} s"
    if seconds < 3600:
        return f"{seconds // 60} min"
    if seconds < 86400:
        return f"{seconds // 3600} h {seconds % 3600 // 60} min"
    return f"{seconds // 86400} d {seconds % 86400 // 3600} h"

