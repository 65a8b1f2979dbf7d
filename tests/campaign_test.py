#!/usr/bin/python3
"""Tests of scripts/prime-span-campaign on small campaigns whose ranges are laid out here.

A finished range's files are those the parallel program leaves with --until: its local records
(best span 0 from the range's start), its checkpoint on the first prime at or past its end with
the count and sum of the primes from the range's start. They are made here by a plain walk of the
primes below 2000, which also gives the records of one unbroken run to compare a merge with.
The tool runs as a command, as a user or an engine runs it. Name a TestCase class as the first
argument to run only that group.
"""

import calendar
import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "scripts", "prime-span-campaign")
PACKAGE_DIR = os.path.join(HERE, "..", "python")

LIMIT = 2000
PRIMES = [n for n in range(2, LIMIT) if all(n % d for d in range(2, int(n**0.5) + 1))]


def records(low, high, best):
    """The records (p, d) of a walk of the triples with first prime in [low, high) from `best`."""
    found = []
    for i in range(len(PRIMES) - 2):
        p, r = PRIMES[i], PRIMES[i + 2]
        if low <= p < high and r - p > best:
            best = r - p
            found.append((p, best))
    return found


def log_of(found):
    return b"".join(f"{p}:d={d}\r\n".encode() for p, d in found)


def fnv1a(data):
    """64-bit FNV-1a, written here apart from the tool's."""
    value = 0xcbf29ce484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001b3) % 2**64
    return value


def tally(low, at, found):
    """The third checkpoint line of a walk of [low, at) that logged `found`."""
    primes = [p for p in PRIMES if low <= p < at]
    return f"{low} {len(primes)} {sum(primes)} {len(found)} {fnv1a(log_of(found))}"


def first_prime_from(n):
    return next(p for p in PRIMES if p >= n)


def finished_checkpoint(low, high):
    found = records(low, high, 0)
    best = found[-1][1] if found else 0
    return f"{first_prime_from(high)}\r\n{best}\r\n{tally(low, high, found)}".encode()


# Stand-ins for the parallel program, by its name, in a directory of their own: "exits" does
# nothing and exits 0; "first" is named as the first program.
FAKES = tempfile.TemporaryDirectory(prefix="campaign-test-programs-")


def fake_program(name, script):
    directory = os.path.join(FAKES.name, name)
    path = os.path.join(directory, "prime-span-records-parallel")
    if not os.path.exists(path):
        os.mkdir(directory)
        write(path, script.encode())
        os.chmod(path, 0o755)
    return path


def exits_zero():
    return fake_program("exits", "#!/bin/sh\nexit 0\n")


def tool(*arguments):
    return subprocess.run([sys.executable, TOOL, *arguments], capture_output=True, text=True,
                          check=False)


def read(path):
    with open(path, "rb") as file:
        return file.read()


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)


def tree(directory):
    """Every entry under directory: its kind and, for a file, its bytes' hash."""
    found = {}
    for parent, directories, files in os.walk(directory):
        for name in directories + files:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, directory)
            if os.path.islink(path):
                found[relative] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                found[relative] = ("file", hashlib.sha256(read(path)).hexdigest())
            else:
                found[relative] = ("other", None)
    return found


# A campaign of three ranges: [100, 400), [400, 700), [700, 1000).
FROM, TO, SIZE = 100, 1000, 300
BOUNDS = [(100, 400), (400, 700), (700, 1000)]


def new_campaign(directory, best=0, first_index=1):
    path = os.path.join(directory, "c")
    done = tool("init", path, "--from", str(FROM), "--to", str(TO), "--range-size", str(SIZE),
                "--best", str(best), "--first-index", str(first_index))
    assert done.returncode == 0, done.stderr
    return path


def finish(campaign, k, repeat=False, bounds=None):
    """Lays range k out as --until leaves it finished; with `repeat`, its first line twice."""
    low, high = bounds or BOUNDS[k]
    directory = os.path.join(campaign, "ranges", str(k))
    found = records(low, high, 0)
    log = log_of(found[:1] + found) if repeat else log_of(found)
    write(os.path.join(directory, "out3.txt"), log)
    write(os.path.join(directory, "start3.txt"), finished_checkpoint(low, high))


def stop_midway(campaign, k, at, size=SIZE):
    """Range k stopped at `at`, as a stop leaves it: its records below `at`, the count to `at`."""
    low = FROM + k * size
    directory = os.path.join(campaign, "ranges", str(k))
    found = records(low, at, 0)
    if found:
        write(os.path.join(directory, "out3.txt"), log_of(found))
    best = found[-1][1] if found else 0
    write(os.path.join(directory, "start3.txt"),
          f"{at}\r\n{best}\r\n{tally(low, at, found)}".encode())


class Init(unittest.TestCase):
    def test_lays_out_ranges_cut_at_the_end(self):
        with tempfile.TemporaryDirectory() as scratch:
            campaign = os.path.join(scratch, "c")
            done = tool("init", campaign, "--from", "10", "--to", "45", "--range-size", "10")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(read(os.path.join(campaign, "campaign.txt")),
                             b"from 10\nto 45\nrange-size 10\nbest 0\nfirst-index 1\n")
            self.assertEqual(sorted(os.listdir(os.path.join(campaign, "ranges"))),
                             ["0", "1", "2", "3"])
            for k, start in enumerate((10, 20, 30, 40)):
                directory = os.path.join(campaign, "ranges", str(k))
                self.assertEqual(os.listdir(directory), ["start3.txt"])
                self.assertEqual(read(os.path.join(directory, "start3.txt")),
                                 f"{start}\r\n0".encode())
            self.assertEqual(tool("tasks", campaign).stdout, "0\n1\n2\n3\n")
            self.assertEqual(os.listdir(scratch), ["c"])  # no temp directory left beside it
            status = tool("status", campaign).stdout
            self.assertIn("range 3      [40, 45)  not started", status)

    def test_an_empty_directory_is_taken(self):
        with tempfile.TemporaryDirectory() as scratch:
            done = tool("init", scratch, "--from", "0", "--to", "5", "--range-size", "5")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(tool("tasks", scratch).stdout, "0\n")


    def test_a_directory_whose_name_is_not_utf8(self):
        """Its name, in what the commands print, goes out as its bytes, under a UTF-8 locale
        too (PYTHONIOENCODING stands for one here, such as en_US.UTF-8: the C locales take any
        byte), with the command's own exit status."""
        environment = dict(os.environ, PYTHONIOENCODING="utf-8:strict")
        with tempfile.TemporaryDirectory() as scratch:
            campaign = os.path.join(os.fsencode(scratch), b"c\xff")
            merged_log = os.path.join(campaign, b"out3.txt")
            bad_log = os.path.join(campaign, b"ranges", b"1", b"out3.txt")

            def change(path, data):
                return lambda: write(path, data)

            steps = [
                ("init", [b"init", campaign, b"--from", str(FROM).encode(), b"--to",
                          str(TO).encode(), b"--range-size", str(SIZE).encode()], None, 0,
                 campaign + b": 3 ranges of [100, 1000)"),
                ("verify, a merged log changed", [b"verify", campaign],
                 change(merged_log, b"3:d=4\r\n"), 1, b'merged log: "' + merged_log + b'" is'),
                ("status, a range's log changed", [b"status", campaign],
                 change(bad_log, b"junk\n"), 1, bad_log + b":1: line ends in LF"),
            ]
            for what, arguments, before, code, shown in steps:
                with self.subTest(what):
                    if before is not None:
                        before()
                    done = subprocess.run([sys.executable, TOOL, *arguments],
                                          capture_output=True, env=environment, check=False)
                    self.assertEqual(done.returncode, code, done.stderr)
                    self.assertIn(shown, done.stdout)
                    self.assertNotIn(b"Traceback", done.stderr)
                if what == "init":
                    for k in range(3):
                        finish(os.fsdecode(campaign), k)
                    self.assertEqual(tool("merge", os.fsdecode(campaign)).returncode, 0)


