"""`run`: one range searched to its end by the parallel program, resuming where it stopped. The
program writes the range's two files, DIR/ranges/K/start3.txt and out3.txt; this writes nothing
itself."""

import os
import signal
import subprocess
import sys

from .check import check_range_state, examine_finished_range
from .children import dying_with
from .command_line import print_or_lose
from .console import pass_events
from .formats import InputError, reason
from .layout import load_campaign, range_number, read_range
from .program import find_program
from .stops import STOPS, end_by_signal, stops_handled, stops_held


def command_run(arguments):
    campaign = load_campaign(arguments.dir)
    k = range_number(campaign, arguments.range)
    program = find_program(arguments, arguments.tool_directory)
    state = read_range(campaign, k)
    # Files that fail their check (an older search's log beside a reset checkpoint, a family
    # log the checkpoint does not count, say) would be searched whole and then refused, or
    # handed to the program to mend its own way: said now, and not searched.
    try:
        check_range_state(campaign, state)
    except InputError as error:
        raise InputError(f"range {k}: {error}: not searched") from None
    command = [program, "--until", str(state["high"])]
    if campaign["families"]:
        # Every family from the range's start: a checkpoint there that carries none (reset by
        # hand) starts them all; one that carries others is BAD above, never searched.
        command += ["--families", ",".join(campaign["families"])]
    if arguments.threads is not None:
        command += ["--threads", str(arguments.threads)]
    where = "at its start" if state["state"] == "not started" else f"at {state['start']}"
    # The console's lines on standard error: lost if it fails, never the search.
    print_or_lose(f"range {k} [{state['low']}, {state['high']}): {state['state']}, {where}",
                  sys.stderr)
    # A terminal shows the program's console as it is; anything else (an engine's output file)
    # gets a line per event.
    console = sys.stdout.fileno() if sys.stdout is not None else None
    filtered = console is None or not os.isatty(console)
    # Stops that an engine sends are passed on to the search at once, and then this process ends
    # the same way.
    received = []
    started = []

    def forward(number, _frame):
        received.append(number)
        if started:
            started[0].send_signal(number)

    with stops_handled(forward):
        if received:
            raise InputError("stopped before the search began")
        # A stop that comes while the search is being started waits until it can be passed on.
        with stops_held():
            try:
                child = subprocess.Popen(command, cwd=state["path"],
                                         stdout=subprocess.PIPE if filtered else None,
                                         preexec_fn=dying_with(os.getpid()))
                started.append(child)
            except OSError as error:
                raise InputError(f'cannot run "{program}": {reason(error)}') from None
        if filtered:
            with child.stdout:
                pass_events(child.stdout.fileno(), console)
        code = child.wait()
    if code != 0 or received:
        print_or_lose(f"range {k} [{state['low']}, {state['high']}): "
                      f"{how_it_ended(code, received)}{where_it_stands(campaign, k)}", sys.stderr)
    if code < 0 or received:
        # Ended by a stop: end the same way, so that the engine sees the stop.
        return end_by_signal(-code if code < 0 else received[0])
    if code != 0:
        return code
    try:
        examine_finished_range(campaign, k)
    except InputError as failure:
        raise InputError(f'range {k}: "{program}" ended with status 0, but {failure}') from None
    return 0


def how_it_ended(code, received):
    """What a search that did not finish its range ended by: a stop, or a failure."""
    if received or (code < 0 and -code in STOPS):
        return f"stopped by {signal_name(received[0] if received else -code)}"
    if code < 0:
        return f"failed: the search was killed by {signal_name(-code)}"
    return f"failed: the search exited with status {code}"


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def where_it_stands(campaign, k):
    try:
        return f", at {read_range(campaign, k)['start']}"
    except InputError:
        return ""
