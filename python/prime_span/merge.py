"""`merge`: the finished ranges' logs as the files of one unbroken search in DIR, written all or
nothing.

It writes DIR/out3.txt and DIR/start3.txt (what merged_search.py computes), under DIR's lock,
through temp files beside them (".out3.txt.campaign-tmp", ".start3.txt.campaign-tmp", the
kept old ones ".out3.txt.campaign-old", ".start3.txt.campaign-old" and the mark
".start3.txt.campaign-mark"), each removed by the merge, or after a kill by the next one; the
ranges are only read."""

import os

from .durable import lock_directory, sync_directory, write_new_file
from .formats import CHECKPOINT_NAME, LOG_NAME, MOST_LOG_BYTES, InputError, read_bytes, reason
from .layout import all_states, describe_stop, load_campaign, read_checkpoint
from .merged_search import merged, merged_files
from .stops import stops_held

# While a merge replaces DIR's two files, its checkpoint is a link to this name, which is never
# made: no program resumes from a log and a checkpoint of different merges (it refuses a link to
# nothing), and the next merge finishes the job.
UNFINISHED = ".start3.txt.merge-unfinished"


def command_merge(arguments):
    campaign = load_campaign(arguments.dir)
    directory = campaign["dir"]
    # The merged files are a search directory's: no search may run here meanwhile, nor another
    # merge.
    lock = lock_directory(directory)
    if lock is None:
        raise InputError(f'"{directory}" is being searched or merged by another process')
    try:
        states = all_states(campaign, lock_check=True)
        records, best, counted, last, stop = merged(campaign, states)
        log, checkpoint = merged_files(campaign, records, best, counted, last)
        old_log = check_merge_keeps(directory, log,
                                    campaign["from"] if last is None else last.checkpoint.start)
        replace_search_files(directory, old_log, log, checkpoint)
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


def is_unfinished_merge(path):
    try:
        return os.readlink(path) == UNFINISHED
    except OSError:
        return False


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
    if os.path.lexists(checkpoint_path) and not is_unfinished_merge(checkpoint_path):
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


def replace_search_files(directory, old_log, log, checkpoint):
    """DIR's log and checkpoint replaced by `log` and `checkpoint`, both or neither, whatever
    fails, stops it or cuts the power: each written to a temp file and synced first; where the
    log changes, the checkpoint is first replaced by a link to nothing (UNFINISHED), then the
    log, then the checkpoint renamed into place, the directory synced after each. A failure puts
    the old files back. Stops wait until it is done."""
    def path(name):
        return os.path.join(directory, name)

    log_temp, checkpoint_temp = path(".out3.txt.campaign-tmp"), path(".start3.txt.campaign-tmp")
    mark_temp = path(".start3.txt.campaign-mark")
    kept_log, kept_checkpoint = path(".out3.txt.campaign-old"), path(".start3.txt.campaign-old")
    log_path, checkpoint_path = path(LOG_NAME), path(CHECKPOINT_NAME)
    moves_log = log != (old_log or b"")
    was_unfinished = is_unfinished_merge(checkpoint_path)
    with stops_held():
        placed = []
        try:
            for leftover in (log_temp, checkpoint_temp, mark_temp, kept_log, kept_checkpoint):
                remove(leftover)
            if moves_log:
                write_new_file(log_temp, log)
            write_new_file(checkpoint_temp, checkpoint)
            if moves_log:
                if old_log is not None:
                    os.link(log_path, kept_log)
                if os.path.lexists(checkpoint_path) and not was_unfinished:
                    os.link(checkpoint_path, kept_checkpoint)
                os.symlink(UNFINISHED, mark_temp)
                os.rename(mark_temp, checkpoint_path)
                placed.append("mark")
                sync_directory(directory)
                os.rename(log_temp, log_path)
                placed.append("log")
                sync_directory(directory)
            os.rename(checkpoint_temp, checkpoint_path)
            placed = None
            sync_directory(directory)
            for leftover in (kept_log, kept_checkpoint):
                remove(leftover, quietly=True)
        except OSError as error:
            if placed is None:
                raise InputError(f'cannot sync "{directory}": {reason(error)}: the merged files '
                                 "are in place, but perhaps not on disk") from None
            failed = f'cannot write "{error.filename or directory}": {reason(error)}'
            try:
                if "log" in placed:
                    if old_log is None:
                        os.unlink(log_path)
                    else:
                        os.rename(kept_log, log_path)
                if "mark" in placed:
                    if os.path.lexists(kept_checkpoint):
                        os.rename(kept_checkpoint, checkpoint_path)
                    elif not was_unfinished:
                        os.unlink(checkpoint_path)
                for leftover in (log_temp, checkpoint_temp, mark_temp, kept_log, kept_checkpoint):
                    remove(leftover, quietly=True)
                sync_directory(directory)
            except OSError:
                raise InputError(f"{failed}; its checkpoint is left a link to nothing, from which "
                                 "no search resumes: merge again") from None
            raise InputError(f"{failed}: the merged files are not written, the old ones kept") \
                from None


def remove(path, quietly=False):
    """Removes a file if it is there; quietly, whatever stands in the way."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    except OSError:
        if not quietly:
            raise
