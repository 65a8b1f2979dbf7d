#!/usr/bin/python3
"""Tests of verify and compare on campaigns that carry the record families, and of a small
campaign's merged family logs against the published terms.

Each range is searched by `run` with the parallel program itself (PARALLEL_PATH), from its
directory as init lays it out. Name a TestCase class as the first argument to run only that
group.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import campaign_test
from campaign_families_test import LOGS, NAMES, OEIS, REPORT, forge, init, log_lines, program, \
    run_range
from campaign_test import read, tool, write

FAMILY_LOGS = tuple(LOGS.values())
# Four ranges over [0, 1.5 * 10^6): the last holds records of the gap and lonely families
# (1349533:g=118, 1272749:d=...), so a merge before it and one after it differ.
TO, SIZE = 1_500_000, 400_009


def bounds(first, last, size, k):
    low = first + k * size
    return low, min(low + size, last)


def families_campaign(scratch, name="c", first=0, last=TO, size=SIZE, families="all",
                      options=()):
    return init(scratch, first, last, size, "--families", families, *options, name=name)


def searched_campaign(scratch, name="c", first=0, last=TO, size=SIZE, options=()):
    """A campaign with every family, each of its four ranges searched by `run`."""
    campaign = families_campaign(scratch, name, first, last, size, options=options)
    for k in range(4):
        run_range(campaign, k)
    return campaign


def range_path(campaign, k, name):
    return os.path.join(campaign, "ranges", str(k), name)


def lines_of(data):
    return data.split(b"\r\n")[:-1]


def join_lines(lines):
    return b"".join(line + b"\r\n" for line in lines)


def verify(campaign):
    return tool("verify", campaign)


VERIFIED = (r"^(\d+) of \1 finished ranges certified; merged log: \d+ records verified; "
            r"families: gap (\d+), lonely (\d+), equidistant (\d+), pairwise (\d+) records\n$")


class FamiliesVerify(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        self.campaign = families_campaign(self.scratch)
        self.laid_out = read(range_path(self.campaign, 3, "start3.txt"))
        for k in range(4):
            run_range(self.campaign, k)

    def test_certified_and_changed_after(self):
        done = verify(self.campaign)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertRegex(done.stdout, VERIFIED)
        self.assertEqual(tool("status", self.campaign).stdout.count("finished, certified"), 4)
        # Each certificate is for the range's bounds and every file: its family logs after its
        # log, each after its name, in the families' order.
        low, high = bounds(0, TO, SIZE, 2)
        data = f"{low} {high}\0".encode() + read(range_path(self.campaign, 2, "start3.txt")) \
            + b"\0" + read(range_path(self.campaign, 2, "out3.txt"))
        for name in NAMES:
            data += f"\0{name}\0".encode() + read(range_path(self.campaign, 2, LOGS[name]))
        self.assertIn(f"\n2 {hashlib.sha256(data).hexdigest()[:32]} ok\n",
                      read(os.path.join(self.campaign, "certified.txt")).decode())
        # A family log changed since (its last line repeated, as a stop leaves it: the range
        # still finished and whole) is no longer the certified one; the others stay certified.
        for name in FAMILY_LOGS:
            with self.subTest(name):
                path = range_path(self.campaign, 2, name)
                kept = read(path)
                write(path, kept + lines_of(kept)[-1] + b"\r\n")
                status = tool("status", self.campaign).stdout
                self.assertRegex(status, r"range 2 .* finished, not checked")
                self.assertEqual(status.count("finished, certified"), 3, status)
                write(path, kept)
                self.assertEqual(tool("status", self.campaign).stdout.count(
                    "finished, certified"), 4)

    def test_a_campaign_without_families_keeps_its_fingerprints(self):
        """Its certificates are for the bounds and the two files only, as before there were
        families: a certified.txt written then still certifies the same files."""
        plain = os.path.join(self.scratch, "plain")
        os.mkdir(plain)
        campaign = campaign_test.new_campaign(plain)
        for k in range(3):
            campaign_test.finish(campaign, k)
        self.assertEqual(verify(campaign).returncode, 0)
        expected = "".join(
            f"{k} " + hashlib.sha256(f"{low} {high}\0".encode()
                                     + read(range_path(campaign, k, "start3.txt")) + b"\0"
                                     + read(range_path(campaign, k, "out3.txt"))
                                     ).hexdigest()[:32] + " ok\n"
            for k, (low, high) in enumerate(campaign_test.BOUNDS))
        self.assertEqual(read(os.path.join(campaign, "certified.txt")).decode(), expected)

    def test_a_range_whose_family_log_fails_its_check(self):
        def lose_line(data):
            lines = lines_of(data)
            return join_lines(lines[:2] + lines[3:])

        def change_k(data):
            lines = lines_of(data)
            return join_lines(lines[:2] + [lines[2].replace(b" k=", b" k=1")] + lines[3:])

        for name, spoil in [("gap.txt", lose_line), ("lonely.txt", change_k),
                            ("pairwise.txt", lose_line), ("equidistant.txt", lambda data: b"")]:
            with self.subTest(name):
                path = range_path(self.campaign, 1, name)
                kept = read(path)
                write(path, spoil(kept))
                done = verify(self.campaign)
                self.assertEqual(done.returncode, 1)
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertRegex(lines[0], rf"^range 1: .*{re.escape(name)}")
                self.assertRegex(done.stdout, r"^3 of 4 finished ranges certified; merged log: "
                                              r"not checked \(a range fails\)\n$")
                write(path, kept)

    def test_an_equidistant_log_that_misses_the_ranges_first_balanced_prime(self):
        """No first equidistant line stands where status can pin it cheaply, so a family taken on
        part way, or a log whose first lines went with its checkpoint rewritten, passes status
        and merge; verify walks to the range's first balanced prime and refuses it."""
        low, high = bounds(0, TO, SIZE, 1)
        directory = os.path.join(self.campaign, "ranges", "1")

        def taken_part_way():
            for name in ("start3.txt", "out3.txt", *FAMILY_LOGS):
                os.remove(os.path.join(directory, name))
            write(os.path.join(directory, "start3.txt"), f"{low}\r\n0".encode())
            program(directory, "--families", "gap,lonely,pairwise", "--until", str(low + 1000))
            program(directory, "--families", "all", "--until", str(high))

        def first_line_lost():
            forge(directory, "equidistant", log_lines(directory, "equidistant")[1:])

        def emptied():
            forge(directory, "equidistant", [])

        kept = {name: read(os.path.join(directory, name))
                for name in ("start3.txt", "out3.txt", *FAMILY_LOGS)}
        first = log_lines(directory, "equidistant")[0]
        for spoil in (taken_part_way, first_line_lost, emptied):
            with self.subTest(spoil.__name__):
                spoil()
                self.assertRegex(tool("status", self.campaign).stdout,
                                 r"range 1 .* finished, not checked")
                done = verify(self.campaign)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertRegex(done.stderr, r'^range 1: ".*/ranges/1/equidistant.txt"')
                self.assertIn(first, done.stderr)
                for name, data in kept.items():
                    write(os.path.join(directory, name), data)
        self.assertEqual(verify(self.campaign).returncode, 0)

    def test_the_merged_family_logs_in_dir(self):
        # Merged before the last range finished: DIR's logs end at range 2's end, and are still
        # the ranges' merged logs up to there.
        last = os.path.join(self.campaign, "ranges", "3")
        searched = {name: read(os.path.join(last, name)) for name in os.listdir(last)}
        shutil.rmtree(last)
        os.mkdir(last)
        write(os.path.join(last, "start3.txt"), self.laid_out)
        tool("merge", self.campaign)
        early = {name: read(os.path.join(self.campaign, name)) for name in FAMILY_LOGS}
        for name, data in searched.items():
            write(os.path.join(last, name), data)
        self.assertRegex(verify(self.campaign).stdout, VERIFIED)
        tool("merge", self.campaign)
        late = {name: read(os.path.join(self.campaign, name)) for name in FAMILY_LOGS}
        self.assertNotEqual(early["gap.txt"], late["gap.txt"])
        self.assertNotEqual(early["lonely.txt"], late["lonely.txt"])
        done = verify(self.campaign)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        counts = re.fullmatch(VERIFIED, done.stdout, re.S).groups()[1:]
        self.assertEqual([int(count) for count in counts],
                         [len(lines_of(late[name])) for name in FAMILY_LOGS])

        def lose(lines):
            return lines[:1] + lines[2:]

        def change(lines):
            return lines[:1] + [lines[1].replace(b" k=", b" k=9")] + lines[2:]

        def add(lines):
            return lines + lines[-1:]

        for name in FAMILY_LOGS:
            for spoil in (lose, change, add):
                with self.subTest(name, spoil=spoil.__name__):
                    path = os.path.join(self.campaign, name)
                    write(path, join_lines(spoil(lines_of(late[name]))))
                    done = verify(self.campaign)
                    message = (f'merged log: "{path}" is not the ranges\' merged log (a line '
                               "lost, added or changed): merge again")
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stderr, message + "\n")
                    self.assertTrue(done.stdout.endswith(f"; {message}\n"), done.stdout)
                    write(path, late[name])
        # Each log a merge's, but not of one merge: the gap log left from the earlier one.
        write(os.path.join(self.campaign, "gap.txt"), early["gap.txt"])
        done = verify(self.campaign)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, r'^merged log: "[^"]*/[a-z0-9]+.txt" and '
                                      r'"[^"]*/[a-z0-9]+.txt" are not of one merge: merge again\n$')
        self.assertIn("/gap.txt", done.stderr)
        tool("merge", self.campaign)
        self.assertEqual(read(os.path.join(self.campaign, "gap.txt")), late["gap.txt"])
        self.assertEqual(verify(self.campaign).returncode, 0)


