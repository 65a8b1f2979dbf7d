"""The stops a user or an engine sends (Ctrl-C, kill, scancel, a lost terminal): held back while
a step that must be done whole runs, passed on to a child, turned into an exit that runs the
cleanups, and ended by as they would have ended the process, so that an engine sees the stop."""

import contextlib
import os
import signal
import sys

STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@contextlib.contextmanager
def stops_held():
    """The stops wait while the block runs (a step done whole or not at all), and come after."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def on_stops(handler, stops=STOPS):
    """handler(number, frame) for each of the stops from now on; the handlers it replaced."""
    return {number: signal.signal(number, handler) for number in stops}


def restore_handlers(previous):
    """The handlers on_stops replaced put back."""
    for number, handler in previous.items():
        signal.signal(number, handler)


@contextlib.contextmanager
def stops_handled(handler, stops=STOPS):
    """on_stops(handler) while the block runs."""
    previous = on_stops(handler, stops)
    try:
        yield
    finally:
        restore_handlers(previous)


def exit_by_stop(number, _frame):
    raise SystemExit(128 + number)


def exit_on_stops():
    """From now on each stop ends the process with status 128 + its number, as an exit: its
    `finally` blocks (a child stopped, a temp directory removed, a lock let go) run first."""
    on_stops(exit_by_stop)


def pass_stops_to(process, received):
    """From now on each stop is passed on to the child `process` (which ends the way it ends),
    and its number appended to the list `received`."""
    def stop(number, _frame):
        received.append(number)
        process.send_signal(number)
    on_stops(stop)


def end_by_signal(number):
    """Ends this process as killed by the signal `number`; 128 + number if it does not end so."""
    sys.stderr.flush()
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)
    return 128 + number


@contextlib.contextmanager
def stops_raised():
    """SIGTERM and SIGHUP raise, as Ctrl-C does, so that what is half made is removed; the
    process then ends by the signal that stopped it."""
    stopped = []

    def stop(number, _frame):
        stopped.append(number)
        raise KeyboardInterrupt

    previous = on_stops(stop, (signal.SIGTERM, signal.SIGHUP))
    try:
        yield
    except KeyboardInterrupt:
        restore_handlers(previous)
        end_by_signal(stopped[0] if stopped else signal.SIGINT)
        raise
    finally:
        restore_handlers(previous)
