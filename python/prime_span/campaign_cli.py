"""prime-span-campaign's command line: runs one search for span records as many ranges, on as
many machines as there are.

A campaign directory holds its description ("campaign.txt") and one search directory per range,
DIR/ranges/K, each searched by prime-span-records-parallel --until its end. The ranges' logs hold
the records local to each range; `merge` turns them into the log of one unbroken search.
"""

import argparse
import errno
import os
import sys

from .command_line import one_line_errors, silence_standard_output
from .compare import command_compare
from .formats import LARGEST_PRIME, NUMBER, PAIR, InputError, reason
from .layout import command_init, command_tasks
from .merge import command_merge
from .program import PROGRAM_NAME, add_program_options
from .run import command_run
from .ssh_engine import REMOTE_COMMANDS, add_remote_commands
from .status import command_status
from .verify import command_verify


def whole_number(text):
    if not NUMBER.fullmatch(text):
        raise argparse.ArgumentTypeError(f'"{text[:40]}" is not a whole decimal number')
    return int(text)


def gap_pair(text):
    match = PAIR.fullmatch(text)
    if not match:
        raise argparse.ArgumentTypeError(f'"{text[:40]}" is not two gaps "G1,G2"')
    return tuple(int(gap) for gap in match.groups())


def thread_count(text):
    value = whole_number(text)
    if value < 1 or value > 1024:
        raise argparse.ArgumentTypeError(f"{value} threads: from 1 to 1024")
    return value