class FamiliesCompare(unittest.TestCase):
    def test_sweeps_that_differ_in_one_family_log(self):
        with tempfile.TemporaryDirectory() as scratch:
            first = searched_campaign(scratch, "first")
            second = os.path.join(scratch, "second")
            shutil.copytree(first, second)
            done = tool("compare", first, second)
            self.assertEqual((done.returncode, done.stdout), (0, "4 ranges finished in both "
                                                                "agree\n"))
            # One equidistant record left out in the second sweep's range 1, its checkpoint
            # made to match: each range passes its check, only the two sweeps tell.
            missing = lines_of(read(range_path(first, 1, "equidistant.txt")))[-1].decode()
            directory = os.path.join(second, "ranges", "1")
            forge(directory, "equidistant", log_lines(directory, "equidistant")[:-1])
            self.assertRegex(verify(second).stdout, VERIFIED)
            done = tool("compare", first, second)
            self.assertEqual((done.returncode, done.stdout), (1, ""))
            count = len(lines_of(read(range_path(first, 1, "equidistant.txt"))))
            self.assertEqual(done.stderr, f"range 1 differs: equidistant record {count}: "
                                          f"{missing} against no line\n")
            # Sweeps that carry other families are not sweeps of one campaign.
            fewer = families_campaign(scratch, "fewer", families="gap,pairwise")
            done = tool("compare", first, fewer)
            self.assertEqual((done.returncode, done.stdout), (1, ""))
            self.assertEqual(done.stderr, "prime-span-campaign compare: not sweeps of one "
                                          "campaign: families gap,lonely,equidistant,pairwise "
                                          f'in "{first}", gap,pairwise in "{fewer}"\n')


