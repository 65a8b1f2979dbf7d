#!/usr/bin/python3
"""Tests of scripts/report.py: the table, the picture, the log check and the bad-input messages.

Runs the script as a user would, in a fresh directory per case. The fixture is the record log
up to 10^12 made by an unbroken run; forged logs are edits of it. Name a TestCase class as the
first argument to run only that group.
"""

import contextlib
import csv
import hashlib
import re
import io
import math
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "scripts", "report.py")
FIXTURE = os.path.join(HERE, "fixtures", "records_to_1e12")
sys.path.insert(0, os.path.join(HERE, "..", "python"))
# matplotlib's configuration and cache in a directory of the tests', for the script too: the
# user's HOME neither written nor needed (read-only, matplotlib warns on standard error).
MATPLOTLIB_DIRECTORY = tempfile.TemporaryDirectory(prefix="report-test-matplotlib-")
os.environ["MPLCONFIGDIR"] = MATPLOTLIB_DIRECTORY.name

from prime_span import primality, report_cli  # noqa: E402


def fixture(name):
    with open(os.path.join(FIXTURE, name), "rb") as file:
        return file.read()


LOG = fixture("out3.txt")
CHECKPOINT = fixture("start3.txt")
LINES = LOG.split(b"\r\n")[:-1]


def log_of(lines):
    return b"".join(line + b"\r\n" for line in lines)


def edited(number, *replacement):
    """The fixture log with line `number` (from 1) replaced by the given lines."""
    return log_of(LINES[:number - 1] + list(replacement) + LINES[number:])


def lay_out(directory, files):
    """Puts `files` (name -> bytes, None for a directory, or a function making it from its path)
    into `directory`."""
    for name, data in files.items():
        if data is None:
            os.mkdir(os.path.join(directory, name))
        elif callable(data):
            data(os.path.join(directory, name))
        else:
            with open(os.path.join(directory, name), "wb") as file:
                file.write(data)


def link(target):
    return lambda path: os.symlink(target, path)


def run(files, *arguments):
    """Runs the script's main on a directory holding `files`: (exit code, out, err, new files).

    In this process, to keep the many cases fast; an exception the script lets through, which a
    user would see as a traceback, fails the test as an error.
    """
    with tempfile.TemporaryDirectory() as directory:
        lay_out(directory, files)
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            code = report_cli.main([directory, *arguments])
        written = sorted(set(os.listdir(directory)) - set(files))
        return code, out.getvalue(), err.getvalue(), written


def run_command(files, *arguments, cwd=None):
    """Runs the script as a command; returns the finished process."""
    with tempfile.TemporaryDirectory() as directory:
        lay_out(directory, files)
        return subprocess.run([sys.executable, SCRIPT, *arguments],
                              cwd=cwd or directory, capture_output=True, text=True, timeout=60)


class Primality(unittest.TestCase):
    def test_agrees_with_a_sieve_below_20000(self):
        limit = 20000
        sieve = [True] * limit
        sieve[0] = sieve[1] = False
        for n in range(2, limit):
            if sieve[n]:
                for multiple in range(n * n, limit, n):
                    sieve[multiple] = False
        wrong = [n for n in range(limit) if primality.is_prime(n) != sieve[n]]
        self.assertEqual(wrong, [])

    def test_large_numbers(self):
        cases = [
            # Strong pseudoprimes to the first few prime bases, each fooling a shorter base list.
            (2047, False),                    # base 2
            (1373653, False),                 # bases 2, 3
            (25326001, False),                # bases 2, 3, 5
            (3215031751, False),              # bases 2 to 7
            (2152302898747, False),           # bases 2 to 11
            (3474749660383, False),           # bases 2 to 13
            (341550071728321, False),         # bases 2 to 17
            (3825123056546413051, False),     # bases 2 to 23
            (4294967291 ** 2, False),         # square of the largest 32-bit prime
            (2**64 - 1, False),
            (2**61 - 1, True),
            (18446744073709551557, True),     # the largest 64-bit prime
            (18446744073709551533, True),
            (18446744073709551521, True),
        ]
        for n, prime in cases:
            with self.subTest(n=n):
                self.assertEqual(primality.is_prime(n), prime)