class BadInput(unittest.TestCase):
    """Every bad input: one line on standard error, its exit status, nothing changed."""

    def check(self, scratch, arguments, code, message, before=None):
        done = tool(*arguments)
        self.assertEqual(done.returncode, code, done.stdout + done.stderr)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertRegex(done.stderr, message)
        if before is not None:
            self.assertEqual(tree(scratch), before)

    def test_init(self):
        big = "18446744073709551558"
        cases = [
            ("from not below to", ["--from", "5", "--to", "5", "--range-size", "1"], 1,
             r"init: from 5 is not below to 5$"),
            ("to past the largest prime", ["--from", "0", "--to", big, "--range-size", "9"], 1,
             r"to 18446744073709551558 is past 18446744073709551557, the largest 64-bit prime"),
            ("past 2^64", ["--from", "0", "--to", "1" + "0" * 20, "--range-size", "9"], 1,
             r"to 100000000000000000000 is past 2\^64 - 1"),
            ("range size 0", ["--from", "0", "--to", "9", "--range-size", "0"], 1,
             r"the range size must be at least 1"),
            ("too many ranges", ["--from", "0", "--to", "1000000000", "--range-size", "1"], 1,
             r"1000000000 ranges of 1 is more than 100000: choose a larger range size"),
            ("a negative number", ["--from", "-5", "--to", "9", "--range-size", "1"], 2,
             r"argument --from: \"-5\" is not a whole decimal number"),
            ("a leading zero", ["--from", "0", "--to", "09", "--range-size", "1"], 2,
             r"argument --to: \"09\" is not a whole decimal number"),
            ("best past 2^31 - 1", ["--from", "0", "--to", "9", "--range-size", "1", "--best",
                                    "2147483648"], 1, r"best 2147483648 is past 2\^31 - 1"),
            ("first index past 2^64", ["--from", "0", "--to", "9", "--range-size", "1",
                                       "--first-index", str(2**64)], 1,
             r"first-index 18446744073709551616 is past 2\^64 - 1"),
            ("no range size", ["--from", "0", "--to", "9"], 2,
             r"the following arguments are required: --range-size"),
        ]
        for what, arguments, code, message in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                self.check(scratch, ["init", os.path.join(scratch, "c"), *arguments], code,
                           message, before={})

    def test_init_over_something(self):
        layouts = [
            ("a campaign", lambda c: new_campaign(os.path.dirname(c)), r"already holds a campaign"),
            ("a file", lambda c: write(c, b"x"), r"exists and is not a directory"),
            ("a directory with a file", lambda c: (os.mkdir(c), write(c + "/x", b"")),
             r'"[^"]*/c" is not empty'),
        ]
        for what, lay_out, message in layouts:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = os.path.join(scratch, "c")
                lay_out(campaign)
                before = tree(scratch)
                self.check(scratch, ["init", campaign, "--from", "0", "--to", "9",
                                     "--range-size", "3"], 1, message, before)

    def test_a_broken_campaign(self):
        """The campaign's description or its ranges edited: every subcommand refuses it."""
        def edit_description(text):
            return lambda c: write(os.path.join(c, "campaign.txt"), text)

        def remove(name):
            return lambda c: os.rmdir(os.path.join(c, name))

        def range_path(k, *name):
            return lambda c: os.path.join(c, "ranges", str(k), *name)

        layouts = [
            ("from not below to", edit_description(
                b"from 1000\nto 1000\nrange-size 300\nbest 0\nfirst-index 1\n"),
             r'campaign.txt: from 1000 is not below to 1000$'),
            ("range size 0", edit_description(
                b"from 100\nto 1000\nrange-size 0\nbest 0\nfirst-index 1\n"),
             r"campaign.txt: the range size must be at least 1$"),
            ("an unknown key", edit_description(
                b"from 100\nto 1000\nsize 300\nbest 0\nfirst-index 1\n"),
             r'campaign.txt:3: not "key number" with a key of from, to, range-size, best, '
             r'first-index: "size 300"$'),
            ("a key twice", edit_description(
                b"from 100\nto 1000\nrange-size 300\nbest 0\nbest 1\nfirst-index 1\n"),
             r"campaign.txt:5: best a second time$"),
            ("a key missing", edit_description(b"from 100\nto 1000\nrange-size 300\n"),
             r"campaign.txt\" is not a campaign description: no best, first-index$"),
            ("no line end", edit_description(
                b"from 100\nto 1000\nrange-size 300\nbest 0\nfirst-index 1"),
             r"is not a campaign description \(its last line has no end\)$"),
            ("CR LF lines", edit_description(
                b"from 100\r\nto 1000\r\nrange-size 300\r\nbest 0\r\nfirst-index 1\r\n"),
             r'campaign.txt:1: not "key number" .*: "from 100\\r"$'),
            ("binary", edit_description(b"\xff\xfe\x00"), r"is not a campaign description$"),
            ("a description that is a directory", lambda c: (
                os.unlink(os.path.join(c, "campaign.txt")),
                os.mkdir(os.path.join(c, "campaign.txt"))),
             r'cannot read "[^"]*campaign.txt": Is a directory$'),
            ("no description", lambda c: os.unlink(os.path.join(c, "campaign.txt")),
             r"is not a campaign: it has no campaign.txt$"),
            ("a range size that makes a fourth range", edit_description(
                b"from 100\nto 1000\nrange-size 250\nbest 0\nfirst-index 1\n"),
             r'range 3: "[^"]*/ranges/3" is missing$'),
            ("a range size that makes two ranges", edit_description(
                b"from 100\nto 1000\nrange-size 450\nbest 0\nfirst-index 1\n"),
             r'"[^"]*/ranges/2" is not a range of this campaign \(ranges 0 to 1\)$'),
            ("a range missing", lambda c: os.rename(os.path.join(c, "ranges", "1"),
                                                    os.path.join(c, "elsewhere")),
             r'range 1: "[^"]*/ranges/1" is missing$'),
            ("a range with a leading zero", lambda c: os.mkdir(os.path.join(c, "ranges", "01")),
             r'"[^"]*/ranges/01" is not a range of this campaign'),
            ("an odd file among the ranges", lambda c: write(os.path.join(c, "ranges", "x"), b""),
             r'"[^"]*/ranges/x" is not a range of this campaign'),
            ("a range that is a file", lambda c: (
                os.unlink(range_path(1, "start3.txt")(c)), os.rmdir(range_path(1)(c)),
                write(range_path(1)(c), b"")),
             r'range 1: "[^"]*/ranges/1" is not a directory$'),
            ("a range that is a link to another", lambda c: (
                os.unlink(range_path(1, "start3.txt")(c)), os.rmdir(range_path(1)(c)),
                os.symlink("0", range_path(1)(c))),
             r'range 1: "[^"]*/ranges/1" is not a directory$'),
            ("no ranges", lambda c: (
                [os.unlink(range_path(k, "start3.txt")(c)) for k in range(3)],
                [os.rmdir(range_path(k)(c)) for k in range(3)], remove("ranges")(c)),
             r'cannot list "[^"]*/ranges": No such file or directory$'),
        ]
        commands = [["tasks"], ["status"], ["merge"], ["verify"], ["run", "{}", "0"],
                    ["compare", "{}", "{}"]]
        # Every command loads a campaign the same way: each layout is tried on one of them, in
        # turn, so that each command meets several.
        for index, (what, lay_out, message) in enumerate(layouts):
            for command in [commands[index % len(commands)]]:
                with self.subTest(what, command=command[0]), \
                        tempfile.TemporaryDirectory() as scratch:
                    campaign = new_campaign(scratch)
                    lay_out(campaign)
                    before = tree(scratch)
                    arguments = [command[0]] + [campaign if word == "{}" else word
                                                for word in command[1:]]
                    if len(arguments) == 1:
                        arguments.append(campaign)
                    self.check(scratch, arguments + (["--program", exits_zero()]
                                                     if command[0] == "run" else []), 1,
                               rf"^prime-span-campaign {command[0]}: .*{message}", before)

    def test_a_range_that_is_not_a_search_directory(self):
        """Range 1's files edited or replaced: run and merge refuse it, status marks it."""
        def checkpoint(data):
            return lambda c: write(os.path.join(c, "ranges", "1", "start3.txt"), data)

        def replace(name, make):
            def lay_out(c):
                path = os.path.join(c, "ranges", "1", name)
                if os.path.exists(path):
                    os.unlink(path)
                make(path)
            return lay_out

        layouts = [
            ("no checkpoint", replace("start3.txt", lambda path: None),
             r'"[^"]*/ranges/1/start3.txt" is missing: not a search directory$'),
            ("a checkpoint that is a directory", replace("start3.txt", os.mkdir),
             r'cannot read "[^"]*/ranges/1/start3.txt": not a regular file$'),
            ("a checkpoint that is a FIFO", replace("start3.txt", os.mkfifo),
             r'cannot read "[^"]*/ranges/1/start3.txt": not a regular file$'),
            ("a checkpoint linked to nothing", replace("start3.txt",
                                                      lambda path: os.symlink("none", path)),
             r'"[^"]*/ranges/1/start3.txt" is missing: not a search directory$'),
            ("an empty checkpoint", checkpoint(b""), r"start3.txt\" is not a checkpoint"),
            ("a checkpoint in LF lines", checkpoint(b"400\n0"), r"is not a checkpoint"),
            ("a count line cut short", checkpoint(b"400\r\n0\r\n400 5"), r"is not a checkpoint"),
            ("a start past 2^64", checkpoint(b"18446744073709551616\r\n0"),
             r"is not a checkpoint"),
            ("a checkpoint carrying families",
             checkpoint(b"400\r\n0\r\n400 0 0 0 14695981039346656037\r\n"
                        b"gap 0 0 14695981039346656037"), r"carries record families"),
            ("another range's checkpoint", checkpoint(b"100\r\n0"),
             r"range 1: its checkpoint at 100 is before the range's start 400: its directory "
             r"holds another search$"),
            ("a log that is a directory", replace("out3.txt", os.mkdir),
             r'range 1: cannot read "[^"]*/ranges/1/out3.txt": not a regular file$'),
            ("a log that is a FIFO", replace("out3.txt", os.mkfifo),
             r'range 1: cannot read "[^"]*/ranges/1/out3.txt": not a regular file$'),
        ]
        for what, lay_out, message in layouts:
            for command in ("run", "merge", "status"):
                with self.subTest(what, command=command), tempfile.TemporaryDirectory() as s:
                    campaign = new_campaign(s)
                    finish(campaign, 0)
                    lay_out(campaign)
                    before = tree(s)
                    if command == "status":
                        done = tool("status", campaign)
                        self.assertEqual(done.returncode, 1)
                        self.assertRegex(done.stdout, r"range 1 .*BAD: .*" + message[:-1])
                        self.assertEqual(tree(s), before)
                        continue
                    arguments = [command, campaign] + (["1", "--program", exits_zero()]
                                                       if command == "run" else [])
                    self.check(s, arguments, 1, message, before)

    def test_a_closed_standard_stream(self):
        """A command whose standard output it prints on, or whose input it reads (a host's
        side), closed: one line and exit 1, the campaign as it was."""
        cases = [
            ("status, its output closed", ["status"], 1,
             "prime-span-campaign status: cannot write to standard output: Bad file descriptor"),
            ("tasks, its output closed", ["tasks"], 1,
             "prime-span-campaign tasks: cannot write to standard output: Bad file descriptor"),
            ("host, its input closed", ["host", "--program", exits_zero()], 0,
             "prime-span-campaign host: cannot read the range's files from standard input: Bad "
             "file descriptor"),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            campaign = new_campaign(scratch)
            before = tree(scratch)
            for what, arguments, closed, message in cases:
                with self.subTest(what):
                    if arguments[0] != "host":
                        arguments = arguments + [campaign]
                    done = subprocess.run([sys.executable, TOOL, *arguments],
                                          capture_output=True, text=True, check=False,
                                          preexec_fn=lambda fd=closed: os.close(fd))
                    self.assertEqual((done.returncode, done.stderr), (1, message + "\n"))
                    self.assertEqual(tree(scratch), before)

    def test_run(self):
        cases = [
            ("a range past the last", ["3"], 1, r"no range 3 in this campaign \(ranges 0 to 2\)$"),
            ("a range with a leading zero", ["01"], 1, r"no range 01 in this campaign"),
            ("a range that is no number", ["x"], 1, r"no range x in this campaign"),
            ("a negative range", ["-1"], 1, r"no range -1 in this campaign"),
            ("no threads", ["0", "--threads", "0"], 2, r"argument --threads: 0 threads: from 1"),
            ("threads that are no number", ["0", "--threads", "two"], 2,
             r"argument --threads: \"two\" is not a whole decimal number"),
            ("a program that is not there", ["0", "--program", "/nonexistent/program"], 1,
             r'cannot run "/nonexistent/program": not an executable file'),
            ("a program that is a directory", ["0", "--program", "/"], 1,
             r'cannot run "/": not an executable file'),
            # It would search on past the range's end, for ever.
            ("the first program", ["0", "--program", "/bin/true"], 1,
             r'cannot run "/bin/true": not prime-span-records-parallel \(only it searches a range '
             r"to its end and stops there\)$"),
        ]
        for what, arguments, code, message in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                before = tree(scratch)
                if "--program" not in arguments:
                    arguments = arguments + ["--program", exits_zero()]
                self.check(scratch, ["run", campaign, *arguments], code, message, before)

    def test_merge_keeps_what_it_did_not_write(self):
        """Files in the campaign directory that a merge would lose: left as they are."""
        def top(name, data):
            return lambda c: write(os.path.join(c, name), data)

        layouts = [
            ("a log with lines of its own", top("out3.txt", b"2:d=3\r\n"),
             r'out3.txt" holds lines the merged log does not \(a search went on in the campaign '
             r"directory\?\): not overwritten$"),
            ("a checkpoint further on", top("start3.txt", b"5000\r\n20"),
             r'start3.txt" stands at 5000, past the merged 401'),
            ("a checkpoint not the program's", top("start3.txt", b"garbage"),
             r'start3.txt" is not a checkpoint a merge wrote: not overwritten$'),
            ("a log that is a directory", lambda c: os.mkdir(os.path.join(c, "out3.txt")),
             r'cannot replace "[^"]*/out3.txt": not a regular file$'),
            ("a finished range with a line past its end", lambda c: write(
                os.path.join(c, "ranges", "0", "out3.txt"),
                read(os.path.join(c, "ranges", "0", "out3.txt")) + b"401:d=8\r\n"),
             r"ranges/0/out3.txt:\d+: p = 401 is outside the range \[100, 400\)$"),
            ("a finished range whose lines do not grow", lambda c: write(
                os.path.join(c, "ranges", "0", "out3.txt"), b"113:d=14\r\n101:d=16\r\n"),
             r"ranges/0/out3.txt:2: 101:d=16 does not grow from the line before$"),
            ("a finished range whose last line is cut", lambda c: write(
                os.path.join(c, "ranges", "0", "out3.txt"), b"113:d=14\r\n12"),
             r"ranges/0/out3.txt:2: last line cut short"),
            ("a finished range past its first prime", lambda c: write(
                os.path.join(c, "ranges", "0", "start3.txt"), b"409\r\n14\r\n100 1 1"),
             r"its checkpoint stands at 409, not at 401, the first prime at or past "
             r"its end 400$"),
        ]
        for what, lay_out, message in layouts:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                finish(campaign, 0)
                lay_out(campaign)
                before = tree(scratch)
                self.check(scratch, ["merge", campaign], 1, message, before)

    def test_merge_while_the_campaign_directory_is_searched(self):
        with tempfile.TemporaryDirectory() as scratch:
            campaign = new_campaign(scratch)
            finish(campaign, 0)
            before = tree(scratch)
            descriptor = os.open(campaign, os.O_RDONLY | os.O_DIRECTORY)
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX)
                self.check(scratch, ["merge", campaign], 1,
                           r"is being searched or merged by another process$", before)
            finally:
                os.close(descriptor)

    def test_compare_two_different_campaigns(self):
        with tempfile.TemporaryDirectory() as scratch:
            first = new_campaign(scratch)
            second = os.path.join(scratch, "d")
            tool("init", second, "--from", str(FROM), "--to", str(TO), "--range-size", "299")
            before = tree(scratch)
            self.check(scratch, ["compare", first, second], 1,
                       r"not sweeps of one campaign: range-size 300 in .* 299 in ", before)


class Merge(unittest.TestCase):
    def test_the_merge_is_the_log_of_one_unbroken_run(self):
        """Range by range, with the campaign's best span, a repeated line and a range stopped
        midway, and a count that does not chain from the start."""
        for best in (0, 10):
            with self.subTest(best=best), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch, best=best, first_index=40)
                expected = records(FROM, TO, best)
                finish(campaign, 0, repeat=True)
                stop_midway(campaign, 1, 550)
                finish(campaign, 2)
                done = tool("merge", campaign)
                self.assertEqual(done.returncode, 0, done.stderr)
                below = [(p, d) for p, d in expected if p < 400]
                self.assertEqual(read(os.path.join(campaign, "out3.txt")) if below else None,
                                 log_of(below) if below else None)
                self.assertRegex(done.stdout, r"^ranges 0 to 0 merged, \[100, 400\): "
                                 rf"{len(below)} campaign records? .*; range 1 stops it: "
                                 r"stopped at 550 \(50.0%\)\n$")
                best_below = max([best] + [d for _, d in below])
                self.assertEqual(read(os.path.join(campaign, "start3.txt")),
                                 f"401\r\n{best_below}\r\n{tally(100, 400, below)}".encode())
                finish(campaign, 1)
                done = tool("merge", campaign)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(read(os.path.join(campaign, "out3.txt")), log_of(expected))
                self.assertEqual(read(os.path.join(campaign, "start3.txt")),
                                 f"1009\r\n{expected[-1][1]}\r\n"
                                 f"{tally(100, 1000, expected)}".encode())
                self.assertEqual(done.stdout, f"ranges 0 to 2 merged, [100, 1000): "
                                 f"{len(expected)} campaign records (records 40 to "
                                 f"{39 + len(expected)}), best span {expected[-1][1]}; every "
                                 "range is merged\n")
                # A range whose count does not start at its start, or is not there, is not
                # merged, nor is anything else.
                before = tree(campaign)
                for edit, why in ((lambda data: data.rsplit(b"\r\n", 1)[0],
                                   "its checkpoint holds no prime count"),
                                  (lambda data: data.replace(b"\r\n400 ", b"\r\n401 "),
                                   "its count starts at 401, not at the range's start 400")):
                    finish(campaign, 1)
                    path = os.path.join(campaign, "ranges", "1", "start3.txt")
                    write(path, edit(read(path)))
                    done = tool("merge", campaign)
                    self.assertEqual((done.returncode, done.stdout), (1, ""))
                    self.assertEqual(done.stderr, f"prime-span-campaign merge: range 1: {why}\n")
                    finish(campaign, 1)
                    self.assertEqual(tree(campaign), before)

    def test_nothing_finished(self):
        with tempfile.TemporaryDirectory() as scratch:
            campaign = new_campaign(scratch, best=7)
            stop_midway(campaign, 0, 200)
            done = tool("merge", campaign)
            self.assertEqual(done.stdout, "no range finished yet: 0 campaign records (no "
                             "record), best span 7; range 0 stops it: stopped at 200 (33.3%)\n")
            self.assertFalse(os.path.exists(os.path.join(campaign, "out3.txt")))
            self.assertEqual(read(os.path.join(campaign, "start3.txt")), b"100\r\n7")


PI_400_700 = len([p for p in PRIMES if 400 <= p < 700])
COUNT, RECORDS, DIGEST = 1, 3, 4  # fields of the checkpoint's third line


def edit_tally(data, field, change):
    """The checkpoint's bytes with number `field` of its third line changed."""
    head, line = data.rsplit(b"\r\n", 1)
    numbers = line.split(b" ")
    numbers[field] = str(change(int(numbers[field]))).encode()
    return head + b"\r\n" + b" ".join(numbers)


def forge(campaign, k, found, bounds=None):
    """Range k laid out as finished with the log `found`, its checkpoint saying so: files whose
    every count agrees with each other, which only the primes can refute."""
    low, high = bounds or BOUNDS[k]
    directory = os.path.join(campaign, "ranges", str(k))
    write(os.path.join(directory, "out3.txt"), log_of(found))
    best = found[-1][1] if found else 0
    write(os.path.join(directory, "start3.txt"), f"{first_prime_from(high)}\r\n{best}"
          f"\r\n{tally(low, high, found)}".encode())


def prime_ends_campaign(scratch):
    """Ranges of 301 from 100, [100, 401), [401, 702), [702, 1000), finished: 401 is prime."""
    campaign = os.path.join(scratch, "c")
    tool("init", campaign, "--from", "100", "--to", "1000", "--range-size", "301")
    for k, bounds in enumerate([(100, 401), (401, 702), (702, 1000)]):
        finish(campaign, k, bounds=bounds)
    return campaign


