"""`ssh`: a campaign's ranges searched on machines that share nothing with the campaign's but ssh.

GNU parallel is the engine: it picks a host for each range (-S), runs as many at once on each as
asked, and tries a failed range again on another host (--retries). Each of its jobs runs here,
as `ssh-range DIR K`: it holds range K's lock while the range is out, sends the range's two files
as a pack on ssh's standard input to `prime-span-campaign host` on the host, which searches the
range to its end in a directory of its own with the host's prime-span-records-parallel and sends
the two files back the same way. They replace the campaign's copy only if the check of a finished
range passes here (range_files makes that both files or neither); else the job fails, and the
engine runs the range again.

GNU parallel runs its jobs over -S on the far side of its ssh command; `ssh-login` is the one it
is given here, which runs the job on this machine instead, with the host in PRIME_SPAN_HOST, and
ends like a lost connection when the engine stops it. Nothing from a file goes through a shell:
the host's command line is the tool's own words and numbers, the files travel on standard input.
"""

import argparse
import errno
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

from .check import check_range_primes, not_sent_line, prime_counter, range_problem, \
    survey_ranges
from .formats import CHECKPOINT_NAME, LOG_NAME, NUMBER, InputError, parse_checkpoint, \
    lock_directory, read_regular_file, reason, shown, write_all, write_new_file
from .layout import PROGRAM_NAME, load_campaign, range_bounds, range_directory, \
    read_range
from .range_files import finish_taking, remove_staging, stage_pair, \
    staging_directory, take_pair
from .run import add_program_options, dying_with, find_program, range_number

HOST_VARIABLE = "PRIME_SPAN_HOST"
# The descriptor of `ssh`'s standard error, for the lines of ranges that fail: GNU parallel keeps
# only the last try's output of a job it tries again.
REPORT_VARIABLE = "PRIME_SPAN_REPORT_FD"
PACK_MAGIC = "prime-span-range"
# A range's log holds its local records, a few dozen lines up to 2^64, and a line repeated after
# each stop: a pack past this is not one.
MOST_PACK_BYTES = 1 << 20
MOST_CHECKPOINT_BYTES = 4096
# What of ssh's standard error is kept for the one line that says why a range failed.
ERROR_TAIL_BYTES = 4096
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
# A host silent for a minute (4 unanswered probes 15 s apart) is taken as gone, where TCP alone
# may wait hours for one that lost power or its network. After --ssh's words: ssh takes the
# first value it is given, so the user's own -o there wins, a configuration file's does not.
SILENT_HOST_OPTIONS = ("-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4")
# [J/][user@]host: the host a name ssh resolves (a Host of its configuration, with its port).
LOGIN = re.compile(r"(?:([1-9][0-9]{0,3})/)?((?:[A-Za-z0-9._-]+@)?[A-Za-z0-9][A-Za-z0-9._-]*)")
# What GNU parallel's --sshlogin carries in the ssh command it is given.
PLAIN_PATH = re.compile(r"/[A-Za-z0-9._+/-]*")


# ---- The pack: a range's two files on a pipe --------------------------------------------------

def pack(k, low, high, checkpoint, log):
    """A range's number, bounds and files as one message: a header line, then each file as
    "name length" and its bytes, then "end". A missing log has length 0."""
    log = log or b""
    return (f"{PACK_MAGIC} {k} {low} {high}\n{CHECKPOINT_NAME} {len(checkpoint)}\n".encode()
            + checkpoint + f"\n{LOG_NAME} {len(log)}\n".encode() + log + b"\nend\n")