class Verify(unittest.TestCase):
    def verify(self, log):
        return run({"out3.txt": log, "start3.txt": CHECKPOINT}, "--verify")

    def assert_fails(self, log, line, reason):
        code, out, err, _ = self.verify(log)
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err.count("\n"), 1, err)
        self.assertRegex(err, f"out3\\.txt:{line}: .*{re.escape(reason)}")

    def test_the_real_log_verifies(self):
        done = run_command({"out3.txt": LOG}, "--verify")
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, "54 records verified\n", ""))

    def test_repeated_lines_pass_and_are_reported(self):
        cases = [
            ("one repeat", edited(10, LINES[9], LINES[9]), 1, "line 11"),
            ("the last line", LOG + LINES[-1] + b"\r\n", 1, "line 55"),
            ("two stops at one record", edited(2, LINES[1], LINES[1], LINES[1]), 2,
             "line 3, 4"),
        ]
        for name, log, repeats, where in cases:
            with self.subTest(name):
                code, out, err, _ = self.verify(log)
                self.assertEqual(code, 0, err)
                first, second = out.splitlines()
                self.assertEqual(first, "54 records verified")
                self.assertTrue(second.startswith(f"{repeats} repeated line"), second)
                self.assertTrue(second.endswith(where), second)

    def test_a_forged_line_fails_on_its_number(self):
        cases = [
            # 47, 53, 59, 61: two primes lie between 47 and 61.
            ("not consecutive", edited(5, b"47:d=14"), 5,
             "47, 61 are not three consecutive primes with one between: "
             "primes strictly between: at least 2 (53, 59)"),
            # Both ends prime and far apart (2^31 - 1 is prime): the check stops at the second
            # prime between instead of testing every integer up to r.
            ("far apart", edited(2, b"3:d=2147483644"), 2, "at least 2 (5, 7)"),
            ("far apart from 2", log_of([b"2:d=2147483645"]), 1, "at least 2 (3, 5)"),
            ("no prime between", edited(1, b"2:d=1"), 1, "2, 3 are not three consecutive"),
            ("r not prime", edited(5, b"47:d=13"), 5, "r = p + d = 60 is not prime"),
            ("p not prime", edited(5, b"49:d=12"), 5, "p = 49 is not prime"),
            # 31, 37, 41 is a true triple of span 10, but 19:d=10 came first.
            ("span does not grow", edited(5, b"31:d=10", LINES[4]), 5,
             "d = 10 does not grow (line 4 has d = 10)"),
            ("prime does not grow", edited(7, LINES[7], LINES[6]), 8,
             "p = 109 does not grow (line 7 has p = 199)"),
            ("a later line", edited(54, b"929156727013:d=626"), 54, "is not prime"),
            ("near 2^64, not consecutive", log_of([b"18446744073709551427:d=106"]), 1,
             "between: at least 2 (18446744073709551437, 18446744073709551521)"),
            ("near 2^64, composite r", log_of([b"18446744073709551521:d=94"]), 1,
             "r = p + d = 18446744073709551615 is not prime"),
        ]
        for name, log, line, reason in cases:
            with self.subTest(name):
                self.assert_fails(log, line, reason)

    def test_consecutive_primes_near_2_to_the_64_verify(self):
        log = b"18446744073709551427:d=94\r\n18446744073709551437:d=96\r\n"
        code, out, _, _ = self.verify(log)
        self.assertEqual((code, out), (0, "2 records verified\n"))

    def test_a_cut_last_line_fails(self):
        cases = [("no CR LF", LOG[:-2], 54), ("no LF", LOG[:-1], 54),
                 ("half a line", LOG[:-9], 54), ("the only line", b"2:d=", 1)]
        for name, log, line in cases:
            with self.subTest(name):
                self.assert_fails(log, line, "last line cut short")