class Verify(unittest.TestCase):
    def test_counts_against_primecount(self):
        def tally_edit(field, change):
            return lambda c, k: edit_file(c, k, "start3.txt",
                                          lambda data: edit_tally(data, field, change))

        def edit_file(c, k, name, change):
            path = os.path.join(c, "ranges", str(k), name)
            write(path, change(read(path)))

        cases = [
            # (what, range, edit, message, what status shows)
            ("every range right", None, None, None, None),
            ("a count one short: a piece skipped", 1, tally_edit(COUNT, lambda n: n - 1),
             rf"^range 1: counted {PI_400_700 - 1} primes in \[400, 700\), primecount says "
             rf"{PI_400_700}: a piece was skipped or repeated$", "verify FAILED"),
            ("a count one over: a piece walked twice", 1, tally_edit(COUNT, lambda n: n + 1),
             rf"^range 1: counted {PI_400_700 + 1} primes in ", "verify FAILED"),
            ("a count from elsewhere", 2,
             lambda c, k: edit_file(c, k, "start3.txt",
                                    lambda data: data.replace(b"\r\n700 ", b"\r\n701 ")),
             r"^range 2: its count starts at 701, not at the range's start 700$", "BAD"),
            ("no count", 0, lambda c, k: edit_file(c, k, "start3.txt",
                                                   lambda data: data.rsplit(b"\r\n", 1)[0]),
             r"^range 0: its checkpoint holds no prime count$", "BAD"),
            ("a count that says nothing of the log", 0,
             lambda c, k: edit_file(c, k, "start3.txt", lambda data: data.rsplit(b" ", 2)[0]),
             r"^range 0: its checkpoint does not say what its log holds", "BAD"),
            # 467, 479, 487, 491: two primes between (the first line is always the range's first
            # triple, which the check of a finished range pins).
            ("a forged record", 1, lambda c, k: forge(c, k, [(401, 18), (467, 24)]),
             r"^range 1: .*/ranges/1/out3.txt:2: 467, 491 are not three consecutive primes ",
             "verify FAILED"),
        ]
        for what, k, edit, message, shown in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                for j in range(3):
                    finish(campaign, j)
                if edit is not None:
                    edit(campaign, k)
                done = tool("verify", campaign)
                status = tool("status", campaign).stdout
                if k is None:
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertRegex(done.stdout, r"^3 of 3 finished ranges certified; merged "
                                                  r"log: \d+ records verified")
                    self.assertEqual(status.count("finished, certified"), 3)
                    continue
                self.assertEqual(done.returncode, 1)
                self.assertRegex(done.stderr, message)
                self.assertEqual(len(done.stderr.splitlines()), 1)
                self.assertRegex(status, rf"range {k} .* (finished, verify FAILED|BAD: finished, "
                                 "but )")
                self.assertIn(shown, re.search(rf"range {k} .*", status).group(0))
                self.assertEqual(status.count("finished, certified"), 2)
                # A range changed since it was checked (a line repeated) is not taken as
                # checked.
                other = 2 if k == 0 else 0
                path = os.path.join(campaign, "ranges", str(other), "out3.txt")
                write(path, read(path) + read(path).split(b"\r\n")[-2] + b"\r\n")
                self.assertRegex(tool("status", campaign).stdout,
                                 rf"range {other} .* finished, not checked")

    def test_unreadable_ranges_and_the_others_certified(self):
        """A finished range whose files cannot be read is named in one line; the others are
        certified all the same."""
        def fifo(path):
            os.unlink(path)
            os.mkfifo(path)

        def dev_zero(path):
            os.unlink(path)
            os.symlink("/dev/zero", path)

        cases = [
            ("a FIFO log", "out3.txt", fifo, r"not a regular file"),
            ("a 3 GB log", "out3.txt", huge, r"3221225472 bytes, more than a record log holds"),
            ("a checkpoint linked to /dev/zero", "start3.txt", dev_zero, r"not a regular file"),
        ]
        for what, name, spoil, why in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                for k in range(3):
                    finish(campaign, k)
                spoil(os.path.join(campaign, "ranges", "1", name))
                done = subprocess.run([sys.executable, TOOL, "verify", campaign],
                                      capture_output=True, text=True, timeout=60, check=False,
                                      preexec_fn=within_memory())
                self.assertEqual(done.returncode, 1)
                self.assertRegex(done.stderr, rf'\Arange 1: cannot read "[^"]*/ranges/1/{name}": '
                                              rf"{why}[^\n]*\n\Z")
                self.assertEqual(done.stdout, "2 of 2 finished ranges certified (1 range not "
                                              "read); merged log: not checked (a range's files "
                                              "are not read)\n")
                status = tool("status", campaign).stdout
                self.assertRegex(status, r"range 0 .* finished, certified")
                self.assertRegex(status, r"range 2 .* finished, certified")

    def test_results_shown_where_they_cannot_be_kept(self):
        """certified.txt unwritable (a directory in its place): verify's results are shown,
        then one line that they are not kept."""
        with tempfile.TemporaryDirectory() as scratch:
            campaign = new_campaign(scratch)
            for k in range(3):
                finish(campaign, k)
            os.mkdir(os.path.join(campaign, "certified.txt"))
            done = tool("verify", campaign)
            self.assertEqual(done.returncode, 1)
            self.assertRegex(done.stdout, r"\A3 of 3 finished ranges certified; merged log: \d+ "
                                          r"records verified\n\Z")
            self.assertRegex(done.stderr, r'\Aprime-span-campaign verify: cannot write '
                                          r'"[^"]*/certified.txt": Is a directory: these results '
                                          r"are not kept for status\n\Z")

    def test_the_merged_log_in_the_directory(self):
        """verify vouches for DIR's log as it stands: one edited since the merge fails; one from
        a merge before the last range finished (the start of the ranges' log) passes."""
        def drop_middle_line(path):
            lines = read(path).split(b"\r\n")
            del lines[len(lines) // 2]
            write(path, b"\r\n".join(lines))

        for what, edit, message in [
            ("as merged", lambda path: None, None),
            ("a line lost", drop_middle_line, "is not the ranges' merged log"),
            ("a digit changed", lambda path: write(path, read(path).replace(b"d=", b"d=1", 1)),
             "is not the ranges' merged log"),
            ("a FIFO", lambda path: (os.unlink(path), os.mkfifo(path)), "not a regular file"),
            ("from an earlier merge", None, None),
        ]:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                for j in range(3):
                    finish(campaign, j)
                    if edit is None and j == 1:
                        self.assertEqual(tool("merge", campaign).returncode, 0)
                if edit is not None:
                    self.assertEqual(tool("merge", campaign).returncode, 0)
                    edit(os.path.join(campaign, "out3.txt"))
                done = tool("verify", campaign)
                if message is None:
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertRegex(done.stdout, r"merged log: \d+ records verified")
                else:
                    self.assertEqual(done.returncode, 1)
                    self.assertRegex(done.stderr, rf'^merged log: .*/out3.txt.*{message}')
                    # Every range passed: only DIR's log fails.
                    self.assertRegex(done.stdout, r"^3 of 3 finished ranges certified; merged "
                                                  rf"log: .*{message}")

    def test_with_the_primecount_command(self):
        """Where primecount cannot be had in the process, the primecount command counts."""
        with tempfile.TemporaryDirectory() as scratch:
            shadow = os.path.join(scratch, "shadow", "primecountpy")
            os.makedirs(shadow)
            write(os.path.join(shadow, "__init__.py"), b'raise ImportError("not here")\n')
            campaign = prime_ends_campaign(scratch)
            environment = dict(os.environ, PYTHONPATH=os.path.dirname(shadow))
            for threads in ([], ["--threads", "2"]):
                done = subprocess.run([sys.executable, TOOL, "verify", campaign, *threads],
                                      capture_output=True, text=True, env=environment,
                                      check=False)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
            path = os.path.join(campaign, "ranges", "1", "start3.txt")
            write(path, edit_tally(read(path), COUNT, lambda n: n - 1))
            done = subprocess.run([sys.executable, TOOL, "verify", campaign], capture_output=True,
                                  text=True, env=environment, check=False)
            self.assertEqual(done.returncode, 1)
            self.assertRegex(done.stderr, r"^range 1: counted \d+ primes in \[401, 702\), "
                                          r"primecount says \d+: a piece was skipped")

    def test_counts_past_2_to_the_63(self):
        """primecountpy takes a C long: the boundaries of a range past 2^63 - 1 go to the
        primecount command (a stand-in here, counting from just below the range with the tool's
        own test of primality, which the report's tests check), and verify certifies it rather
        than ending in a traceback."""
        sys.path.insert(0, PACKAGE_DIR)
        from prime_span.primality import is_prime
        low, high = 2**64 - 1000, 18446744073709551557  # the largest prime below 2^64
        primes = [n for n in range(low, 2**64) if is_prime(n)]
        found, best = [], 0
        for i in range(len(primes) - 2):
            if primes[i] < high and primes[i + 2] - primes[i] > best:
                best = primes[i + 2] - primes[i]
                found.append((primes[i], best))
        walked = [n for n in primes if n < high]
        with tempfile.TemporaryDirectory() as scratch:
            campaign = os.path.join(scratch, "c")
            self.assertEqual(tool("init", campaign, "--from", str(low), "--to", str(high),
                                  "--range-size", str(high - low)).returncode, 0)
            directory = os.path.join(campaign, "ranges", "0")
            write(os.path.join(directory, "out3.txt"), log_of(found))
            write(os.path.join(directory, "start3.txt"),
                  f"{high}\r\n{best}\r\n{low} {len(walked)} {sum(walked) % 2**64} "
                  f"{len(found)} {fnv1a(log_of(found))}".encode())
            bin_dir, asked = os.path.join(scratch, "bin"), os.path.join(scratch, "asked")
            os.mkdir(bin_dir)
            stand_in = os.path.join(bin_dir, "primecount")
            write(stand_in, (f"#!{sys.executable}\nimport sys\n"
                             f"sys.path.insert(0, {PACKAGE_DIR!r})\n"
                             "from prime_span.primality import is_prime\n"
                             f"n = int(sys.argv[1])\nopen({asked!r}, 'a').write(f'{{n}}\\n')\n"
                             f"print(10**9 + sum(is_prime(m) for m in range({low - 100}, n + 1)))"
                             "\n").encode())
            os.chmod(stand_in, 0o755)
            environment = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
            done = subprocess.run([sys.executable, TOOL, "verify", campaign],
                                  capture_output=True, text=True, env=environment, check=False)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertTrue(done.stdout.startswith("1 of 1 finished range certified;"))
            self.assertEqual(sorted(read(asked).split()), [str(low - 1).encode(),
                                                           str(high - 1).encode()])

    def test_range_ends_that_are_prime(self):
        """Ranges of 301 from 100 end at 401 and 702: 401 is prime, the first prime at or past
        range 0's end is its end itself, and range 1 counts it."""
        with tempfile.TemporaryDirectory() as scratch:
            campaign = prime_ends_campaign(scratch)
            self.assertEqual(first_prime_from(401), 401)
            done = tool("verify", campaign)
            self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
            self.assertTrue(done.stdout.startswith("3 of 3 finished ranges certified;"))
            self.assertEqual(tool("merge", campaign).returncode, 0)
            self.assertEqual(read(os.path.join(campaign, "out3.txt")),
                             log_of(records(100, 1000, 0)))

    def test_certificates_cover_the_bounds(self):
        """The range size edited after verify: no range is shown certified for bounds it was
        not checked for; range 1's files are then another range's."""
        with tempfile.TemporaryDirectory() as scratch:
            campaign = new_campaign(scratch)
            for k in range(3):
                finish(campaign, k)
            self.assertEqual(tool("verify", campaign).returncode, 0)
            write(os.path.join(campaign, "campaign.txt"),
                  b"from 100\nto 1000\nrange-size 301\nbest 0\nfirst-index 1\n")
            lines = tool("status", campaign).stdout.splitlines()
            self.assertRegex(lines[1], r"^  range 0      \[100, 401\)   finished, not checked  "
                                       r"moved \d+ s ago$")
            self.assertRegex(lines[2], r"range 1 .* BAD: stopped, but its count starts at 400, "
                                       r"not at the range's start 401$")


def lines_of(path):
    return read(path).split(b"\r\n")[:-1]


class Faults(unittest.TestCase):
    """Range directories edited as a hostile user would: status, merge, verify and compare each
    name the range and why, exit 1, and write nothing but verify's certificates."""

    def test_edited_range_directories(self):
        def log_lines(k, change):
            def lay_out(c):
                path = os.path.join(c, "ranges", str(k), "out3.txt")
                write(path, b"".join(line + b"\r\n" for line in change(lines_of(path))))
            return lay_out

        def copy_range(source, target):
            def lay_out(c):
                for name in ("out3.txt", "start3.txt"):
                    write(os.path.join(c, "ranges", str(target), name),
                          read(os.path.join(c, "ranges", str(source), name)))
            return lay_out

        missing = r'"[^"]*/ranges/0/out3.txt" holds 2 record lines, its checkpoint says 3: lines ' \
                  r"are missing$"
        cases = [
            ("the log removed", lambda c: os.unlink(os.path.join(c, "ranges", "0", "out3.txt")),
             r'"[^"]*/ranges/0/out3.txt" holds 0 record lines, its checkpoint says 3: lines are '
             r"missing$"),
            ("the last line removed", log_lines(0, lambda lines: lines[:-1]), missing),
            ("a middle line removed", log_lines(0, lambda lines: lines[:1] + lines[2:]), missing),
            # 113, 127, 131 are consecutive primes: a true triple, in the range, growing.
            ("a middle line changed", log_lines(0, lambda lines: [lines[0], b"113:d=18",
                                                                  lines[2]]),
             r"ranges/0/out3.txt\" is not the log its checkpoint's digest says: a line was "
             r"changed, lost or added$"),
            ("a line added", log_lines(0, lambda lines: lines + [b"397:d=500"]),
             r"ranges/0/out3.txt:4: a line its checkpoint does not count \(its checkpoint says "
             r"3\)$"),
            ("a line put first", log_lines(0, lambda lines: [b"100:d=2"] + lines),
             r"ranges/0/out3.txt\" holds 4 record lines, its checkpoint says 3: lines are missing|"
             r"its checkpoint's best span 24 is not its log's 18"),
            ("a line outside the range", log_lines(0, lambda lines: lines + [b"401:d=30"]),
             r"ranges/0/out3.txt:4: p = 401 is outside the range \[100, 400\)$"),
            ("LF line ends", lambda c: write(os.path.join(c, "ranges", "0", "out3.txt"),
                                             b"101:d=6\n109:d=18\n199:d=24\n"),
             r"ranges/0/out3.txt:1: line ends in LF without CR"),
            ("another range's files", copy_range(1, 0),
             r"its checkpoint stands at 701, not at 401, the first prime at or past "
             r"its end 400$"),
            ("searched past its end", lambda c: write(
                os.path.join(c, "ranges", "0", "start3.txt"),
                edit_tally(read(os.path.join(c, "ranges", "0", "start3.txt")), 0, lambda n: n)
                .replace(b"401\r\n", b"409\r\n", 1)),
             r"its checkpoint stands at 409, not at 401"),
            ("the best span edited", lambda c: write(
                os.path.join(c, "ranges", "0", "start3.txt"),
                read(os.path.join(c, "ranges", "0", "start3.txt")).replace(b"\r\n24\r\n",
                                                                           b"\r\n26\r\n")),
             r"its checkpoint's best span 26 is not its log's 24 \(line 3\)$"),
            ("the record count edited", lambda c: write(
                os.path.join(c, "ranges", "0", "start3.txt"),
                edit_tally(read(os.path.join(c, "ranges", "0", "start3.txt")), RECORDS,
                           lambda n: n - 1)),
             r"its checkpoint's best span 24 is not its log's 18 \(line 2\)$"),
            # Files that agree with each other, which only what the check pins refutes.
            ("the log emptied, its checkpoint saying so", lambda c: forge(c, 0, []),
             r'"[^"]*/ranges/0/out3.txt" holds no record line, where \[100, 400\) holds primes: '
             r"its first triple 101:d=6 is always a record$"),
            ("the first line removed, its checkpoint agreeing",
             lambda c: forge(c, 0, records(100, 400, 0)[1:]),
             r"ranges/0/out3.txt:1: 109:d=18 is not the range's first triple 101:d=6, which its "
             r"search logs first$"),
            ("the checkpoint at the range's end, short of the first prime past it",
             lambda c: write(os.path.join(c, "ranges", "0", "start3.txt"),
                             finished_checkpoint(100, 400).replace(b"401\r\n", b"400\r\n", 1)),
             r"its checkpoint stands at 400, not at 401, the first prime at or past its end 400$"),
            ("a line at the range's end", lambda c: forge(c, 0, records(100, 400, 0) + [(400, 30)]),
             r"ranges/0/out3.txt:4: p = 400 is outside the range \[100, 400\)$"),
            ("a span that does not grow",
             lambda c: forge(c, 0, records(100, 400, 0) + [(211, 24)]),
             r"ranges/0/out3.txt:4: 211:d=24 does not grow from the line before$"),
        ]
        for what, lay_out, message in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                for k in range(3):
                    finish(campaign, k)
                good = os.path.join(scratch, "good")
                tool("init", good, "--from", str(FROM), "--to", str(TO), "--range-size",
                     str(SIZE))
                for k in range(3):
                    finish(good, k)
                lay_out(campaign)
                before = tree(scratch)
                for command in (["merge", campaign], ["compare", good, campaign],
                                ["verify", campaign]):
                    done = tool(*command)
                    self.assertEqual((done.returncode, done.stdout if command[0] != "verify"
                                      else ""), (1, ""), (command, done.stdout, done.stderr))
                    self.assertRegex(done.stderr.splitlines()[0], message)
                    self.assertRegex(done.stderr, r"\A(prime-span-campaign \w+: )?range 0")
                    if command[0] != "verify":
                        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                        self.assertEqual(tree(scratch), before)
                status = tool("status", campaign)
                self.assertEqual(status.returncode, 1)
                self.assertRegex(status.stdout, r"range 0 .* BAD: finished, but ")
                self.assertIn("frontier: 100 ", status.stdout)
                self.assertIn("best span up to the frontier: 0;", status.stdout)

    def test_stopped_ranges(self):
        """A stopped range's log may hold one line more than its checkpoint (a stop between the
        two), a true record past it; status refuses any other."""
        cases = [
            ("as a stop leaves it", lambda log: log + b"467:d=20\r\n", None),
            ("a cut line", lambda log: log + b"467:d=2", None),
            ("a forged line", lambda log: log + b"600:d=500\r\n",
             r"ranges/1/out3.txt:2: a line past its checkpoint that its search did not log$"),
            ("a line before the checkpoint", lambda log: log + b"431:d=20\r\n",
             r"ranges/1/out3.txt:2: a line past its checkpoint that its search did not log$"),
            ("two lines more", lambda log: log + b"467:d=20\r\n523:d=24\r\n",
             r"ranges/1/out3.txt:3: more lines than its checkpoint says \(1\)$"),
            ("its line removed", lambda log: None, r"holds 0 record lines, its checkpoint says 1"),
            ("its log emptied", lambda log: b"", r"holds 0 record lines, its checkpoint says 1"),
            ("moved on by hand", lambda log: (log, b"460\r\n0"),
             r"its checkpoint stands at 460 with no count of primes from the range's start$"),
            # Reset to the range's start: a stop may have logged the first record, no more.
            ("reset, as a stop before its first checkpoint leaves it",
             lambda log: (b"401:d=18\r\n", b"400\r\n0"), None),
            ("reset, its old log left in place",
             lambda log: (log_of(records(400, 700, 0)), b"400\r\n0"),
             r"ranges/1/out3.txt:2: more lines than its checkpoint at the range's start allows "
             r"\(1\): an older search's log left in place$"),
            ("reset, a later line of its old log left",
             lambda log: (b"467:d=20\r\n", b"400\r\n0"),
             r"ranges/1/out3.txt:1: 467:d=20 is not the range's first triple"),
        ]
        marks_its_run = fake_program("marks", "#!/bin/sh\ntouch ran\n")
        for what, edit, message in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                stop_midway(campaign, 1, 460)
                path = os.path.join(campaign, "ranges", "1", "out3.txt")
                log = edit(read(path))
                start = b"460"
                if isinstance(log, tuple):
                    log, checkpoint = log
                    write(os.path.join(campaign, "ranges", "1", "start3.txt"), checkpoint)
                    start = checkpoint.split(b"\r\n")[0]
                if log is None:
                    os.unlink(path)
                else:
                    write(path, log)
                done = tool("status", campaign)
                row = re.search(r"range 1 .*", done.stdout).group(0)
                if message is None:
                    self.assertEqual(done.returncode, 0, done.stdout)
                    self.assertIn(f"stopped at {start.decode()} ", row)
                else:
                    self.assertEqual(done.returncode, 1)
                    self.assertRegex(row, r"BAD: stopped, but .*" + message)
                    # run names it too, and never starts a search that would be refused.
                    done = tool("run", campaign, "1", "--program", marks_its_run)
                    self.assertEqual(done.returncode, 1)
                    self.assertRegex(done.stderr, r"\Aprime-span-campaign run: range 1: "
                                                  r"stopped, but .*" + message[:-1] +
                                     r".*: not searched\n\Z")
                    self.assertFalse(os.path.exists(os.path.join(campaign, "ranges", "1",
                                                                 "ran")))


class Compare(unittest.TestCase):
    def sweeps(self, scratch):
        campaigns = []
        for name in ("a", "b"):
            path = os.path.join(scratch, name)
            tool("init", path, "--from", str(FROM), "--to", str(TO), "--range-size", str(SIZE))
            for k in range(3):
                finish(path, k)
            campaigns.append(path)
        return campaigns

    def test_whole_checkpoints_of_checked_ranges(self):
        def checkpoint_edit(change):
            return lambda c: write(os.path.join(c, "ranges", "1", "start3.txt"),
                                   change(read(os.path.join(c, "ranges", "1", "start3.txt"))))

        cases = [
            ("the same", None, 0, "3 ranges finished in both agree\n", ""),
            ("a repeated line", lambda c: write(
                os.path.join(c, "ranges", "1", "out3.txt"),
                read(os.path.join(c, "ranges", "1", "out3.txt")) + b"523:d=24\r\n"), 0,
             "3 ranges finished in both agree\n", ""),
            ("another sum of primes", checkpoint_edit(lambda data: edit_tally(data, 2,
                                                                              lambda n: n + 2)),
             1, "", "range 1 differs: checkpoint's sum of primes: "),
            ("another count of primes", checkpoint_edit(lambda data: edit_tally(data, COUNT,
                                                                                lambda n: n + 1)),
             1, "", "range 1 differs: checkpoint's count of primes: "),
            ("only the start moved", checkpoint_edit(lambda data: b"719" + data[3:]), 1, "",
             r'prime-span-campaign compare: range 1 of "[^"]*/b": its checkpoint stands at 719, '
             r"not at 701"),
            ("another log, its checkpoint agreeing", lambda c: forge(
                c, 1, [(401, 18), (467, 20), (509, 24)]), 1, "",
             r"range 1 differs: record 3: 523:d=24 against 509:d=24"),
        ]
        for what, edit, code, out, err in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                first, second = self.sweeps(scratch)
                if edit is not None:
                    edit(second)
                done = tool("compare", first, second)
                self.assertEqual((done.returncode, done.stdout), (code, out), done.stderr)
                if err:
                    self.assertRegex(done.stderr, err)
                    self.assertEqual(len(done.stderr.splitlines()), 1)
                else:
                    self.assertEqual(done.stderr, "")

    def test_a_campaign_with_itself(self):
        with tempfile.TemporaryDirectory() as scratch:
            first, _ = self.sweeps(scratch)
            os.symlink(first, os.path.join(scratch, "link"))
            for other in (first, os.path.join(scratch, "link"), first + "/."):
                with self.subTest(other):
                    done = tool("compare", first, other)
                    self.assertEqual((done.returncode, done.stdout), (1, ""))
                    self.assertRegex(done.stderr, r"are one campaign: compare two sweeps made and "
                                                  r"run apart\n\Z")


class OddFiles(unittest.TestCase):
    def test_fifos_in_the_tools_files_places(self):
        """Nothing waits on a FIFO: campaign.txt one is refused by every command, certified.txt
        one is no certificate."""
        commands = [["tasks"], ["status"], ["merge"], ["verify"], ["run", "0"], ["compare"]]
        for command in commands:
            with self.subTest(command=command[0]), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                os.unlink(os.path.join(campaign, "campaign.txt"))
                os.mkfifo(os.path.join(campaign, "campaign.txt"))
                arguments = [command[0], campaign] + command[1:] + (
                    [campaign] if command[0] == "compare" else []) + (
                    ["--program", exits_zero()] if command[0] == "run" else [])
                done = subprocess.run([sys.executable, TOOL, *arguments], capture_output=True,
                                      text=True, timeout=20, check=False)
                self.assertEqual(done.returncode, 1)
                self.assertRegex(done.stderr, r'cannot read "[^"]*/campaign.txt": not a regular '
                                              r"file\n\Z")
        with tempfile.TemporaryDirectory() as scratch:
            campaign = new_campaign(scratch)
            finish(campaign, 0)
            os.mkfifo(os.path.join(campaign, "certified.txt"))
            done = subprocess.run([sys.executable, TOOL, "status", campaign],
                                  capture_output=True, text=True, timeout=20, check=False)
            self.assertIn("range 0      [100, 400)   finished, not checked", done.stdout)
            done = subprocess.run([sys.executable, TOOL, "verify", campaign],
                                  capture_output=True, text=True, timeout=20, check=False)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("finished, certified", tool("status", campaign).stdout)


    def test_an_unreadable_list_of_certificates(self):
        """certified.txt that cannot be read is said in one line; every range is then shown not
        checked, as where there is none."""
        def replace(make):
            def lay_out(path):
                os.unlink(path)
                make(path)
            return lay_out

        cases = [
            ("missing", os.unlink, None),
            ("a FIFO", replace(os.mkfifo), r"not a regular file"),
            ("a directory", replace(os.mkdir), r"Is a directory"),
            ("random bytes", lambda path: write(path, b"\x8f\x00\xfe 9 ok\n"),
             r'line 1 is not a certificate: "\\x8f\\x00\\xfe 9 ok"'),
            ("a line cut short", lambda path: write(path, read(path)[:-3]),
             r"its last line has no end"),
        ]
        for what, lay_out, why in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                finish(campaign, 0)
                self.assertEqual(tool("verify", campaign).returncode, 0)
                lay_out(os.path.join(campaign, "certified.txt"))
                done = subprocess.run([sys.executable, TOOL, "status", campaign],
                                      capture_output=True, text=True, timeout=20, check=False)
                self.assertEqual(done.returncode, 0)
                self.assertRegex(done.stdout, r"range 0 .* finished, not checked")
                if why is None:
                    self.assertEqual(done.stderr, "")
                else:
                    self.assertRegex(done.stderr, r'\Aprime-span-campaign status: cannot read '
                                                  r'"[^"]*/certified.txt": ' + why +
                                                  r": no range is shown as checked\n\Z")


CHATTY = """#!/usr/bin/python3
# Writes its console as the parallel program does, to a file or pipe in blocks: a progress line
# and CR per piece, each record's line; then leaves its range finished and says so.
import os, sys
sys.path.insert(0, {here!r})
import campaign_test
until = int(sys.argv[sys.argv.index("--until") + 1])
for p, d in campaign_test.records(100, until, 0):
    for piece in range(500):
        sys.stdout.write(f"i={{p + piece}} d={{d}}\\r")
    sys.stdout.write(f"{{p}}:d={{d}}    \\r\\n")
    sys.stdout.flush()
sys.stdout.write(f"i={{until}} d=7\\r" * 300 + f"the range ends at {{until}}\\r\\n")
campaign_test.finish(os.path.dirname(os.path.dirname(os.getcwd())), 0)
"""

FINISHES = """#!/usr/bin/python3
# Leaves its range finished, as the parallel program --until B does.
import os, sys
sys.path.insert(0, {here!r})
import campaign_test
start = int(open("start3.txt", "rb").read().split(b"\\r\\n")[0])
until = int(sys.argv[sys.argv.index("--until") + 1])
campaign_test.finish(os.path.dirname(os.path.dirname(os.getcwd())), 0, bounds=(start, until))
"""

# Leaves its range finished with no record and a checkpoint that says so, every count right.
EMPTIES = """#!/usr/bin/python3
import os, sys
sys.path.insert(0, {here!r})
import campaign_test
campaign_test.forge(os.path.dirname(os.path.dirname(os.getcwd())), 0, [])
"""

WAITS = """#!/usr/bin/python3
# Waits to be stopped; says by what in the file "stopped", then dies by it.
import os, signal, time
def stop(number, frame):
    open("stopped", "w").write(str(number))
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)
for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, stop)
open("started", "w").write(str(os.getpid()))
time.sleep(60)
"""


def wait_for_file(path, limit=10):
    deadline = time.monotonic() + limit
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError(f"no {path} within {limit} s")
        time.sleep(0.01)
    time.sleep(0.05)
    return read(path)


class Run(unittest.TestCase):
    """run with stand-ins for the program: it exits 0 only once the range is finished, and a
    stop reaches the search at once."""

    def test_exit_zero_only_when_finished(self):
        cases = [
            ("a program that does nothing", exits_zero(), 1,
             r'^prime-span-campaign run: range 0: "[^"]*/prime-span-records-parallel" ended with '
             r"status 0, but not finished: its checkpoint stands at 100, below its end 400\n\Z"),
            ("one that finishes the range", fake_program("finishes", FINISHES.format(here=HERE)),
             0, r"^range 0 \[100, 400\): not started, at its start\n\Z"),
            ("one that logs no record", fake_program("empties", EMPTIES.format(here=HERE)), 1,
             r'^prime-span-campaign run: range 0: "[^"]*/prime-span-records-parallel" ended with '
             r'status 0, but "[^"]*/ranges/0/out3.txt" holds no record line, where \[100, 400\) '
             r"holds primes: its first triple 101:d=6 is always a record\n\Z"),
            ("one that fails", fake_program("fails", "#!/bin/sh\nexit 3\n"), 3,
             r"^range 0 \[100, 400\): not started, at its start\n"
             r"range 0 \[100, 400\): failed: the search exited with status 3, at 100\n\Z"),
        ]
        for what, program, code, message in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                done = tool("run", campaign, "0", "--program", program)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertRegex(done.stderr.split("\n", 1)[1] if code == 1 else done.stderr,
                                 message)

    def test_an_installed_tool_runs_the_program_beside_it(self):
        """Installed (bin/ holding both, the package under share/), with no program on PATH."""
        with tempfile.TemporaryDirectory() as scratch:
            prefix = os.path.join(scratch, "prefix")
            os.makedirs(os.path.join(prefix, "bin"))
            os.makedirs(os.path.join(prefix, "share", "prime-span-records"))
            os.symlink(os.path.abspath(PACKAGE_DIR),
                       os.path.join(prefix, "share", "prime-span-records", "python"))
            installed = os.path.join(prefix, "bin", "prime-span-campaign")
            write(installed, read(TOOL))
            os.chmod(installed, 0o755)
            beside = os.path.join(prefix, "bin", "prime-span-records-parallel")
            write(beside, read(fake_program("finishes", FINISHES.format(here=HERE))))
            os.chmod(beside, 0o755)
            campaign = new_campaign(scratch)
            done = subprocess.run([sys.executable, installed, "run", campaign, "0"],
                                  capture_output=True, text=True, check=False,
                                  env=dict(os.environ, PATH="/usr/bin:/bin"))
            self.assertEqual(done.returncode, 0, done.stderr)
            status = tool("status", campaign)
            self.assertEqual(status.returncode, 0, status.stderr)
            self.assertRegex(status.stdout, r"range 0 +\[100, 400\) +finished")

    def test_a_line_per_event_where_the_console_is_no_terminal(self):
        """Into a pipe or a file (an engine's output), each record's line and the end's, as the
        program wrote them, and none of its progress lines; on a terminal, all of it; into a
        pipe that nobody reads, the search goes on to its end."""
        chatty = fake_program("chatty", CHATTY.format(here=HERE))
        found = records(100, 400, 0)
        events = b"".join(f"{p}:d={d}    \r\n".encode() for p, d in found) + \
            b"the range ends at 400\r\n"
        for output in ("a pipe", "a file", "a terminal", "a closed pipe"):
            with self.subTest(output), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                command = [sys.executable, TOOL, "run", campaign, "0", "--program", chatty]
                if output == "a pipe":
                    done = subprocess.run(command, capture_output=True, check=False)
                    seen = done.stdout
                elif output == "a file":
                    with open(os.path.join(scratch, "task.out"), "wb") as file:
                        done = subprocess.run(command, stdout=file, stderr=file, check=False)
                    seen = read(os.path.join(scratch, "task.out"))
                    self.assertEqual(seen.count(b"\n"), 1 + len(found) + 1, seen)
                    seen = seen.split(b"\n", 1)[1]
                elif output == "a terminal":
                    controller, terminal = os.openpty()
                    with os.fdopen(controller, "rb", buffering=0) as reader:
                        run = subprocess.Popen(command, stdout=terminal, stderr=subprocess.PIPE)
                        os.close(terminal)
                        seen = b""
                        while True:
                            try:
                                chunk = reader.read(65536)
                            except OSError:  # EIO: no writer left
                                break
                            if not chunk:
                                break
                            seen += chunk
                        done = subprocess.CompletedProcess(command, run.wait())
                else:
                    reader, writer = os.pipe()
                    os.close(reader)
                    done = subprocess.run(command, stdout=writer, stderr=subprocess.PIPE,
                                          check=False)
                    os.close(writer)
                    seen = None
                self.assertEqual(done.returncode, 0)
                if output == "a terminal":
                    # The line discipline turns each LF into CR LF.
                    self.assertEqual(seen.count(b"i="), 500 * len(found) + 300)
                    self.assertTrue(seen.endswith(b"the range ends at 400\r\r\n"), seen[-100:])
                elif seen is not None:
                    self.assertEqual(seen, events)
                self.assertRegex(tool("status", campaign).stdout, r"range 0 +\[100, 400\) +finished")

    def test_a_failing_standard_error_loses_its_lines_not_the_search(self):
        """Full, its reader gone or closed (never taken for standard output): the search goes on
        to its end, and standard output holds the events alone."""
        chatty = fake_program("chatty", CHATTY.format(here=HERE))
        events = b"".join(f"{p}:d={d}    \r\n".encode() for p, d in records(100, 400, 0)) + \
            b"the range ends at 400\r\n"
        for output in ("a full disk", "a pipe without a reader", "closed"):
            with self.subTest(output), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                reader, writer = os.pipe()
                os.close(reader)
                if output == "a full disk":
                    os.close(writer)
                    writer = os.open("/dev/full", os.O_WRONLY)
                stderr = {"preexec_fn": lambda: os.close(2)} if output == "closed" else \
                    {"stderr": writer}
                done = subprocess.run([sys.executable, TOOL, "run", campaign, "0", "--program",
                                       chatty], stdout=subprocess.PIPE, check=False, **stderr)
                os.close(writer)
                self.assertEqual((done.returncode, done.stdout), (0, events))
                self.assertRegex(tool("status", campaign).stdout,
                                 r"range 0 +\[100, 400\) +finished")

    def test_a_stop_reaches_the_search(self):
        waits = fake_program("waits", WAITS)
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL):
            with self.subTest(signal.Signals(number).name), \
                    tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                directory = os.path.join(campaign, "ranges", "0")
                run = subprocess.Popen([sys.executable, TOOL, "run", campaign, "0", "--program",
                                        waits], stderr=subprocess.DEVNULL)
                search = int(wait_for_file(os.path.join(directory, "started")))
                run.send_signal(number)
                self.assertEqual(run.wait(timeout=10), -number)
                # Killed, the tool cannot pass it on: the kernel's SIGTERM on its death does.
                expected = signal.SIGTERM if number == signal.SIGKILL else number
                self.assertEqual(int(wait_for_file(os.path.join(directory, "stopped"))),
                                 expected)
                deadline = time.monotonic() + 10
                while os.path.exists(f"/proc/{search}") and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertFalse(os.path.exists(f"/proc/{search}/cmdline") and
                                 read(f"/proc/{search}/cmdline"), "the search goes on")


