"""`run`: one range searched to its end by the parallel program, resuming where it stopped."""

import os
import shutil
import sys

from .formats import NUMBER, InputError, reason
from .layout import PROGRAM_NAME, load_campaign, read_range


def find_program(arguments, tool_directory):
    if arguments.program is not None:
        program = arguments.program
    else:
        program = shutil.which(PROGRAM_NAME) or os.path.join(os.path.dirname(tool_directory),
                                                            "build", PROGRAM_NAME)
    if not os.path.isfile(program) or not os.access(program, os.X_OK):
        raise InputError(f'cannot run "{program}": not an executable file (build it with '
                         f"scripts/run.sh --parallel, or give --program PATH)")
    return os.path.abspath(program)


def range_number(campaign, text):
    if not NUMBER.fullmatch(text) or int(text) >= campaign["count"]:
        raise InputError(f"no range {text[:40]} in this campaign (ranges 0 to "
                         f"{campaign['count'] - 1})")
    return int(text)


def command_run(arguments):
    campaign = load_campaign(arguments.dir)
    k = range_number(campaign, arguments.range)
    program = find_program(arguments, arguments.tool_directory)
    state = read_range(campaign, k)
    command = [program, "--until", str(state["high"])]
    if arguments.threads is not None:
        command += ["--threads", str(arguments.threads)]
    where = "at its start" if state["state"] == "not started" else f"at {state['start']}"
    print(f"range {k} [{state['low']}, {state['high']}): {state['state']}, {where}",
          file=sys.stderr, flush=True)
    try:
        os.chdir(state["path"])
    except OSError as error:
        raise InputError(f'cannot enter "{state["path"]}": {reason(error)}') from None
    sys.stdout.flush()
    # The program in this process's place: a stop or a cancel from the engine reaches it directly.
    try:
        os.execv(program, command)
    except OSError as error:
        raise InputError(f'cannot run "{program}": {reason(error)}') from None