def parse_arguments(argv):
    parser = one_line_errors(argparse.ArgumentParser(
        prog="prime-span-campaign",
        description="Runs one search for span records as many ranges, each its own search "
                    "directory DIR/ranges/K, searched by prime-span-records-parallel --until its "
                    "end, on GNU parallel, Slurm or by hand; merges and verifies the results."))
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name, text):
        return one_line_errors(commands.add_parser(name, help=text, description=text))

    init = command("init", "lay out a new campaign in DIR")
    init.add_argument("dir", metavar="DIR")
    init.add_argument("--from", dest="first", type=whole_number, required=True, metavar="A",
                      help="where the search starts")
    init.add_argument("--to", dest="last", type=whole_number, required=True, metavar="B",
                      help=f"where it ends (at most {LARGEST_PRIME})")
    init.add_argument("--range-size", type=whole_number, required=True, metavar="S",
                      help="integers per range (the last is cut at B)")
    init.add_argument("--best", type=whole_number, default=0, metavar="D",
                      help="the best span below A, to beat (default 0)")
    init.add_argument("--first-index", type=whole_number, default=1, metavar="N",
                      help="the number of the campaign's first record (default 1): "
                           "report.py --bfile numbers the merged records from it")
    init.add_argument("--families", metavar="LIST",
                      help="also search these record families, each merged into its own log "
                           "(comma-separated: gap, lonely, equidistant, pairwise, or all); each "
                           "family's best and first index below are as --best and --first-index "
                           "are for the spans")
    for name, value, text in (("gap", "G", "the largest gap below A"),
                              ("lonely", "D", "the largest lonely distance below A"),
                              ("equidistant", "G", "the largest gap of a balanced prime below A")):
        init.add_argument(f"--{name}-best", type=whole_number, metavar=value,
                          help=f"{text}, to beat (default 0)")
        init.add_argument(f"--{name}-first-index", type=whole_number, metavar="N",
                          help=f"the number of the campaign's first {name} record (default 1)")
    init.add_argument("--pairwise-best", type=gap_pair, metavar="G1,G2",
                      help="the two gaps of the last pairwise term below A, where known (default "
                           "not known: each range's candidates are merged as one search's "
                           "from A)")
    init.add_argument("--pairwise-first-index", type=whole_number, metavar="N",
                      help="the number of the campaign's first pairwise term (default 1)")

    tasks = command("tasks", "print the range numbers, one a line")
    tasks.add_argument("dir", metavar="DIR")

    run = command("run", f"search range K to its end with {PROGRAM_NAME}, resuming where it "
                         "stopped (with --families, the campaign's, where it carries record "
                         "families); a range that fails its check is not searched; a stop is "
                         "passed on to the search at once and ends this the same way; exit 0 "
                         "only once the range is finished and its files pass the check. Its "
                         "output, where it is no terminal, is a line per event "
                         "(each record, the end, a stop, a failure), not the program's progress "
                         "lines")
    run.add_argument("dir", metavar="DIR")
    run.add_argument("range", metavar="K")
    add_program_options(run, thread_count)

    status = command("status", "show how far every range is, each range's files checked as far "
                               "as they can be without counting primes, how long since each "
                               "moved, the rate against an earlier look kept in DIR/looks.txt "
                               "and when the campaign will end at that rate; in a campaign with "
                               "record families, each family's best up to the frontier")
    status.add_argument("dir", metavar="DIR")

    merge = command("merge", "write the campaign's records into DIR/out3.txt and DIR/start3.txt, "
                             "and each record family's into its log (DIR/gap.txt, ...), all or "
                             "none, as one unbroken search from the campaign's start over its "
                             "finished ranges would; refuses a range that fails its check")
    merge.add_argument("dir", metavar="DIR")

    verify = command("verify", "certify every finished range: its checkpoint at the first prime "
                               "at or past its end, counted from its start, its log whole and "
                               "exactly what its search logged (the checkpoint's record count and "
                               "digest), each line three consecutive primes, and its count of "
                               "primes primecount's; then the merged log; and where `ssh "
                               "--quorum` kept hosts' results, how many returned each certified "
                               "range alike (kept in DIR/certified.txt). Not proven: that no "
                               "record was missed inside a range (compare two sweeps), nor the "
                               "sum of the primes. A stop (Ctrl-C, kill, a lost terminal) ends "
                               "it at once, even in the midst of a count, certifying nothing")
    verify.add_argument("dir", metavar="DIR")
    verify.add_argument("--threads", type=thread_count, metavar="N",
                        help="the primecount command's threads, where Debian's "
                             "python3-primecountpy (primecount in this process) is missing, "
                             "or for counts past 2^63 - 1, which it cannot take")

    compare = command("compare", "check that two sweeps of one campaign agree: every range "
                                 "finished in both passes its check in each, with the same log, "
                                 "family logs and checkpoint; and where `ssh --quorum` kept hosts' results, "
                                 "how many of those ranges hosts returned alike in each")
    compare.add_argument("dir1", metavar="DIR1")
    compare.add_argument("dir2", metavar="DIR2")
    add_remote_commands(command, thread_count, whole_number)
    return parser.parse_args(argv)


COMMANDS = {"init": command_init, "tasks": command_tasks, "run": command_run,
            "status": command_status, "merge": command_merge, "verify": command_verify,
            "compare": command_compare, **REMOTE_COMMANDS}


def main(argv, tool_path):
    arguments = parse_arguments(argv)
    arguments.tool_directory = os.path.dirname(tool_path)
    arguments.tool_path = tool_path
    if sys.stdout is None and arguments.command not in ("run", "ssh"):
        print(f"prime-span-campaign {arguments.command}: cannot write to standard output: "
              f"{os.strerror(errno.EBADF)}", file=sys.stderr)
        return 1
    try:
        code = COMMANDS[arguments.command](arguments)
        if sys.stdout is not None:
            sys.stdout.flush()
        return code
    except InputError as error:
        try:
            if sys.stdout is not None:
                sys.stdout.flush()
        except OSError:
            pass
        print(f"prime-span-campaign {arguments.command}: {error}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        raise
    except OSError as error:
        # Every file of ours is guarded where it is written: this is standard output.
        print(f"prime-span-campaign {arguments.command}: cannot write to standard output: "
              f"{reason(error)}", file=sys.stderr)
        silence_standard_output()
        return 1
