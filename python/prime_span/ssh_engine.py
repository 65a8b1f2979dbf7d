"""`ssh`: a campaign's ranges searched on machines that share nothing with the campaign's but ssh.

GNU parallel is the engine: it picks a host for each range (-S), runs as many at once on each as
asked, and tries a failed range again on another host (--retries). Each of its jobs runs here,
as `ssh-range DIR K` (ssh_range.py), which sends the range out, searches it on the host and takes
its files back through the door.

GNU parallel runs its jobs over -S on the far side of its ssh command; `ssh-login` is the one it
is given here, which runs the job on this machine instead, with the host in PRIME_SPAN_HOST, and
ends like a lost connection when the engine stops it. Nothing the user gives reaches parallel's
command line, where its replacement strings ({}, {= perl =}) would rewrite it, nor a shell: the
job is `ssh-job K`, which finds DIR and the options in PRIME_SPAN_JOB. Each job tells the engine
what happened on a pipe (engine_events.py), one line an event, which the engine prints with
how many ranges are out, taken and left; the engine's end of it closed tells a job that the
engine is gone. Nothing is written here but what the jobs write into the ranges.
"""

import argparse
import errno
import json
import os
import re
import shutil
import subprocess
import sys

from .check import not_sent_line, survey_ranges
from .children import dying_with
from .engine_events import EVENT_KINDS, EVENTS_VARIABLE, events_descriptor, report_failure
from .command_line import print_or_lose, silence_standard_output
from .formats import InputError, parse_family_list, reason, shown
from .host import command_host
from .layout import load_campaign, range_directory
from .program import PROGRAM_NAME, add_program_options
from .quorum import host_of, odd_result_place
from .ssh_range import BUSY, HOST_VARIABLE, LOGIN, check_login, command_ssh_range, ssh_words
from .stops import end_by_signal, on_stops, pass_stops_to

# The options of `ssh` that each of its jobs runs ssh-range with, as JSON.
JOB_VARIABLE = "PRIME_SPAN_JOB"
# What GNU parallel's --sshlogin carries in the ssh command it is given.
PLAIN_PATH = re.compile(r"/[A-Za-z0-9._+/-]*")


def parse_logins(text):
    """[(ranges at once, login)] from "[J/][USER@]HOST,..."."""
    logins = []
    for item in text.split(","):
        match = LOGIN.fullmatch(item)
        if not match:
            raise InputError(f'-S: "{item[:60]}" is not [J/][USER@]HOST (J ranges at once, '
                             "the host's port and options in the ssh configuration)")
        logins.append((int(match.group(1) or 1), match.group(2)))
    if len({login for _, login in logins}) != len(logins):
        raise InputError("-S: a host named twice (give it J/ for more ranges at once)")
    return logins


def plain_path(path, what):
    if not PLAIN_PATH.fullmatch(path):
        raise InputError(f'{what} "{path}": GNU parallel\'s --sshlogin cannot carry a path with '
                         "spaces or other signs; install it under a plain path")
    return path


def job_options(campaign, arguments):
    """What each job runs ssh-range with, for PRIME_SPAN_JOB: never on parallel's command line."""
    return json.dumps({"dir": os.path.abspath(campaign["dir"]), "ssh": arguments.ssh,
                       "remote_tool": arguments.remote_tool, "program": arguments.program,
                       "threads": arguments.threads,
                       "primecount_threads": arguments.primecount_threads,
                       "quorum": arguments.quorum})


def say(text, stream, lost):
    """A line of the engine's. Once standard output fails (closed, full, its reader gone), its
    lines go nowhere and the failure is kept in `lost`: the ranges out are searched and taken
    all the same. A failing standard error only loses its lines."""
    error = print_or_lose(text, stream)
    if error is not None and stream is sys.stdout:
        lost.append(error)
        silence_standard_output()


