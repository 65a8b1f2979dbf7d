#!/usr/bin/python3
"""Power cuts, failures and stops during the campaign tool's init and every command that
replaces a search's files together (merge, ssh-range's take of a returned pair, alone and under a
quorum), which run here in this process with the os module's file operations traced.

After each traced operation, the states a power cut could leave are listed under a strict model:
a file's data not yet synced lost, kept or cut at half; names made, renamed or removed in a
directory since its last sync kept or undone in any combination, a rename between two
directories whole until both are synced (a sync of the file system makes everything durable).
Each state must be one the command's promise allows, and read again as every command reads a
directory first, give the old files or the new ones; after the command has returned, only its
result. A failure (ENOSPC, EIO) and a stop injected at each operation in turn must leave the old
files or the new ones. Name a TestCase class as the first argument to run only that group.
"""

import contextlib
import errno
import io
import itertools
import os
import random
import shutil
import signal
import stat
import sys
import tempfile
import unittest
import warnings
from unittest import mock

from campaign_families_test import finished_files
from campaign_test import ANSWERS, FROM, SIZE, TO, finish, finished_checkpoint, log_of, \
    pack_of, read, records, script, stop_midway, tool, write

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from prime_span import campaign_cli, file_set, layout, stops  # noqa: E402

TOOL_PATH = os.path.join(HERE, "..", "scripts", "prime-span-campaign")
TRACED = ("open", "write", "fsync", "close", "rename", "link", "symlink", "unlink", "mkdir",
          "rmdir")
# Where a crash point allows more combinations of names than this, that many are drawn.
MOST_STATES = 256


def new_model(root):
    """The tree under root as a model whose every part is durable: {inodes, root inode, fds,
    pending name operations in order, each with the directories whose sync it waits for}."""
    model = {"inodes": {}, "fds": {}, "pending": [], "next": 0}

    def add(path):
        info = os.lstat(path)
        if stat.S_ISDIR(info.st_mode):
            entries = {name: add(os.path.join(path, name)) for name in os.listdir(path)}
            return new_inode(model, "dir", entries=entries)
        if stat.S_ISLNK(info.st_mode):
            return new_inode(model, "link", target=os.readlink(path))
        return new_inode(model, "file", data=read(path))

    model["root_path"] = os.path.abspath(root)
    model["root"] = add(root)
    return model


def new_inode(model, kind, data=b"", target=None, entries=None):
    number = model["next"]
    model["next"] += 1
    model["inodes"][number] = {"kind": kind, "data": data, "durable": data, "target": target,
                               "entries": dict(entries or {}),
                               "durable_entries": dict(entries or {})}
    return number


def locate(model, path):
    """(parent inode, name) of an absolute path under the root, or None outside it."""
    path = os.path.abspath(path)
    relative = os.path.relpath(path, model["root_path"])
    if relative == "." or relative.startswith(".."):
        return None
    parts = relative.split(os.sep)
    inode = model["root"]
    for part in parts[:-1]:
        inode = model["inodes"][inode]["entries"][part]
    return inode, parts[-1]


def inode_at(model, path):
    if os.path.abspath(path) == model["root_path"]:
        return model["root"]
    where = locate(model, path)
    if where is None:
        return None
    return model["inodes"][where[0]]["entries"].get(where[1])


def name_operation(model, parents, operation):
    """Applies a name operation now and keeps it pending until each of its directories is
    synced: a move between two directories is undone whole or kept whole until both are."""
    apply_name_operation(model, operation, "entries")
    model["pending"].append((operation, set(parents)))


def apply_name_operation(model, operation, which, entries_of=None):
    entries_of = entries_of or (lambda inode: model["inodes"][inode][which])
    kind = operation[0]
    if kind == "set":
        _, parent, name, inode = operation
        entries_of(parent)[name] = inode
    elif kind == "remove":
        _, parent, name = operation
        entries_of(parent).pop(name, None)
    elif kind == "move":
        _, parent, name, new_parent, new_name = operation
        if name in entries_of(parent):
            entries_of(new_parent)[new_name] = entries_of(parent).pop(name)
    else:
        _, parent, name, new_name = operation
        entries = entries_of(parent)
        if name in entries:
            entries[new_name] = entries.pop(name)


