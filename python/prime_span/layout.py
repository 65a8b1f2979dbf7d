"""A campaign directory: its description ("campaign.txt"), its ranges, each a search directory
DIR/ranges/K, and what a range's files say of it."""

import contextlib
import errno
import fcntl
import os
import re
import shutil
import signal
import stat
import struct
import tempfile

from .formats import CHECKPOINT_NAME, I32_MAX, LOG_NAME, MOST_CHECKPOINT_BYTES, \
    MOST_DESCRIPTION_BYTES, MOST_LOG_BYTES, NUMBER, U64_MAX, InputError, parse_checkpoint, \
    read_regular_file, reason, shown, sync_directory, sync_file_system, write_new_file
from .file_set import finish_taking_if_free

DESCRIPTION_NAME = "campaign.txt"
RANGES_NAME = "ranges"
CERTIFIED_NAME = "certified.txt"
PROGRAM_NAME = "prime-span-records-parallel"

# The largest prime below 2^64: every range [a, b) with b at most this has a prime at or past b
# for its checkpoint to stand on.
LARGEST_PRIME = 18446744073709551557
# More directories than this is a mistake in the range size, not a plan.
MAX_RANGES = 100000

DESCRIPTION_KEYS = ("from", "to", "range-size", "best", "first-index")


# ---- The description and the ranges ---------------------------------------------------------

def range_count(first, last, size):
    return (last - first + size - 1) // size


def range_bounds(campaign, k):
    low = campaign["from"] + k * campaign["range-size"]
    return low, min(low + campaign["range-size"], campaign["to"])


def check_description(values, where):
    """Raises InputError if the numbers do not make a campaign."""
    first, last, size = values["from"], values["to"], values["range-size"]
    if first >= last:
        raise InputError(f"{where}from {first} is not below to {last}")
    if last > LARGEST_PRIME:
        raise InputError(f"{where}to {last} is past {LARGEST_PRIME}, the largest 64-bit prime")
    if size < 1:
        raise InputError(f"{where}the range size must be at least 1")
    count = range_count(first, last, size)
    if count > MAX_RANGES:
        raise InputError(f"{where}{count} ranges of {size} is more than {MAX_RANGES}: "
                         "choose a larger range size")
    if values["best"] > I32_MAX:
        raise InputError(f"{where}best {values['best']} is past 2^31 - 1")


def description_text(values):
    return "".join(f"{key} {values[key]}\n" for key in DESCRIPTION_KEYS)


def read_description(directory):
    path = os.path.join(directory, DESCRIPTION_NAME)
    try:
        data = read_regular_file(path, MOST_DESCRIPTION_BYTES, "campaign description")
    except FileNotFoundError:
        if not os.path.isdir(directory):
            why = "not a directory" if os.path.exists(directory) else "no such directory"
            raise InputError(f'"{directory}" is not a campaign directory: {why}') from None
        raise InputError(f'"{directory}" is not a campaign: it has no {DESCRIPTION_NAME}') \
            from None
    except OSError as error:
        raise InputError(f'cannot read "{path}": {reason(error)}') from None
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        raise InputError(f'"{path}" is not a campaign description') from None
    values = {}
    lines = text.split("\n")
    if lines[-1] != "":
        raise InputError(f'"{path}" is not a campaign description (its last line has no end)')
    for number, line in enumerate(lines[:-1], 1):
        words = line.split(" ")
        if len(words) != 2 or words[0] not in DESCRIPTION_KEYS or not NUMBER.fullmatch(words[1]):
            raise InputError(f'{path}:{number}: not "key number" with a key of '
                             f'{", ".join(DESCRIPTION_KEYS)}: "{shown(line)}"')
        if words[0] in values:
            raise InputError(f"{path}:{number}: {words[0]} a second time")
        if len(words[1]) > 20 or int(words[1]) > U64_MAX:
            raise InputError(f"{path}:{number}: {words[0]} is past 2^64 - 1")
        values[words[0]] = int(words[1])
    missing = [key for key in DESCRIPTION_KEYS if key not in values]
    if missing:
        raise InputError(f'"{path}" is not a campaign description: no {", ".join(missing)}')
    check_description(values, f"{path}: ")
    values["count"] = range_count(values["from"], values["to"], values["range-size"])
    values["dir"] = directory
    return values


def range_directory(campaign, k):
    return os.path.join(campaign["dir"], RANGES_NAME, str(k))


