"""The program's console as an engine's output file keeps it: a line per event.

The program rewrites its progress line, "i=<prime> d=<best>" and CR, after every piece it
commits; in a terminal the line is rewritten in place, but a file (a Slurm task's output, GNU
parallel's) keeps them all, some 100 KB a range. What the file needs of the console is its
other lines: each record's ("p:d=d", four spaces, CR LF) and the range's end ("the range ends
at B" CR LF), which pass through as the program wrote them.
"""

import os
import re

from .durable import write_all

PROGRESS = re.compile(rb"i=[0-9]+ d=-?[0-9]+")
# A piece of the console with no line end in it longer than this is passed on as it is, so that
# what is held stays small whatever the program writes.
LONGEST_HELD = 65536


def events(fragments):
    """The console's lines but its progress lines: each fragment between CRs and LFs that is
    not a progress line, with CR LF after it."""
    return b"".join(fragment + b"\r\n" for fragment in fragments
                    if fragment and not PROGRESS.fullmatch(fragment))


def pass_events(source, target):
    """Reads the console from the descriptor `source` to its end and writes a line per event to
    the descriptor `target` (None: nowhere). Once `target` fails (closed, full), the rest is
    read and dropped, so that the search never waits on an output that nobody takes."""
    held = b""
    while True:
        chunk = os.read(source, 65536)
        held += chunk
        fragments = re.split(rb"[\r\n]", held)
        held = fragments.pop() if chunk else b""
        if len(held) > LONGEST_HELD:
            fragments.append(held)
            held = b""
        if fragments and target is not None:
            try:
                write_all(target, events(fragments))
            except OSError:
                target = None
        if not chunk:
            return

