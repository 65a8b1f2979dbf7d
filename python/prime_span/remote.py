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
ends like a lost connection when the engine stops it. Nothing the user gives reaches parallel's
command line, where its replacement strings ({}, {= perl =}) would rewrite it, nor a shell: the
job is `ssh-job K`, which finds DIR and the options in PRIME_SPAN_JOB; the host's command line is
the tool's own words, each quoted; the files travel on standard input. Each job tells the engine
what happened on a pipe (PRIME_SPAN_EVENTS_FD), one line an event, which the engine prints with
how many ranges are out, taken and left; the engine's end of it closed tells a job that the
engine is gone. Under --quorum N, a result that passes the check is kept (quorum.py) and the range
taken only once N hosts' results agree; until then the job fails, and parallel tries another host.
"""

import argparse
import errno
import json
import os
import re
import select
import shlex
import shutil
import subprocess
import sys
import tempfile

from .check import check_primes, check_range_state, examine_finished_range, not_sent_line, \
    prime_counter, survey_ranges
from .children import dying_with
from .compare import difference
from .durable import lock_directory, write_all, write_new_file
from .formats import CHECKPOINT_NAME, LOG_NAME, MOST_PACK_BYTES, MOST_PACK_MESSAGE_BYTES, \
    InputError, pack, parse_checkpoint, read_regular_file, reason, shown, unpack
from .layout import load_campaign, range_bounds, range_directory, range_number, read_range
from .program import PROGRAM_NAME, add_program_options, find_program
from .quorum import RESULTS_NAME, agreeing, host_of, keep_result, largest_agreement, \
    odd_result_place, read_results
from .range_files import finish_taking, remove_staging, stage_pair, staging_directory, take_pair
from .stops import exit_on_stops, on_stops, pass_stops_to, stops_held

HOST_VARIABLE = "PRIME_SPAN_HOST"
# The options of `ssh` that each of its jobs runs ssh-range with, as JSON.
JOB_VARIABLE = "PRIME_SPAN_JOB"
# The write end of the pipe on which the jobs tell `ssh` what happened, one line an event (at most
# PIPE_BUF bytes, so that lines of jobs at once never mix): GNU parallel would keep only the last
# try's output of a job it tries again.
EVENTS_VARIABLE = "PRIME_SPAN_EVENTS_FD"
MOST_EVENT_BYTES = 2048
EVENT_KINDS = ("out", "taken", "kept", "failed", "finished")
# What of ssh's standard error is kept for the one line that says why a range failed, and how
# much of that line is shown.
ERROR_TAIL_BYTES = 4096
SHOWN_ERROR_BYTES = 300
# A host silent for a minute (4 unanswered probes 15 s apart) is taken as gone, where TCP alone
# may wait hours for one that lost power or its network. After --ssh's words: ssh takes the
# first value it is given, so the user's own -o there wins, a configuration file's does not.
SILENT_HOST_OPTIONS = ("-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4")
# [J/][user@]host: the host a name ssh resolves (a Host of its configuration, with its port).
# A user that starts with "-" would be read as an option by ssh-login, which GNU parallel gives it
# as "-l USER".
LOGIN = re.compile(r"(?:([1-9][0-9]{0,3})/)?((?:[A-Za-z0-9_][A-Za-z0-9._-]*@)?"
                   r"[A-Za-z0-9][A-Za-z0-9._-]*)")
# What GNU parallel's --sshlogin carries in the ssh command it is given.
PLAIN_PATH = re.compile(r"/[A-Za-z0-9._+/-]*")


# ---- The host's side ----------------------------------------------------------------------------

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
        if len(data) > MOST_PACK_MESSAGE_BYTES:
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
    exit_on_stops()
    program = find_program(arguments, arguments.tool_directory)
    if sys.stdin is None:
        raise InputError("cannot read the range's files from standard input: "
                         f"{os.strerror(errno.EBADF)}")
    sent = read_pack(sys.stdin.fileno())
    k, low, high, checkpoint, log = sent.k, sent.low, sent.high, sent.checkpoint, sent.log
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
    host answers. (what came back, ssh's exit status or None if it was stopped, the last line of
    its standard error, escaped). Stopped when the engine that started this job is gone."""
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
        watched = select.poll()
        open_pipes = {process.stdout.fileno(), process.stderr.fileno()}
        for descriptor in open_pipes:
            watched.register(descriptor, select.POLLIN)
        engine = events_descriptor()
        if engine is not None:
            watched.register(engine, select.POLLERR)
        while open_pipes:
            for descriptor, _ in watched.poll():
                if descriptor == engine:
                    return returned, None, "the campaign's ssh command ended"
                chunk = os.read(descriptor, 65536)
                if not chunk:
                    open_pipes.discard(descriptor)
                    watched.unregister(descriptor)
                elif descriptor == process.stdout.fileno():
                    returned += chunk
                    if len(returned) > MOST_PACK_MESSAGE_BYTES:
                        return returned, None, "it sent back more than a range's files"
                else:
                    errors = (errors + chunk)[-ERROR_TAIL_BYTES:]
        process.stdin.close()
        code = process.wait()
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait()
    # Shown as the tool shows any bytes from elsewhere: a host's escape sequences or carriage
    # returns would otherwise rewrite the terminal's lines.
    lines = [text.rstrip(b"\r") for text in errors.split(b"\n") if text.strip()]
    return returned, code, shown(lines[-1], SHOWN_ERROR_BYTES) if lines else None


