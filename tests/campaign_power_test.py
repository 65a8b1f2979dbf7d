#!/usr/bin/python3
"""Power cuts and failures during the campaign tool's init and merge, which run here in this
process with the os module's file operations traced.

After each traced operation, the states a power cut could leave are listed under a strict model:
a file's data not yet synced lost, kept or cut at half; names made, renamed or removed in a
directory since its last sync kept or undone in any combination (a sync of the file system makes
everything durable). Each state must be one the command's promise allows; after the command has
returned, only its result. A failure injected at each operation in turn must leave the old files.
Name a TestCase class as the first argument to run only that group.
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
from unittest import mock

from campaign_test import FROM, SIZE, TO, finish, log_of, read, records, stop_midway, tool

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from prime_span import campaign_cli, layout  # noqa: E402
from prime_span.merge import UNFINISHED  # noqa: E402

TOOL_PATH = os.path.join(HERE, "..", "scripts", "prime-span-campaign")
TRACED = ("open", "write", "fsync", "close", "rename", "link", "symlink", "unlink", "mkdir",
          "rmdir")
# Where a crash point allows more combinations of names than this, that many are drawn.
MOST_STATES = 256


def new_model(root):
    """The tree under root as a model whose every part is durable: {inodes, root inode, fds,
    pending name operations per directory inode, points}."""
    model = {"inodes": {}, "fds": {}, "pending": {}, "next": 0}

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


def name_operation(model, parent, operation):
    """Applies a name operation now and keeps it pending until its directory is synced."""
    apply_name_operation(model, operation, "entries")
    model["pending"].setdefault(parent, []).append(operation)


def apply_name_operation(model, operation, which, entries_of=None):
    entries_of = entries_of or (lambda inode: model["inodes"][inode][which])
    kind = operation[0]
    if kind == "set":
        _, parent, name, inode = operation
        entries_of(parent)[name] = inode
    elif kind == "remove":
        _, parent, name = operation
        entries_of(parent).pop(name, None)
    else:
        _, parent, name, new_name = operation
        entries = entries_of(parent)
        if name in entries:
            entries[new_name] = entries.pop(name)


def sync_directory_inode(model, inode):
    for operation in model["pending"].pop(inode, []):
        apply_name_operation(model, operation, "durable_entries")


def sync_everything(model):
    for inode in list(model["pending"]):
        sync_directory_inode(model, inode)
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
            name_operation(model, parent, ("set", parent, name, existing))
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
        if where is not None:
            assert where[0] == to[0], "a rename between directories"
            name_operation(model, where[0], ("rename", where[0], where[1], to[1]))
            point()

    def traced_link(source, target, **keywords):
        real["link"](source, target, **keywords)
        to = locate(model, target)
        if to is not None:
            name_operation(model, to[0], ("set", to[0], to[1], inode_at(model, source)))
            point()

    def traced_symlink(target, path, **keywords):
        real["symlink"](target, path, **keywords)
        where = locate(model, path)
        if where is not None:
            name_operation(model, where[0],
                           ("set", where[0], where[1], new_inode(model, "link", target=target)))
            point()

    def traced_mkdir(path, mode=0o777, **keywords):
        real["mkdir"](path, mode, **keywords)
        where = locate(model, path)
        if where is not None:
            name_operation(model, where[0],
                           ("set", where[0], where[1], new_inode(model, "dir")))
            point()

    def traced_remove(name):
        def remove(path, **keywords):
            real[name](path, **keywords)
            where = locate(model, path) if keywords.get("dir_fd") is None else None
            if where is not None:
                name_operation(model, where[0], ("remove", where[0], where[1]))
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
            "pending": [operation for operations in model["pending"].values()
                        for operation in operations]}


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


def run_traced(root, arguments):
    """Runs the tool's command in this process under the trace: (exit status, crash points)."""
    model = new_model(root)
    points = []
    with tracing(model, points), contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        code = campaign_cli.main(arguments, TOOL_PATH)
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


def files_of(directory):
    """DIR's two files as (kind, bytes or target) or None, from a real directory."""
    found = []
    for name in ("out3.txt", "start3.txt"):
        path = os.path.join(directory, name)
        if os.path.islink(path):
            found.append(("link", os.readlink(path)))
        elif os.path.exists(path):
            found.append(("file", read(path)))
        else:
            found.append(None)
    return tuple(found)


