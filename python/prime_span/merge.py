"""`merge`: the finished ranges' logs as the files of one unbroken search in DIR, written all or
nothing."""

import os

from .check import examine_finished_range
from .file_set import finish_taking, is_unset, replace_files
from .formats import CHECKPOINT_NAME, LOG_NAME, InputError, checkpoint_bytes, \
    MOST_LOG_BYTES, lock_directory, log_digest, read_bytes
from .layout import all_states, describe_stop, load_campaign, read_checkpoint


def merged(campaign, states):
    """The campaign's records over its finished ranges from `from`, in order, up to the first
    unfinished one, each range checked: (records as [(text, p, d, range)], best, tally of the
    merged files' checkpoint, the last finished range's FinishedRange or None, the first
    unfinished state or None). InputError naming the first range that fails its check."""
    best = campaign["best"]
    records = []
    count = total = 0
    last = None
    for state in states:
        if state["state"] != "finished":
            return records, best, tally(campaign, count, total, records), last, state
        try:
            last = examine_finished_range(campaign, state["k"])
        except InputError as error:
            raise InputError(f"range {state['k']}: {error}") from None
        for text, p, d in last.records:
            if d > best:
                records.append((text, p, d, state["k"]))
                best = d
        count += last.checkpoint.count
        total = (total + last.checkpoint.total) % 2**64
    return records, best, tally(campaign, count, total, records), last, None


def tally(campaign, count, total, records):
    return (campaign["from"], count, total, len(records),
            log_digest(text for text, _, _, _ in records))


def merged_files(campaign, records, best, counted, last):
    """The log and checkpoint one unbroken search from `from` over the merged ranges leaves."""
    log = b"".join(text + b"\r\n" for text, _, _, _ in records)
    if last is None:
        return log, checkpoint_bytes(campaign["from"], best)
    return log, checkpoint_bytes(last.checkpoint.start, best, counted)


def command_merge(arguments):
    campaign = load_campaign(arguments.dir)
    directory = campaign["dir"]
    # The merged files are a search directory's: no search may run here meanwhile, nor another
    # merge.
    lock = lock_directory(directory)
    if lock is None:
        raise InputError(f'"{directory}" is being searched or merged by another process')
    try:
        # A merge that a stop or a power cut broke off after its files were taken: put in place
        # first, so that what is checked below is DIR's files as they stand.
        finish_taking(directory)
        states = all_states(campaign, lock_check=True)
        records, best, counted, last, stop = merged(campaign, states)
        log, checkpoint = merged_files(campaign, records, best, counted, last)
        old_log = check_merge_keeps(directory, log,
                                    campaign["from"] if last is None else last.checkpoint.start)
        files = {CHECKPOINT_NAME: checkpoint}
        if log != (old_log or b""):
            files[LOG_NAME] = log
        replace_files(directory, files, "the merged files")
    finally:
        os.close(lock)
    frontier = campaign["from"] if last is None else last.high
    reached = "no range finished yet" if last is None else \
        f"ranges 0 to {last.k} merged, [{campaign['from']}, {frontier})"
    first = campaign["first-index"]
    numbers = f"records {first} to {first + len(records) - 1}" if records else "no record"
    print(f"{reached}: {len(records)} campaign record{'s' if len(records) != 1 else ''} "
          f"({numbers}), best span {best}; {describe_stop(stop)}")
    return 0


def check_merge_keeps(directory, log, new_start):
    """Refuses to overwrite what a merge did not write: a log or a checkpoint that a search in
    DIR took further than the campaign's frontier. Returns the log there (None if none)."""
    log_path = os.path.join(directory, LOG_NAME)
    old = None
    if os.path.lexists(log_path):
        if not os.path.isfile(log_path) or os.path.islink(log_path):
            raise InputError(f'cannot replace "{log_path}": not a regular file')
        old = read_bytes(log_path, MOST_LOG_BYTES, "record log")
        if not log.startswith(old):
            raise InputError(f'"{log_path}" holds lines the merged log does not (a search '
                             "went on in the campaign directory?): not overwritten")
    checkpoint_path = os.path.join(directory, CHECKPOINT_NAME)
    if os.path.lexists(checkpoint_path) and not is_unset(checkpoint_path):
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
    return old