class InitStopped(unittest.TestCase):
    def test_a_stopped_init_leaves_nothing(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(number).name), \
                    tempfile.TemporaryDirectory() as scratch:
                init = subprocess.Popen([sys.executable, TOOL, "init", os.path.join(scratch, "c"),
                                         "--from", "0", "--to", str(10**9), "--range-size",
                                         str(10**4)], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 10
                while not os.listdir(scratch) and time.monotonic() < deadline:
                    time.sleep(0.005)
                time.sleep(0.05)
                init.send_signal(number)
                self.assertEqual(init.wait(timeout=30), -number)
                self.assertEqual(os.listdir(scratch), [])

    def test_what_a_killed_init_left_is_removed(self):
        with tempfile.TemporaryDirectory() as scratch:
            abandoned = os.path.join(scratch, ".c.init-abandoned")
            held = os.path.join(scratch, ".c.init-held")
            for path in (abandoned, held):
                os.makedirs(os.path.join(path, "ranges", "0"))
            descriptor = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX)  # an init still laying it out
                new_campaign(scratch)
                self.assertEqual(sorted(os.listdir(scratch)), [".c.init-held", "c"])
            finally:
                os.close(descriptor)

    def test_what_another_user_left_is_kept(self):
        """A directory named as an init's temp directory but another's (as in /tmp) is not
        removed."""
        if os.geteuid() != 0:
            self.skipTest("a directory of another user is made as root")
        with tempfile.TemporaryDirectory() as scratch:
            others = os.path.join(scratch, ".c.init-others")
            os.makedirs(os.path.join(others, "ranges", "0"))
            os.chown(others, 65534, 65534)
            new_campaign(scratch)
            self.assertEqual(sorted(os.listdir(scratch)), [".c.init-others", "c"])
            self.assertEqual(os.listdir(others), ["ranges"])