def sync_directory_inode(model, inode):
    waiting = []
    for operation, parents in model["pending"]:
        parents.discard(inode)
        if parents:
            waiting.append((operation, parents))
        else:
            apply_name_operation(model, operation, "durable_entries")
    model["pending"] = waiting


def sync_everything(model):
    for operation, _ in model["pending"]:
        apply_name_operation(model, operation, "durable_entries")
    model["pending"] = []
    for node in model["inodes"].values():
        node["durable"] = node["data"]


@contextlib.contextmanager
def tracing(model, points):
    """Patches the os module's file operations to record what they do under the model's root;
    each recorded operation appends a crash point (a copy of what is durable and pending)."""
    real = {name: getattr(os, name) for name in TRACED}

    def point():
        points.append(snapshot(model))

    def traced_open(path, flags, mode=0o777, *, dir_fd=None):
        existing = inode_at(model, path) if dir_fd is None else None
        descriptor = real["open"](path, flags, mode, dir_fd=dir_fd)
        if dir_fd is not None or locate(model, path) is None and existing is None:
            return descriptor
        if existing is None:
            parent, name = locate(model, path)
            existing = new_inode(model, "file")
            name_operation(model, (parent,), ("set", parent, name, existing))
            point()
        elif flags & os.O_TRUNC:
            model["inodes"][existing]["data"] = b""
            point()
        model["fds"][descriptor] = existing
        return descriptor

    def traced_write(descriptor, data):
        written = real["write"](descriptor, data)
        if descriptor in model["fds"]:
            model["inodes"][model["fds"][descriptor]]["data"] += bytes(data[:written])
            point()
        return written

    def traced_fsync(descriptor):
        real["fsync"](descriptor)
        inode = model["fds"].get(descriptor)
        if inode is not None:
            node = model["inodes"][inode]
            if node["kind"] == "dir":
                sync_directory_inode(model, inode)
            else:
                node["durable"] = node["data"]
            point()

    def traced_close(descriptor):
        real["close"](descriptor)
        model["fds"].pop(descriptor, None)

    def traced_rename(source, target, **keywords):
        real["rename"](source, target, **keywords)
        where, to = locate(model, source), locate(model, target)
        if where is not None and where[0] == to[0]:
            name_operation(model, (where[0],), ("rename", where[0], where[1], to[1]))
            point()
        elif where is not None:
            name_operation(model, (where[0], to[0]), ("move", *where, *to))
            point()

    def traced_link(source, target, **keywords):
        real["link"](source, target, **keywords)
        to = locate(model, target)
        if to is not None:
            name_operation(model, (to[0],), ("set", to[0], to[1], inode_at(model, source)))
            point()

    def traced_symlink(target, path, **keywords):
        real["symlink"](target, path, **keywords)
        where = locate(model, path)
        if where is not None:
            name_operation(model, (where[0],),
                           ("set", where[0], where[1], new_inode(model, "link", target=target)))
            point()

    def traced_mkdir(path, mode=0o777, **keywords):
        real["mkdir"](path, mode, **keywords)
        where = locate(model, path)
        if where is not None:
            name_operation(model, (where[0],),
                           ("set", where[0], where[1], new_inode(model, "dir")))
            point()

    def traced_remove(name):
        def remove(path, **keywords):
            real[name](path, **keywords)
            where = locate(model, path) if keywords.get("dir_fd") is None else None
            if where is not None:
                name_operation(model, (where[0],), ("remove", where[0], where[1]))
                point()
        return remove

    def traced_sync_file_system(path):
        real_sync_file_system(path)
        sync_everything(model)
        point()

    real_sync_file_system = layout.sync_file_system
    with contextlib.ExitStack() as stack:
        for name, function in (("open", traced_open), ("write", traced_write),
                               ("fsync", traced_fsync), ("close", traced_close),
                               ("rename", traced_rename), ("link", traced_link),
                               ("symlink", traced_symlink), ("mkdir", traced_mkdir),
                               ("unlink", traced_remove("unlink")),
                               ("rmdir", traced_remove("rmdir"))):
            stack.enter_context(mock.patch.object(os, name, function))
        stack.enter_context(mock.patch.object(layout, "sync_file_system",
                                              traced_sync_file_system))
        point()
        yield


