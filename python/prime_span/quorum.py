"""A quorum of hosts: a range searched on several hosts and taken only when enough of their
results agree in every byte.

Under `ssh --quorum N` each result that passes the door's check is kept under the range, in
DIR/ranges/K/results/HOST/ (its start3.txt, out3.txt and family logs as they came back), HOST the
host's name as -S gives it, without the user, in lower case, without a trailing dot (as ssh takes
it): two results from one host by one name are never two votes. Once N kept results are the same
files, every one of them the same bytes (a missing log as an empty one), that set is taken as any
returned set is (file_set). The results stay, as the record of which
hosts agreed: what is counted for a range is the kept results that are its files byte for byte,
so a range edited later has none.
Each result is written into a temp directory and renamed into place, so that a reader sees it
whole or not at all.
"""

import os
import shutil
import stat

from .durable import sync_directory, write_new_file
from .formats import CHECKPOINT_NAME, FAMILIES, HOST_NAME, LOG_NAME, MOST_CHECKPOINT_BYTES, \
    MOST_PACK_BYTES, InputError, reason

RESULTS_NAME = "results"


def host_of(login):
    """The host a [USER@]HOST names, as results are kept under it: in lower case and without a
    trailing dot, as ssh and the resolver take it."""
    return login.rsplit("@", 1)[-1].lower().rstrip(".")


def read_own_file(path, most):
    """A regular file's bytes, at most `most` of them (what a pack may carry), never through a
    link; OSError for anything else."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
    with open(descriptor, "rb") as file:
        if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
            raise OSError(None, "not a regular file")
        data = file.read(most + 1)
    if len(data) > most:
        raise OSError(None, "too long for a result")
    return data


def result_of(checkpoint, log, family_logs=None):
    """A range's files as results are compared: (checkpoint, log or None, ((family name, log),
    ...)), the family logs ({name: bytes or None}) in the families' order, an empty or missing
    one left out: alike where the files are alike byte for byte."""
    logs = family_logs or {}
    return (checkpoint, log or None,
            tuple((family.name, logs[family.name]) for family in FAMILIES
                  if logs.get(family.name)))


def result_files(result):
    """(checkpoint, log or None, {family name: log}) of a result as result_of makes it."""
    checkpoint, log, logs = result
    return checkpoint, log, dict(logs)


def is_own_directory(path):
    try:
        return stat.S_ISDIR(os.lstat(path).st_mode)
    except OSError:
        return False


def read_results(range_path):
    """{host: result (as result_of makes it)} kept under the range, with every family log kept
    there. What the tool did not write there (a link, a file, an odd name, one it cannot read) is
    passed over, never followed."""
    results = os.path.join(range_path, RESULTS_NAME)
    if not is_own_directory(results):
        return {}
    try:
        names = os.listdir(results)
    except OSError:
        return {}
    found = {}
    for name in names:
        directory = os.path.join(results, name)
        if not HOST_NAME.fullmatch(name) or not is_own_directory(directory):
            continue
        try:
            checkpoint = read_own_file(os.path.join(directory, CHECKPOINT_NAME),
                                       MOST_CHECKPOINT_BYTES)
            logs = {}
            for log_name in [LOG_NAME] + [family.log_name for family in FAMILIES]:
                try:
                    logs[log_name] = read_own_file(os.path.join(directory, log_name),
                                                   MOST_PACK_BYTES)
                except FileNotFoundError:
                    logs[log_name] = None
        except OSError:
            continue
        found[name] = result_of(checkpoint, logs[LOG_NAME],
                                {family.name: logs[family.log_name] for family in FAMILIES})
    return found


def agreeing(results, checkpoint, log, family_logs=None):
    """The hosts whose kept results are these files byte for byte, in order."""
    files = result_of(checkpoint, log, family_logs)
    return sorted(host for host, result in results.items() if result == files)


def largest_agreement(results):
    """(hosts, result) of the most results that agree, or ([], None) if none."""
    best = [], None
    for result in set(results.values()):
        hosts = agreeing(results, *result_files(result))
        if len(hosts) > len(best[0]):
            best = hosts, result
    return best


def odd_result_place(range_path, host=None):
    """Why a result of `host` (of any host, if None) could not be kept under the range
    (something the tool did not make in its place), or None; asked before the range is sent."""
    results = os.path.join(range_path, RESULTS_NAME)
    for path in (results,) + (() if host is None else (os.path.join(results, host),)):
        if os.path.lexists(path) and not is_own_directory(path):
            return f'"{path}" is not a directory of kept results: move it away'
    return None


def keep_result(range_path, host, checkpoint, log, family_logs=None):
    """Keeps a result that passed the door's check under the range, by its host, whole or not
    at all. The caller holds the range's lock."""
    results = os.path.join(range_path, RESULTS_NAME)
    temp = os.path.join(results, f".{host}.new")
    try:
        if not os.path.lexists(results):
            os.mkdir(results, 0o755)
            sync_directory(range_path)
        elif not is_own_directory(results):
            raise OSError(None, "not a directory")
        if is_own_directory(temp):
            shutil.rmtree(temp)
        elif os.path.lexists(temp):
            os.unlink(temp)
        os.mkdir(temp, 0o755)
        files = [(CHECKPOINT_NAME, checkpoint), (LOG_NAME, log)]
        files += [(family.log_name, (family_logs or {}).get(family.name)) for family in FAMILIES]
        for name, data in files:
            if data:
                write_new_file(os.path.join(temp, name), data)
        sync_directory(temp)
        os.rename(temp, os.path.join(results, host))
        sync_directory(results)
    except OSError as error:
        shutil.rmtree(temp, ignore_errors=True)
        raise InputError(f'cannot keep the result of {host} in "{results}": '
                         f"{reason(error)}") from None


def describe_results(results, checkpoint=None, log=None, family_logs=None):
    """What status shows of a range's kept results: of a finished range (its files given), how
    many are its files; of another, how many agree at most."""
    if not results:
        return ""
    if checkpoint is not None:
        hosts = agreeing(results, checkpoint, log, family_logs)
        others = sorted(set(results) - set(hosts))
        text = f"{len(hosts)} agreeing result{'s' if len(hosts) != 1 else ''}"
        text += f" ({', '.join(hosts[:4])}{', ...' if len(hosts) > 4 else ''})" if hosts else ""
    else:
        hosts, _ = largest_agreement(results)
        names = sorted(results)
        return (f"{len(names)} result{'s' if len(names) != 1 else ''} kept ("
                f"{', '.join(names[:4])}{', ...' if len(names) > 4 else ''}), at most "
                f"{len(hosts)} agreeing")
    if others:
        text += f", {len(others)} other{'s' if len(others) != 1 else ''} ({', '.join(others[:4])}" \
                f"{', ...' if len(others) > 4 else ''})"
    return text