class PowerLoss(unittest.TestCase):
    def test_merge(self):
        """Every state: DIR's log and checkpoint both the old merge's or both the new one's, or
        the checkpoint the link to nothing that no search resumes from, from which a merge
        again makes the new files; once merge has returned, the new files."""
        for what in ("a first merge", "a merge over an earlier one"):
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = os.path.join(scratch, "c")
                tool("init", campaign, "--from", str(FROM), "--to", str(TO), "--range-size",
                     str(SIZE))
                if what == "a merge over an earlier one":
                    # Nothing finished: its checkpoint alone, at the campaign's start.
                    stop_midway(campaign, 0, 150)
                    self.assertEqual(tool("merge", campaign).returncode, 0)
                for k in range(3):
                    finish(campaign, k)
                old = files_of(campaign)
                code, points = run_traced(scratch, ["merge", campaign])
                self.assertEqual(code, 0)
                new = files_of(campaign)
                self.assertEqual(new[0], ("file", log_of(records(FROM, TO, 0))))
                self.assertNotEqual(old, new)
                unfinished = set()
                checked = 0
                for index, point in enumerate(points):
                    for state in crash_states(point, index):
                        pair = tuple(state.get(os.path.join("c", name))
                                     for name in ("out3.txt", "start3.txt"))
                        checked += 1
                        if index == len(points) - 1:
                            self.assertEqual(pair, new, f"after merge returned, point {index}")
                        elif pair not in (old, new):
                            self.assertEqual(pair[1], ("link", UNFINISHED),
                                             f"point {index}: {pair}")
                            self.assertIn(pair[0], (old[0], new[0]), f"point {index}")
                            unfinished.add(pair)
                self.assertTrue(unfinished)
                for pair in unfinished:
                    with tempfile.TemporaryDirectory() as again:
                        copy = os.path.join(again, "c")
                        shutil.copytree(campaign, copy, symlinks=True)
                        os.unlink(os.path.join(copy, "out3.txt"))
                        os.unlink(os.path.join(copy, "start3.txt"))
                        if pair[0] is not None:
                            with open(os.path.join(copy, "out3.txt"), "wb") as file:
                                file.write(pair[0][1])
                        os.symlink(UNFINISHED, os.path.join(copy, "start3.txt"))
                        done = tool("merge", copy)
                        self.assertEqual(done.returncode, 0, done.stderr)
                        self.assertEqual(files_of(copy), new)
                print(f"merge, {what}: {len(points)} crash points, {checked} states checked",
                      file=sys.stderr)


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
    def test_merge_fails_at_each_step(self):
        """Each of merge's file operations in turn fails as a full disk would: DIR keeps its old
        two files and no temp file, and the error is one line naming a file. From an earlier
        merge's files, and from those a merge stopped midway left."""
        for what, unfinished in (("an earlier merge", False), ("a merge stopped midway", True)):
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = merged_once(scratch)
                if unfinished:
                    os.unlink(os.path.join(campaign, "start3.txt"))
                    os.symlink(UNFINISHED, os.path.join(campaign, "start3.txt"))
                old = files_of(campaign)
                _, points = run_traced(scratch, ["merge", campaign])
                new = files_of(campaign)
                failed = 0
                for step in range(len(points) + 4):
                    lay_out_files(campaign, old)
                    code, err = run_failing(campaign, step)
                    if code == 0 or "perhaps not on disk" in err:
                        # Past the last rename: the new files, said so if a sync failed.
                        self.assertEqual(files_of(campaign), new)
                        continue
                    failed += 1
                    self.assertEqual(code, 1)
                    self.assertRegex(err, r'\Aprime-span-campaign merge: cannot write "[^"]+": '
                                          r"No space left on device: the merged files are not "
                                          r"written, the old ones kept\n\Z")
                    self.assertEqual(files_of(campaign), old, f"step {step}")
                    self.assertEqual(sorted(os.listdir(campaign)), ["campaign.txt", "ranges",
                                                                    "start3.txt"])
                self.assertGreaterEqual(failed, 8)

    def test_a_directory_at_a_temp_name(self):
        with tempfile.TemporaryDirectory() as scratch:
            campaign = merged_once(scratch)
            os.mkdir(os.path.join(campaign, ".start3.txt.campaign-tmp"))
            old = files_of(campaign)
            done = tool("merge", campaign)
            self.assertEqual(done.returncode, 1)
            self.assertRegex(done.stderr, r'cannot write "[^"]*/.start3.txt.campaign-tmp": Is a '
                                          r"directory: the merged files are not written")
            self.assertEqual(files_of(campaign), old)


class Stops(unittest.TestCase):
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


def lay_out_files(directory, files):
    """DIR's two files as files_of gives them."""
    for name, entry in zip(("out3.txt", "start3.txt"), files):
        path = os.path.join(directory, name)
        if os.path.lexists(path):
            os.unlink(path)
        if entry is not None and entry[0] == "link":
            os.symlink(entry[1], path)
        elif entry is not None:
            with open(path, "wb") as file:
                file.write(entry[1])


def merged_once(scratch):
    """A campaign merged once while nothing was finished, every range finished since."""
    campaign = os.path.join(scratch, "c")
    tool("init", campaign, "--from", str(FROM), "--to", str(TO), "--range-size", str(SIZE))
    stop_midway(campaign, 0, 150)
    if tool("merge", campaign).returncode != 0:
        raise AssertionError("the first merge failed")
    for k in range(3):
        finish(campaign, k)
    return campaign


def run_failing(campaign, step):
    """merge in this process with its file operation number `step` (from 0, in the order the
    trace counts them) failing with ENOSPC: (exit status, standard error)."""
    counted = [0]
    real = {name: getattr(os, name) for name in ("open", "write", "fsync", "rename", "link",
                                                 "symlink", "unlink")}

    def failing(name):
        def operation(*arguments, **keywords):
            path = arguments[0] if name not in ("write", "fsync") else None
            mutates = name != "open" or arguments[1] & os.O_CREAT
            if mutates and (path is None or os.path.abspath(path).startswith(campaign + os.sep)
                            or name == "fsync"):
                if counted[0] == step:
                    counted[0] += 1
                    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)
                counted[0] += 1
            return real[name](*arguments, **keywords)
        return operation

    err = io.StringIO()
    with contextlib.ExitStack() as stack:
        for name in real:
            stack.enter_context(mock.patch.object(os, name, failing(name)))
        stack.enter_context(contextlib.redirect_stdout(io.StringIO()))
        stack.enter_context(contextlib.redirect_stderr(err))
        code = campaign_cli.main(["merge", campaign], TOOL_PATH)
    return code, err.getvalue()


if __name__ == "__main__":
    unittest.main()