def read_events(descriptor, waiting, campaign, lost):
    """Prints each job's events as they come, until every job has ended (the pipe's last write
    end closed): one line an event, with how many ranges are out, taken and left."""
    out, taken = set(), set()
    buffered = b""
    while True:
        try:
            chunk = os.read(descriptor, 65536)
        except InterruptedError:
            continue
        if not chunk:
            return
        buffered += chunk
        *lines, buffered = buffered.split(b"\n")
        for line in lines:
            kind, k, text = (line.decode("utf-8", "surrogateescape").split(" ", 2) + ["", ""])[:3]
            if kind not in EVENT_KINDS or not k.isdigit() or int(k) >= campaign["count"]:
                continue
            k = int(k)
            out.discard(k)
            if kind == "out":
                out.add(k)
                text = f"range {k}: out to {text}"
            elif kind in ("taken", "finished"):
                taken.add(k)
            if kind == "failed":
                say(text, sys.stderr, lost)
            else:
                left = len(waiting) - len(out) - len(taken)
                say(f"{text} ({len(out)} out, {len(taken)} taken, {left} left)", sys.stdout,
                    lost)


def command_ssh(arguments):
    campaign = load_campaign(arguments.dir)
    logins = parse_logins(arguments.hosts)
    hosts = {host_of(login) for _, login in logins}
    if arguments.quorum > len(hosts):
        raise InputError(f"--quorum {arguments.quorum}: -S names {len(hosts)} host"
                         f"{'s' if len(hosts) != 1 else ''}, and a quorum needs as many "
                         "different hosts")
    ssh_words(arguments.ssh)
    if shutil.which("parallel") is None:
        raise InputError('cannot run "parallel": not on PATH (Debian: parallel)')
    # Each job runs from a script that GNU parallel's wrapper writes into TMPDIR (here, where
    # ssh-login runs it) and names in single quotes: with one in that path, no job would run.
    temp = os.environ.get("TMPDIR") or "/tmp"
    if "'" in temp:
        raise InputError(f'TMPDIR "{temp}": GNU parallel\'s jobs over ssh cannot run from a '
                         "directory with ' in its path; set TMPDIR to another")
    _, waiting, bad = survey_ranges(campaign)
    if arguments.quorum > 1:
        # Where no host's result could be kept, no range is sent.
        for k in waiting:
            odd = odd_result_place(range_directory(campaign, k))
            if odd is not None:
                bad[k] = odd
        waiting = [k for k in waiting if k not in bad]
    for k, why in bad.items():
        print(not_sent_line(k, why), file=sys.stderr, flush=True)
    if not waiting and not bad:
        print(f"every range of {campaign['count']} is finished")
        return 0
    if not waiting:
        return report_finished(campaign)
    # The only words on GNU parallel's command line and in its -S: the tool's paths (plain), the
    # hosts (LOGIN's signs only) and the range's number.
    tool = [plain_path(sys.executable, "Python"), plain_path(arguments.tool_path, "the tool")]
    login_command = " ".join(tool + ["ssh-login"])
    events, events_end = os.pipe()
    # Line by line: a try that failed has its line shown too, not only the last try's. Plain:
    # none of the options the user keeps for their own runs ($PARALLEL, ~/.parallel/config).
    # A range taken under a quorum of N has failed N - 1 times, once on each host whose result
    # was kept: GNU parallel tries a failed job again on a host where it has not failed.
    tries = arguments.retries + arguments.quorum - 1
    command = ["parallel", "--plain", "--line-buffer", "--retries", str(tries), "-S",
               ",".join(f"{ranges}/{login_command} {login}" for ranges, login in logins),
               " ".join(tool + ["ssh-job", "{}"])]
    # GNU parallel runs a job through the shell its wrapper names, by default whatever SHELL
    # says on the far side, which is ssh-login here: unset there (a bare environment's), or a
    # csh or fish, the job would not run. The job is plain sh words.
    # GNU parallel and each job's wrapper are perl, which under a locale that is not installed
    # (one ssh brought from another machine) warns in six lines at every start: one line per
    # failed range is what this command prints.
    environment = dict(os.environ, PARALLEL_SHELL="/bin/sh", PERL_BADLANG="0",
                       **{JOB_VARIABLE: job_options(campaign, arguments),
                          EVENTS_VARIABLE: str(events_end)})
    # In a session of its own, so that only this process passes it a stop (once); and sent
    # SIGTERM by the kernel if this process dies, even by SIGKILL: GNU parallel then stops its
    # jobs, and a job that starts meanwhile finds the pipe's end here closed and sends nothing.
    engine = subprocess.Popen(command, stdin=subprocess.PIPE, start_new_session=True,
                              pass_fds=(events_end,), env=environment,
                              preexec_fn=dying_with(os.getpid()))
    os.close(events_end)

    # A stop is passed on to the engine, which stops its jobs; once they have ended, this ends
    # by the stop, as `run` does, so that a script tells a stop from a failure.
    stopped = []
    pass_stops_to(engine, stopped)
    try:
        engine.stdin.write("".join(f"{k}\n" for k in waiting).encode())
        engine.stdin.close()
    except BrokenPipeError:
        pass
    lost = [] if sys.stdout is not None else [OSError(errno.EBADF, os.strerror(errno.EBADF))]
    read_events(events, waiting, campaign, lost)
    os.close(events)
    engine.wait()
    code = report_finished(campaign, lost)
    if lost:
        say(f"prime-span-campaign ssh: cannot write to standard output: {reason(lost[0])}",
            sys.stderr, lost)
        code = 1
    return end_by_signal(stopped[0]) if stopped else code