# An init that waits a second once its temp directory is made (argv[3] "made") or once it is
# opened, before it is locked ("opened"): the window in which another init's cleanup of what
# killed inits left can see it, which is otherwise some microseconds wide. Says when it is in the
# window by making the file argv[2].
WAITING_INIT = """
import fcntl, os, sys, time
sys.path.insert(0, sys.argv[1])
import prime_span.layout as layout
from prime_span.campaign_cli import main
def wait():
    if not os.path.exists(sys.argv[2]):
        open(sys.argv[2], "w").close()
        time.sleep(1)
made, lock = layout.tempfile.mkdtemp, fcntl.flock
def mkdtemp(**options):
    path = made(**options)
    if sys.argv[3] == "made":
        wait()
    return path
def flock(descriptor, operation):
    if sys.argv[3] == "opened" and operation == fcntl.LOCK_EX:
        wait()
    return lock(descriptor, operation)
layout.tempfile.mkdtemp, layout.fcntl.flock = mkdtemp, flock
sys.exit(main(sys.argv[4:], sys.argv[0]))
"""


class ConcurrentInits(unittest.TestCase):
    """Two inits of one campaign at once: one makes it, whole, the other says it is there; no
    temp directory is left and neither removes the other's."""

    def assert_one_campaign(self, scratch, results):
        made = [done for done in results if done.returncode == 0]
        self.assertEqual(len(made), 1, [done.stderr for done in results])
        for done in results:
            if done.returncode != 0:
                self.assertRegex(done.stderr, r'\Aprime-span-campaign init: "[^"]*/c" already '
                                              r"holds a campaign\n\Z")
        self.assertEqual(os.listdir(scratch), ["c"])
        self.assertEqual(sorted(os.listdir(os.path.join(scratch, "c", "ranges")), key=int),
                         [str(k) for k in range(50)])
        self.assertEqual(tool("status", os.path.join(scratch, "c")).returncode, 0)

    def test_one_waits_between_making_its_directory_and_locking_it(self):
        for window in ("made", "opened"):
            with self.subTest(window), tempfile.TemporaryDirectory() as scratch:
                self.init_in_the_window(scratch, window)

    def init_in_the_window(self, scratch, window):
        """An init waits in its window while another runs."""
        marker = os.path.join(scratch, "..", os.path.basename(scratch) + ".in-window")
        arguments = ["init", os.path.join(scratch, "c"), "--from", "0", "--to", "5000",
                     "--range-size", "100"]
        try:
            waiting = subprocess.Popen([sys.executable, "-c", WAITING_INIT, PACKAGE_DIR,
                                        marker, window, *arguments], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            wait_for_file(marker)
            other = tool(*arguments)
            out, errors = waiting.communicate(timeout=30)
        finally:
            if os.path.exists(marker):
                os.unlink(marker)
        self.assert_one_campaign(scratch, [other, subprocess.CompletedProcess(
            arguments, waiting.returncode, out, errors)])

    def test_two_at_once_many_times(self):
        for round in range(30):
            with self.subTest(round=round), tempfile.TemporaryDirectory() as scratch:
                arguments = [sys.executable, TOOL, "init", os.path.join(scratch, "c"), "--from",
                             "0", "--to", "5000", "--range-size", "100"]
                inits = [subprocess.Popen(arguments, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True) for _ in range(2)]
                results = []
                for init in inits:
                    out, errors = init.communicate(timeout=30)
                    results.append(subprocess.CompletedProcess(arguments, init.returncode, out,
                                                               errors))
                self.assert_one_campaign(scratch, results)


LOOKER = """
import sys, time
sys.path.insert(0, sys.argv[1])
from prime_span.durable import is_locked
seen = set()
deadline = time.monotonic() + float(sys.argv[3])
while time.monotonic() < deadline:
    seen.add(is_locked(sys.argv[2]))
print(sorted(seen))
"""


# Run in a mount namespace of its own (so that nothing stays mounted if it is killed): a btrfs
# file system on a loop device, with a subvolume, where a directory's st_dev is the subvolume's and
# not the device that /proc/locks shows, and inode numbers repeat from one subvolume to another.
ON_BTRFS = """
import fcntl, os, subprocess, sys
sys.path.insert(0, sys.argv[1])
from prime_span.durable import held_locks, is_locked
root = sys.argv[2]
image, top = os.path.join(root, "image"), os.path.join(root, "top")
with open(image, "wb") as file:
    file.truncate(300 * 2**20)
os.mkdir(top)
for command in (["mkfs.btrfs", "-q", image], ["mount", "-o", "loop", image, top]):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"{command[0]}: {done.stderr.strip()}")
        sys.exit(3)
subprocess.run(["btrfs", "subvolume", "create", os.path.join(top, "sub")], check=True,
               capture_output=True)
here, there = os.path.join(top, "sub", "ranges-0"), os.path.join(top, "ranges-0")
os.mkdir(here)
os.mkdir(there)
status = os.stat(here)
holder = subprocess.Popen([sys.executable, "-c", "import fcntl, os, sys; "
                           "d = os.open(sys.argv[1], os.O_RDONLY); fcntl.flock(d, fcntl.LOCK_EX); "
                           "print(flush=True); sys.stdin.read()", here],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
holder.stdout.readline()
own = (os.major(status.st_dev), os.minor(status.st_dev), status.st_ino)
print("st_dev shown" if own in held_locks() else "st_dev not shown",
      "same inode" if os.stat(there).st_ino == status.st_ino else "other inode",
      is_locked(here), is_locked(there))
holder.stdin.close()
holder.wait()
print(is_locked(here))
"""


class Locks(unittest.TestCase):
    def test_on_btrfs(self):
        """A search's lock on a directory in a btrfs subvolume is seen, and not taken for that of
        a directory of the same inode number in another subvolume."""
        if os.geteuid() != 0:
            self.skipTest("mounting a file system needs root")
        for command in ("mkfs.btrfs", "btrfs", "unshare"):
            if not shutil.which(command):
                self.skipTest(f"no {command} here (Debian's btrfs-progs, util-linux)")
        probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True,
                               check=False)
        if probe.returncode != 0:
            self.skipTest(f"no mount namespace here: {probe.stderr.strip()}")
        with tempfile.TemporaryDirectory() as scratch:
            done = subprocess.run(["unshare", "--mount", "--propagation", "private",
                                   sys.executable, "-c", ON_BTRFS, PACKAGE_DIR, scratch],
                                  capture_output=True, text=True, timeout=60, check=False)
            if done.returncode == 3:
                self.skipTest(f"no btrfs on a loop device here: {done.stdout.strip()}")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout, "st_dev not shown same inode True False\nFalse\n")

    def test_the_device_that_the_table_of_locks_shows(self):
        """The device of the mount a directory is on, as /proc/self/mountinfo and /proc/locks
        show it (on btrfs, not the subvolume's st_dev): the longest mount point above the path,
        the later of two at one point, escapes read."""
        sys.path.insert(0, PACKAGE_DIR)
        from prime_span.durable import device_of_mount
        table = (b"22 1 254:0 / / rw - ext4 /dev/vda rw\n"
                 b"30 22 0:41 / /data rw - btrfs /dev/vdb rw\n"
                 b"31 30 0:41 /home /data/home rw - btrfs /dev/vdb rw\n"
                 b"32 22 0:50 / /data/my\\040c1 rw - tmpfs none rw\n"
                 b"33 22 0:51 / /datum rw - tmpfs none rw\n"
                 b"34 30 0:52 / /data/home rw - tmpfs none rw\n")
        cases = [(b"/data/c1/ranges/0", (0, 41)), (b"/data", (0, 41)),
                 (b"/data/home/c1", (0, 52)), (b"/data/my c1/ranges/3", (0, 50)),
                 (b"/datum/c1", (0, 51)), (b"/data-old/c1", (254, 0)), (b"/", (254, 0))]
        for path, device in cases:
            with self.subTest(path=path):
                self.assertEqual(device_of_mount(table, path), device)
        self.assertIsNone(device_of_mount(b"garbage\n", b"/data"))

    def test_looking_never_refuses_a_starting_search(self):
        """A search starts as the program does (its directory's flock, LOCK_EX | LOCK_NB) again
        and again while status looks at the lock in a tight loop: no start is refused, and the
        look sees the lock."""
        with tempfile.TemporaryDirectory() as scratch:
            looker = subprocess.Popen([sys.executable, "-c", LOOKER, PACKAGE_DIR, scratch, "2"],
                                      stdout=subprocess.PIPE, text=True)
            refused = starts = 0
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                descriptor = os.open(scratch, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    starts += 1
                    time.sleep(0.0005)
                except BlockingIOError:
                    refused += 1
                finally:
                    os.close(descriptor)
            seen = looker.communicate(timeout=10)[0]
            self.assertEqual(refused, 0, f"{refused} of {refused + starts} starts refused")
            self.assertEqual(seen.strip(), "[False, True]")


def set_times(campaign, ages):
    """Each range k's checkpoint in `ages` written ages[k] seconds ago."""
    now = time.time()
    for k, age in ages.items():
        path = os.path.join(campaign, "ranges", str(k), "start3.txt")
        os.utime(path, (now - age, now - age))


class Status(unittest.TestCase):
    def test_every_state(self):
        with tempfile.TemporaryDirectory() as scratch:
            campaign = os.path.join(scratch, "c")
            tool("init", campaign, "--from", "100", "--to", "1300", "--range-size", "300")
            finish(campaign, 0)
            stop_midway(campaign, 2, 850)
            stop_midway(campaign, 3, 1200)
            set_times(campaign, {0: 3 * 86400 + 7300, 2: 2, 3: 5430})
            descriptor = os.open(os.path.join(campaign, "ranges", "2"), os.O_RDONLY)
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX)
                stop_midway(campaign, 1, 475)
                set_times(campaign, {1: 130})
                done = tool("status", campaign)
            finally:
                os.close(descriptor)
            self.assertEqual(done.returncode, 0, done.stderr)
            below = max(d for _, d in records(100, 400, 0))
            beyond = max(records(400, 475, 0) + records(700, 850, 0) + records(1000, 1200, 0),
                         key=lambda record: record[1])  # the first with the largest span
            self.assertEqual(done.stdout.splitlines(), [
                "campaign [100, 1300) in 4 ranges of 300; best span to beat 0",
                "  range 0      [100, 400)    finished, not checked          moved 3 d 2 h ago",
                "  range 1      [400, 700)    stopped at 475 (25.0%)         moved 2 min ago",
                "  range 2      [700, 1000)   searching now, at 850 (50.0%)  moved 2 s ago",
                "  range 3      [1000, 1300)  stopped at 1200 (66.7%)        moved 1 h 30 min ago",
                "totals: 1 finished, 1 searching, 2 stopped; 725 of 1200 integers searched "
                "(60.4%)",
                "rate: not known yet: no look of status a minute old or more is kept (this one "
                "is, for the next)",
                "end: not known: the rate is not known yet",
                "frontier: 400 (contiguous from 100); range 1 stops it: stopped at 475 (25.0%)",
                f"best span up to the frontier: {below}; beyond it: {beyond[1]} at p = "
                f"{beyond[0]} (range {(beyond[0] - 100) // 300})",
            ])

    def test_many_ranges_in_runs(self):
        """Past 20 ranges, a run of ranges in one state shares a line, with when the last of them
        moved; a stopped one does not."""
        with tempfile.TemporaryDirectory() as scratch:
            campaign = os.path.join(scratch, "c")
            tool("init", campaign, "--from", "100", "--to", "1100", "--range-size", "40")
            for k in range(10):
                finish(campaign, k, bounds=(100 + 40 * k, 140 + 40 * k))
            stop_midway(campaign, 10, 510, size=40)
            stop_midway(campaign, 11, 545, size=40)
            set_times(campaign, {**{k: 7200 - 60 * k for k in range(10)}, 10: 30, 11: 90})
            lines = tool("status", campaign).stdout.splitlines()
            self.assertEqual(lines[1:5], [
                "  ranges 0-9   [100, 500)    finished, not checked   moved 1 h 51 min ago",
                "  range 10     [500, 540)    stopped at 510 (25.0%)  moved 30 s ago",
                "  range 11     [540, 580)    stopped at 545 (12.5%)  moved 1 min ago",
                "  ranges 12-24 [580, 1100)   not started",
            ])



