"""`merge`: the finished ranges' logs as the files of one unbroken search in DIR, written all or
nothing.

It writes DIR/out3.txt, DIR/start3.txt and, for a campaign with record families, each family's
log (DIR/gap.txt, ...), what merged_search.py computes, under DIR's lock, all or none, through
DIR/.staging and DIR/.taking (file_set.py); the ranges are only read.
"""

import os

from .durable import lock_directory
from .file_set import finish_taking, is_unset, replace_files
from .formats import CHECKPOINT_NAME, LOG_NAME, MOST_LOG_BYTES, InputError, family_named, \
    format_family_best, read_bytes
from .layout import all_states, describe_stop, load_campaign, read_checkpoint
from .merged_search import family_logs, merged_files, merged_search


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
        search = merged_search(campaign, states)
        records, best, last = search.records, search.best, search.last
        log, checkpoint = merged_files(campaign, search)
        logs = {LOG_NAME: log}
        logs.update((family_named(name).log_name, data)
                    for name, data in family_logs(search.families).items())
        old_log = check_merge_keeps(directory, log,
                                    campaign["from"] if last is None else last.checkpoint.start)
        files = {CHECKPOINT_NAME: checkpoint}
        for name, data in logs.items():
            old = old_log if name == LOG_NAME else check_log_keeps(directory, name, data)
            # A log that holds no line yet is not made, as the program makes none.
            if data != (old or b""):
                files[name] = data
        replace_files(directory, files, "the merged files")
    finally:
        os.close(lock)
    frontier = campaign["from"] if last is None else last.high
    reached = "no range finished yet" if last is None else \
        f"ranges 0 to {last.k} merged, [{campaign['from']}, {frontier})"
    first = campaign["first-index"]
    numbers = f"records {first} to {first + len(records) - 1}" if records else "no record"
    said = "".join(f"; {merged_family_text(campaign, merged_family)}"
                   for merged_family in search.families.values())
    print(f"{reached}: {len(records)} campaign record{'s' if len(records) != 1 else ''} "
          f"({numbers}), best span {best}{said}; {describe_stop(search.stop)}")
    return 0


def merged_family_text(campaign, merged_family):
    """What the merge says of a family: its records' numbers (from the campaign's first index)
    and its best; pairwise's terms and the last one's gaps, or its candidates."""
    name, count = merged_family.name, len(merged_family.lines)
    if merged_family.mode == "front":
        return (f"pairwise {count} candidate{'s' if count != 1 else ''} (the term before "
                f"{campaign['from']} not known)")
    first = campaign["family-first-index"][name]
    noun = "terms" if name == "pairwise" else "records"
    numbers = f"{noun} {first} to {first + count - 1}" if count else f"no {noun[:-1]}"
    if merged_family.mode == "chain":
        last = f"last gaps {format_family_best(merged_family.pairs[0])}" \
            if merged_family.pairs else "no term before"
        return f"pairwise {numbers}, {last}"
    return f"{name} {numbers}, best {merged_family.best}"


def check_log_keeps(directory, name, log):
    """Refuses to overwrite a log of DIR that holds lines the merged one does not (a search went
    on in DIR past the campaign's frontier). Returns the log there (None if none)."""
    log_path = os.path.join(directory, name)
    old = None
    if os.path.lexists(log_path):
        if not os.path.isfile(log_path) or os.path.islink(log_path):
            raise InputError(f'cannot replace "{log_path}": not a regular file')
        old = read_bytes(log_path, MOST_LOG_BYTES, "record log")
        if not log.startswith(old):
            raise InputError(f'"{log_path}" holds lines the merged log does not (a search '
                             "went on in the campaign directory?): not overwritten")
    return old


def check_merge_keeps(directory, log, new_start):
    """Refuses to overwrite what a merge did not write: a log or a checkpoint that a search in
    DIR took further than the campaign's frontier. Returns the log there (None if none)."""
    old = check_log_keeps(directory, LOG_NAME, log)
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