BAD_LINES = [
    # (what, log, line, reason)
    ("LF without CR", edited(3, b"5:d=6\n3:d=4"), 3, "line ends in LF without CR"),
    ("LF-only file", b"2:d=3\n3:d=4\n", 1, "line ends in LF without CR"),
    ("trailing spaces", edited(4, b"19:d=10    "), 4, "not a record line"),
    ("leading space", edited(4, b" 19:d=10"), 4, "not a record line"),
    ("no span", edited(4, b"19:d="), 4, "not a record line"),
    ("letters", edited(4, b"19:d=1o"), 4, "not a record line"),
    ("sign", edited(4, b"+19:d=10"), 4, "not a record line"),
    ("empty line", edited(4, b""), 4, "not a record line"),
    ("stray CR", edited(4, b"19:d=10\r"), 4, 'stray CR: "19:d=10\\r"'),
    ("a control byte", edited(4, b"19:d=\x0010"), 4, 'not a record line: "19:d=\\x0010"'),
    ("leading zero", edited(4, b"019:d=10"), 4, "a number with a leading zero"),
    ("p past 2^64 - 1", log_of([b"18446744073709551616:d=2"]), 1, "p = 18446744073709551616"
     " is out of range"),
    ("a huge p", log_of([b"9" * 5000 + b":d=2"]), 1, "p = 999999999999999999999999... "
     "is out of range (2 to 2^64 - 1)"),
    ("p below 2", edited(1, b"1:d=1"), 1, "p = 1 is out of range"),
    ("a huge d", edited(4, b"19:d=" + b"9" * 5000), 4, "d = 999999999999999999999999... "
     "is out of range (1 to 2^31 - 1)"),
    ("d past 2^31 - 1", edited(4, b"19:d=2147483648"), 4, "d = 2147483648 is out of range"),
    ("d zero", edited(4, b"19:d=0"), 4, "d = 0 is out of range"),
    ("r past 2^64 - 1", log_of([b"18446744073709551557:d=60"]), 1, "r = p + d = "
     "18446744073709551617 is past 2^64 - 1"),
    ("garbage after the last line", LOG + b"\x00\x00", 55, "not a record line"),
]


class BadInput(unittest.TestCase):
    """Every mode says what is wrong in one line naming the file and line, and exits 1."""

    MODES = [("table", "--no-plot"), ("csv", "--csv"), ("verify", "--verify"), ("picture",),
             ("b-file", "--bfile", "spans")]

    def assert_one_line(self, err, text):
        self.assertNotIn("Traceback", err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn(text, err)

    def test_bad_lines(self):
        for what, log, line, reason in BAD_LINES:
            for mode in self.MODES:
                with self.subTest(what, mode=mode[0]):
                    code, out, err, written = run({"out3.txt": log}, *mode[1:])
                    self.assertEqual((code, out, written), (1, "", []))
                    self.assert_one_line(err, f"out3.txt:{line}: {reason}")

    def test_missing_or_empty_log(self):
        cases = [
            ("missing", {}, 'cannot read "', 'out3.txt": No such file or directory'),
            ("a directory", {"out3.txt": None}, 'cannot read "', 'out3.txt": Is a directory'),
            # Not waited on, not read without end.
            ("a FIFO", {"out3.txt": os.mkfifo}, 'cannot read "', 'out3.txt": not a regular file'),
            ("a link to a FIFO", {"fifo": os.mkfifo, "out3.txt": link("fifo")}, 'cannot read "',
             'out3.txt": not a regular file'),
            ("a link to a device", {"out3.txt": link(os.devnull)}, 'cannot read "',
             'out3.txt": not a regular file'),
            ("empty", {"out3.txt": b""}, '"', 'out3.txt" is empty'),
        ]
        for what, files, before, after in cases:
            for mode in self.MODES:
                with self.subTest(what, mode=mode[0]):
                    code, out, err, _ = run(files, *mode[1:])
                    self.assertEqual((code, out), (1, ""))
                    self.assert_one_line(err, after)
                    self.assertTrue(err.startswith(before), err)

    def test_a_full_standard_output(self):
        for mode in self.MODES:
            with self.subTest(mode=mode[0]), tempfile.TemporaryDirectory() as directory, \
                    open("/dev/full", "w") as full:
                lay_out(directory, {"out3.txt": LOG})
                err = io.StringIO()
                with contextlib.redirect_stdout(full), contextlib.redirect_stderr(err):
                    code = report_cli.main([directory, *mode[1:]])
                self.assertEqual((code, os.listdir(directory)), (1, ["out3.txt"]))
                self.assertEqual(err.getvalue(),
                                 "cannot write to the standard output: No space left on device\n")

    def test_a_python_older_than_the_code(self):
        """Run with a python3 older than 3.10 (another first on PATH, or a host's): one line
        naming it, for this script and the campaign tool alike. The version is set in the
        interpreter the test runs, before the script starts."""
        tool = os.path.join(HERE, "..", "scripts", "prime-span-campaign")
        for name, script, arguments in [("report.py", SCRIPT, ["--verify"]),
                                        ("prime-span-campaign", tool, ["tasks", "."])]:
            with self.subTest(name):
                older = ("import runpy, sys; sys.version_info = (3, 9, 18, 'final', 0); "
                         f"sys.argv = {[script, *arguments]!r}; "
                         f"runpy.run_path({script!r}, run_name='__main__')")
                done = subprocess.run([sys.executable, "-c", older], capture_output=True,
                                      text=True, timeout=60)
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertEqual(done.stderr, f'{name}: needs Python 3.10 or later; '
                                              f'"{sys.executable}" is 3.9\n')

    def test_as_a_command_in_the_current_directory(self):
        done = run_command({"out3.txt": b"2:d=3\r\n3:d=4\n"})
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr, 'out3.txt:2: line ends in LF without CR: "3:d=4"\n')
        done = run_command({})
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr, 'cannot read "out3.txt": No such file or directory\n')


