"""`ssh-range DIR K`: one range out to a host over ssh and back, through the door.

It holds range K's lock while the range is out, sends the range's files (its checkpoint, its log
and the log of each family the campaign carries) as a pack (formats.py) on ssh's standard input to
`prime-span-campaign host` on the host (host.py), searching the campaign's families there, and
keeps ssh's standard input open until the host answers. The files that come back are staged in
DIR/ranges/K/.staging and replace the range's own only if the check of a finished range passes
here, with what the primes say (the door); file_set makes that all the files or none. Else the
job fails, and the engine runs the range again. Under --quorum N, a result that passes the door
is kept in DIR/ranges/K/results/HOST (quorum.py) and the range taken only once N hosts' results
agree in every file. The host's command line is the tool's own words, each quoted; the files
travel on standard input.
"""

import os
import re
import select
import shlex
import subprocess

from .check import check_primes, check_range_state, examine_finished_range, not_sent_line, \
    prime_counter
from .compare import difference
from .durable import lock_directory, write_all
from .engine_events import engine_gone, events_descriptor, report_failure, tell
from .file_set import discard_staged, finish_taking, stage_files, staging_directory, take_staged
from .formats import CHECKPOINT_NAME, LOG_NAME, MOST_PACK_MESSAGE_BYTES, InputError, family_named, \
    pack, reason, shown, unpack
from .layout import load_campaign, range_bounds, range_directory, range_number, read_range
from .quorum import RESULTS_NAME, agreeing, host_of, keep_result, largest_agreement, \
    odd_result_place, read_results, result_files, result_of
from .stops import exit_on_stops, stops_held

HOST_VARIABLE = "PRIME_SPAN_HOST"
# Why a range is not sent while another command (another `ssh`, a `run`) holds it.
BUSY = "another search is running in its directory"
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


def check_login(login):
    if not LOGIN.fullmatch(login) or "/" in login:
        raise InputError(f'"{login[:60]}" is not a host ([USER@]HOST, its port and options in '
                         "the ssh configuration)")


def ssh_words(text):
    words = shlex.split(text)
    if not words:
        raise InputError("--ssh: no command")
    return words


def host_command(arguments, families):
    """The command line the host runs: the tool's own words, each quoted for the host's shell;
    the campaign's `families` searched there."""
    words = [arguments.remote_tool, "host"]
    if families:
        words += ["--families", ",".join(families)]
    if arguments.threads is not None:
        words += ["--threads", str(arguments.threads)]
    if arguments.program is not None:
        words += ["--program", arguments.program]
    return " ".join(shlex.quote(word) for word in words)


def carry(sent, login, arguments, families):
    """Runs the host's side over ssh with the pack on its standard input, kept open until the
    host answers, the campaign's `families` searched there. (what came back, ssh's exit status or
    None if it was stopped, the last line of its standard error, escaped). Stopped when the
    engine that started this job is gone."""
    command = ssh_words(arguments.ssh) + ["-T", "-o", "BatchMode=yes", *SILENT_HOST_OPTIONS,
                                          "--", login, host_command(arguments, families)]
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


RETURNED = "the returned files"


def stage_returned(campaign, path, checkpoint, log, family_logs):
    """Stages a returned set in the range's directory to be checked there. Each log (the
    campaign's families' too) is always written, empty where none came back, so that once taken
    the set replaces every file: never a new checkpoint beside one of the range's old logs."""
    files = {CHECKPOINT_NAME: checkpoint, LOG_NAME: log or b""}
    files.update((family_named(name).log_name, family_logs.get(name) or b"")
                 for name in campaign["families"])
    stage_files(path, files, RETURNED)


def results_difference(campaign, k, path, other):
    """How the kept result of `other` differs from the one staged in the range."""
    try:
        differs = difference(
            examine_finished_range(campaign, k, os.path.join(path, RESULTS_NAME, other)),
            examine_finished_range(campaign, k, staging_directory(path)))
    except InputError:
        differs = None
    return differs or "their files differ"