# ---- What a hostile user puts in the tool's places --------------------------------------------

def pack_of(k, low, high, checkpoint, log):
    """A range's files as the host sends them back, made by the tool's own pack()."""
    sys.path.insert(0, PACKAGE_DIR)
    from prime_span.formats import pack
    return pack(k, low, high, checkpoint, log)


# An ssh for ssh-range that answers with the pack in the file it is given, whatever it is asked.
ANSWERS = "#!/bin/sh\ncat \"$1\"\n"
# An ssh for ssh-range that runs the host's command here, as sshd would on the host.
RUNS_HERE = "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done\nshift 2\nexec /bin/sh -c \"$*\"\n"
# The host's program: leaves the range it is given finished, as --until does.
HOST_FINISHES = """#!/usr/bin/python3
import sys
sys.path.insert(0, {here!r})
import campaign_test
low = int(open("start3.txt", "rb").read().split(b"\\r\\n")[0])
high = int(sys.argv[sys.argv.index("--until") + 1])
open("start3.txt", "wb").write(campaign_test.finished_checkpoint(low, high))
open("out3.txt", "wb").write(campaign_test.log_of(campaign_test.records(low, high, 0)))
"""


def script(name, text):
    """A stand-in command in the test's own directory of them."""
    path = os.path.join(FAKES.name, name)
    if not os.path.exists(path):
        write(path, text.encode())
        os.chmod(path, 0o755)
    return path


class Staging(unittest.TestCase):
    """.taking and .staging, the names a set of a search's files is staged under (a range's
    returned files, a merge's in the campaign directory), as links to a victim directory or as
    directories the tool did not make: every command leaves the victim and the directory's files
    as they are."""

    def test_a_stop_while_a_staged_set_is_thrown_away(self):
        """Stopped after any one removal, a staged set that is being thrown away is still the
        tool's (its mark goes last), so the next reader throws the rest away."""
        sys.path.insert(0, PACKAGE_DIR)
        from prime_span import file_set
        files = {"start3.txt": b"1009\r\n0", "out3.txt": b"2:d=3\r\n",
                 "gap.txt": b"2:g=1 k=1\r\n"}
        for stop_after in range(len(files) + 1):
            with self.subTest(stop_after=stop_after), tempfile.TemporaryDirectory() as scratch:
                staging = file_set.stage_files(scratch, files, "a test's files")
                removals = []
                unlink = os.unlink

                def stopping_unlink(path, *args, **kwargs):
                    if len(removals) == stop_after:
                        raise KeyboardInterrupt
                    removals.append(path)
                    return unlink(path, *args, **kwargs)

                with mock.patch("os.unlink", stopping_unlink):
                    try:
                        file_set.discard_staged(scratch)
                    except KeyboardInterrupt:
                        pass
                if os.path.lexists(staging):
                    self.assertTrue(file_set.is_staged(staging), os.listdir(staging))
                file_set.discard_staged(scratch)
                self.assertFalse(os.path.lexists(staging))

    def test_links_and_strangers_at_the_staging_names(self):
        def link(name):
            return lambda path, victim: os.symlink(victim, os.path.join(path, name))

        def stranger(name, owner=None, marked=False):
            def make(path, _victim):
                directory = os.path.join(path, name)
                os.mkdir(directory)
                for inside in ("start3.txt", "out3.txt") + ((".prime-span-files",) if marked
                                                            else ()):
                    write(os.path.join(directory, inside), b"1009\r\n0" if inside ==
                          "start3.txt" else b"")
                if owner is not None:
                    os.chown(directory, owner, owner)
            return make

        refused = r'"[^"]*/{where}\.taking" was not staged by this tool'
        cases = [
            # (what, make it, whether every command refuses it)
            (".taking a link to the victim", link(".taking"), False),
            (".staging a link to the victim", link(".staging"), False),
            (".taking a directory without the mark", stranger(".taking"), True),
            (".staging a directory without the mark", stranger(".staging"), False),
        ]
        if os.geteuid() == 0:
            cases.append((".taking another's directory, marked",
                          stranger(".taking", owner=65534, marked=True), True))
        answers = script("answers", ANSWERS)
        commands = [["status"], ["merge"], ["verify"], ["run", "2", "--program", exits_zero()],
                    ["ssh-range", "2", "--host", "h", "--ssh", "/bin/false"]]
        for place, where in (("ranges/2", "ranges/2/"), ("the campaign directory", "c/")):
            for what, make, refusing in cases:
                with self.subTest(what, place=place), \
                        tempfile.TemporaryDirectory() as scratch:
                    victim = os.path.join(scratch, "victim")
                    os.mkdir(victim)
                    write(os.path.join(victim, "start3.txt"), b"1009\r\n0")
                    write(os.path.join(victim, "out3.txt"), b"3:d=4\r\n")
                    campaign = new_campaign(scratch)
                    for k in range(3):
                        finish(campaign, k)
                    tool("merge", campaign)
                    path = os.path.join(campaign, "ranges", "2") if place == "ranges/2" \
                        else campaign
                    before, victim_before = tree(path), tree(victim)
                    make(path, victim)
                    for command in commands:
                        done = tool(command[0], campaign, *command[1:])
                        self.assertEqual(tree(victim), victim_before, command)
                        self.assertEqual({name: kind for name, kind in tree(path).items()
                                          if name.startswith(("start3", "out3"))},
                                         {name: kind for name, kind in before.items()
                                          if name.startswith(("start3", "out3"))}, command)
                        self.assertNotIn("Traceback", done.stderr)
                        if refusing:
                            self.assertEqual(done.returncode, 1, command)
                            self.assertRegex(done.stderr + done.stdout,
                                             refused.format(where=where))
                    status = tool("status", campaign)
                    if not refusing:
                        self.assertRegex(status.stdout, r"range 2 .*finished")
                    elif place == "ranges/2":
                        self.assertRegex(status.stdout, r"range 2 .*BAD: " +
                                         refused.format(where=where))
                    # A link is removed, never followed; a directory not the tool's is kept.
                    self.assertFalse(any(os.path.islink(os.path.join(path, name))
                                         for name in os.listdir(path)))
                    if place != "ranges/2":
                        continue
                    # ssh-range stages its own pair there, and takes it, only where the name is
                    # free.
                    pair = (finished_checkpoint(700, 1000), log_of(records(700, 1000, 0)))
                    sent = os.path.join(scratch, "pack")
                    write(sent, pack_of(2, 700, 1000, *pair))
                    done = tool("ssh-range", campaign, "2", "--host", "h", "--ssh",
                                f"{answers} {sent}")
                    if not refusing:
                        self.assertEqual(done.returncode, 0, done.stderr)
                    else:
                        self.assertEqual(done.returncode, 1)
                        self.assertRegex(done.stderr, refused.format(where=where))
                    self.assertEqual(tree(victim), victim_before)


    def test_files_being_put_in_place_seen_by_a_reader_who_cannot_write(self):
        """A take that a kill left half done (the checkpoint the link to nothing), looked at by
        another user: no fault of the range's, nothing to remove, its owner's next command
        puts the files in place."""
        if os.geteuid() != 0:
            self.skipTest("another user is taken on as root")
        sys.path.insert(0, PACKAGE_DIR)
        from prime_span import file_set
        with tempfile.TemporaryDirectory() as scratch:
            os.chmod(scratch, 0o755)
            campaign = new_campaign(scratch)
            for k in (0, 2):
                finish(campaign, k)
            path = os.path.join(campaign, "ranges", "1")
            file_set.stage_files(path, {"start3.txt": finished_checkpoint(400, 700),
                                        "out3.txt": log_of(records(400, 700, 0))}, "the files")
            os.rename(os.path.join(path, ".staging"), os.path.join(path, ".taking"))
            os.unlink(os.path.join(path, "start3.txt"))
            os.symlink(file_set.UNSET_TARGET, os.path.join(path, "start3.txt"))
            for parent, directories, _ in os.walk(scratch):
                for name in directories:
                    os.chmod(os.path.join(parent, name), 0o755)
            before = tree(scratch)

            def as_another(*arguments):
                # This machine's Python, which another user may run.
                return subprocess.run(["/usr/bin/python3", TOOL, *arguments], capture_output=True,
                                      text=True, check=False, cwd="/",
                                      preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)))

            pending = (rf'range 1: "{re.escape(path)}/\.taking": files being put in place \(a '
                       r"command of the campaign tool stopped midway\); its owner's next command "
                       r"in this campaign puts them in place")
            status = as_another("status", campaign)
            self.assertEqual(status.returncode, 0, status.stdout + status.stderr)
            self.assertRegex(status.stdout, r"range 1 .*  " + pending.removeprefix("range 1: "))
            self.assertIn("range 1 stops it: its files are being put in place", status.stdout)
            for command in ("verify", "merge"):
                done = as_another(command, campaign)
                self.assertEqual(done.returncode, 1, command)
                self.assertRegex(done.stderr, pending if command == "verify" else
                                 pending.removeprefix("range 1: "))
            for done in (status, as_another("verify", campaign), as_another("merge", campaign)):
                self.assertNotIn("remove", done.stdout + done.stderr)
                self.assertNotIn("BAD", done.stdout)
            self.assertEqual(tree(scratch), before)
            # Its owner's next command puts them in place.
            self.assertRegex(tool("status", campaign).stdout, r"range 1 .* finished, not checked")
            self.assertFalse(os.path.lexists(os.path.join(path, ".taking")))

    def test_files_taken_over_a_search_that_went_on(self):
        """A set taken (a merge's, a host's return) but not put in place when a stop came, and
        then a search in the directory by hand took its checkpoint past the set's: never put in
        place over it, but named, the search's files kept. (One that stands no further, such as
        a range finished by hand, is replaced: ssh's Taking tests.)"""
        sys.path.insert(0, PACKAGE_DIR)
        from prime_span import file_set
        for place in ("the campaign directory", "ranges/1"):
            with self.subTest(place), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                for k in range(3):
                    finish(campaign, k)
                self.assertEqual(tool("merge", campaign).returncode, 0)
                path = campaign if place != "ranges/1" else os.path.join(campaign, "ranges", "1")
                file_set.stage_files(path, {"start3.txt": read(os.path.join(path, "start3.txt")),
                                            "out3.txt": b"101:d=6\r\n"}, "the files")
                os.rename(os.path.join(path, ".staging"), os.path.join(path, ".taking"))
                # The search by hand: its checkpoint moved on, a record logged.
                start, rest = read(os.path.join(path, "start3.txt")).split(b"\r\n", 1)
                write(os.path.join(path, "start3.txt"), b"%d\r\n" % (int(start) + 4) + rest)
                with open(os.path.join(path, "out3.txt"), "ab") as log:
                    log.write(b"1327:d=34\r\n")
                before = tree(path)
                refused = (rf'"{re.escape(path)}/start3.txt" has gone past the files taken '
                           rf'into "{re.escape(path)}/\.taking" \(a search went on in '
                           rf'"{re.escape(path)}"\?\): not put in place; remove '
                           rf'"{re.escape(path)}/\.taking" to keep the files there')
                for command in ("status", "merge", "verify"):
                    done = tool(command, campaign)
                    self.assertEqual(done.returncode, 1, command)
                    self.assertRegex(done.stdout + done.stderr, refused)
                    self.assertEqual(tree(path), before, command)


def huge(path):
    """A sparse file of 3 GB at path, in place of whatever was there."""
    if os.path.lexists(path):
        os.unlink(path)
    with open(path, "wb") as file:
        file.truncate(3 * 2**30)


def within_memory(limit=2_000_000 * 1024):
    """For a child: at most `limit` bytes of address space, as ulimit -v 2000000 gives."""
    import resource
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


REPORT = os.path.join(HERE, "..", "scripts", "report.py")