def report_finished(campaign, lost=None):
    """`ssh`'s last line: how many ranges are finished and pass their check, and which are not;
    its exit status."""
    finished, _, _ = survey_ranges(campaign)
    left = sorted(set(range(campaign["count"])) - set(finished))
    done = campaign["count"] - len(left)
    say(f"{done} of {campaign['count']} range{'s' if campaign['count'] != 1 else ''} "
        f"finished" + (f"; not yet: {', '.join(str(k) for k in left[:20])}"
                       + (", ..." if len(left) > 20 else "") if left else ""),
        sys.stderr if left else sys.stdout, [] if lost is None else lost)
    return 0 if not left else 1


def command_ssh_job(arguments):
    """One job of `ssh`: ssh-range K with the options of PRIME_SPAN_JOB on the host of
    PRIME_SPAN_HOST; whatever stops it is one line naming the range and the host."""
    login = os.environ.get(HOST_VARIABLE, "")
    k = arguments.range
    try:
        options = json.loads(os.environ.get(JOB_VARIABLE, ""))
        job = argparse.Namespace(**options, range=k, host=login or None,
                                 tool_directory=arguments.tool_directory,
                                 tool_path=arguments.tool_path)
    except (ValueError, TypeError):
        raise InputError(f"range {k[:40]}: not a job of `ssh` (no {JOB_VARIABLE})") from None
    try:
        return command_ssh_range(job)
    except InputError as error:
        # What ssh-range raises is this machine's (its disk, the range's directory, a range
        # another command holds), never the host's, whose faults it names itself: no other
        # host would cure it, so the job ends as done and the engine sends the range no more.
        why = str(error)
        prefix = f"range {k}: "
        why = why[len(prefix):] if why.startswith(prefix) else why
        report_failure(k, not_sent_line(k, why) if why == BUSY else
                       f"range {k}: failed on this machine, not on {login}: {why}: not sent "
                       "out again in this run")
        return 0


def command_ssh_login(arguments):
    """GNU parallel's ssh for a host of `ssh`: "[-l USER] HOST -- COMMAND" runs COMMAND here
    (as ssh's far side would, through the shell) with the host in PRIME_SPAN_HOST."""
    words = list(arguments.words)
    if len(words) < 2 or words[1] != "--":
        raise InputError(f"ssh-login: not [-l USER] HOST -- COMMAND: {shown(' '.join(words))}")
    host, command = words[0], words[2:]
    login = host if arguments.user is None else f"{arguments.user}@{host}"
    check_login(login)
    environment = dict(os.environ, **{HOST_VARIABLE: login})
    # A session of its own: the engine's stop of this process does not reach the job's runner,
    # which sees its parent gone, as over a lost connection, and stops the job itself.
    events = events_descriptor()
    job = subprocess.Popen(["/bin/sh", "-c", " ".join(command)], env=environment,
                           start_new_session=True, pass_fds=() if events is None else (events,))

    # A stop ends this process at once, as a lost connection ends ssh.
    on_stops(lambda number, _frame: os._exit(128 + number))
    return job.wait()