def vote(campaign, k, path, login, found, quorum):
    """A result that passed the door's check (the Pack `found`), from a range searched under a
    quorum: kept, and the range taken once `quorum` kept results agree in every file; else 1, so
    that the engine tries another host. Each earlier result it differs from is named with both
    hosts."""
    low, high = range_bounds(campaign, k)
    host = host_of(login)
    results = read_results(path)
    files = (found.checkpoint, found.log, found.family_logs)
    for other in sorted(results):
        if results[other] != result_of(*files):
            report_failure(k, f"range {k}: the results of {other} and {host} differ: "
                              f"{results_difference(campaign, k, path, other)}")
    keep_result(path, host, *files)
    results[host] = result_of(*files)
    hosts = agreeing(results, *files)
    if len(hosts) < quorum:
        tell("kept", k, f"range {k} [{low}, {high}): the result of {login} kept, {len(hosts)} "
                        f"of a quorum of {quorum} agreeing")
        return 1
    take_staged(path, RETURNED)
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
        raise InputError(f"range {k}: {BUSY}")
    try:
        finish_taking(path)
        discard_staged(path)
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
            hosts, result = largest_agreement(results)
            if len(hosts) >= quorum:
                # A stop came between the last result's keeping and the take: taken now.
                stage_returned(campaign, path, *result_files(result))
                refusal = door_check(campaign, k, staging_directory(path), (k, low, high),
                                     arguments.primecount_threads)
                if refusal is not None:
                    raise InputError(f"range {k}: the results of {', '.join(hosts)} agree, "
                                     f"but {refusal}")
                take_staged(path, RETURNED)
                tell("taken", k, f"range {k} [{low}, {high}): taken from {', '.join(hosts)}, "
                                 f"{len(hosts)} agreeing, checked")
                return 0
            if host_of(login) in results:
                report_failure(k, f"range {k}: failed on {login}: its result is kept already, "
                                  f"and a quorum of {quorum} needs {quorum} different hosts")
                return 1
            odd = odd_result_place(path)
            if odd is not None:
                raise InputError(f"range {k}: {odd}")
            odd = odd_result_place(path, host_of(login))
            if odd is not None:
                # This machine's, but only this host's result meets it: another host may try.
                report_failure(k, f"range {k}: failed on this machine, not on {login}: {odd}")
                return 1
        if engine_gone():
            # Started by a GNU parallel that has not yet seen its engine end: nothing sent.
            report_failure(k, f"range {k}: failed on {login}: the campaign's ssh command ended")
            return 1
        families = campaign["families"]
        sent = pack(k, low, high, state["checkpoint"].data, state["log"],
                    {name: state["family_logs"].get(name) for name in families})
        tell("out", k, login)
        returned, code, last_error = carry(sent, login, arguments, families)
        if code != 0:
            why = last_error or (f"ssh ended with status {code}" if code is not None
                                 else "ssh was stopped")
            report_failure(k, f"range {k}: failed on {login}: {why}")
            return 1
        try:
            found = unpack(returned, families)
            refusal = "its files came back cut short" if found is None else None
        except InputError as error:
            refusal = str(error)
        if refusal is None:
            # Failures here are this machine's (its disk, its primecount), not the host's.
            stage_returned(campaign, path, found.checkpoint, found.log, found.family_logs)
            refusal = door_check(campaign, k, staging_directory(path),
                                 (found.k, found.low, found.high), arguments.primecount_threads)
        if refusal is not None:
            discard_staged(path)
            report_failure(k, f"range {k}: refused from {login}: {refusal}")
            return 1
        if quorum > 1:
            return vote(campaign, k, path, login, found, quorum)
        take_staged(path, RETURNED)
        tell("taken", k, f"range {k} [{low}, {high}): taken from {login}, checked")
        return 0
    finally:
        # An engine stops a job with a sequence of stops 200 ms apart: a later one waits until
        # the staged files are gone, never leaving them half removed.
        with stops_held():
            discard_staged(path)
            os.close(lock)
