"""`merge`: the finished ranges' logs as the files of one unbroken search in DIR, written all or
nothing.

It writes DIR/out3.txt and DIR/start3.txt (what merged_search.py computes), under DIR's lock,
both or neither, through DIR/.staging and DIR/.taking (file_set.py); the ranges are only read.
"""

import os

from .durable import lock_directory
from .file_set import finish_taking, is_unset, replace_files
from .formats import CHECKPOINT_NAME, LOG_NAME, MOST_LOG_BYTES, InputError, read_bytes
from .layout import all_states, describe_stop, load_campaign, read_checkpoint
from .merged_search import merged, merged_files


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