def table_of(out):
    """The table's rows as lists of cells, and the summary's lines."""
    lines = out.splitlines()
    blank = lines.index("")
    return [line.split() for line in lines[1:blank]], lines[0].split(), lines[blank + 1:]


class Table(unittest.TestCase):
    def table(self, log=LOG, checkpoint=CHECKPOINT, *arguments):
        files = {"out3.txt": log}
        if checkpoint is not None:
            files["start3.txt"] = checkpoint
        return run(files, "--no-plot", *arguments)

    def test_the_first_records_and_their_merits(self):
        code, out, err, written = self.table()
        self.assertEqual((code, err, written), (0, "", []))
        rows, header, _ = table_of(out)
        self.assertEqual(header, ["n", "p", "d", "merit", "ratio", "growth"])
        self.assertEqual(len(rows), 54)
        # Worked by hand: 3 / ln 2, 3 / (ln 2)^2, then 4 / ln 3 and 10 / ln 19.
        self.assertEqual(rows[0], ["1", "2", "3", "4.328", "6.2441", "-"])
        self.assertEqual(rows[1], ["2", "3", "4", "3.641", "3.3141", "+1"])
        self.assertEqual(rows[3][:4], ["4", "19", "10", "3.396"])
        self.assertEqual(rows[3][5], "+4")
        for row, line in zip(rows, LINES):
            p, d = (int(x) for x in line.decode().split(":d="))
            with self.subTest(n=row[0]):
                self.assertEqual(row[1:3], [str(p), str(d)])
                self.assertAlmostEqual(float(row[3]), d / math.log(p), places=3)
                self.assertAlmostEqual(float(row[4]), d / math.log(p) ** 2, places=4)
        growths = [int(row[5]) for row in rows[1:]]
        self.assertEqual(growths, [int(b.split(b"=")[1]) - int(a.split(b"=")[1])
                                   for a, b in zip(LINES, LINES[1:])])

    def test_columns_are_aligned(self):
        _, out, _, _ = self.table()
        lines = out.splitlines()[:55]
        # Right-aligned: each cell ends where its heading ends, with a space or the line's end
        # after it.
        ends = [match.end() for match in re.finditer(r"\S+", lines[0])]
        for line in lines[1:]:
            with self.subTest(line=line):
                self.assertEqual([match.end() for match in re.finditer(r"\S+", line)], ends)

    def test_summary(self):
        _, out, _, _ = self.table()
        _, _, summary = table_of(out)
        self.assertEqual(len(summary), 4, summary)
        self.assertRegex(summary[0],
                         r"^search reached: 1000000000000 \(the start in .*start3\.txt\)$")
        self.assertEqual(summary[1:], [
            "records: 54",
            "largest merit: 22.742 (n = 52, 220578149899:d=594)",
            "largest ratio: 6.2441 (n = 1, 2:d=3)",
        ])

    def test_the_count_of_primes_walked(self):
        # pi(10^12) = 37607912018; with the records logged and their digest after it, or not.
        for third_line in (b"\r\n0 37607912018 5", b"\r\n0 37607912018 5 54 99"):
            with self.subTest(third_line):
                _, out, _, _ = self.table(LOG, CHECKPOINT + third_line)
                summary = table_of(out)[2]
                self.assertEqual(len(summary), 5, summary)
                self.assertIn("search reached: 1000000000000 ", summary[0])
                self.assertEqual(summary[1], "primes walked: 37607912018 in [0, 1000000000000)")

    def test_checkpoint_forms(self):
        cases = [
            ("missing", None, "search reached: no "),
            ("negative best", b"1000\r\n-1", "search reached: 1000 "),
            ("zero", b"0\r\n0", "search reached: 0 "),
            ("largest start", b"18446744073709551615\r\n0",
             "search reached: 18446744073709551615 "),
            ("start past 2^64 - 1", b"18446744073709551616\r\n0", "is unreadable"),
            ("a huge start", b"1" * 5000 + b"\r\n0", "is unreadable"),
            # The parallel program's third line: origin, count and sum of the primes walked, and
            # the records logged and their digest.
            ("three lines", b"1000\r\n0\r\n2 168 76127", "search reached: 1000 "),
            ("five numbers", b"1000\r\n0\r\n2 168 76127 0 14695981039346656037",
             "search reached: 1000 "),
            ("largest five", b"1000\r\n0\r\n" + b" ".join([b"18446744073709551615"] * 5),
             "search reached: 1000 "),
            ("records past 2^64 - 1", b"1000\r\n0\r\n2 168 76127 18446744073709551616 0",
             "is unreadable"),
            ("a huge digest", b"1000\r\n0\r\n2 168 76127 0 " + b"7" * 5000, "is unreadable"),
            ("four numbers", b"1000\r\n0\r\n2 168 76127 0", "is unreadable"),
            ("six numbers", b"1000\r\n0\r\n2 168 76127 0 1 2", "is unreadable"),
            ("largest third line", b"1000\r\n0\r\n18446744073709551615 18446744073709551615 "
             b"18446744073709551615", "search reached: 1000 "),
            ("count past 2^64 - 1", b"1000\r\n0\r\n0 18446744073709551616 0", "is unreadable"),
            ("a huge sum", b"1000\r\n0\r\n0 168 " + b"7" * 5000, "is unreadable"),
            ("two numbers on the third line", b"1000\r\n0\r\n2 168", "is unreadable"),
            ("line break after the third", b"1000\r\n0\r\n2 168 76127\r\n", "is unreadable"),
            ("line break after", b"1000\r\n624\r\n", "is unreadable"),
            ("LF only", b"1000\n624", "is unreadable"),
            ("spaces", b" 1000\r\n624", "is unreadable"),
            ("negative start", b"-5\r\n0", "is unreadable"),
            ("cut", b"1000\r\n", "is unreadable"),
            ("empty", b"", "is unreadable"),
            ("binary", b"\xff\xfe", "is unreadable"),
            ("a FIFO", os.mkfifo, "is unreadable"),
            ("a link to a device", link(os.devnull), "is unreadable"),
            ("a directory", os.mkdir, "is unreadable"),
            ("a link to nothing", link("none"), "is unreadable"),
        ]
        for what, checkpoint, text in cases:
            with self.subTest(what):
                code, out, err, _ = self.table(LOG, checkpoint)
                self.assertEqual((code, err), (0, ""))
                self.assertIn(text, table_of(out)[2][0])

    def test_links_to_regular_files_are_read(self):
        code, out, err, _ = run({"log": LOG, "out3.txt": link("log"),
                                 "checkpoint": CHECKPOINT, "start3.txt": link("checkpoint")},
                                "--no-plot")
        self.assertEqual((code, err), (0, ""))
        rows, _, summary = table_of(out)
        self.assertEqual(len(rows), 54)
        self.assertIn("search reached: 1000000000000 ", summary[0])

    def test_csv(self):
        code, out, err, _ = self.table(LOG, CHECKPOINT, "--csv")
        self.assertEqual((code, err), (0, ""))
        rows = list(csv.reader(io.StringIO(out)))
        self.assertEqual(rows[0], ["n", "p", "d", "merit", "ratio", "growth"])
        self.assertEqual(len(rows), 55)
        self.assertEqual(rows[1], ["1", "2", "3", "4.328085", "6.244107", ""])
        self.assertEqual(rows[54][:3], ["54", "929156727013", "624"])
        self.assertEqual(rows[54][5], "24")

    def test_a_repeated_line_is_shown_once(self):
        _, out, _, _ = self.table(edited(10, LINES[9], LINES[9]))
        rows, _, summary = table_of(out)
        self.assertEqual([row[1] for row in rows], [line.split(b":")[0].decode()
                                                    for line in LINES])
        self.assertEqual(summary[1], "records: 54 (1 repeated line left out)")

    def test_a_cut_last_line_is_left_out_with_a_warning(self):
        code, out, err, _ = self.table(LOG[:-2])
        self.assertEqual(code, 0)
        self.assertEqual(len(table_of(out)[0]), 53)
        self.assertEqual(err.count("\n"), 1)
        self.assertIn("out3.txt:54: warning: last line cut short", err)
        # With nothing before it, there is nothing to show.
        code, out, err, _ = self.table(b"2:d=")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err.count("\n"), 2, err)
        self.assertIn('out3.txt" holds no whole record line', err)


    def test_files_being_put_in_place_are_named_and_left(self):
        """A campaign command stopped while it put a set of files in place: one line says so;
        the files are read as they are and never touched."""
        def taken(path):
            os.mkdir(path)
            lay_out(path, {".prime-span-files": CHECKPOINT, "start3.txt": CHECKPOINT})

        for what, checkpoint in (("the old checkpoint", CHECKPOINT),
                                 ("the link to nothing",
                                  link(".taking/no checkpoint while files are put in place"))):
            with self.subTest(what):
                code, out, err, written = run({"out3.txt": LOG, "start3.txt": checkpoint,
                                               ".taking": taken}, "--no-plot")
                self.assertEqual((code, written), (0, []))
                self.assertEqual(len(table_of(out)[0]), 54)
                self.assertRegex(err, r'\Awarning: "[^"]*/\.taking": files being put in place '
                                      r"\(a command of the campaign tool stopped midway\); "
                                      r"[^\n]*\n\Z")