def load_campaign(directory):
    """The description, with every range directory checked to be there and to be its own; a
    merge's files that a stop left taken but not in place put in place."""
    campaign = read_description(directory)
    ranges = os.path.join(directory, RANGES_NAME)
    try:
        names = os.listdir(ranges)
    except OSError as error:
        raise InputError(f'cannot list "{ranges}": {reason(error)}') from None
    expected = {str(k) for k in range(campaign["count"])}
    odd = sorted(set(names) - expected, key=lambda name: (len(name), name))
    if odd:
        raise InputError(f'"{os.path.join(ranges, odd[0])}" is not a range of this campaign '
                         f"(ranges 0 to {campaign['count'] - 1})")
    seen = {}
    for k in range(campaign["count"]):
        path = range_directory(campaign, k)
        try:
            status = os.lstat(path)
        except FileNotFoundError:
            raise InputError(f'range {k}: "{path}" is missing') from None
        except OSError as error:
            raise InputError(f'range {k}: cannot look at "{path}": {reason(error)}') from None
        if not stat.S_ISDIR(status.st_mode):
            raise InputError(f'range {k}: "{path}" is not a directory')
        identity = (status.st_dev, status.st_ino)
        if identity in seen:
            raise InputError(f'range {k}: "{path}" is the directory of range {seen[identity]}')
        seen[identity] = k
    # A merge's files taken but not all in place yet (a stop came between): put in place first,
    # so that every command reads DIR's files as before the merge or as after.
    finish_taking_if_free(directory)
    return campaign


def read_search_file(path, most, kind):
    """A search directory's file, as read_regular_file reads it (at most `most` bytes, else
    refused); a directory in its place is "not a regular file" too."""
    try:
        return read_regular_file(path, most, kind)
    except IsADirectoryError:
        raise OSError(None, "not a regular file") from None


def read_checkpoint(path):
    """The Checkpoint in a search directory, as the program writes it."""
    try:
        data = read_search_file(path, MOST_CHECKPOINT_BYTES, "checkpoint")
    except FileNotFoundError:
        raise InputError(f'"{path}" is missing: not a search directory') from None
    except OSError as error:
        raise InputError(f'cannot read "{path}": {reason(error)}') from None
    checkpoint = parse_checkpoint(data)
    if checkpoint is None or checkpoint.best < 0:
        raise InputError(f'"{path}" is not a checkpoint ("start CR LF best", and '
                         '"origin count sum" after another CR LF)')
    if checkpoint.families:
        # Merged as a span search, its families' records would be lost without a word.
        raise InputError(f'"{path}" carries record families, which this campaign tool does not '
                         "merge: search the range again without --families")
    return checkpoint


def read_search_files(directory):
    """(Checkpoint, log bytes or None if there is no log) of a search directory."""
    checkpoint = read_checkpoint(os.path.join(directory, CHECKPOINT_NAME))
    log_path = os.path.join(directory, LOG_NAME)
    try:
        log = read_search_file(log_path, MOST_LOG_BYTES, "record log")
    except FileNotFoundError:
        log = None
    except OSError as error:
        raise InputError(f'cannot read "{log_path}": {reason(error)}') from None
    return checkpoint, log


def read_range(campaign, k, lock_check=False):
    """What range k's directory says: a record of its checkpoint, its log and its state
    ("finished" when its checkpoint is at or past its end, "searching" with lock_check while a
    search holds its lock, "stopped", "not started"); InputError if its files cannot be read."""
    path = range_directory(campaign, k)
    # Files returned from a host that were taken but are not all in place yet (a stop came
    # between) are put in place first: the range is read as before its return or as after.
    low, high = range_bounds(campaign, k)
    try:
        finish_taking_if_free(path)
        checkpoint, log = read_search_files(path)
    except InputError as error:
        text = str(error)
        raise InputError(text if text.startswith('"') else f"range {k}: {text}") from None
    start = checkpoint.start
    if start < low:
        raise InputError(f"range {k}: its checkpoint at {start} is before the range's start "
                         f"{low}: its directory holds another search")
    log_path = os.path.join(path, LOG_NAME)
    state = {"k": k, "low": low, "high": high, "start": start, "checkpoint": checkpoint,
             "log": log, "path": path, "log_path": log_path}
    if start >= high:
        state["state"] = "finished"
    elif start == low and checkpoint.origin is None and not log:
        state["state"] = "not started"
    else:
        state["state"] = "stopped"
    if lock_check and state["state"] != "finished" and is_locked(path):
        state["state"] = "searching"
    return state


def all_states(campaign, lock_check=False):
    return [read_range(campaign, k, lock_check) for k in range(campaign["count"])]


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


def percent(state):
    done = min(state["start"], state["high"]) - state["low"]
    return f"{100 * done / (state['high'] - state['low']):.1f}%"


def describe_stop(state):
    if state is None:
        return "every range is merged"
    k = state["k"]
    if state["state"] == "not started":
        return f"range {k} stops it: not started"
    if state["state"] == "searching":
        return f"range {k} stops it: searching now, at {state['start']} ({percent(state)})"
    return f"range {k} stops it: stopped at {state['start']} ({percent(state)})"


# ---- A new campaign ---------------------------------------------------------------------------

