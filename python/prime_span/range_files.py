"""A range directory's two files replaced together by a pair from elsewhere (a host's return):
both or neither, whatever instant a stop or a power cut comes at.

The pair is written into DIR/ranges/K/.returned and checked there. Renaming that directory to
.taking is the moment the pair becomes the range's: from then on, whoever reads the range next
first puts what is left in .taking in place, then removes .taking. Putting it in place: the
range's checkpoint becomes a link to nothing (which the programs refuse to start from and no
reader takes for a checkpoint), then the log is replaced, then the checkpoint. So no instant
pairs a checkpoint with the other pair's log, even for a program started by hand in the range's
directory. Until the rename to .taking the range's own files are untouched.
"""

import os
import shutil
import stat
import time

from .formats import CHECKPOINT_NAME, LOG_NAME, InputError, lock_directory, reason, \
    sync_directory, write_new_file

STAGING_NAME = ".returned"
TAKING_NAME = ".taking"
UNSET_NAME = ".start3.txt.unset"
# What the checkpoint's link leads to while a pair is put in place: a name that is never there.
UNSET_TARGET = ".taking/no checkpoint while returned files are put in place"
# How long a reader waits for a pair being put in place (its taker stopped, it reads on).
TAKING_WAIT = 1.0


def staging_directory(path):
    return os.path.join(path, STAGING_NAME)


def remove_staging(path):
    """A pair that was never taken (refused, or stopped before it was checked) is thrown away.
    Anything else in its place is unlinked, never opened: a FIFO there would hang the opener."""
    staging = staging_directory(path)
    try:
        if stat.S_ISDIR(os.lstat(staging).st_mode):
            shutil.rmtree(staging, ignore_errors=True)
        else:
            os.unlink(staging)
    except OSError:
        pass


def stage_pair(path, checkpoint, log):
    """Writes the pair into the range's staging directory, synced; returns that directory."""
    staging = staging_directory(path)
    remove_staging(path)
    try:
        os.mkdir(staging, 0o700)
        for name, data in ((CHECKPOINT_NAME, checkpoint), (LOG_NAME, log)):
            if data is not None:
                write_new_file(os.path.join(staging, name), data)
        sync_directory(staging)
    except OSError as error:
        remove_staging(path)
        raise InputError(f'cannot write into "{staging}": {reason(error)}') from None
    return staging


def take_pair(path):
    """Makes the checked pair in the staging directory the range's own, under the range's lock
    held by the caller."""
    try:
        os.rename(staging_directory(path), os.path.join(path, TAKING_NAME))
        sync_directory(path)
    except OSError as error:
        raise InputError(f'cannot take the returned files into "{path}": {reason(error)}') \
            from None
    finish_taking(path)


def finish_taking(path):
    """Moves a taken pair's files that are still in .taking over the range's; True if there was
    one. The caller holds the range's lock."""
    taking = os.path.join(path, TAKING_NAME)
    if not os.path.lexists(taking):
        return False
    checkpoint = os.path.join(taking, CHECKPOINT_NAME)
    try:
        if os.path.lexists(checkpoint):
            unset = os.path.join(path, UNSET_NAME)
            if os.path.lexists(unset):
                os.unlink(unset)
            os.symlink(UNSET_TARGET, unset)
            os.rename(unset, os.path.join(path, CHECKPOINT_NAME))
            sync_directory(path)
        for name in (LOG_NAME, CHECKPOINT_NAME):
            if os.path.lexists(os.path.join(taking, name)):
                os.rename(os.path.join(taking, name), os.path.join(path, name))
        sync_directory(path)
        os.rmdir(taking)
        sync_directory(path)
    except OSError as error:
        raise InputError(f'cannot put the returned files in "{taking}" in place: '
                         f"{reason(error)}") from None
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