# Each family's merged log against its published b-file: (sequence, b-file, log).
PUBLISHED = [("A002386", "b002386.txt", "gap.txt"), ("A023186", "b023186.txt", "lonely.txt"),
             ("A058867", "b058867.txt", "equidistant.txt"), ("A087770", "b087770.txt",
                                                             "pairwise.txt")]


class FamiliesPublished(unittest.TestCase):
    def setUp(self):
        if not os.path.isdir(OEIS):
            self.skipTest(f"no published b-files: {os.path.normpath(OEIS)} is not there")

    def test_merged_logs_against_the_published_terms(self):
        last, size = 10**8, 25_000_013
        with tempfile.TemporaryDirectory() as scratch:
            campaign = searched_campaign(scratch, "c", 0, last, size)
            tool("merge", campaign)
            self.assertRegex(verify(campaign).stdout, VERIFIED)
            for sequence, name, log in PUBLISHED:
                with self.subTest(sequence):
                    path = os.path.join(OEIS, name)
                    count = len(lines_of(read(os.path.join(campaign, log))))
                    done = subprocess.run([sys.executable, REPORT, campaign, "--bfile", sequence,
                                           "--against", path], capture_output=True, text=True,
                                          check=False)
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    lines = done.stdout.splitlines()
                    self.assertRegex(lines[0], rf"^{sequence}: .*/{log} and {re.escape(path)} "
                                               rf"agree at n = 1 to {count} \({count} terms\)$")
                    self.assertRegex(lines[1], rf"^{re.escape(path)} goes \d+ terms further: "
                                               rf"n = {count + 1} to ")

    def test_a_campaign_from_a_height_numbered_from_its_first_indexes(self):
        """A campaign from 10^7 given each family's best below it, its first index and the
        last pairwise term's gaps: its merged logs are the terms of a search from 0 past that
        height, their k counted from the campaign's start, and the published terms from each
        first index on."""
        # Each family has published terms in [10^7, 10^8).
        height, last, size = 10**7, 10**8, 22_500_011
        with tempfile.TemporaryDirectory() as scratch:
            below = searched_campaign(scratch, "below", 0, last, 25_000_013)
            tool("merge", below)
            options, expected = [], {}
            for name in NAMES:
                lines = lines_of(read(os.path.join(below, LOGS[name])))
                numbers = [[int(n) for n in re.findall(rb"\d+", line)] for line in lines]
                # Where the line's first prime lies: gap's term, the others' term less g1.
                starts = [n[0] if name == "gap" else n[0] - n[1 if name != "lonely" else 2]
                          for n in numbers]
                under = [i for i, start in enumerate(starts) if start < height]
                kept = under[-1]
                value = (f"{numbers[kept][1]},{numbers[kept][2]}" if name == "pairwise" else
                         str(numbers[kept][1]))
                options += [f"--{name}-best", value, f"--{name}-first-index", str(kept + 2)]
                expected[name] = (kept + 2, lines[kept + 1:])
            campaign = searched_campaign(scratch, "high", height, last, size, options)
            tool("merge", campaign)
            self.assertRegex(verify(campaign).stdout, VERIFIED)
            walked_below = int(read(os.path.join(campaign, "start3.txt")).split(b"\r\n")[2]
                               .split(b" ")[1])
            everything = int(read(os.path.join(below, "start3.txt")).split(b"\r\n")[2]
                             .split(b" ")[1])
            shift = everything - walked_below  # the primes below the height
            for name in NAMES:
                first, lines = expected[name]
                shifted = [re.sub(rb"k=(\d+)", lambda m: b"k=%d" % (int(m.group(1)) - shift),
                                  line) for line in lines]
                self.assertEqual(read(os.path.join(campaign, LOGS[name])), join_lines(shifted),
                                 name)
            for sequence, name, log in PUBLISHED:
                with self.subTest(sequence):
                    first, lines = expected[log[:-4]]
                    path = os.path.join(OEIS, name)
                    done = subprocess.run([sys.executable, REPORT, campaign, "--bfile", sequence,
                                           "--first", str(first), "--against", path],
                                          capture_output=True, text=True, check=False)
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertRegex(done.stdout, rf"^{sequence}: .*/{log} and {re.escape(path)} "
                                                  rf"agree at n = {first} to "
                                                  rf"{first + len(lines) - 1} \({len(lines)} "
                                                  r"terms\)\n")


if __name__ == "__main__":
    unittest.main()