def door_check(campaign, k, directory, header, threads):
    """None if the files returned into `directory` may replace range k's, else why not: sent
    back as range k's, and range k's finished result by the check of a finished range, with what
    the primes say (its count primecount's). A log that does not go on from the one sent out
    fails that check too: its digest counts every line from the range's start."""
    low, high = range_bounds(campaign, k)
    if header != (k, low, high):
        return (f"they came back as the files of range {header[0]} [{header[1]}, {header[2]}), "
                f"not of range {k} [{low}, {high})")
    try:
        check_primes(examine_finished_range(campaign, k, directory), prime_counter(threads))
    except InputError as error:
        return str(error)
    return None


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


def take_staged(path):
    """The checked pair in the range's staging directory made the range's, stops held."""
    with stops_held():
        take_pair(path)


def results_difference(campaign, k, path, other):
    """How the kept result of `other` differs from the one staged in the range."""
    try:
        differs = difference(
            examine_finished_range(campaign, k, os.path.join(path, RESULTS_NAME, other)),
            examine_finished_range(campaign, k, staging_directory(path)))
    except InputError:
        differs = None
    return differs or "their files differ"


def vote(campaign, k, path, login, checkpoint, log, quorum):
    """A result that passed the door's check, from a range searched under a quorum: kept, and
    the range taken once `quorum` kept results agree; else 1, so that the engine tries another
    host. Each earlier result it differs from is named with both hosts."""
    low, high = range_bounds(campaign, k)
    host = host_of(login)
    results = read_results(path)
    for other in sorted(results):
        if results[other] != (checkpoint, log or None):
            report_failure(k, f"range {k}: the results of {other} and {host} differ: "
                              f"{results_difference(campaign, k, path, other)}")
    keep_result(path, host, checkpoint, log)
    results[host] = (checkpoint, log or None)
    hosts = agreeing(results, checkpoint, log)
    if len(hosts) < quorum:
        tell("kept", k, f"range {k} [{low}, {high}): the result of {login} kept, {len(hosts)} "
                        f"of a quorum of {quorum} agreeing")
        return 1
    take_staged(path)
    tell("taken", k, f"range {k} [{low}, {high}): taken from {', '.join(hosts)}, "
                     f"{len(hosts)} agreeing, checked")
    return 0