def unpack(data):
    """(k, low, high, checkpoint, log or None) from a whole pack; None while it is not whole yet;
    InputError if it is not a pack."""
    at = 0

    def line(pattern):
        nonlocal at
        end = data.find(b"\n", at, at + 200)
        if end < 0:
            if len(data) - at >= 200:
                raise InputError("not a range's files (a line too long)")
            return None
        match = re.fullmatch(pattern, data[at:end])
        if not match:
            raise InputError(f'not a range\'s files: "{shown(data[at:end])}"')
        at = end + 1
        return match

    def number(digits):
        if not NUMBER.fullmatch(digits.decode()) or len(digits) > 20:
            raise InputError("not a range's files (a number out of range)")
        return int(digits)

    header = line(re.escape(PACK_MAGIC.encode()) + rb" ([0-9]+) ([0-9]+) ([0-9]+)")
    if header is None:
        return None
    k, low, high = (number(group) for group in header.groups())
    files = []
    for name, most in ((CHECKPOINT_NAME, MOST_CHECKPOINT_BYTES), (LOG_NAME, MOST_PACK_BYTES)):
        sized = line(re.escape(name.encode()) + rb" ([0-9]+)")
        if sized is None:
            return None
        size = number(sized.group(1))
        if size > most:
            raise InputError(f"not a range's files ({name} of {size} bytes)")
        if len(data) < at + size + 1:
            return None
        if data[at + size:at + size + 1] != b"\n":
            raise InputError(f"not a range's files ({name} is not {size} bytes)")
        files.append(data[at:at + size])
        at += size + 1
    if line(rb"end") is None:
        return None
    if at != len(data):
        raise InputError("not a range's files (bytes after its end)")
    checkpoint, log = files
    return k, low, high, checkpoint, log or None


# ---- The host's side ----------------------------------------------------------------------------

def stop_by_exit(signum, _frame):
    raise SystemExit(128 + signum)


def read_pack(descriptor):
    """The pack on a descriptor, read until it is whole; InputError if it ends before."""
    data = b""
    while True:
        found = unpack(data)
        if found is not None:
            return found
        chunk = os.read(descriptor, 65536)
        if not chunk:
            raise InputError("the range's files ended before their end (the connection was "
                             "lost?)")
        data += chunk
        if len(data) > MOST_PACK_BYTES + MOST_CHECKPOINT_BYTES + 1024:
            raise InputError("not a range's files (too long)")


def wait_watching(process, descriptor):
    """The program's exit status, or None if the descriptor ended first (the campaign's side went
    away), in which case the program is stopped."""
    while True:
        try:
            return process.wait(timeout=0.2)
        except subprocess.TimeoutExpired:
            pass
        readable, _, _ = select.select([descriptor], [], [], 0)
        if readable and not os.read(descriptor, 4096):
            return None


def stop_program(process):
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def command_host(arguments):
    """On the host: the pack on standard input searched to its end, sent back on standard output.
    Standard input stays open while the range is searched; its end stops the search."""
    for signum in STOP_SIGNALS:
        signal.signal(signum, stop_by_exit)
    program = find_program(arguments, arguments.tool_directory)
    if sys.stdin is None:
        raise InputError("cannot read the range's files from standard input: "
                         f"{os.strerror(errno.EBADF)}")
    k, low, high, checkpoint, log = read_pack(sys.stdin.fileno())
    found = parse_checkpoint(checkpoint)
    if low >= high or found is None or not low <= found.start:
        raise InputError(f"range {k}: not a range's files (bounds [{low}, {high}), checkpoint "
                         f"{checkpoint[:40]!r})")
    work = tempfile.mkdtemp(prefix=f"prime-span-range-{k}-")
    process = None
    try:
        for name, data in ((CHECKPOINT_NAME, checkpoint), (LOG_NAME, log)):
            if data is not None:
                write_new_file(os.path.join(work, name), data, synced=False)
        command = [program, "--until", str(high)]
        if arguments.threads is not None:
            command += ["--threads", str(arguments.threads)]
        process = subprocess.Popen(command, cwd=work, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL,
                                   preexec_fn=dying_with(os.getpid()))
        code = wait_watching(process, sys.stdin.fileno())
        if code is None:
            stop_program(process)
            raise InputError(f"range {k}: the campaign's side went away: the search stopped")
        if code != 0:
            raise InputError(f"range {k}: {program} ended with status {code}")
        files = []
        for name in (CHECKPOINT_NAME, LOG_NAME):
            try:
                files.append(read_regular_file(os.path.join(work, name), MOST_PACK_BYTES + 1))
            except FileNotFoundError:
                files.append(None)
        returned = pack(k, low, high, files[0] or b"", files[1])
        descriptor = sys.stdout.fileno()
        sys.stdout.flush()
        write_all(descriptor, returned)
    except OSError as error:
        raise InputError(f'range {k}: in "{work}": {reason(error)}') from None
    finally:
        stop_program(process)
        shutil.rmtree(work, ignore_errors=True)
    return 0


