"""The search program this tool starts (run here, host on a host): where it is found and the
options that choose it."""

import os
import shutil

from .formats import InputError

PROGRAM_NAME = "prime-span-records-parallel"


def find_program(arguments, tool_directory):
    # Installed, the program is beside the tool, where PATH (a login over ssh's, an engine's)
    # may not reach; in a clone, in its build/.
    beside = os.path.join(tool_directory, PROGRAM_NAME)
    if arguments.program is not None:
        program = arguments.program
    elif os.path.isfile(beside) and os.access(beside, os.X_OK):
        program = beside
    else:
        program = shutil.which(PROGRAM_NAME) or os.path.join(os.path.dirname(tool_directory),
                                                            "build", PROGRAM_NAME)
    if not os.path.isfile(program) or not os.access(program, os.X_OK):
        raise InputError(f'cannot run "{program}": not an executable file (build it with '
                         f"scripts/run.sh --parallel, or give --program PATH)")
    # The first program, or anything else, would not stop at the range's end.
    if os.path.basename(os.path.realpath(program)) != PROGRAM_NAME:
        raise InputError(f'cannot run "{program}": not {PROGRAM_NAME} (only it searches a range '
                         "to its end and stops there)")
    return os.path.abspath(program)


def add_program_options(parser, thread_count):
    """--threads and --program, for the commands that start the program here (run, host)."""
    parser.add_argument("--threads", type=thread_count, metavar="N",
                        help="the program's threads (default: its own, every processor it may "
                             "run on)")
    parser.add_argument("--program", metavar="PATH",
                        help=f"the {PROGRAM_NAME} to run (default: beside the tool, else on "
                             "PATH, else in the clone's build/)")
