"""How this package writes files so that they survive a stop, a kill or a power cut, and how it
locks a directory: new files written whole and synced, a file replaced by a synced temp file of
its own name renamed over it, directories synced, a search directory's flock taken or looked at.

Nothing here knows what a file holds: the forms are formats.py's. The only names it makes are
its temp files, ".NAME.XXXXXXXX" beside the file they replace, removed whatever fails.
"""

import ctypes
import fcntl
import os
import re
import struct
import tempfile

from .formats import InputError, read_regular_file, reason

def write_all(descriptor, data):
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]


def write_new_file(path, data, synced=True):
    """A new file (never through a link, never over one that is there) holding data, synced
    unless told not to; OSError if any step fails."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o666)
    try:
        write_all(descriptor, data)
        if synced:
            os.fsync(descriptor)
    except OSError as error:
        # Named, as a failed open is: a full disk shows here.
        raise OSError(error.errno, error.strerror, path) from None
    finally:
        os.close(descriptor)


def write_atomically(directory, name, data):
    """Replaces directory/name with data: a temp file of a name of its own, synced, renamed over
    it, the directory synced. InputError naming the file if any step fails; the temp file is then
    removed."""
    path = os.path.join(directory, name)
    temp = None
    try:
        descriptor, temp = tempfile.mkstemp(prefix=f".{name}.", dir=directory)
        os.close(descriptor)
        os.unlink(temp)
        write_new_file(temp, data)
        os.rename(temp, path)
        temp = None
        sync_directory(directory)
    except OSError as error:
        raise InputError(f'cannot write "{path}": {reason(error)}') from None
    finally:
        if temp is not None:
            try:
                os.unlink(temp)
            except OSError:
                pass


def lock_directory(path, wait=False):
    """An exclusive flock on the directory `path`, as the programs take their search
    directory's, as a descriptor to close; without `wait`, None where another holds it."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as error:
        raise InputError(f'cannot open "{path}": {reason(error)}') from None
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX if wait else fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(descriptor)
        return None
    except OSError as error:
        os.close(descriptor)
        raise InputError(f'cannot lock "{path}": {reason(error)}') from None
    return descriptor


def sync_directory(path):
    """The directory's entries on disk (OSError if not)."""
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def sync_file_system(path):
    """Everything written to path's file system on disk (syncfs; sync where there is none)."""
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if ctypes.CDLL(None, use_errno=True).syncfs(descriptor) != 0:
            os.sync()
    except (OSError, AttributeError):
        os.sync()
    finally:
        os.close(descriptor)


# ---- Locks ----------------------------------------------------------------------------------

def is_locked(path):
    """Whether a search holds the directory's lock, looked at without taking it, so that a
    search starting at that instant is never refused: the kernel's table of locks for one on this
    machine, and a query (which takes nothing) for one that a network file system shows as a
    byte-range lock."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as error:
        raise InputError(f'cannot open "{path}": {reason(error)}') from None
    try:
        status = os.fstat(descriptor)
        held = held_locks()
        own = (os.major(status.st_dev), os.minor(status.st_dev))
        if own + (status.st_ino,) in held:
            return True
        # On btrfs the table shows the file system's device, and inode numbers repeat from one
        # subvolume to another: a lock there is this directory's only if its holder has this
        # directory open, where that can be seen.
        mount = mount_device(path)
        if mount not in (None, own) and mount + (status.st_ino,) in held:
            if any(holds_open(pid, status) for pid in held[mount + (status.st_ino,)]):
                return True
        query = struct.pack(FLOCK_LAYOUT, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        try:
            answer = fcntl.fcntl(descriptor, F_OFD_GETLK, query)
        except OSError:
            return False
        return struct.unpack(FLOCK_LAYOUT, answer)[0] != fcntl.F_UNLCK
    finally:
        os.close(descriptor)


# struct flock: type, whence, start, length, pid; and fcntl's query of open file description
# locks, which Python's fcntl module does not name.
FLOCK_LAYOUT = "hhqqi4x"
F_OFD_GETLK = 36
LOCKS_TABLE = "/proc/locks"
# Far more than a machine's locks take (some 60 bytes each), read at most.
LOCKS_TABLE_BYTES = 1 << 26


def held_locks():
    """{(major, minor, inode): {holders' PIDs}} of the files this machine's kernel shows locked
    with flock."""
    try:
        data = read_regular_file(LOCKS_TABLE, LOCKS_TABLE_BYTES)
    except OSError:
        return {}
    held = {}
    for line in data.decode("ascii", "replace").splitlines():
        words = line.split()
        # "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953097 0 EOF"; a blocked waiter has "->".
        if len(words) >= 6 and words[1] == "FLOCK":
            device = words[5].split(":")
            if len(device) == 3:
                try:
                    key = (int(device[0], 16), int(device[1], 16), int(device[2]))
                    held.setdefault(key, set()).add(int(words[4]))
                except ValueError:
                    continue
    return held


def holds_open(pid, status):
    """Whether process pid has the file of `status` open; True where that cannot be seen (not
    ours to look at, or a PID of another namespace)."""
    directory = f"/proc/{pid}/fd"
    try:
        names = os.listdir(directory)
    except FileNotFoundError:
        return False
    except OSError:
        return True
    for name in names:
        try:
            if os.path.samestat(os.stat(os.path.join(directory, name)), status):
                return True
        except OSError:
            continue
    return False


MOUNTS_TABLE = "/proc/self/mountinfo"


def mount_device(path):
    """(major, minor) of the file system that path is on, as the kernel's tables of mounts and
    of locks show it, or None: on btrfs a subvolume's st_dev is a number of its own, and the
    table of locks shows the file system's."""
    try:
        table = read_regular_file(MOUNTS_TABLE)
    except OSError:
        return None
    return device_of_mount(table, os.fsencode(os.path.realpath(path)))


def device_of_mount(table, where):
    """The device of the mount that the absolute path `where` (bytes) is on, in the lines of
    /proc/self/mountinfo `table` (bytes): the longest mount point above it, the later of two at
    one point (the one on top)."""
    longest, device = -1, None
    for line in table.split(b"\n"):
        words = line.split(b" ")
        if len(words) < 5:
            continue
        # Spaces, tabs, line ends and backslashes in a mount point are written as \ooo.
        point = re.sub(rb"\\([0-7]{3})", lambda octal: bytes([int(octal.group(1), 8) & 0xff]),
                       words[4])
        if where != point and not where.startswith(point.rstrip(b"/") + b"/"):
            continue
        numbers = words[2].split(b":")
        if len(point) >= longest and len(numbers) == 2 and all(n.isdigit() for n in numbers):
            longest, device = len(point), (int(numbers[0]), int(numbers[1]))
    return device