class HugeFiles(unittest.TestCase):
    """A 3 GB file in the place of one of the tool's, under a limit of 2 GB of memory: each
    command says in one line what is wrong, never reads it whole."""

    def test_every_command_says_so_in_one_line(self):
        too_large = r"3221225472 bytes, more than a (checkpoint|record log|campaign description) " \
                    r"holds \(\d+ at most\)"
        everywhere = ["status", "merge", "verify", "compare", "run", "ssh-range"]
        cases = [
            # (what, the file, commands, exit status)
            ("a stopped range's checkpoint", "ranges/1/start3.txt", everywhere, 1),
            ("a finished range's log", "ranges/0/out3.txt", everywhere, 1),
            ("the campaign description", "campaign.txt", everywhere, 1),
            ("the merged log", "out3.txt", ["merge"], 1),
        ]
        for what, name, commands, code in cases:
            for command in commands:
                with self.subTest(what, command=command), \
                        tempfile.TemporaryDirectory() as scratch:
                    campaign = new_campaign(scratch)
                    finish(campaign, 0)
                    stop_midway(campaign, 1, 460)
                    huge(os.path.join(campaign, name))
                    k = name.split("/")[1] if name.startswith("ranges/") else "1"
                    arguments = {"compare": [campaign, campaign + "-other"],
                                 "run": [campaign, k, "--program", exits_zero()],
                                 "ssh-range": [campaign, k, "--host", "h", "--ssh", "/bin/false"]
                                 }.get(command, [campaign])
                    if command == "compare":
                        tool("init", campaign + "-other", "--from", str(FROM), "--to", str(TO),
                             "--range-size", str(SIZE))
                        finish(campaign + "-other", 0)
                    done = subprocess.run([sys.executable, TOOL, command, *arguments],
                                          capture_output=True, text=True, check=False,
                                          preexec_fn=within_memory())
                    self.assertEqual(done.returncode, code, done.stderr)
                    self.assertRegex(done.stderr + done.stdout, too_large)
                    if command != "status":
                        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        with tempfile.TemporaryDirectory() as scratch:
            campaign = new_campaign(scratch)
            finish(campaign, 0)
            huge(os.path.join(campaign, "certified.txt"))
            done = subprocess.run([sys.executable, TOOL, "status", campaign],
                                  capture_output=True, text=True, check=False,
                                  preexec_fn=within_memory())
            self.assertEqual(done.returncode, 0)
            self.assertRegex(done.stderr, r'\Aprime-span-campaign status: cannot read '
                                          r'"[^"]*/certified.txt": 3221225472 bytes, more than a '
                                          r"list of certificates holds \(32000000 at most\): no "
                                          r"range is shown as checked\n\Z")
            self.assertIn("finished, not checked", done.stdout)

    def test_report(self):
        with tempfile.TemporaryDirectory() as scratch:
            for options in (["--verify"], ["--no-plot"], ["--bfile", "spans"]):
                with self.subTest(options=options):
                    huge(os.path.join(scratch, "out3.txt"))
                    done = subprocess.run([sys.executable, REPORT, scratch, *options],
                                          capture_output=True, text=True, check=False,
                                          preexec_fn=within_memory())
                    self.assertEqual((done.returncode, done.stdout), (1, ""))
                    self.assertRegex(done.stderr, r'^cannot read "[^"]*/out3.txt": 3221225472 '
                                                  r"bytes, more than a record log holds "
                                                  r"\(1048576 at most\)\n\Z")
            write(os.path.join(scratch, "out3.txt"), log_of(records(100, 400, 0)))
            huge(os.path.join(scratch, "start3.txt"))
            done = subprocess.run([sys.executable, REPORT, scratch, "--no-plot"],
                                  capture_output=True, text=True, check=False,
                                  preexec_fn=within_memory())
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertIn("start3.txt is unreadable", done.stdout)


class SmallMemory(unittest.TestCase):
    """Files read in buffers the size of what they hold, a b-file one line at a time, and memory
    that runs out all the same said in one line."""

    def test_status_under_a_small_limit(self):
        with tempfile.TemporaryDirectory() as scratch:
            campaign = new_campaign(scratch)
            finish(campaign, 0)
            stop_midway(campaign, 1, 460)
            write(os.path.join(campaign, "certified.txt"), b"")
            done = subprocess.run([sys.executable, TOOL, "status", campaign],
                                  capture_output=True, text=True, check=False,
                                  preexec_fn=within_memory(50_000 * 1024))
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertRegex(done.stdout, r"range 1 .* stopped at 460")

    def test_a_long_bfile(self):
        with tempfile.TemporaryDirectory() as scratch:
            finish_directory = os.path.join(scratch, "d")
            os.mkdir(finish_directory)
            found = records(2, LIMIT, 0)
            write(os.path.join(finish_directory, "out3.txt"), log_of(found))
            write(os.path.join(finish_directory, "start3.txt"),
                  f"{first_prime_from(LIMIT - 100)}\r\n{found[-1][1]}".encode())
            # The log's terms, then a million more, each past where the search has come.
            bfile = os.path.join(scratch, "b031133.txt")
            write(bfile, "".join(f"{n} {p}\n" for n, (p, _) in enumerate(found, 1)).encode() +
                  "".join(f"{n} {10**9 + 2 * n}\n"
                          for n in range(len(found) + 1, len(found) + 1_000_001)).encode())
            for limit, expected in ((150_000, None), (35_000, "out of memory")):
                with self.subTest(limit=limit):
                    done = subprocess.run([sys.executable, REPORT, finish_directory, "--bfile",
                                           "A031133", "--against", bfile], capture_output=True,
                                          text=True, check=False,
                                          preexec_fn=within_memory(limit * 1024))
                    if expected is None:
                        self.assertEqual((done.returncode, done.stderr), (0, ""))
                        self.assertIn(f"goes 1000000 terms further: n = {len(found) + 1} to "
                                      f"{len(found) + 1_000_000}, up to "
                                      f"{10**9 + 2 * (len(found) + 1_000_000)}", done.stdout)
                    else:
                        self.assertEqual(done.returncode, 1)
                        self.assertRegex(done.stderr, r"\Areport.py: out of memory \(Cannot "
                                                      r"allocate memory\): raise the limit on "
                                                      r"memory \(ulimit -v\) or free some\n\Z")


class Installed(unittest.TestCase):
    """The tool installed where its user may write (bin/, and the package under share/), run
    on the campaign's side and as a host: nothing is written beside it."""

    def test_nothing_is_written_beside_the_installed_tool(self):
        import shutil
        with tempfile.TemporaryDirectory() as scratch:
            prefix = os.path.join(scratch, "prefix")
            os.makedirs(os.path.join(prefix, "bin"))
            shutil.copytree(os.path.join(PACKAGE_DIR, "prime_span"),
                            os.path.join(prefix, "share", "prime-span-records", "python",
                                         "prime_span"),
                            ignore=shutil.ignore_patterns("__pycache__"))
            shutil.copy(REPORT, os.path.join(prefix, "share", "prime-span-records"))
            installed = os.path.join(prefix, "bin", "prime-span-campaign")
            shutil.copy(TOOL, installed)
            program = os.path.join(prefix, "bin", "prime-span-records-parallel")
            write(program, HOST_FINISHES.format(here=HERE).encode())
            os.chmod(program, 0o755)
            installed_tree = tree(prefix)
            campaign = new_campaign(scratch)
            runs_here = script("runs-here", RUNS_HERE)

            def run(*arguments):
                done = subprocess.run([sys.executable, *arguments], capture_output=True,
                                      text=True, check=False,
                                      env={n: v for n, v in os.environ.items()
                                           if n != "PYTHONDONTWRITEBYTECODE"})
                self.assertNotIn("Traceback", done.stderr)
                return done

            # The host's side, through an ssh that runs the host's command here.
            done = run(installed, "ssh-range", campaign, "1", "--host", "h", "--ssh", runs_here,
                       "--remote-tool", installed)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("taken from h, checked", done.stdout)
            for command in (["status", campaign], ["merge", campaign], ["verify", campaign],
                            ["run", campaign, "0"], ["tasks", campaign]):
                run(installed, *command)
            run(os.path.join(prefix, "share", "prime-span-records", "report.py"), campaign,
                "--verify")
            self.assertEqual(tree(prefix), installed_tree)


def cpu_seconds(pid):
    """The CPU seconds process pid has used, all its threads; 0 once it is gone."""
    try:
        fields = read(f"/proc/{pid}/stat").rsplit(b")", 1)[1].split()
    except OSError:
        return 0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_of(pid):
    try:
        return [int(child) for child in read(f"/proc/{pid}/task/{pid}/children").split()]
    except OSError:
        return []


def high_range_campaign(scratch):
    """One range [10^17, 10^17 + 10^6) finished, its files agreeing with each other but for its
    count: checking it counts primes up to 10^17, which takes seconds."""
    sys.path.insert(0, PACKAGE_DIR)
    from prime_span.primality import next_prime_at_or_after
    low, high = 10**17, 10**17 + 10**6
    campaign = os.path.join(scratch, "high")
    tool("init", campaign, "--from", str(low), "--to", str(high), "--range-size", str(high - low))
    p = next_prime_at_or_after(low)
    r = next_prime_at_or_after(next_prime_at_or_after(p + 1) + 1)
    log = f"{p}:d={r - p}\r\n".encode()
    checkpoint = f"{next_prime_at_or_after(high)}\r\n{r - p}\r\n{low} 1 0 1 {fnv1a(log)}".encode()
    return campaign, (low, high), checkpoint, log


class CountStopped(unittest.TestCase):
    """HUP, INT and TERM while primes are counted, by python3-primecountpy (which replaces the
    handlers of SIGINT and SIGHUP where it is imported) or by the primecount command: verify and
    ssh-range end as a stop ends them, at once, without a word or a crash, certifying or taking
    nothing, and no count goes on after them."""

    def stop_while_counting(self, arguments, number, environment=None):
        command = subprocess.Popen([sys.executable, TOOL, *arguments], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment)
        deadline = time.monotonic() + 30
        # Counting: the command, or what it started, busy for a while (its start takes 0.1 s).
        while cpu_seconds(command.pid) + sum(map(cpu_seconds, children_of(command.pid))) < 0.6:
            self.assertLess(time.monotonic(), deadline, "no count began")
            if command.poll() is not None:
                self.fail(f"ended before it counted: {command.communicate()}")
            time.sleep(0.02)
        counting = children_of(command.pid)
        stopped = time.monotonic()
        command.send_signal(number)
        out, errors = command.communicate(timeout=30)
        print(f"{' '.join(arguments[:1])} {signal.Signals(number).name}: ended "
              f"{time.monotonic() - stopped:.2f} s after the stop", file=sys.stderr)
        for pid in counting:
            deadline = time.monotonic() + 5
            while os.path.exists(f"/proc/{pid}") and b"Z" not in read(
                    f"/proc/{pid}/stat").rsplit(b")", 1)[1][:3]:
                self.assertLess(time.monotonic(), deadline, "the count goes on")
                time.sleep(0.02)
        return command.returncode, out.decode(), errors.decode()

    def test_verify(self):
        with tempfile.TemporaryDirectory() as scratch:
            shadow = os.path.join(scratch, "shadow", "primecountpy")
            os.makedirs(shadow)
            write(os.path.join(shadow, "__init__.py"), b'raise ImportError("not here")\n')
            campaign, _, checkpoint, log = high_range_campaign(scratch)
            write(os.path.join(campaign, "ranges", "0", "start3.txt"), checkpoint)
            write(os.path.join(campaign, "ranges", "0", "out3.txt"), log)
            for counter, environment in [
                    ("python3-primecountpy", None),
                    ("the primecount command", dict(os.environ,
                                                    PYTHONPATH=os.path.dirname(shadow)))]:
                for number, code in ((signal.SIGHUP, -signal.SIGHUP), (signal.SIGINT, 130),
                                     (signal.SIGTERM, -signal.SIGTERM)):
                    with self.subTest(counter, signal=signal.Signals(number).name):
                        self.assertEqual(self.stop_while_counting(["verify", campaign], number,
                                                                  environment),
                                         (code, "", ""))
                        self.assertFalse(os.path.exists(os.path.join(campaign, "certified.txt")))

    def test_ssh_range_at_the_door(self):
        answers = script("answers", ANSWERS)
        with tempfile.TemporaryDirectory() as scratch:
            campaign, (low, high), checkpoint, log = high_range_campaign(scratch)
            sent = os.path.join(scratch, "pack")
            write(sent, pack_of(0, low, high, checkpoint, log))
            path = os.path.join(campaign, "ranges", "0")
            before = tree(path)
            for number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
                with self.subTest(signal=signal.Signals(number).name):
                    self.assertEqual(self.stop_while_counting(
                        ["ssh-range", campaign, "0", "--host", "h", "--ssh",
                         f"{answers} {sent}"], number), (128 + number, "", ""))
                    self.assertEqual(tree(path), before)


# An ssh that must not be run: it says so in a file beside it.
NEVER_RUN = "#!/bin/sh\ntouch \"$(dirname \"$0\")/ssh-was-run\"\nexit 255\n"


class Sending(unittest.TestCase):
    """ssh and ssh-range never take a range that status shows bad for finished, nor send it out
    (where it would fail at the door and the host be blamed): they name it with its reason. A
    pack that comes back without its log is refused, the range's files as they were."""

    def test_bad_ranges_are_named_not_sent(self):
        def drop_line(k, number):
            def edit(c):
                path = os.path.join(c, "ranges", str(k), "out3.txt")
                lines = lines_of(path)
                del lines[number - 1]
                write(path, b"".join(line + b"\r\n" for line in lines))
            return edit

        cases = [
            ("a line removed from a finished log", 2, drop_line(2, 2),
             r'finished, but "[^"]*/ranges/2/out3.txt" holds 1 record line, its checkpoint says '
             r"2: lines are missing"),
            ("a checkpoint moved past the end", 1, lambda c: write(
                os.path.join(c, "ranges", "1", "start3.txt"),
                finished_checkpoint(400, 700).replace(b"701\r\n", b"709\r\n", 1)),
             r"finished, but its checkpoint stands at 709, not at 701"),
            ("a stopped range's forged line", 1, lambda c: (
                stop_midway(c, 1, 460), write(os.path.join(c, "ranges", "1", "out3.txt"),
                                              b"401:d=18\r\n600:d=500\r\n")),
             r"stopped, but [^ ]*/ranges/1/out3.txt:2: a line past its checkpoint that its search "
             r"did not log"),
        ]
        never = script("never-run", NEVER_RUN)
        ran = os.path.join(FAKES.name, "ssh-was-run")
        for what, k, edit, message in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                for j in range(3):
                    finish(campaign, j)
                edit(campaign)
                before = tree(campaign)
                done = tool("ssh", campaign, "-S", "h1,h2", "--ssh", never)
                self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
                self.assertRegex(done.stderr, rf"\Arange {k}: {message}.*: not sent out\n"
                                              rf"2 of 3 ranges finished; not yet: {k}\n\Z")
                done = tool("ssh-range", campaign, str(k), "--host", "h1", "--ssh", never)
                self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
                self.assertRegex(done.stderr, rf"\Arange {k}: {message}.*: not sent out\n\Z")
                self.assertFalse(os.path.exists(ran), "a bad range was sent out")
                self.assertEqual(tree(campaign), before)
                self.assertRegex(tool("status", campaign).stdout, rf"range {k} .* BAD: ")

    def test_a_pack_without_its_log(self):
        """A host that sends back a checkpoint saying "no record" and no log, over a range
        stopped with a log of its own: refused at the door, never taken beside the old log."""
        sys.path.insert(0, PACKAGE_DIR)
        from prime_span.formats import FNV_OFFSET_BASIS
        answers = script("answers", ANSWERS)
        pi = len([p for p in PRIMES if 400 <= p < 700])
        for what, checkpoint, log, message in [
            ("no log, no record", f"701\r\n0\r\n400 {pi} 0 0 {FNV_OFFSET_BASIS}".encode(), None,
             r'"[^"]*/ranges/1/\.staging/out3.txt" holds no record line, where \[400, 700\) '
             r"holds primes: its first triple 401:d=18 is always a record"),
            ("no log, the old log's record",
             f"701\r\n18\r\n400 {pi} 0 1 {fnv1a(b'401:d=18' + bytes([13, 10]))}".encode(), None,
             r'"[^"]*/ranges/1/\.staging/out3.txt" holds 0 record lines, its checkpoint says 1: '
             r"lines are missing"),
        ]:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                stop_midway(campaign, 1, 460)
                before = tree(campaign)
                sent = os.path.join(scratch, "pack")
                write(sent, pack_of(1, 400, 700, checkpoint, log))
                done = tool("ssh-range", campaign, "1", "--host", "h", "--ssh",
                            f"{answers} {sent}")
                self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
                self.assertRegex(done.stderr, rf"\Arange 1: refused from h: {message}\n\Z")
                self.assertEqual(tree(campaign), before)
                self.assertIn("stopped at 460", tool("status", campaign).stdout)