def snapshot(model):
    return {"root": model["root"],
            "inodes": {number: (node["kind"], node["data"], node["durable"], node["target"],
                                dict(node["durable_entries"]))
                       for number, node in model["inodes"].items()},
            "pending": [operation for operation, _ in model["pending"]]}


def crash_states(point, seed):
    """Every tree a power cut at this point could leave: {relative path: (kind, bytes or link
    target)}."""
    pending = point["pending"]
    if len(pending) <= 8:
        choices = itertools.product((False, True), repeat=len(pending))
    else:
        draw = random.Random(seed)
        choices = [[draw.random() < 0.5 for _ in pending] for _ in range(MOST_STATES)]
    for kept in choices:
        entries = {number: dict(node[4]) for number, node in point["inodes"].items()}
        for operation, keep in zip(pending, kept):
            if keep:
                apply_name_operation(None, operation, None, entries_of=lambda inode: entries[inode])
        for data in ("durable", "data", "half"):
            yield tree_of(point, entries, data)


def tree_of(point, entries, which):
    found = {}

    def walk(inode, path):
        kind, data, durable, target, _ = point["inodes"][inode]
        if kind == "dir":
            found[path] = ("dir", None)
            for name, child in entries[inode].items():
                walk(child, os.path.join(path, name) if path else name)
        elif kind == "link":
            found[path] = ("link", target)
        else:
            content = {"durable": durable, "data": data,
                       "half": durable if data == durable else data[:len(data) // 2]}[which]
            found[path] = ("file", content)

    walk(point["root"], "")
    return found


@contextlib.contextmanager
def in_process():
    """The tool's command run in this process: its output swallowed, the stop handlers it sets
    (ssh-range's) put back after it."""
    handlers = {number: signal.getsignal(number) for number in stops.STOPS}
    try:
        # ssh-range leaves its ssh's pipes to the end of its process, which is the test's here.
        with contextlib.redirect_stdout(io.StringIO()), \
                contextlib.redirect_stderr(io.StringIO()) as err, warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            yield err
    finally:
        for number, handler in handlers.items():
            signal.signal(number, handler)


def run_tool(arguments):
    """(exit status, standard error) of the tool's command in this process."""
    with in_process() as err:
        try:
            code = campaign_cli.main(arguments, TOOL_PATH)
        except SystemExit as stop:
            code = stop.code
    return code, err.getvalue()


def run_traced(root, arguments):
    """Runs the tool's command in this process under the trace: (exit status, crash points)."""
    model = new_model(root)
    points = []
    with tracing(model, points):
        code, _ = run_tool(arguments)
    return code, points


def real_tree(root, name):
    """The tree under root/name as crash_states shows trees."""
    found = {name: ("dir", None)}
    for parent, directories, files in os.walk(os.path.join(root, name)):
        for entry in directories + files:
            path = os.path.join(parent, entry)
            found[os.path.relpath(path, root)] = ("dir", None) if entry in directories else \
                ("file", read(path))
    return found


# The checkpoint second; the record families' logs, in a campaign that carries them.
NAMES = ("out3.txt", "start3.txt", "gap.txt", "lonely.txt", "equidistant.txt", "pairwise.txt")
UNSET = ("link", file_set.UNSET_TARGET)
STAGING_NAMES = (file_set.STAGING_NAME, file_set.TAKING_NAME)


def files_of(directory):
    """A search directory's files (NAMES) as (kind, bytes or target) or None, from a real
    directory."""
    found = []
    for name in NAMES:
        path = os.path.join(directory, name)
        if os.path.islink(path):
            found.append(("link", os.readlink(path)))
        elif os.path.exists(path):
            found.append(("file", read(path)))
        else:
            found.append(None)
    return tuple(found)


def staging_left(directory):
    return sorted(name for name in os.listdir(directory) if name in STAGING_NAMES)


# ---- Every user of the one way to replace a search's files together ---------------------------

def new_campaign(root, size=SIZE):
    campaign = os.path.join(root, "c")
    tool("init", campaign, "--from", str(FROM), "--to", str(TO), "--range-size", str(size))
    return campaign


def finish_all(campaign, size=SIZE):
    for low in range(FROM, TO, size):
        finish(campaign, (low - FROM) // size, bounds=(low, min(low + size, TO)))


def merged(campaign):
    if tool("merge", campaign).returncode != 0:
        raise AssertionError("the earlier merge failed")


def merge_over(earlier):
    """A merge of every range, finished, over DIR's files as `earlier` left them: (directory
    replaced, the command) from a root."""
    def lay_out(root):
        # In ranges of 50 the campaign's records are in two: [100, 150) holds 101:d=6 and
        # 109:d=18, [150, 200) holds 199:d=24.
        size = 50 if earlier == "an earlier merge that wrote a log" else SIZE
        campaign = new_campaign(root, size)
        if earlier == "an earlier merge without a log":
            # Nothing finished: its checkpoint alone, at the campaign's start.
            stop_midway(campaign, 0, 150)
            merged(campaign)
        elif earlier == "an earlier merge that wrote a log":
            finish(campaign, 0, bounds=(FROM, FROM + size))
            merged(campaign)
            assert read(os.path.join(campaign, "out3.txt")) == log_of(records(100, 150, 0))
        finish_all(campaign, size)
        return campaign, ["merge", campaign]
    return lay_out


def merge_with_families(earlier):
    """A merge of a campaign that carries every family, each range finished since, over DIR's
    files as `earlier` left them: none, or a merge of range 0 (its family logs among them)."""
    def lay_out(root):
        campaign = os.path.join(root, "c")
        tool("init", campaign, "--from", str(FROM), "--to", str(TO), "--range-size", str(SIZE),
             "--families", "all")

        def finish_with_families(k):
            low = FROM + k * SIZE
            for name, data in finished_files(low, min(low + SIZE, TO)).items():
                write(os.path.join(campaign, "ranges", str(k), name), data)

        if earlier:
            finish_with_families(0)
            merged(campaign)
            assert os.path.exists(os.path.join(campaign, "pairwise.txt"))
        for k in range(3):
            finish_with_families(k)
        return campaign, ["merge", campaign]
    return lay_out


def take_of_returned(quorum):
    """ssh-range taking range 1's finished files, returned from host b, over the range stopped
    midway with a log; under a quorum of 2, host a's agreeing result kept before."""
    def lay_out(root):
        campaign = new_campaign(root)
        finish(campaign, 0)
        finish(campaign, 2)
        stop_midway(campaign, 1, 450)
        low, high = 400, 700
        sent = os.path.join(root, "pack")
        write(sent, pack_of(1, low, high, finished_checkpoint(low, high),
                            log_of(records(low, high, 0))))
        command = ["ssh-range", campaign, "1", "--ssh", f"{script('answers', ANSWERS)} {sent}"]
        if quorum:
            command += ["--quorum", "2"]
            kept = tool(*command, "--host", "a")
            assert kept.returncode == 1 and "kept" in kept.stdout, kept
        return os.path.join(campaign, "ranges", "1"), command + ["--host", "b"]
    return lay_out


USERS = [("merge, a first merge", merge_over(None)),
         ("merge over an earlier merge without a log", merge_over(
             "an earlier merge without a log")),
         ("merge over an earlier merge that wrote a log", merge_over(
             "an earlier merge that wrote a log")),
         ("merge, a first merge of a campaign with families", merge_with_families(False)),
         ("merge over an earlier merge of a campaign with families",
          merge_with_families(True)),
         ("the take of a returned pair", take_of_returned(False)),
         ("the quorum's take", take_of_returned(True))]


@contextlib.contextmanager
def laid_out(lay_out):
    """(root, directory replaced, command, its old files, its new files): the files the command
    leaves found by running it once on a copy."""
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as trial:
        directory, command = lay_out(root)
        old = files_of(directory)
        shutil.copytree(root, trial, dirs_exist_ok=True, symlinks=True)
        code, err = run_tool([word.replace(root, trial) for word in command])
        assert code == 0, err
        new = files_of(directory.replace(root, trial))
        yield root, directory, command, old, new


def fresh_copy(root, place):
    """A copy of the laid-out root at `place`; (a function mapping root's paths to the copy's)."""
    shutil.rmtree(place, ignore_errors=True)
    shutil.copytree(root, place, symlinks=True)
    return lambda words: [word.replace(root, place) for word in words]


def rolled_forward(entries):
    """A search directory laid out as `entries` ({relative path: (kind, bytes or target)}), then
    read as every command of the tool reads one first: (its two files, staging names left)."""
    with tempfile.TemporaryDirectory() as place:
        directory = os.path.join(place, "d")
        os.mkdir(directory)
        for relative, (kind, data) in sorted(entries.items()):
            path = os.path.join(directory, relative)
            if kind == "dir":
                os.mkdir(path)
            elif kind == "link":
                os.symlink(data, path)
            else:
                write(path, data)
        file_set.finish_taking_if_free(directory)
        return files_of(directory), staging_left(directory)


def is_whole_or_unset(pair, old, new):
    """Whether DIR's files are one set's, or the checkpoint the link to nothing beside each log
    of either set: never a checkpoint beside the other set's logs."""
    return pair in (old, new) or pair[1] == UNSET and all(
        pair[index] in (old[index], new[index]) for index in range(len(pair)) if index != 1)


class PowerLoss(unittest.TestCase):
    def test_every_user_of_the_replacement(self):
        """Every state a power cut leaves: the directory's log and checkpoint both the old set's
        or both the new one's, or the checkpoint the link to nothing that no search resumes from;
        and the next reader of it finds the old set where the new one was not yet taken, else
        puts the new one in place, leaving no staging directory. Once the command has returned,
        the new files."""
        for what, lay_out in USERS:
            with self.subTest(what), laid_out(lay_out) as (root, directory, command, old, new):
                self.assertNotEqual(old, new)
                relative = os.path.relpath(directory, root)
                code, points = run_traced(root, command)
                self.assertEqual(code, 0)
                self.assertEqual(files_of(directory), new)
                unset, seen = set(), {}
                checked = 0
                for index, point in enumerate(points):
                    for state in crash_states(point, index):
                        checked += 1
                        pair = tuple(state.get(os.path.join(relative, name)) for name in NAMES)
                        if index == len(points) - 1:
                            self.assertEqual(pair, new, f"after it returned, point {index}")
                            continue
                        self.assertTrue(is_whole_or_unset(pair, old, new),
                                        f"point {index}: {pair}")
                        if pair not in (old, new):
                            unset.add(pair)
                        inside = {path[len(relative) + 1:]: entry for path, entry in state.items()
                                  if path.startswith(relative + os.sep)}
                        entries = frozenset(
                            (name, entry) for name, entry in inside.items()
                            if os.sep not in name or name.split(os.sep)[0] in STAGING_NAMES)
                        if entries not in seen:
                            seen[entries] = rolled_forward(dict(entries))
                        taken = file_set.TAKING_NAME in inside or pair != old
                        self.assertEqual(seen[entries], (new if taken else old, []),
                                         f"point {index}: {sorted(inside)}")
                if old[0] != new[0]:
                    self.assertTrue(unset, "the window of the link to nothing never seen")
                print(f"{what}: {len(points)} crash points, {checked} states checked, "
                      f"{len(seen)} read again", file=sys.stderr)

    def test_init(self):
        """Every state: no campaign, or the whole of it; once init has returned, the whole."""
        with tempfile.TemporaryDirectory() as scratch:
            campaign = os.path.join(scratch, "c")
            code, points = run_traced(scratch, ["init", campaign, "--from", str(FROM), "--to",
                                                str(TO), "--range-size", str(SIZE)])
            self.assertEqual(code, 0)
            whole = real_tree(scratch, "c")
            self.assertEqual(whole["c/ranges/1/start3.txt"], ("file", b"400\r\n0"))
            self.assertEqual(len(whole), 9)
            checked = 0
            for index, point in enumerate(points):
                for state in crash_states(point, index):
                    found = {path: entry for path, entry in state.items()
                             if path == "c" or path.startswith("c/")}
                    checked += 1
                    if index == len(points) - 1:
                        self.assertEqual(found, whole, f"after init returned, point {index}")
                    elif found:
                        self.assertEqual(found, whole, f"point {index}")
            print(f"init: {len(points)} crash points, {checked} states checked", file=sys.stderr)


class Failures(unittest.TestCase):
    def test_every_user_fails_at_each_step(self):
        """Each file operation of every user in turn fails as a full disk or a failing disk
        would, the sync after the log's rename among them: one line naming a file and the
        system's reason. Before the new files are taken, the old ones are kept and no staging
        directory is left; after, the next reader puts them in place. Never the new log beside
        the old checkpoint."""
        for what, lay_out in USERS:
            with self.subTest(what), laid_out(lay_out) as (root, directory, command, old, new), \
                    tempfile.TemporaryDirectory() as scratch:
                place = os.path.join(scratch, "r")
                count = operations(fresh_copy(root, place)(command), place)
                self.assertGreaterEqual(count, 10)
                seen = set()
                for error in (errno.ENOSPC, errno.EIO):
                    for step in range(count + 1):
                        copied = fresh_copy(root, place)
                        here = copied([directory])[0]
                        code, err = run_failing(copied(command), place, step, error)
                        pair = files_of(here)
                        if step == count:
                            self.assertEqual((code, pair, staging_left(here)), (0, new, []))
                            continue
                        self.assertEqual(code, 1, f"step {step}: {err}")
                        self.assertRegex(err, r'\A[^\n]*cannot (write|keep)[^\n]* "[^"]+"[^\n]*: '
                                              f"{os.strerror(error)}[^\n]*\n\\Z")
                        self.assertTrue(is_whole_or_unset(pair, old, new), f"step {step}: {pair}")
                        if "are not written, the old ones kept" in err or "cannot keep" in err:
                            seen.add("old kept")
                            self.assertEqual(pair, old, f"step {step}")
                            self.assertEqual(staging_left(here), [], f"step {step}")
                        elif "are taken but not all in place" in err:
                            seen.add("taken")
                            file_set.finish_taking_if_free(here)
                            self.assertEqual((files_of(here), staging_left(here)), (new, []))
                        else:
                            self.assertIn("are in place, but perhaps not on disk", err)
                            seen.add("in place")
                            self.assertEqual(pair, new, f"step {step}")
                            file_set.finish_taking_if_free(here)
                            self.assertEqual(staging_left(here), [])
                self.assertEqual(seen, {"old kept", "taken", "in place"})

    def test_a_directory_at_the_staging_name(self):
        with tempfile.TemporaryDirectory() as scratch:
            campaign = merged_once(scratch)
            os.mkdir(os.path.join(campaign, ".staging"))
            write(os.path.join(campaign, ".staging", "start3.txt"), b"0\r\n0")
            old = files_of(campaign)
            done = tool("merge", campaign)
            self.assertEqual(done.returncode, 1)
            self.assertRegex(done.stderr, r'\Aprime-span-campaign merge: "[^"]*/c/.staging" was '
                                          r"not staged by this tool")
            self.assertEqual(files_of(campaign), old)


class Stops(unittest.TestCase):
    def test_every_user_stopped_at_each_step(self):
        """SIGINT at each file operation of every user: the files are the old set or the new one
        whole, never one taken but not in place (stops wait from the take until then), and the
        next reader leaves them so, without a staging directory."""
        for what, lay_out in USERS:
            with self.subTest(what), laid_out(lay_out) as (root, directory, command, old, new), \
                    tempfile.TemporaryDirectory() as scratch:
                place = os.path.join(scratch, "r")
                count = operations(fresh_copy(root, place)(command), place)
                ends = set()
                for step in range(count):
                    copied = fresh_copy(root, place)
                    here = copied([directory])[0]
                    code = run_stopped(copied(command), place, step)
                    pair = files_of(here)
                    self.assertIn(pair, (old, new), f"step {step}")
                    ends.add((code, pair == new))
                    file_set.finish_taking_if_free(here)
                    self.assertEqual((files_of(here), staging_left(here)), (pair, []))
                # Stopped before the take, and at the take, which ends once the files are in.
                self.assertIn((130, False), ends)
                self.assertIn((130, True), ends)

    def test_a_stop_waits_until_the_files_are_in_place(self):
        """SIGTERM sent while merge renames its first file arrives once both are in place."""
        with tempfile.TemporaryDirectory() as scratch:
            campaign = merged_once(scratch)
            seen = []
            real_rename = os.rename

            def rename(source, target, **keywords):
                if not seen:
                    seen.append("sent")
                    os.kill(os.getpid(), signal.SIGTERM)
                return real_rename(source, target, **keywords)

            previous = signal.signal(signal.SIGTERM,
                                     lambda number, frame: seen.append(files_of(campaign)))
            try:
                with mock.patch.object(os, "rename", rename), \
                        contextlib.redirect_stdout(io.StringIO()):
                    code = campaign_cli.main(["merge", campaign], TOOL_PATH)
            finally:
                signal.signal(signal.SIGTERM, previous)
            self.assertEqual(code, 0)
            self.assertEqual(seen, ["sent", files_of(campaign)])
            self.assertEqual(files_of(campaign)[0], ("file", log_of(records(FROM, TO, 0))))


def merged_once(scratch):
    """A campaign merged once while nothing was finished, every range finished since."""
    campaign = new_campaign(scratch)
    stop_midway(campaign, 0, 150)
    merged(campaign)
    for k in range(3):
        finish(campaign, k)
    return campaign


FAILED = ("open", "write", "fsync", "rename", "link", "symlink", "unlink", "mkdir", "rmdir")


@contextlib.contextmanager
def each_operation(place, action):
    """The os module's file operations that change something under `place` (a write to a file
    opened there, every fsync) counted from 0; `action(number, path)` called before each.
    Yields [the count]."""
    counted = [0]
    opened = set()
    real = {name: getattr(os, name) for name in FAILED}

    def counting(name):
        def operation(*arguments, **keywords):
            path = None if name in ("write", "fsync") else \
                arguments[1] if name == "symlink" else arguments[0]
            inside = path is not None and keywords.get("dir_fd") is None and \
                os.path.abspath(path).startswith(place + os.sep)
            if name == "fsync" or name == "write" and arguments[0] in opened or \
                    inside and (name != "open" or arguments[1] & os.O_CREAT):
                counted[0] += 1
                action(counted[0] - 1, path)
            result = real[name](*arguments, **keywords)
            if name == "open" and inside:
                opened.add(result)
            return result
        return operation

    with contextlib.ExitStack() as stack:
        for name in real:
            stack.enter_context(mock.patch.object(os, name, counting(name)))
        yield counted


def operations(command, place):
    """How many file operations the command does under `place`, run in this process."""
    with each_operation(place, lambda number, path: None) as counted:
        code, err = run_tool(command)
    assert code == 0, err
    return counted[0]


def run_failing(command, place, step, error):
    """The command in this process with its file operation number `step` failing with errno
    `error`: (exit status, standard error)."""
    def fail(number, path):
        if number == step:
            raise OSError(error, os.strerror(error), path)

    with each_operation(place, fail):
        return run_tool(command)


def run_stopped(command, place, step):
    """The command in this process sent SIGINT at its file operation number `step`: its exit
    status (130 for the stop)."""
    def stop(number, _path):
        if number == step:
            os.kill(os.getpid(), signal.SIGINT)

    with each_operation(place, stop):
        try:
            code, _ = run_tool(command)
        except KeyboardInterrupt:
            code = 130
    return code


if __name__ == "__main__":
    unittest.main()