def add_remote_commands(command, thread_count, whole_number):
    """This module's subcommands' arguments, each parser made by `command(name, help)`."""
    def counted(what):
        def parse(text):
            value = whole_number(text)
            # GNU parallel's --retries 0 would try a failing range for ever.
            if not 1 <= value <= 1000:
                raise argparse.ArgumentTypeError(f"{value} {what}: from 1 to 1000")
            return value
        return parse

    def remote_options(parser):
        parser.add_argument("--ssh", default="ssh", metavar="COMMAND",
                            help='the ssh command and its options, such as "ssh -F FILE" '
                                 "(split into words, not run through a shell; default ssh); "
                                 "a host silent for a minute is taken as gone unless its "
                                 "-o ServerAliveInterval=S -o ServerAliveCountMax=N say "
                                 "otherwise")
        parser.add_argument("--threads", type=thread_count, metavar="N",
                            help="threads of each range's program (default: the host's "
                                 "processors)")
        parser.add_argument("--remote-tool", default="prime-span-campaign", metavar="PATH",
                            help="prime-span-campaign on the hosts (default: on their PATH)")
        parser.add_argument("--program", metavar="PATH",
                            help=f"{PROGRAM_NAME} on the hosts (default: beside the tool, else "
                                 "on their PATH, else in the tool's clone's build/)")
        parser.add_argument("--primecount-threads", type=thread_count, metavar="N",
                            help="primecount's threads for the check here (default: its own)")
        parser.add_argument("--quorum", type=counted("hosts"), default=1, metavar="N",
                            help="take a range only once N different hosts returned results "
                                 "that agree in every byte (default 1); each result that passes "
                                 "the check is kept in DIR/ranges/K/results/HOST until then, "
                                 "and a range whose results differ goes to another host")

    ssh = command("ssh", "search the campaign's ranges on hosts over ssh, each range's files "
                         "sent out and checked when they come back; DIR on this machine only. A "
                         "range whose files fail their check (status shows it BAD) is named and "
                         "not sent out, as is one that a fault of this machine stops (a full "
                         "disk, another command holding it). A stop ends it by the stop once its "
                         "jobs have ended; an output that fails loses its lines, never the "
                         "ranges out, and ends it with status 1")
    ssh.add_argument("dir", metavar="DIR")
    ssh.add_argument("-S", dest="hosts", required=True, metavar="[J/][USER@]HOST,...",
                     help="the hosts, each running J ranges at once (default 1)")
    ssh.add_argument("--retries", type=counted("tries"), default=3, metavar="N",
                     help="tries of a range before it is left for the next run, each on "
                          "another host while there is one (default 3, from 1 to 1000)")
    remote_options(ssh)

    one = command("ssh-range", "search range K on one host over ssh and take its files back "
                               "if they pass the check (a stop during it ends it by the stop, "
                               "the range as it was); refuses to send a range whose files fail "
                               "their check")
    one.add_argument("dir", metavar="DIR")
    one.add_argument("range", metavar="K")
    one.add_argument("--host", metavar="[USER@]HOST",
                     help=f"the host (default: ${HOST_VARIABLE}, which `ssh` sets)")
    remote_options(one)

    def family_list(text):
        families = parse_family_list(text)
        if families is None:
            raise argparse.ArgumentTypeError(f'"{text[:60]}" is not a list of gap, lonely, '
                                             "equidistant, pairwise, or all")
        return families

    host = command("host", "on a host: search the range whose files come on standard input to "
                           "its end, and send them back on standard output")
    add_program_options(host, thread_count)
    host.add_argument("--families", type=family_list, metavar="LIST",
                      help="the record families the campaign carries, comma-separated: searched "
                           "with the program's --families LIST, their logs sent and sent back "
                           "with the range's files (default: none)")

    login = command("ssh-login", "GNU parallel's ssh for `ssh`: runs its job here")
    login.add_argument("-l", dest="user", metavar="USER")
    login.add_argument("words", nargs=argparse.REMAINDER)

    job = command("ssh-job", "GNU parallel's job for `ssh`: ssh-range K with the options that "
                             f"`ssh` leaves in ${JOB_VARIABLE}, on the host of ${HOST_VARIABLE}")
    job.add_argument("range", metavar="K")


REMOTE_COMMANDS = {"ssh": command_ssh, "ssh-range": command_ssh_range, "host": command_host,
                   "ssh-login": command_ssh_login, "ssh-job": command_ssh_job}