# The host's program: waits to be stopped, its pid written into the directory $STARTED first.
HOST_WAITS = """#!/usr/bin/python3
import os, time
open(os.path.join(os.environ["STARTED"], str(os.getpid())), "w").close()
time.sleep(60)
"""


class SshHere(unittest.TestCase):
    """ssh with two hosts that run here (an ssh that runs the host's command on this machine):
    what fails on this machine, in its outputs, its stops, its names of hosts."""

    def ssh(self, campaign, *options, program=None, **run):
        command = [sys.executable, TOOL, "ssh", campaign, "-S", "2/h1,2/h2", "--ssh",
                   script("runs-here", RUNS_HERE), "--remote-tool", TOOL, "--program",
                   program or fake_program("host-finishes", HOST_FINISHES.format(here=HERE)),
                   *options]
        return subprocess.Popen(command, **run) if run.pop("started", False) else \
            subprocess.run(command, capture_output="stderr" not in run, text=True, check=False,
                           **run)

    def test_a_failing_output_loses_its_lines_not_the_search(self):
        for output in ("a pipe without a reader", "a full disk", "closed"):
            with self.subTest(output), tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                reader, writer = os.pipe()
                if output == "a pipe without a reader":
                    os.close(reader)
                    stdout = {"stdout": writer, "pass_fds": ()}
                elif output == "a full disk":
                    os.close(writer)
                    writer = os.open("/dev/full", os.O_WRONLY)
                    stdout = {"stdout": writer}
                else:
                    stdout = {"preexec_fn": lambda: os.close(1)}
                done = self.ssh(campaign, stderr=subprocess.PIPE, **stdout)
                os.close(writer)
                self.assertEqual(done.returncode, 1)
                self.assertRegex(done.stderr,
                                 r"\Aprime-span-campaign ssh: cannot write to standard output: "
                                 r"(Broken pipe|No space left on device|Bad file descriptor)\n\Z")
                self.assertRegex(tool("status", campaign).stdout, r"every range is finished")

    def test_faults_of_this_machine_are_not_the_hosts(self):
        """Named as this machine's, once: no other host is sent the range."""
        sys.path.insert(0, PACKAGE_DIR)
        from prime_span.durable import lock_directory

        def full_disk(directory):
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", directory],
                              capture_output=True, check=False).returncode != 0:
                self.skipTest("mounting a tmpfs needs root")
            campaign = two_finished(directory)
            filler = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT)
            try:
                while True:
                    os.write(filler, b"\0" * 4096)
            except OSError:
                os.close(filler)
            return campaign

        def two_finished(directory):
            campaign = new_campaign(directory)
            for k in (0, 2):
                finish(campaign, k)
            return campaign

        def odd_results(make):
            def setup(directory):
                campaign = two_finished(directory)
                make(os.path.join(campaign, "ranges", "1", "results"), directory)
                return campaign
            return setup

        def held(directory):
            campaign = two_finished(directory)
            self.addCleanup(os.close, lock_directory(os.path.join(campaign, "ranges", "1")))
            return campaign

        results = r'range 1: "[^"]*/ranges/1/results" is not a directory of kept results: ' \
                  r"move it away"
        cases = [
            ("a full disk here", full_disk, [],
             r'range 1: failed on this machine, not on h[12]: cannot write [^\n]*: No space left '
             r"on device[^\n]*: not sent out again in this run"),
            ("a file at ranges/1/results", odd_results(lambda path, _: write(path, b"")),
             ["--quorum", "2"], results + ": not sent out"),
            ("a link at ranges/1/results", odd_results(lambda path, to: os.symlink(to, path)),
             ["--quorum", "2"], results + ": not sent out"),
            ("another ssh holding the range", held, [],
             r"range 1: another search is running in its directory: not sent out"),
        ]
        sent = os.path.join(FAKES.name, "pack-1")
        write(sent, pack_of(1, 400, 700, finished_checkpoint(400, 700),
                            log_of(records(400, 700, 0))))
        for what, setup, options, message in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                directory = os.path.join(scratch, "here")
                os.mkdir(directory)
                try:
                    campaign = setup(directory)
                    before = read(os.path.join(campaign, "ranges", "1", "start3.txt"))
                    done = tool("ssh", campaign, "-S", "h1,h2", "--ssh",
                                f"{script('answers', ANSWERS)} {sent}", *options)
                    self.assertEqual(done.returncode, 1)
                    self.assertRegex(done.stderr, rf"\A{message}\n2 of 3 ranges finished; not "
                                                  r"yet: 1\n\Z")
                    self.assertLessEqual(done.stdout.count("out to"), 1, done.stdout)
                    self.assertEqual(read(os.path.join(campaign, "ranges", "1", "start3.txt")),
                                     before)
                finally:
                    if os.path.ismount(directory):
                        subprocess.run(["umount", directory], check=True)

    def test_a_stop_ends_it_by_the_stop_once_its_jobs_ended(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(number).name), \
                    tempfile.TemporaryDirectory() as scratch:
                campaign = new_campaign(scratch)
                started = os.path.join(scratch, "started")
                os.mkdir(started)
                run = self.ssh(campaign, program=fake_program("host-waits", HOST_WAITS),
                               started=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=dict(os.environ, STARTED=started))
                deadline = time.monotonic() + 20
                while len(os.listdir(started)) < 3 and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(len(os.listdir(started)), 3)
                run.send_signal(number)
                self.assertEqual(run.wait(timeout=30), -number)
                for pid in os.listdir(started):
                    self.assertFalse(os.path.exists(f"/proc/{pid}/cmdline") and
                                     read(f"/proc/{pid}/cmdline"), "a search goes on")
                self.assertRegex(tool("status", campaign).stdout, r"range 0 .*not started")


# A campaign of ten ranges of 10^11 from 10^12, each stopped where its checkpoint stands as a
# search leaves it (no record: status counts no primes), for rates in whole integers a second.
BIG_FROM, BIG_SIZE = 10**12, 10**11
EMPTY_LOG_DIGEST = 14695981039346656037


def stop_at(campaign, k, at):
    low = BIG_FROM + k * BIG_SIZE
    write(os.path.join(campaign, "ranges", str(k), "start3.txt"),
          f"{at}\r\n0\r\n{low} 0 0 0 {EMPTY_LOG_DIGEST}".encode())


def looks_file(campaign, looks):
    """looks.txt as status keeps it: a look (seconds ago, integers searched) a line."""
    now = int(time.time())
    write(os.path.join(campaign, "looks.txt"),
          "".join(f"{now - age} {searched}\n" for age, searched in looks).encode())


def after_totals(output):
    """status's lines from its totals on."""
    lines = output.splitlines()
    return lines[next(n for n, line in enumerate(lines) if line.startswith("totals: ")):]


class Rate(unittest.TestCase):
    """The rate over the recent past against an earlier look kept in looks.txt, and the end it
    gives, with the times those files are laid with."""

    def new_campaign(self, scratch, searched):
        """A campaign whose ranges hold `searched` integers searched, spread over ranges 0-3."""
        campaign = os.path.join(scratch, "c")
        done = tool("init", campaign, "--from", str(BIG_FROM), "--to", str(BIG_FROM + 10 * BIG_SIZE),
                    "--range-size", str(BIG_SIZE))
        self.assertEqual(done.returncode, 0, done.stderr)
        for k in range(4):
            part = searched // 4 + (searched % 4 if k == 0 else 0)
            if part:
                stop_at(campaign, k, BIG_FROM + k * BIG_SIZE + part)
        return campaign

    def status(self, campaign):
        """status's output, and the times just before and just after it ran."""
        before = time.time()
        done = tool("status", campaign)
        after = time.time()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        return done.stdout, before, after

    def test_the_rate_and_the_end(self):
        total = 10 * BIG_SIZE
        searched = 4 * 10**10 + 3
        # (what, looks kept (seconds ago, searched), the look the rate is against, or None).
        cases = [
            ("the oldest look within the hour", [(7200, 10**9), (1800, 10**10), (600, 3 * 10**10),
                                                  (30, 4 * 10**10)], (1800, 10**10)),
            ("only a look older than the hour: the newest of those",
             [(9000, 10**9), (5400, 2 * 10**9), (20, 4 * 10**10)], (5400, 2 * 10**9)),
            ("a look just under a minute old is too recent", [(50, 10**10)], None),
            # A range's files replaced between the looks: only the looks since then measure it.
            ("fewer searched than at an older look: the look since",
             [(1800, 5 * 10**10), (600, 10**10)], (600, 10**10)),
            ("the oldest within the hour since the fall",
             [(3000, 10**9), (1800, 5 * 10**10), (600, 10**10), (300, 2 * 10**10)],
             (600, 10**10)),
        ]
        for what, looks, reference in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = self.new_campaign(scratch, searched)
                looks_file(campaign, looks)
                written_at = int(time.time())
                output, before, after = self.status(campaign)
                lines = after_totals(output)
                self.assertEqual(lines[0], f"totals: 4 stopped, 6 not started; {searched} of "
                                           f"{total} integers searched (4.0%)")
                if reference is None:
                    self.assertEqual(lines[1:3], [
                        "rate: not known yet: no look of status a minute old or more is kept "
                        "(this one is, for the next)", "end: not known: the rate is not known yet"])
                    continue
                age, then = reference
                match = re.fullmatch(r"rate: (\d+) integers a second over the last (.*)", lines[1])
                self.assertIsNotNone(match, lines[1])
                # The look's time is whole seconds; status's now is between before and after.
                slowest = (searched - then) / (after - written_at + age)
                fastest = (searched - then) / (before - written_at + age)
                self.assertTrue(int(slowest) <= int(match.group(1)) <= int(fastest),
                                (slowest, match.group(1), fastest))
                self.assertEqual(match.group(2), f"{age // 3600} h {age % 3600 // 60} min"
                                 if age >= 3600 else f"{age // 60} min")
                match = re.fullmatch(r"end: in about (\d+ d \d+ h|\d+ h \d+ min|\d+ min|\d+ s), "
                                     r"at (\d{4}-\d\d-\d\d \d\d:\d\d) UTC, if the rest, (\d+) "
                                     r"integers, goes at that rate", lines[2])
                self.assertIsNotNone(match, lines[2])
                self.assertEqual(int(match.group(3)), total - searched)
                # The minute printed holds a moment between the earliest and the latest end.
                printed = calendar.timegm(time.strptime(match.group(2), "%Y-%m-%d %H:%M"))
                earliest = before + (total - searched) / fastest
                latest = after + (total - searched) / slowest
                self.assertTrue(earliest - 60 < printed <= latest, (earliest, printed, latest))

    def test_nothing_moved(self):
        cases = [
            ("a new campaign", 0, [], ["rate: none yet: no range has moved",
                                       "end: not known: no range has moved yet"]),
            ("nothing since the look", 4 * 10**10, [(900, 4 * 10**10)],
             ["rate: 0 integers a second over the last 15 min: no range moved",
              "end: not known: no range moved over the last 15 min"]),
            ("less than at the look: a range's files replaced", 4 * 10**10,
             [(900, 5 * 10**10)],
             ["rate: not known: 10000000000 integers fewer searched than 15 min ago (a range's "
              "files replaced)", "end: not known: the rate is not known"]),
            ("looks.txt in no form of its own: none kept", 4 * 10**10, "garbled",
             ["rate: not known yet: no look of status a minute old or more is kept (this one "
              "is, for the next)", "end: not known: the rate is not known yet"]),
        ]
        for what, searched, looks, expected in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = self.new_campaign(scratch, searched)
                if looks == "garbled":
                    write(os.path.join(campaign, "looks.txt"), b"1 2\n3 x\n")
                else:
                    looks_file(campaign, looks)
                output, _, _ = self.status(campaign)
                self.assertEqual(after_totals(output)[1:3], expected)

    def test_a_look_from_a_clock_ahead(self):
        """A look kept by a clock ahead of this one's is dropped, and said so once: the looks
        before it give the rate, and this one is kept."""
        with tempfile.TemporaryDirectory() as scratch:
            campaign = self.new_campaign(scratch, 4 * 10**10)
            looks_file(campaign, [(900, 10**10), (-100000, 5)])
            done = tool("status", campaign)
            self.assertEqual(done.returncode, 0)
            self.assertRegex(done.stderr, r"\Aprime-span-campaign status: 1 look kept in "
                                          r"looks.txt from later than now \(a clock ahead of this "
                                          r"one's, by 1 d 3 h\): dropped\n\Z")
            self.assertRegex(after_totals(done.stdout)[1],
                             r"^rate: \d+ integers a second over the last 15 min$")
            kept = read(os.path.join(campaign, "looks.txt")).decode().splitlines()
            self.assertEqual([line.split()[1] for line in kept], ["10000000000", "40000000000"])
            self.assertTrue(abs(int(kept[1].split()[0]) - time.time()) < 5)
            self.status(campaign)  # no word of it again

    def test_every_range_finished(self):
        with tempfile.TemporaryDirectory() as scratch:
            campaign = new_campaign(scratch)
            for k in range(3):
                finish(campaign, k)
            looks_file(campaign, [(120, 300)])
            lines = after_totals(tool("status", campaign).stdout)
            self.assertRegex(lines[1], r"^rate: [45] integers a second over the last 2 min$")
            self.assertEqual(lines[2], "end: every range is finished")

    def test_the_looks_kept(self):
        """A look is kept where the newest is a minute old or more, the newest 64 of them; where
        looks.txt cannot be written, status says so in one line and goes on."""
        with tempfile.TemporaryDirectory() as scratch:
            campaign = self.new_campaign(scratch, 10**10)
            path = os.path.join(campaign, "looks.txt")
            self.status(campaign)
            first = read(path)
            self.assertRegex(first, rb"\A\d+ 10000000000\n\Z")
            self.assertTrue(abs(int(first.split()[0]) - time.time()) < 5)
            self.status(campaign)
            self.assertEqual(read(path), first)  # the newest is not a minute old
            looks_file(campaign, [(6000 - 70 * n, n) for n in range(64)])
            self.status(campaign)
            kept = read(path).decode().splitlines()
            self.assertEqual(len(kept), 64)
            self.assertEqual([int(line.split()[1]) for line in kept],
                             list(range(1, 64)) + [10**10])
            self.assertEqual(sorted(os.listdir(campaign)), ["campaign.txt", "looks.txt", "ranges"])
            os.unlink(path)
            os.mkdir(path)
            done = tool("status", campaign)
            self.assertEqual(done.returncode, 0)
            self.assertRegex(done.stderr, r'\Aprime-span-campaign status: this look is not kept '
                                          r'for the rate: cannot write "[^"]*/looks.txt": .*\n\Z')
            self.assertIn("rate: not known yet", done.stdout)


if __name__ == "__main__":
    unittest.main()
