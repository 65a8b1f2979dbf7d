"""A search directory's files replaced together by a new set of them (its checkpoint and any of
its logs), all or none, whatever instant a failure, a stop or a power cut comes at: merge's
files in the campaign directory, a range's files returned from a host.

The new set is written into DIR/.staging and synced, with the tool's mark. Renaming that
directory to .taking is the one moment the set becomes DIR's: from then on, whoever reads DIR next
first puts what is left in .taking in place (rolls forward), then removes .taking. Until that
rename DIR's own files are untouched. Putting a set in place: where it holds a log, DIR's
checkpoint first becomes a link to nothing (which the programs refuse to start from and no reader
takes for a checkpoint), then each log is moved over DIR's, then the checkpoint, last, each step
synced. So no instant pairs a checkpoint with a log of the other set, even for a program started
by hand in DIR.

The mark holds the checkpoint the set replaces, as it was when the set was staged: a set is put in
place over that checkpoint, the link to nothing, or one that stands no further than the set's,
never over one that a search in DIR took further meanwhile. Both directories are this user's and
carry the mark from the moment they are made: whatever else stands at their names (a link,
another's directory) is never followed, taken or emptied.
"""

import os
import shutil
import stat
import time

from .durable import lock_directory, sync_directory, write_new_file
from .formats import CHECKPOINT_NAME, MOST_CHECKPOINT_BYTES, InputError, parse_checkpoint, \
    read_regular_file, reason
from .stops import stops_held

STAGING_NAME = ".staging"
TAKING_NAME = ".taking"
# In each directory the tool stages a set in, from the moment it is made: what marks it as the
# tool's, holding the checkpoint the set replaces (nothing if there was none).
MARK_NAME = ".prime-span-files"
# Made in .taking and renamed over the checkpoint while the logs are moved: a link to a name that
# is never there.
UNSET_NAME = ".unset"
UNSET_TARGET = f"{TAKING_NAME}/no checkpoint while files are put in place"
# How long a reader waits for a set being put in place (its taker stopped, it reads on).
TAKING_WAIT = 1.0


def staging_directory(directory):
    return os.path.join(directory, STAGING_NAME)


