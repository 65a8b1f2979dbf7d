"""The pipe on which each job of `ssh` tells the engine what happened, one line an event ("KIND
K TEXT"), and by which a job sees that the engine is gone (the engine's end closed). Run by hand,
outside an engine, a job prints its events instead. Nothing is written to disk."""

import os
import select
import sys

from .durable import write_all

# The write end of the pipe on which the jobs tell `ssh` what happened, one line an event (at most
# PIPE_BUF bytes, so that lines of jobs at once never mix): GNU parallel would keep only the last
# try's output of a job it tries again.
EVENTS_VARIABLE = "PRIME_SPAN_EVENTS_FD"
MOST_EVENT_BYTES = 2048
EVENT_KINDS = ("out", "taken", "kept", "failed", "finished")


def events_descriptor():
    """The pipe to the engine this job runs under, if it does and the pipe is open here."""
    descriptor = os.environ.get(EVENTS_VARIABLE, "")
    if not descriptor.isdigit():
        return None
    try:
        os.fstat(int(descriptor))
    except OSError:
        return None
    return int(descriptor)


def engine_gone():
    """Whether the engine this job runs under has ended (its end of the pipe closed)."""
    descriptor = events_descriptor()
    if descriptor is None:
        return False
    watched = select.poll()
    watched.register(descriptor, select.POLLERR)
    return bool(watched.poll(0))


def tell(kind, k, line):
    """An event of range k in one line: to the engine that runs this job, else (by hand) on
    standard output, or standard error for a failure."""
    descriptor = events_descriptor()
    if descriptor is not None:
        # One line, whatever a path in it holds.
        event = f"{kind} {k} {line}".replace("\n", "\\n").encode("utf-8", "surrogateescape")
        event = event[:MOST_EVENT_BYTES - 1]
        try:
            write_all(descriptor, event + b"\n")
            return
        except OSError:
            pass
    if kind == "out":
        return
    print(line, file=sys.stderr if kind == "failed" else sys.stdout, flush=True)


def report_failure(k, line):
    tell("failed", k, line)