# ---- The campaign's side: one range out and back -----------------------------------------------

def ssh_words(text):
    words = shlex.split(text)
    if not words:
        raise InputError("--ssh: no command")
    return words


def host_command(arguments):
    """The command line the host runs: the tool's own words, each quoted for the host's shell."""
    words = [arguments.remote_tool, "host"]
    if arguments.threads is not None:
        words += ["--threads", str(arguments.threads)]
    if arguments.program is not None:
        words += ["--program", arguments.program]
    return " ".join(shlex.quote(word) for word in words)


def carry(sent, login, arguments):
    """Runs the host's side over ssh with the pack on its standard input, kept open until the
    host answers. (what came back, ssh's exit status, the last line of its standard error)."""
    command = ssh_words(arguments.ssh) + ["-T", "-o", "BatchMode=yes", *SILENT_HOST_OPTIONS,
                                          "--", login, host_command(arguments)]
    try:
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
    except OSError as error:
        raise InputError(f'cannot run "{command[0]}": {reason(error)}') from None
    try:
        try:
            write_all(process.stdin.fileno(), sent)
        except BrokenPipeError:
            pass
        returned, errors = b"", b""
        open_pipes = [process.stdout.fileno(), process.stderr.fileno()]
        while open_pipes:
            readable, _, _ = select.select(open_pipes, [], [])
            for descriptor in readable:
                chunk = os.read(descriptor, 65536)
                if not chunk:
                    open_pipes.remove(descriptor)
                elif descriptor == process.stdout.fileno():
                    returned += chunk
                    if len(returned) > MOST_PACK_BYTES + MOST_CHECKPOINT_BYTES + 1024:
                        return returned, None, "it sent back more than a range's files"
                else:
                    errors = (errors + chunk)[-ERROR_TAIL_BYTES:]
        process.stdin.close()
        code = process.wait()
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait()
    lines = [text for text in errors.decode("utf-8", "replace").splitlines() if text.strip()]
    return returned, code, lines[-1] if lines else None


def door_check(campaign, k, directory, header, threads):
    """None if the files returned into `directory` may replace range k's, else why not: sent
    back as range k's, and range k's finished result by the check of a finished range, with what
    the primes say (its count primecount's). A log that does not go on from the one sent out
    fails that check too: its digest counts every line from the range's start."""
    low, high = range_bounds(campaign, k)
    if header != (k, low, high):
        return (f"they came back as the files of range {header[0]} [{header[1]}, {header[2]}), "
                f"not of range {k} [{low}, {high})")
    return check_range_primes(campaign, k, directory, prime_counter(threads))


def report_failure(line):
    """A range's failure in one line, on `ssh`'s standard error when this runs under it."""
    descriptor = os.environ.get(REPORT_VARIABLE, "")
    if descriptor.isdigit():
        try:
            write_all(int(descriptor), (line + "\n").encode())
            return
        except OSError:
            pass
    print(line, file=sys.stderr, flush=True)


def block_stops():
    return signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)