def is_staged(path):
    """Whether the directory `path` is the tool's: a directory, not a link, owned by this user
    and holding the tool's mark. Whatever it is, it is never followed."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        return False
    try:
        return os.fstat(descriptor).st_uid == os.geteuid() and stat.S_ISREG(
            os.stat(MARK_NAME, dir_fd=descriptor, follow_symlinks=False).st_mode)
    except OSError:
        return False
    finally:
        os.close(descriptor)


def clear_odd_entry(path):
    """What stands at a staging name that the tool did not stage: a link or any other file
    unlinked (its target untouched, a FIFO never opened), an empty directory (a stop's) removed.
    True if the name is free now."""
    try:
        if not stat.S_ISDIR(os.lstat(path).st_mode):
            os.unlink(path)
        else:
            os.rmdir(path)
    except FileNotFoundError:
        pass
    except OSError:
        return False
    return True


class FilesPending(InputError):
    """A set taken into DIR, not all in place yet, that this reader cannot write DIR to finish
    (another user's campaign, a read-only mount): no fault of DIR's files."""


def pending(directory):
    return FilesPending(f'"{os.path.join(directory, TAKING_NAME)}": files being put in place (a '
                        "command of the campaign tool stopped midway); its owner's next command "
                        "in this campaign puts them in place")


def can_write(directory):
    return os.access(directory, os.W_OK, effective_ids=os.access in os.supports_effective_ids)


def not_staged(path):
    return InputError(f'"{path}" was not staged by this tool (a link, another\'s directory, or '
                      "one without its mark): left as it is; remove it")


def discard_staged(directory):
    """A set that was never taken (refused, or stopped before it was) is thrown away. Anything
    else in its place is unlinked, never opened: a FIFO there would hang the opener; a directory
    that is not the tool's is left as it is."""
    staging = staging_directory(directory)
    if not is_staged(staging):
        clear_odd_entry(staging)
        return
    # The mark goes last: a stop midway leaves a directory still known as the tool's, which the
    # next reader throws away in turn, never one it must refuse.
    try:
        names = os.listdir(staging)
    except OSError:
        names = []
    for name in names:
        if name != MARK_NAME:
            path = os.path.join(staging, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                try:
                    os.unlink(path)
                except OSError:
                    pass
    shutil.rmtree(staging, ignore_errors=True)


def checkpoint_now(directory):
    """The bytes DIR's checkpoint reads as, b"" for none or one that cannot be read."""
    try:
        return read_regular_file(os.path.join(directory, CHECKPOINT_NAME), MOST_CHECKPOINT_BYTES,
                                 "checkpoint")
    except OSError:
        return b""


def stage_files(directory, files, what):
    """Writes the set `files` ({name: bytes}, the checkpoint among them) into DIR's staging
    directory, synced, with the mark; returns that directory. `what` names the set in messages.
    InputError if it cannot, DIR's files untouched."""
    if CHECKPOINT_NAME not in files or any(name.startswith(".") or os.sep in name
                                           for name in files):
        raise ValueError(f"not a set of a search's files: {sorted(files)}")
    staging = staging_directory(directory)
    discard_staged(directory)
    if os.path.lexists(staging):
        raise not_staged(staging)
    try:
        os.mkdir(staging, 0o700)
        # First, and on disk before any other name in it: a stop or a power cut from here on
        # leaves a directory that the next reader knows to remove.
        write_new_file(os.path.join(staging, MARK_NAME), checkpoint_now(directory))
        sync_directory(staging)
        for name, data in files.items():
            write_new_file(os.path.join(staging, name), data)
        sync_directory(staging)
    except OSError as error:
        discard_staged(directory)
        raise InputError(f'cannot write "{error.filename or staging}": {reason(error)}: {what} '
                         "are not written, the old ones kept") from None
    return staging


def replace_files(directory, files, what):
    """DIR's files named in `files` replaced by theirs, all or none; the caller holds DIR's
    lock."""
    stage_files(directory, files, what)
    take_staged(directory, what)


def take_staged(directory, what):
    """Makes the set in DIR's staging directory DIR's and puts it in place, stops held until it
    is done. The caller holds DIR's lock and has put in place any set taken before."""
    staging = staging_directory(directory)
    taking = os.path.join(directory, TAKING_NAME)
    if not is_staged(staging):
        raise not_staged(staging)
    with stops_held():
        if os.path.lexists(taking):
            raise not_staged(taking)
        try:
            os.rename(staging, taking)
        except OSError as error:
            discard_staged(directory)
            raise InputError(f'cannot write "{taking}": {reason(error)}: {what} are not written, '
                             "the old ones kept") from None
        # The commit on disk before any file is moved: else a log could be, without it.
        put_in_place(directory, what, synced=False)


def finish_taking(directory):
    """Puts in place the files of a set taken into DIR whose putting in place a stop or a power
    cut broke off; True if there was one. The caller holds DIR's lock. A .taking the tool did not
    stage is never followed nor taken: a link or a file there is removed, anything else
    refused."""
    taking = os.path.join(directory, TAKING_NAME)
    if not os.path.lexists(taking):
        return False
    # Whose .taking it is, and whether it is one, only its owner can tell and mend.
    if not can_write(directory):
        raise pending(directory)
    if not is_staged(taking):
        if clear_odd_entry(taking):
            return False
        raise not_staged(taking)
    put_in_place(directory, "the files taken")
    return True


def put_in_place(directory, what, synced=True):
    """Moves the files of the set in .taking over DIR's: where there are logs, the checkpoint a
    link to nothing first, then the logs, then the checkpoint; then .taking removed. Each step
    synced (DIR and .taking both, for a move between them), `synced` telling whether the rename
    to .taking is on disk already."""
    taking = os.path.join(directory, TAKING_NAME)
    checkpoint = os.path.join(directory, CHECKPOINT_NAME)
    mark = os.path.join(taking, MARK_NAME)
    unset = os.path.join(taking, UNSET_NAME)
    names = staged_names(taking)
    placed = False
    try:
        if not synced:
            sync_directory(directory)
        if names:
            if went_past(directory, taking):
                raise InputError(f'"{checkpoint}" has gone past the files taken into "{taking}" '
                                 f'(a search went on in "{directory}"?): not put in place; '
                                 f'remove "{taking}" to keep the files there')
            logs = [name for name in names if name != CHECKPOINT_NAME]
            if logs:
                if os.path.lexists(unset):
                    os.unlink(unset)
                os.symlink(UNSET_TARGET, unset)
                os.rename(unset, checkpoint)
                sync_directory(directory)
                sync_directory(taking)
                for name in logs:
                    os.rename(os.path.join(taking, name), os.path.join(directory, name))
                sync_directory(directory)
                sync_directory(taking)
            os.rename(os.path.join(taking, CHECKPOINT_NAME), checkpoint)
            placed = True
            sync_directory(directory)
            sync_directory(taking)
        placed = True
        if os.path.lexists(unset):
            os.unlink(unset)
        os.unlink(mark)
        os.rmdir(taking)
        sync_directory(directory)
    except OSError as error:
        failed = f'cannot write "{error.filename or directory}": {reason(error)}'
        if placed:
            raise InputError(f"{failed}: {what} are in place, but perhaps not on disk") from None
        raise InputError(f"{failed}: {what} are taken but not all in place: the next command of "
                         f'the tool that reads "{directory}" puts them in place') from None


def staged_names(taking):
    """The names of the files of the set in .taking: each a regular file, the checkpoint among
    them while any is left (it goes last). A set not as the tool stages it is refused."""
    try:
        names = sorted(name for name in os.listdir(taking) if not name.startswith("."))
        if all(stat.S_ISREG(os.lstat(os.path.join(taking, name)).st_mode) for name in names) \
                and (not names or CHECKPOINT_NAME in names):
            return names
    except OSError:
        pass
    raise not_staged(taking)


def went_past(directory, taking):
    """Whether DIR's checkpoint is no longer the one the set in .taking was taken over (nor the
    link to nothing) and stands past the set's, or is not a checkpoint: what a search in DIR
    left after the take, which the set never overwrites."""
    now = checkpoint_now(directory)
    if is_unset(os.path.join(directory, CHECKPOINT_NAME)) or now == read_regular_file(
            os.path.join(taking, MARK_NAME), MOST_CHECKPOINT_BYTES, "mark"):
        return False
    found = parse_checkpoint(now)
    taken = parse_checkpoint(read_regular_file(os.path.join(taking, CHECKPOINT_NAME),
                                               MOST_CHECKPOINT_BYTES, "checkpoint"))
    return found is None or taken is None or found.start > taken.start


def is_unset(path):
    try:
        return os.readlink(path) == UNSET_TARGET
    except OSError:
        return False


def finish_taking_if_free(directory):
    """For a reader of DIR: a taken set put in place, a set never taken thrown away, under DIR's
    lock. One who holds it while .taking is there is putting the set in place, a matter of a few
    renames: waited for. Else who holds it is out with the range, searching or merging, and
    DIR's files are left as they are."""
    taking = os.path.join(directory, TAKING_NAME)
    if not any(os.path.lexists(os.path.join(directory, name))
               for name in (TAKING_NAME, STAGING_NAME)):
        return
    if not can_write(directory):
        # Left to its owner. DIR's files are a whole set, the old or the new, but while the
        # checkpoint is the link to nothing.
        if os.path.lexists(taking) and is_unset(os.path.join(directory, CHECKPOINT_NAME)):
            raise pending(directory)
        return
    descriptor = lock_directory(directory)
    deadline = time.monotonic() + TAKING_WAIT
    while descriptor is None and os.path.lexists(taking) and time.monotonic() < deadline:
        time.sleep(0.01)
        descriptor = lock_directory(directory)
    if descriptor is None:
        return
    try:
        finish_taking(directory)
        discard_staged(directory)
    finally:
        os.close(descriptor)


def taking_note(directory):
    """For a reader that never writes DIR's files (report.py): one line if a set is being put in
    place there, else None."""
    taking = os.path.join(directory, TAKING_NAME)
    if not os.path.lexists(taking):
        return None
    return (f'"{taking}": files being put in place (a command of the campaign tool stopped '
            "midway); the tool's next command in this campaign puts them in place: read again "
            "then")
