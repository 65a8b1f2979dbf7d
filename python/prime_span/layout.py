"""A campaign directory: its description ("campaign.txt", its form formats.py's), its ranges,
each a search directory DIR/ranges/K, and what a range's files say of it; `init` lays one out
(in a locked temp directory ".DIR.init-XXXXXXXX" beside it, renamed into place) and `tasks`
lists its ranges."""

import errno
import fcntl
import os
import shutil
import stat
import sys
import tempfile

from .durable import is_locked, sync_directory, sync_file_system, write_new_file
from .formats import CHECKPOINT_NAME, DESCRIPTION_NAME, FAMILIES, FAMILY_NAMES, LOG_NAME, \
    MOST_CHECKPOINT_BYTES, MOST_LOG_BYTES, NUMBER, U64_MAX, InputError, carrying_checkpoint, \
    check_description, description_text, family_named, format_family_best, parse_checkpoint, \
    parse_family_list, range_count, read_description, read_regular_file, reason
from .file_set import FilesPending, finish_taking_if_free
from .stops import stops_raised

RANGES_NAME = "ranges"


# ---- The description and the ranges ---------------------------------------------------------

def range_bounds(campaign, k):
    low = campaign["from"] + k * campaign["range-size"]
    return low, min(low + campaign["range-size"], campaign["to"])


def range_directory(campaign, k):
    return os.path.join(campaign["dir"], RANGES_NAME, str(k))


def range_number(campaign, text):
    if not NUMBER.fullmatch(text) or int(text) >= campaign["count"]:
        raise InputError(f"no range {text[:40]} in this campaign (ranges 0 to "
                         f"{campaign['count'] - 1})")
    return int(text)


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
    # so that every command reads DIR's files as before the merge or as after. One who cannot
    # write DIR reads the ranges all the same: merge, which reads DIR's files, cannot run.
    try:
        finish_taking_if_free(directory)
    except FilesPending as note:
        print(f"prime-span-campaign: {note}", file=sys.stderr)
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


def read_family_logs(directory, names):
    """{name: the bytes of the family's log in a search directory, or None if there is none},
    for each family named; each read as the record log is."""
    logs = {}
    for name in names:
        path = os.path.join(directory, family_named(name).log_name)
        try:
            logs[name] = read_search_file(path, MOST_LOG_BYTES, f"{name} log")
        except FileNotFoundError:
            logs[name] = None
        except OSError as error:
            raise InputError(f'cannot read "{path}": {reason(error)}') from None
    return logs


def check_carried_families(campaign, directory, checkpoint):
    """InputError where a search directory's files do not carry the campaign's families: a
    checkpoint with a count must carry exactly those (a family taken on part way would have
    missed the records below it, one more would hold records nobody merges), and no log of a
    family the campaign does not search may be there."""
    families = campaign["families"]
    carried = tuple(tally.name for tally in checkpoint.families)
    if not families and carried:
        # Merged as a span search, its families' records would be lost without a word.
        raise InputError(f'"{os.path.join(directory, CHECKPOINT_NAME)}" carries record '
                         "families, which this campaign does not search: search the range "
                         "again without --families")
    if checkpoint.origin is not None:
        for name in families:
            if name not in carried:
                raise InputError(f"its checkpoint does not carry the {name} family, which the "
                                 "campaign searches (an older prime-span-records-parallel, or "
                                 "a search without --families): reset the range to search it "
                                 "again")
        for name in carried:
            if name not in families:
                raise InputError(f"its checkpoint carries the {name} family, which the campaign "
                                 "does not search: reset the range to search it again")
    for family in FAMILIES:
        path = os.path.join(directory, family.log_name)
        if family.name not in families and os.path.lexists(path):
            raise InputError(f'"{path}" is the log of the {family.name} family, which the '
                             "campaign does not search (records nobody merges): move it away")


def read_range(campaign, k, lock_check=False):
    """What range k's directory says: a record of its checkpoint, its log, its family logs and
    its state ("finished" when its checkpoint is at or past its end, "searching" with
    lock_check while a search holds its lock, "stopped", "not started"); InputError if its
    files cannot be read or do not carry the campaign's families."""
    path = range_directory(campaign, k)
    # Files returned from a host that were taken but are not all in place yet (a stop came
    # between) are put in place first: the range is read as before its return or as after.
    low, high = range_bounds(campaign, k)
    try:
        finish_taking_if_free(path)
        checkpoint, log = read_search_files(path)
        check_carried_families(campaign, path, checkpoint)
        family_logs = read_family_logs(path, campaign["families"])
    except FilesPending as note:
        raise FilesPending(f"range {k}: {note}") from None
    except InputError as error:
        text = str(error)
        raise InputError(text if text.startswith('"') else f"range {k}: {text}") from None
    start = checkpoint.start
    if start < low:
        raise InputError(f"range {k}: its checkpoint at {start} is before the range's start "
                         f"{low}: its directory holds another search")
    log_path = os.path.join(path, LOG_NAME)
    state = {"k": k, "low": low, "high": high, "start": start, "checkpoint": checkpoint,
             "log": log, "path": path, "log_path": log_path, "family_logs": family_logs}
    if start >= high:
        state["state"] = "finished"
    elif not log and not any(family_logs.values()) and (
            start == low and checkpoint.origin is None or
            campaign["families"] and checkpoint.data == carrying_checkpoint(
                low, 0, campaign["families"])):
        # Reset by hand to "LOW CR LF 0", or as init laid it out.
        state["state"] = "not started"
    else:
        state["state"] = "stopped"
    if lock_check and state["state"] != "finished" and is_locked(path):
        state["state"] = "searching"
    return state


def all_states(campaign, lock_check=False):
    return [read_range(campaign, k, lock_check) for k in range(campaign["count"])]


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
    values.update(init_families(arguments))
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


def init_families(arguments):
    """The families --families names, each with its best and first index from its options
    (best 0, first index 1, pairwise's term before `from` not known, where not given); an
    option of a family not named is refused."""
    names = ()
    if arguments.families is not None:
        names = parse_family_list(arguments.families)
        if not names:
            raise InputError(f'--families "{arguments.families[:40]}" is not a comma-separated '
                             f"list of {', '.join(FAMILY_NAMES)} or all")
    best, first_index = {}, {}
    for name in FAMILY_NAMES:
        given_best = getattr(arguments, f"{name}_best")
        given_index = getattr(arguments, f"{name}_first_index")
        for option, given in ((f"--{name}-best", given_best),
                              (f"--{name}-first-index", given_index)):
            if given is not None and name not in names:
                raise InputError(f"{option} is for the {name} family, which --families does not "
                                 "name")
        if name not in names:
            continue
        if given_best is not None and max(given_best if isinstance(given_best, tuple) else
                                          (given_best,)) > U64_MAX:
            raise InputError(f"{name}-best {format_family_best(given_best)} is past 2^64 - 1")
        best[name] = given_best if given_best is not None or name == "pairwise" else 0
        first_index[name] = 1 if given_index is None else given_index
    return {"families": names, "family-best": best, "family-first-index": first_index}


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
        # With families, the form that carries them from the range's start: a search begun
        # there by hand without --families keeps them all the same.
        checkpoint = carrying_checkpoint(low, 0, values["families"]) if values["families"] \
            else f"{low}\r\n0".encode()
        write_new_file(os.path.join(path, CHECKPOINT_NAME), checkpoint, synced=False)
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


def command_tasks(arguments):
    campaign = load_campaign(arguments.dir)
    print("".join(f"{k}\n" for k in range(campaign["count"])), end="")
    return 0
