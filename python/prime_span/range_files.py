"""A range directory's two files replaced together by a pair from elsewhere (a host's return):
both or neither, whatever instant a stop or a power cut comes at.

The pair is written into DIR/ranges/K/.returned and checked there. Renaming that directory to
.taking is the moment the pair becomes the range's: from then on, whoever reads the range next
first puts what is left in .taking in place, then removes .taking. Putting it in place: the
range's checkpoint becomes a link to nothing (which the programs refuse to start from and no
reader takes for a checkpoint), then the log is replaced, then the checkpoint. So no instant
pairs a checkpoint with the other pair's log, even for a program started by hand in the range's
directory. Until the rename to .taking the range's own files are untouched. Both directories
carry the tool's mark from the moment they are made, and are this user's: whatever else stands at
their names (a link, another's directory) is never followed, taken or emptied.
"""

import os
import shutil
import stat
import time

from .durable import lock_directory, sync_directory, write_new_file
from .formats import CHECKPOINT_NAME, LOG_NAME, InputError, reason

STAGING_NAME = ".returned"
TAKING_NAME = ".taking"
# In each directory the tool stages a pair in, from the moment it is made: what marks it as the
# tool's. A .returned or .taking without it (a link, someone else's directory) is never taken,
# never followed, never emptied.
MARK_NAME = ".prime-span-pair"
UNSET_NAME = ".start3.txt.unset"
# What the checkpoint's link leads to while a pair is put in place: a name that is never there.
UNSET_TARGET = ".taking/no checkpoint while returned files are put in place"
# How long a reader waits for a pair being put in place (its taker stopped, it reads on).
TAKING_WAIT = 1.0


def staging_directory(path):
    return os.path.join(path, STAGING_NAME)


def open_staged(path):
    """A descriptor of the directory `path` if the tool made it: a directory, not a link, owned
    by this user and holding the tool's mark; else None. Whatever it is, it is never followed."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        return None
    try:
        if os.fstat(descriptor).st_uid == os.geteuid() and stat.S_ISREG(
                os.stat(MARK_NAME, dir_fd=descriptor, follow_symlinks=False).st_mode):
            return descriptor
    except OSError:
        pass
    os.close(descriptor)
    return None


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


def not_staged(path):
    return InputError(f'"{path}" was not staged by this tool (a link, another\'s directory, or '
                      "one without its mark): left as it is; remove it")


def remove_staging(path):
    """A pair that was never taken (refused, or stopped before it was checked) is thrown away.
    Anything else in its place is unlinked, never opened: a FIFO there would hang the opener; a
    directory that is not the tool's is left as it is."""
    staging = staging_directory(path)
    descriptor = open_staged(staging)
    if descriptor is None:
        clear_odd_entry(staging)
        return
    os.close(descriptor)
    shutil.rmtree(staging, ignore_errors=True)


def stage_pair(path, checkpoint, log):
    """Writes the pair into the range's staging directory, synced, with the tool's mark; returns
    that directory. The log is always written (empty where none came back), so that once taken
    the pair replaces both files: never a new checkpoint beside the range's old log."""
    staging = staging_directory(path)
    remove_staging(path)
    if os.path.lexists(staging):
        raise not_staged(staging)
    try:
        os.mkdir(staging, 0o700)
        # First: a stop from here on leaves a directory that the next reader knows to remove.
        write_new_file(os.path.join(staging, MARK_NAME), b"", synced=False)
        for name, data in ((CHECKPOINT_NAME, checkpoint), (LOG_NAME, log or b"")):
            write_new_file(os.path.join(staging, name), data)
        sync_directory(staging)
    except OSError as error:
        remove_staging(path)
        raise InputError(f'cannot write into "{staging}": {reason(error)}') from None
    return staging


def take_pair(path):
    """Makes the checked pair in the staging directory the range's own, under the range's lock
    held by the caller."""
    staging = staging_directory(path)
    descriptor = open_staged(staging)
    if descriptor is None:
        raise not_staged(staging)
    os.close(descriptor)
    try:
        os.rename(staging, os.path.join(path, TAKING_NAME))
        sync_directory(path)
    except OSError as error:
        raise InputError(f'cannot take the returned files into "{path}": {reason(error)}') \
            from None
    finish_taking(path)


def finish_taking(path):
    """Moves a taken pair's files that are still in .taking over the range's; True if there was
    one. The caller holds the range's lock. A .taking the tool did not stage is never followed
    nor taken: a link or a file there is removed, anything else refused."""
    taking = os.path.join(path, TAKING_NAME)
    if not os.path.lexists(taking):
        return False
    descriptor = open_staged(taking)
    if descriptor is None:
        if clear_odd_entry(taking):
            return False
        raise not_staged(taking)

    def there(name):
        try:
            os.stat(name, dir_fd=descriptor, follow_symlinks=False)
        except FileNotFoundError:
            return False
        return True

    try:
        if there(CHECKPOINT_NAME):
            unset = os.path.join(path, UNSET_NAME)
            if os.path.lexists(unset):
                os.unlink(unset)
            os.symlink(UNSET_TARGET, unset)
            os.rename(unset, os.path.join(path, CHECKPOINT_NAME))
            sync_directory(path)
        for name in (LOG_NAME, CHECKPOINT_NAME):
            if there(name):
                os.rename(name, os.path.join(path, name), src_dir_fd=descriptor)
        sync_directory(path)
        os.unlink(MARK_NAME, dir_fd=descriptor)
        os.rmdir(taking)
        sync_directory(path)
    except OSError as error:
        raise InputError(f'cannot put the returned files in "{taking}" in place: '
                         f"{reason(error)}") from None
    finally:
        os.close(descriptor)
    return True


def finish_taking_if_free(path):
    """For a reader of the range: a taken pair put in place, a pair never taken thrown away,
    under the range's lock. One who holds it while .taking is there is putting the pair in
    place, a matter of a few renames: waited for. Else who holds it is out with the range or
    searching it, and the range's files are left as they are."""
    taking = os.path.join(path, TAKING_NAME)
    if not any(os.path.lexists(os.path.join(path, name)) for name in (TAKING_NAME, STAGING_NAME)):
        return
    descriptor = lock_directory(path)
    deadline = time.monotonic() + TAKING_WAIT
    while descriptor is None and os.path.lexists(taking) and time.monotonic() < deadline:
        time.sleep(0.01)
        descriptor = lock_directory(path)
    if descriptor is None:
        return
    try:
        finish_taking(path)
        remove_staging(path)
    finally:
        os.close(descriptor)
