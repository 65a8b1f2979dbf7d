"""`merge`: the finished ranges' logs as the files of one unbroken search in DIR."""

import fcntl
import os

from .formats import CHECKPOINT_NAME, LOG_NAME, InputError, read_bytes, reason, \
    sync_directory, write_atomically
from .layout import all_states, check_finished_start, describe_stop, load_campaign, \
    range_records, read_checkpoint


def merged(campaign, states):
    """The campaign's records over its finished ranges from `from`, in order, up to the first
    unfinished one: (records as [(text, p, d, range)], best, counted over the prefix or None,
    the last finished state or None, the first unfinished state or None)."""
    best = campaign["best"]
    records = []
    total = (campaign["from"], 0, 0)
    last = None
    for state in states:
        if state["state"] != "finished":
            return records, best, total, last, state
        check_finished_start(state)
        for text, p, d in range_records(state):
            if d > best:
                records.append((text, p, d, state["k"]))
                best = d
        counted = state["counted"]
        if total is not None and counted is not None and counted[0] == state["low"]:
            total = (total[0], total[1] + counted[1], (total[2] + counted[2]) % 2**64)
        else:
            total = None
        last = state
    return records, best, total, last, None


def merged_files(campaign, records, best, total, last):
    log = b"".join(text + b"\r\n" for text, _, _, _ in records)
    start = campaign["from"] if last is None else last["start"]
    checkpoint = f"{start}\r\n{best}".encode()
    if last is not None and total is not None:
        checkpoint += f"\r\n{total[0]} {total[1]} {total[2]}".encode()
    return log, checkpoint


def command_merge(arguments):
    campaign = load_campaign(arguments.dir)
    directory = campaign["dir"]
    # The merged files are a search directory's: no search may run here meanwhile, nor another
    # merge.
    try:
        lock = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as error:
        raise InputError(f'cannot open "{directory}": {reason(error)}') from None
    try:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise InputError(f'"{directory}" is being searched or merged by another '
                             "process") from None
        except OSError as error:
            raise InputError(f'cannot lock "{directory}": {reason(error)}') from None
        states = all_states(campaign, lock_check=True)
        records, best, total, last, stop = merged(campaign, states)
        log, checkpoint = merged_files(campaign, records, best, total, last)
        check_merge_keeps(directory, log, campaign["from"] if last is None else last["start"])
        if log:
            write_atomically(directory, LOG_NAME, log)
        write_atomically(directory, CHECKPOINT_NAME, checkpoint)
        try:
            sync_directory(directory)
        except OSError as error:
            raise InputError(f'cannot sync "{directory}": {reason(error)}') from None
    finally:
        os.close(lock)
    frontier = campaign["from"] if last is None else last["high"]
    reached = "no range finished yet" if last is None else \
        f"ranges 0 to {last['k']} merged, [{campaign['from']}, {frontier})"
    first = campaign["first-index"]
    numbers = f"records {first} to {first + len(records) - 1}" if records else "no record"
    print(f"{reached}: {len(records)} campaign record{'s' if len(records) != 1 else ''} "
          f"({numbers}), best span {best}; {describe_stop(stop)}")
    return 0


def check_merge_keeps(directory, log, new_start):
    """Refuses to overwrite what a merge did not write: a log or a checkpoint that a search in
    DIR took further than the campaign's frontier."""
    log_path = os.path.join(directory, LOG_NAME)
    if os.path.lexists(log_path):
        if not os.path.isfile(log_path) or os.path.islink(log_path):
            raise InputError(f'cannot replace "{log_path}": not a regular file')
        old = read_bytes(log_path)
        if not log.startswith(old):
            raise InputError(f'"{log_path}" holds lines the merged log does not (a search '
                             "went on in the campaign directory?): not overwritten")
    checkpoint_path = os.path.join(directory, CHECKPOINT_NAME)
    if os.path.lexists(checkpoint_path):
        if not os.path.isfile(checkpoint_path) or os.path.islink(checkpoint_path):
            raise InputError(f'cannot replace "{checkpoint_path}": not a regular file')
        try:
            start = read_checkpoint(checkpoint_path).start
        except InputError:
            raise InputError(f'"{checkpoint_path}" is not a checkpoint a merge wrote: '
                             "not overwritten") from None
        if start > new_start:
            raise InputError(f'"{checkpoint_path}" stands at {start}, past the merged '
                             f"{new_start} (a search went on in the campaign directory?): "
                             "not overwritten")