def command_ssh_range(arguments):
    for signum in STOP_SIGNALS:
        signal.signal(signum, stop_by_exit)
    campaign = load_campaign(arguments.dir)
    k = range_number(campaign, arguments.range)
    login = arguments.host or os.environ.get(HOST_VARIABLE)
    if not login:
        raise InputError(f"range {k}: no host (give --host [USER@]HOST)")
    check_login(login)
    path = range_directory(campaign, k)
    low, high = range_bounds(campaign, k)
    # Held while the range is out: no search of it here meanwhile, nor another return.
    try:
        lock = lock_directory(path)
    except InputError as error:
        raise InputError(f"range {k}: {error}") from None
    if lock is None:
        raise InputError(f"range {k}: another search is running in its directory")
    try:
        finish_taking(path)
        remove_staging(path)
        state = read_range(campaign, k)
        problem = range_problem(campaign, state)
        if problem is not None:
            report_failure(not_sent_line(k, problem))
            return 1
        if state["state"] == "finished":
            print(f"range {k} [{low}, {high}): finished already")
            return 0
        sent = pack(k, low, high, state["checkpoint"].data, state["log"])
        returned, code, last_error = carry(sent, login, arguments)
        if code != 0:
            why = last_error or (f"ssh ended with status {code}" if code is not None
                                 else "ssh was stopped")
            report_failure(f"range {k}: failed on {login}: {why}")
            return 1
        try:
            found = unpack(returned)
            refusal = "its files came back cut short" if found is None else None
        except InputError as error:
            refusal = str(error)
        if refusal is None:
            # Failures here are this machine's (its disk, its primecount), not the host's.
            stage_pair(path, found[3], found[4])
            refusal = door_check(campaign, k, staging_directory(path), found[:3],
                                 arguments.primecount_threads)
        if refusal is not None:
            remove_staging(path)
            report_failure(f"range {k}: refused from {login}: {refusal}")
            return 1
        previous = block_stops()
        try:
            take_pair(path)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, previous)
        print(f"range {k} [{low}, {high}): taken from {login}, checked", flush=True)
        return 0
    finally:
        remove_staging(path)
        os.close(lock)


# ---- The engine ---------------------------------------------------------------------------------

def check_login(login):
    if not LOGIN.fullmatch(login) or "/" in login:
        raise InputError(f'"{login[:60]}" is not a host ([USER@]HOST, its port and options in '
                         "the ssh configuration)")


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


def command_ssh(arguments):
    campaign = load_campaign(arguments.dir)
    logins = parse_logins(arguments.hosts)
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
    for k, why in bad.items():
        print(not_sent_line(k, why), file=sys.stderr, flush=True)
    if not waiting and not bad:
        print(f"every range of {campaign['count']} is finished")
        return 0
    if not waiting:
        return report_finished(campaign)
    tool = [plain_path(sys.executable, "Python"), plain_path(arguments.tool_path, "the tool")]
    login_command = " ".join(tool + ["ssh-login"])
    job = tool + ["ssh-range", os.path.abspath(campaign["dir"]), "{}", "--ssh", arguments.ssh,
                  "--remote-tool", arguments.remote_tool]
    for option, value in (("--threads", arguments.threads), ("--program", arguments.program),
                          ("--primecount-threads", arguments.primecount_threads)):
        if value is not None:
            job += [option, str(value)]
    # Line by line: a try that failed has its line shown too, not only the last try's. Plain:
    # none of the options the user keeps for their own runs ($PARALLEL, ~/.parallel/config).
    command = ["parallel", "--plain", "--line-buffer", "--retries", str(arguments.retries), "-S",
               ",".join(f"{ranges}/{login_command} {login}" for ranges, login in logins),
               " ".join(word if word == "{}" else shlex.quote(word) for word in job)]
    report = os.dup(sys.stderr.fileno())
    # GNU parallel runs a job through the shell its wrapper names, by default whatever SHELL
    # says on the far side, which is ssh-login here: unset there (a bare environment's), or a
    # csh or fish, the job would not run. The job is plain sh words.
    # GNU parallel and each job's wrapper are perl, which under a locale that is not installed
    # (one ssh brought from another machine) warns in six lines at every start: one line per
    # failed range is what this command prints.
    environment = dict(os.environ, PARALLEL_SHELL="/bin/sh", PERL_BADLANG="0",
                       **{REPORT_VARIABLE: str(report)})
    # In a session of its own, so that only this process passes it a stop (once).
    engine = subprocess.Popen(command, stdin=subprocess.PIPE, start_new_session=True,
                              pass_fds=(report,), env=environment)
    os.close(report)

    def pass_on(signum, _frame):
        engine.send_signal(signum)

    for signum in STOP_SIGNALS:
        signal.signal(signum, pass_on)
    try:
        engine.stdin.write("".join(f"{k}\n" for k in waiting).encode())
        engine.stdin.close()
    except BrokenPipeError:
        pass
    engine.wait()
    return report_finished(campaign)