class BFile(unittest.TestCase):
    def test_spans_and_primes(self):
        for kind, column in (("spans", 1), ("primes", 0)):
            with self.subTest(kind):
                code, out, err, written = run({"out3.txt": LOG, "start3.txt": CHECKPOINT},
                                              "--bfile", kind)
                self.assertEqual((code, err, written), (0, "", []))
                # Plain LF line ends, nothing but the lines.
                self.assertEqual(out, "".join(f"{n} {line.decode().split(':d=')[column]}\n"
                                              for n, line in enumerate(LINES, 1)))

    def test_first_n_a_repeated_line_and_a_cut_one(self):
        log = edited(2, LINES[1], LINES[1])[:-2]
        code, out, err, _ = run({"out3.txt": log}, "--bfile", "primes", "--first", "0")
        self.assertEqual(code, 0)
        self.assertEqual(out.splitlines()[:4], ["0 2", "1 3", "2 5", "3 19"])
        self.assertEqual(len(out.splitlines()), 53)
        self.assertEqual(err.count("\n"), 1)
        self.assertIn("out3.txt:55: warning: last line cut short", err)

    def test_bad_options(self):
        cases = [["--bfile", "spans", "-o", "x.png"], ["--bfile", "spans", "--csv"],
                 ["--bfile", "spans", "--no-plot"], ["--bfile", "spans", "--verify"],
                 ["--bfile", "span"], ["--first", "2"], ["--bfile", "spans", "--first", "-1"],
                 ["--bfile", "spans", "--first", "1" + "0" * 5000]]
        for arguments in cases:
            with self.subTest(arguments):
                err = io.StringIO()
                with contextlib.redirect_stderr(err), self.assertRaises(SystemExit) as stop:
                    report_cli.main([FIXTURE, *arguments])
                self.assertEqual(stop.exception.code, 2)
                # One line, as every other error: no usage text before it.
                self.assertRegex(err.getvalue(), r"\Areport\.py: [^\n]+ \(see --help\)\n\Z")