def command_init(arguments):
    directory = arguments.dir
    values = {"from": arguments.first, "to": arguments.last, "range-size": arguments.range_size,
              "best": arguments.best, "first-index": arguments.first_index}
    for key, value in values.items():
        if value > U64_MAX:
            raise InputError(f"{key} {value} is past 2^64 - 1")
    check_description(values, "")
    if os.path.lexists(directory):
        if not os.path.isdir(directory):
            raise InputError(f'"{directory}" exists and is not a directory')
        if os.path.lexists(os.path.join(directory, DESCRIPTION_NAME)):
            raise InputError(f'"{directory}" already holds a campaign')
        if os.listdir(directory):
            raise InputError(f'"{directory}" is not empty')
    parent = os.path.dirname(os.path.abspath(directory))
    prefix = f".{os.path.basename(os.path.abspath(directory))}.init-"
    remove_abandoned(parent, prefix)
    count = range_count(values["from"], values["to"], values["range-size"])
    with stops_raised():
        # Laid out beside its place and renamed into it, so that a stop leaves no half campaign.
        temp = None
        try:
            temp, owner = locked_temp_directory(parent, prefix)
            try:
                lay_out(temp, values, count)
                os.rename(temp, directory)
            finally:
                os.close(owner)
            sync_directory(parent)
        except OSError as error:
            if temp is not None:
                shutil.rmtree(temp, ignore_errors=True)
            if error.errno in (errno.ENOTEMPTY, errno.EEXIST) and \
                    os.path.lexists(os.path.join(directory, DESCRIPTION_NAME)):
                raise InputError(f'"{directory}" already holds a campaign') from None
            raise InputError(f'cannot make the campaign "{directory}": {reason(error)}') \
                from None
        except BaseException:
            if temp is not None:
                shutil.rmtree(temp, ignore_errors=True)
            raise
    last_low, last_high = range_bounds(dict(values, count=count, dir=directory), count - 1)
    print(f"{directory}: {count} range{'s' if count != 1 else ''} of [{values['from']}, "
          f"{values['to']}), 0 to {count - 1}; the last is [{last_low}, {last_high})")
    return 0


def locked_temp_directory(parent, prefix):
    """(path, descriptor) of a new temp directory in parent, locked: held while it is laid out,
    so that a later init removes it only once this one is gone. Another init's cleanup may
    remove it before it is locked: then it is made again, until it is still there once locked."""
    for _ in range(100):
        try:
            temp = tempfile.mkdtemp(prefix=prefix, dir=parent)
        except OSError as error:
            raise InputError(f'cannot create a directory in "{parent}": {reason(error)}') \
                from None
        try:
            owner = os.open(temp, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except FileNotFoundError:
            continue
        try:
            fcntl.flock(owner, fcntl.LOCK_EX)
            if os.path.samestat(os.lstat(temp), os.fstat(owner)):
                return temp, owner
        except FileNotFoundError:
            pass
        except BaseException:
            os.close(owner)
            shutil.rmtree(temp, ignore_errors=True)
            raise
        os.close(owner)
    raise OSError(errno.EAGAIN, "its temp directory was removed by other inits again and again")


def lay_out(temp, values, count):
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(temp, 0o777 & ~umask)
    ranges = os.path.join(temp, RANGES_NAME)
    os.mkdir(ranges)
    campaign = dict(values, count=count, dir=temp)
    for k in range(count):
        low, _ = range_bounds(campaign, k)
        path = os.path.join(ranges, str(k))
        os.mkdir(path)
        write_new_file(os.path.join(path, CHECKPOINT_NAME), f"{low}\r\n0".encode(),
                       synced=False)
    write_new_file(os.path.join(temp, DESCRIPTION_NAME), description_text(values).encode(),
                   synced=False)
    # All on disk before the rename makes them the campaign: one sync of the file system
    # rather than one per file, which takes minutes for many thousand ranges.
    sync_file_system(temp)


def remove_abandoned(parent, prefix):
    """Removes what an init killed while it laid out a campaign there left: a temp directory
    that no running init holds."""
    try:
        names = [name for name in os.listdir(parent) if name.startswith(prefix)]
    except OSError:
        return
    for name in names:
        path = os.path.join(parent, name)
        try:
            descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            # Only this user's: a name like it that another made (in /tmp, say) is not ours.
            if os.fstat(descriptor).st_uid != os.geteuid():
                continue
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(path, ignore_errors=True)
        except OSError:
            pass
        finally:
            os.close(descriptor)


@contextlib.contextmanager
def stops_raised():
    """SIGTERM and SIGHUP raise, as Ctrl-C does, so that what is half made is removed; the
    process then ends by the signal that stopped it."""
    stopped = []

    def stop(number, _frame):
        stopped.append(number)
        raise KeyboardInterrupt

    previous = {number: signal.signal(number, stop) for number in (signal.SIGTERM, signal.SIGHUP)}
    try:
        yield
    except KeyboardInterrupt:
        for number, handler in previous.items():
            signal.signal(number, handler)
        number = stopped[0] if stopped else signal.SIGINT
        signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)
        raise
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def command_tasks(arguments):
    campaign = load_campaign(arguments.dir)
    print("".join(f"{k}\n" for k in range(campaign["count"])), end="")
    return 0