def report_finished(campaign):
    """`ssh`'s last line: how many ranges are finished and pass their check, and which are not;
    its exit status."""
    finished, _, _ = survey_ranges(campaign)
    left = sorted(set(range(campaign["count"])) - set(finished))
    done = campaign["count"] - len(left)
    print(f"{done} of {campaign['count']} range{'s' if campaign['count'] != 1 else ''} "
          f"finished" + (f"; not yet: {', '.join(str(k) for k in left[:20])}"
                         + (", ..." if len(left) > 20 else "") if left else ""),
          file=sys.stderr if left else sys.stdout)
    return 0 if not left else 1


def command_ssh_login(arguments):
    """GNU parallel's ssh for a host of `ssh`: "[-l USER] HOST -- COMMAND" runs COMMAND here
    (as ssh's far side would, through the shell) with the host in PRIME_SPAN_HOST."""
    words = list(arguments.words)
    user = None
    if words[:1] == ["-l"] and len(words) > 1:
        user, words = words[1], words[2:]
    if len(words) < 2 or words[1] != "--":
        raise InputError(f"ssh-login: not [-l USER] HOST -- COMMAND: {' '.join(words)[:80]}")
    host, command = words[0], words[2:]
    login = host if user is None else f"{user}@{host}"
    check_login(login)
    environment = dict(os.environ, **{HOST_VARIABLE: login})
    # A session of its own: the engine's stop of this process does not reach the job's runner,
    # which sees its parent gone, as over a lost connection, and stops the job itself.
    report = os.environ.get(REPORT_VARIABLE, "")
    kept = ()
    if report.isdigit():
        try:
            os.fstat(int(report))
            kept = (int(report),)
        except OSError:
            pass
    job = subprocess.Popen(["/bin/sh", "-c", " ".join(command)], env=environment,
                           start_new_session=True, pass_fds=kept)

    def gone(signum, _frame):
        os._exit(128 + signum)

    for signum in STOP_SIGNALS:
        signal.signal(signum, gone)
    return job.wait()


# ---- The command line -------------------------------------------------------------------------

def add_remote_commands(command, thread_count, whole_number):
    """This module's subcommands' arguments, each parser made by `command(name, help)`."""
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

    ssh = command("ssh", "search the campaign's ranges on hosts over ssh, each range's files "
                         "sent out and checked when they come back; DIR on this machine only. A "
                         "range whose files fail their check (status shows it BAD) is named and "
                         "not sent out")
    ssh.add_argument("dir", metavar="DIR")
    ssh.add_argument("-S", dest="hosts", required=True, metavar="[J/][USER@]HOST,...",
                     help="the hosts, each running J ranges at once (default 1)")
    ssh.add_argument("--retries", type=whole_number, default=3, metavar="N",
                     help="tries of a range before it is left for the next run, each on "
                          "another host while there is one (default 3)")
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

    host = command("host", "on a host: search the range whose files come on standard input to "
                           "its end, and send them back on standard output")
    add_program_options(host, thread_count)

    login = command("ssh-login", "GNU parallel's ssh for `ssh`: runs its job here")
    login.add_argument("words", nargs=argparse.REMAINDER)


REMOTE_COMMANDS = {"ssh": command_ssh, "ssh-range": command_ssh_range, "host": command_host,
                   "ssh-login": command_ssh_login}