def command_ssh_range(arguments):
    exit_on_stops()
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
        try:
            check_range_state(campaign, state)
        except InputError as problem:
            report_failure(k, not_sent_line(k, str(problem)))
            return 1
        if state["state"] == "finished":
            tell("finished", k, f"range {k} [{low}, {high}): finished already")
            return 0
        quorum = getattr(arguments, "quorum", 1)
        if quorum > 1:
            results = read_results(path)
            hosts, pair = largest_agreement(results)
            if len(hosts) >= quorum:
                # A stop came between the last result's keeping and the take: taken now.
                stage_pair(path, *pair)
                refusal = door_check(campaign, k, staging_directory(path), (k, low, high),
                                     arguments.primecount_threads)
                if refusal is not None:
                    raise InputError(f"range {k}: the results of {', '.join(hosts)} agree, "
                                     f"but {refusal}")
                take_staged(path)
                tell("taken", k, f"range {k} [{low}, {high}): taken from {', '.join(hosts)}, "
                                 f"{len(hosts)} agreeing, checked")
                return 0
            if host_of(login) in results:
                report_failure(k, f"range {k}: failed on {login}: its result is kept already, "
                                  f"and a quorum of {quorum} needs {quorum} different hosts")
                return 1
            odd = odd_result_place(path, host_of(login))
            if odd is not None:
                raise InputError(f"range {k}: {odd}")
        if engine_gone():
            # Started by a GNU parallel that has not yet seen its engine end: nothing sent.
            report_failure(k, f"range {k}: failed on {login}: the campaign's ssh command ended")
            return 1
        sent = pack(k, low, high, state["checkpoint"].data, state["log"])
        tell("out", k, login)
        returned, code, last_error = carry(sent, login, arguments)
        if code != 0:
            why = last_error or (f"ssh ended with status {code}" if code is not None
                                 else "ssh was stopped")
            report_failure(k, f"range {k}: failed on {login}: {why}")
            return 1
        try:
            found = unpack(returned)
            refusal = "its files came back cut short" if found is None else None
        except InputError as error:
            refusal = str(error)
        if refusal is None:
            # Failures here are this machine's (its disk, its primecount), not the host's.
            stage_pair(path, found.checkpoint, found.log)
            refusal = door_check(campaign, k, staging_directory(path),
                                 (found.k, found.low, found.high), arguments.primecount_threads)
        if refusal is not None:
            remove_staging(path)
            report_failure(k, f"range {k}: refused from {login}: {refusal}")
            return 1
        if quorum > 1:
            return vote(campaign, k, path, login, found.checkpoint, found.log, quorum)
        take_staged(path)
        tell("taken", k, f"range {k} [{low}, {high}): taken from {login}, checked")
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


def job_options(campaign, arguments):
    """What each job runs ssh-range with, for PRIME_SPAN_JOB: never on parallel's command line."""
    return json.dumps({"dir": os.path.abspath(campaign["dir"]), "ssh": arguments.ssh,
                       "remote_tool": arguments.remote_tool, "program": arguments.program,
                       "threads": arguments.threads,
                       "primecount_threads": arguments.primecount_threads,
                       "quorum": arguments.quorum})


def read_events(descriptor, waiting, campaign):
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
                print(text, file=sys.stderr, flush=True)
            else:
                left = len(waiting) - len(out) - len(taken)
                print(f"{text} ({len(out)} out, {len(taken)} taken, {left} left)", flush=True)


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

    pass_stops_to(engine)
    try:
        engine.stdin.write("".join(f"{k}\n" for k in waiting).encode())
        engine.stdin.close()
    except BrokenPipeError:
        pass
    read_events(events, waiting, campaign)
    os.close(events)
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
        why = str(error)
        prefix = f"range {k}: "
        report_failure(k, f"range {k}: failed on {login}: "
                          + (why[len(prefix):] if why.startswith(prefix) else why))
        return 1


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


# ---- The command line -------------------------------------------------------------------------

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
                         "not sent out")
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

    host = command("host", "on a host: search the range whose files come on standard input to "
                           "its end, and send them back on standard output")
    add_program_options(host, thread_count)

    login = command("ssh-login", "GNU parallel's ssh for `ssh`: runs its job here")
    login.add_argument("-l", dest="user", metavar="USER")
    login.add_argument("words", nargs=argparse.REMAINDER)

    job = command("ssh-job", "GNU parallel's job for `ssh`: ssh-range K with the options that "
                             f"`ssh` leaves in ${JOB_VARIABLE}, on the host of ${HOST_VARIABLE}")
    job.add_argument("range", metavar="K")


REMOTE_COMMANDS = {"ssh": command_ssh, "ssh-range": command_ssh_range, "host": command_host,
                   "ssh-login": command_ssh_login, "ssh-job": command_ssh_job}