def file_state(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest(), os.stat(path).st_mtime_ns


class Picture(unittest.TestCase):
    def test_writes_a_png_by_default_and_leaves_the_two_files_alone(self):
        with tempfile.TemporaryDirectory() as directory:
            lay_out(directory, {"out3.txt": LOG, "start3.txt": CHECKPOINT})
            names = [os.path.join(directory, n) for n in ("out3.txt", "start3.txt")]
            before = [file_state(name) for name in names]
            done = subprocess.run([sys.executable, SCRIPT], cwd=directory, capture_output=True,
                                  text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stderr, "wrote records.png\n")
            self.assertEqual(len(table_of(done.stdout)[0]), 54)
            for mode in ("--verify", "--csv", "--no-plot"):
                self.assertEqual(run_command({}, mode, cwd=directory).returncode, 0)
            self.assertEqual(before, [file_state(name) for name in names])
            self.assertEqual(sorted(os.listdir(directory)),
                             ["out3.txt", "records.png", "start3.txt"])
            path = os.path.join(directory, "records.png")
            with open(path, "rb") as file:
                self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")
            import matplotlib.image
            pixels = matplotlib.image.imread(path)
            height, width = pixels.shape[:2]
            self.assertGreaterEqual((width, height), (800, 600))
            self.assertGreater(pixels[..., :3].std(), 0.05, "the picture is blank")

    def test_svg_by_its_suffix(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "records.SVG")
            code, _, err, written = run({"out3.txt": LOG}, "-o", path)
            self.assertEqual((code, err), (0, f"wrote {path}\n"))
            root = xml.etree.ElementTree.parse(path).getroot()
            self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
            self.assertEqual(written, [])

    def test_the_top_half_of_the_64_bit_range(self):
        cases = [
            ("a record near 2^64", b"18446744073709551533:d=24\r\n",
             b"18446744073709551533\r\n24"),
            ("a checkpoint at 2^63", LOG, b"9223372036854775808\r\n624"),
        ]
        for what, log, checkpoint in cases:
            with self.subTest(what):
                code, _, err, written = run({"out3.txt": log, "start3.txt": checkpoint})
                self.assertEqual((code, written), (0, ["records.png"]), err)

    def test_a_python_without_matplotlib(self):
        """Another python3 first on PATH (pyenv's, a venv's) has none of Debian's packages, as
        this one without its site directories: the table, then one line naming it."""
        with tempfile.TemporaryDirectory() as directory:
            lay_out(directory, {"out3.txt": LOG})
            done = subprocess.run([sys.executable, "-S", SCRIPT, directory],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertEqual(len(table_of(done.stdout)[0]), 54)
            self.assertEqual(done.stderr, f'cannot draw the picture: "{sys.executable}" has no '
                                          "matplotlib (Debian's python3-matplotlib is for "
                                          "/usr/bin/python3, which scripts/report.py runs "
                                          "with)\n")
            self.assertEqual(os.listdir(directory), ["out3.txt"])

    def test_a_picture_that_cannot_be_written(self):
        cases = [
            ("a directory that is a file", "out3.txt/records.png", "Not a directory"),
            ("a missing directory", "none/records.png", "No such file or directory"),
            ("another suffix", "records.jpg", "the name must end in .png or .svg"),
            ("the log itself", "out3.txt", "the name must end in .png or .svg"),
        ]
        for what, name, reason in cases:
            with self.subTest(what):
                with tempfile.TemporaryDirectory() as directory:
                    lay_out(directory, {"out3.txt": LOG})
                    path = os.path.join(directory, name)
                    out, err = io.StringIO(), io.StringIO()
                    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                        code = report_cli.main([directory, "-o", path])
                    self.assertEqual(code, 1)
                    self.assertEqual(err.getvalue(), f'cannot write "{path}": {reason}\n')
                    self.assertEqual(os.listdir(directory), ["out3.txt"])
                    self.assertEqual(file_state(os.path.join(directory, "out3.txt"))[0],
                                     hashlib.sha256(LOG).hexdigest())


if __name__ == "__main__":
    unittest.main()
