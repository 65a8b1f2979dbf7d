#!/usr/bin/python3
"""Tests of scripts/prime-span-campaign on campaigns that carry the record families (gap,
lonely, equidistant, pairwise): init's options and the checkpoints it lays out, the check of a
range's family logs (finished and stopped, and what the primes say), run, status and merge.

The ranges are searched by the real prime-span-records-parallel (PARALLEL_PATH), and every
family's lines are held against a plain walk of the primes written here, apart from the tool's
code: the families' records of a search, its count and digest. The strongest test merges whole
campaigns and holds DIR's files byte for byte against one unbroken search. Name a TestCase
class as the first argument to run only that group.
"""

import bisect
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from campaign_test import fnv1a, read, tool, tree, write

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from prime_span import check, layout  # noqa: E402

PARALLEL = os.path.abspath(os.environ.get("PARALLEL_PATH") or os.path.join(
    HERE, "..", "build", "prime-span-records-parallel"))
REPORT = os.path.join(HERE, "..", "scripts", "report.py")
# Published b-files of the families' sequences below 10^10 (CC BY-SA 4.0).
OEIS = os.path.join(HERE, "..", "..", "shared", "oeis")
BASIS = 14695981039346656037
NAMES = ("gap", "lonely", "equidistant", "pairwise")
LOGS = {name: f"{name}.txt" for name in NAMES}


def sieve(limit):
    flags = bytearray([1]) * limit
    flags[0:2] = b"\0\0"
    for n in range(2, int(limit**0.5) + 1):
        if flags[n]:
            flags[n * n::n] = bytearray(len(flags[n * n::n]))
    return [n for n in range(limit) if flags[n]]


PRIMES = sieve(30000)


def next_prime(n):
    return PRIMES[bisect.bisect_left(PRIMES, n)]


def primes_in(low, high):
    return PRIMES[bisect.bisect_left(PRIMES, low):bisect.bisect_left(PRIMES, high)]


def triples(low, high):
    """(p, q, r) of the triples whose first prime is in [low, high), and (None, 2, 3) first where
    the search starts at or below 2."""
    found = [(None, 2, 3)] if low <= 2 else []
    at = bisect.bisect_left(PRIMES, low)
    while PRIMES[at] < high:
        found.append(tuple(PRIMES[at:at + 3]))
        at += 1
    return found


def family_lines(name, low, high, origin, best=None):
    """The lines a search of [low, high) logs in a family, its count from `origin`, from `best`
    (0; pairwise: the term before's (g1, g2), or None: from nothing at the bottom, else as
    candidates). As texts, without CR LF."""
    def k(term):
        return bisect.bisect_right(PRIMES, term) - bisect.bisect_left(PRIMES, origin)

    lines = []
    if name == "gap":
        best = best or 0
        for p, q, _ in triples(low, high):
            if p is not None and q - p > best:
                best = q - p
                lines.append(f"{p}:g={best} k={k(p)}")
        return lines
    earlier = []
    chain = best if name == "pairwise" and (best is not None or low <= 2) else None
    front = name == "pairwise" and best is None and low > 2
    best = best or 0
    for p, q, r in triples(low, high):
        g1, g2 = (0 if p is None else q - p), r - q
        if name == "lonely":
            value = g2 if q == 2 else min(g1, g2)
            if value > best:
                best = value
                lines.append(f"{q}:d={value} g={g1},{g2} k={k(q)}")
        elif name == "equidistant":
            if p is not None and g1 == g2 and g1 > best:
                best = g1
                lines.append(f"{q}:g={g1} k={k(q)}")
        elif front:
            if not any(a >= g1 and b >= g2 for a, b in earlier):
                lines.append(f"{q}:g={g1},{g2} k={k(q)}")
            earlier.append((g1, g2))
        elif chain is None or (g1 > chain[0] and g2 > chain[1]):
            chain = (g1, g2)
            lines.append(f"{q}:g={g1},{g2} k={k(q)}")
    return lines


def log_bytes(lines):
    return b"".join(line.encode() + b"\r\n" for line in lines)


def pairs_of(line):
    return tuple(int(g) for g in line.split("g=")[1].split(" ")[0].split(","))


def tally_line(name, lines, mode=None, start_best=None):
    """The checkpoint's line of a family that logged `lines` (from `start_best` where none)."""
    counted = f"{len(lines)} {fnv1a(log_bytes(lines))}"
    if name != "pairwise":
        key = "d=" if name == "lonely" else "g="
        best = int(lines[-1].split(key)[1].split(" ")[0]) if lines else (start_best or 0)
        return f"{name} {best} {counted}"
    if mode == "chain":
        last = pairs_of(lines[-1]) if lines else start_best
        return f"pairwise chain {counted}" + ("" if last is None else f" {last[0]},{last[1]}")
    front = []
    for line in lines:
        g = pairs_of(line)
        front = [kept for kept in front if not (g[0] >= kept[0] and g[1] >= kept[1])] + [g]
    return f"pairwise front {counted}" + "".join(f" {a},{b}" for a, b in front)


def carrying(low, best=0, family_best=None):
    """The checkpoint of a search at `low` that has walked nothing, carrying every family."""
    family_best = family_best or {}
    mode = "chain" if low <= 2 or family_best.get("pairwise") else "front"
    lines = [tally_line(name, [], mode, family_best.get(name)) for name in NAMES]
    return f"{low}\r\n{best}\r\n{low} 0 0 0 {BASIS}\r\n".encode() + "\r\n".join(lines).encode()


def span_lines(low, high):
    best, lines = 0, []
    for p, _, r in triples(low, high):
        if p is not None and r - p > best:
            best = r - p
            lines.append(f"{p}:d={best}")
    return lines


def finished_files(low, high):
    """{file name: bytes} that --families all --until high leaves in a range [low, high) begun
    at its start: each log (where it holds a line) and the checkpoint."""
    spans = span_lines(low, high)
    walked = primes_in(low, high)
    mode = "chain" if low <= 2 else "front"
    families = {name: family_lines(name, low, high, low) for name in NAMES}
    checkpoint = (f"{next_prime(high)}\r\n{int(spans[-1].split('=')[1]) if spans else 0}\r\n"
                  f"{low} {len(walked)} {sum(walked) % 2**64} {len(spans)} "
                  f"{fnv1a(log_bytes(spans))}\r\n" +
                  "\r\n".join(tally_line(name, families[name], mode) for name in NAMES))
    files = {"start3.txt": checkpoint.encode()}
    if spans:
        files["out3.txt"] = log_bytes(spans)
    files.update({LOGS[name]: log_bytes(lines) for name, lines in families.items() if lines})
    return files


def search_files(directory):
    """{file name: bytes} of a search directory's checkpoint and logs."""
    return {name: read(os.path.join(directory, name)) for name in sorted(os.listdir(directory))
            if name in ("start3.txt", "out3.txt", *LOGS.values())}


def program(directory, *arguments):
    done = subprocess.run([PARALLEL, *arguments], cwd=directory, capture_output=True,
                          check=False)
    assert done.returncode == 0, done.stderr
    return done


def init(scratch, first, last, size, *options, name="c"):
    campaign = os.path.join(scratch, name)
    done = tool("init", campaign, "--from", str(first), "--to", str(last), "--range-size",
                str(size), *options)
    assert done.returncode == 0, done.stderr
    return campaign


def range_path(campaign, k):
    return os.path.join(campaign, "ranges", str(k))


def run_range(campaign, k):
    done = tool("run", campaign, str(k), "--program", PARALLEL)
    assert done.returncode == 0, done.stderr
    return done


def forge(directory, name, lines):
    """The family's log replaced by `lines` and the checkpoint's line of the family rewritten
    to count them, so that only what the lines themselves show can tell."""
    write(os.path.join(directory, LOGS[name]), log_bytes(lines))
    path = os.path.join(directory, "start3.txt")
    rows = read(path).decode().split("\r\n")
    for index, row in enumerate(rows):
        if row.startswith(name + " "):
            rows[index] = tally_line(name, lines, row.split(" ")[1])
    write(path, "\r\n".join(rows).encode())


def log_lines(directory, name):
    return read(os.path.join(directory, LOGS[name])).decode().split("\r\n")[:-1]


def status_row(campaign, k):
    done = tool("status", campaign)
    rows = [row for row in done.stdout.splitlines() if row.startswith(f"  range {k} ")]
    return done.returncode, rows[0] if rows else done.stdout + done.stderr


class Init(unittest.TestCase):
    def test_lays_out_ranges_that_carry_the_families(self):
        with tempfile.TemporaryDirectory() as scratch:
            campaign = init(scratch, 0, 1000, 400, "--families", "all", "--gap-best", "0",
                            "--lonely-first-index", "7", "--pairwise-first-index", "3")
            self.assertEqual(read(os.path.join(campaign, "campaign.txt")).decode(),
                             "from 0\nto 1000\nrange-size 400\nbest 0\nfirst-index 1\n"
                             "families gap,lonely,equidistant,pairwise\n"
                             "gap-best 0\ngap-first-index 1\nlonely-best 0\nlonely-first-index 7\n"
                             "equidistant-best 0\nequidistant-first-index 1\n"
                             "pairwise-first-index 3\n")
            for k, low in enumerate((0, 400, 800)):
                self.assertEqual(os.listdir(range_path(campaign, k)), ["start3.txt"])
                self.assertEqual(read(os.path.join(range_path(campaign, k), "start3.txt")),
                                 carrying(low))
            # Range 0 from 0: pairwise from nothing at the bottom.
            self.assertTrue(carrying(0).endswith(f"pairwise chain 0 {BASIS}".encode()))
            self.assertTrue(carrying(400).endswith(f"pairwise front 0 {BASIS}".encode()))
            rows = tool("status", campaign).stdout.splitlines()[1:4]
            self.assertEqual([row.split(")")[1].strip() for row in rows], ["not started"] * 3)

    def test_some_families_with_their_starting_values(self):
        with tempfile.TemporaryDirectory() as scratch:
            campaign = init(scratch, 1000, 1500, 500, "--families", "pairwise,gap",
                            "--gap-best", "20", "--gap-first-index", "8",
                            "--pairwise-best", "12,12")
            self.assertEqual(read(os.path.join(campaign, "campaign.txt")).decode().split(
                "first-index 1\n", 1)[1], "families gap,pairwise\ngap-best 20\n"
                "gap-first-index 8\npairwise-best 12,12\npairwise-first-index 1\n")
            self.assertEqual(read(os.path.join(range_path(campaign, 0), "start3.txt")),
                             f"1000\r\n0\r\n1000 0 0 0 {BASIS}\r\ngap 0 0 {BASIS}\r\n"
                             f"pairwise front 0 {BASIS}".encode())

    def test_refusals(self):
        base = ["--from", "100", "--to", "1000", "--range-size", "300"]
        cases = [
            ("a family option without --families", base + ["--gap-best", "4"],
             "--gap-best is for the gap family, which --families does not name"),
            ("an option of a family not in the list",
             base + ["--families", "gap", "--pairwise-first-index", "2"],
             "--pairwise-first-index is for the pairwise family, which --families does not "
             "name"),
            ("a family that is none", base + ["--families", "gap,twin"],
             '--families "gap,twin" is not a comma-separated list of gap, lonely, equidistant, '
             "pairwise or all"),
            ("an empty list", base + ["--families", ""],
             '--families "" is not a comma-separated list'),
            ("a pairwise best below 2", ["--from", "2", "--to", "100", "--range-size", "50",
                                         "--families", "all", "--pairwise-best", "1,2"],
             "pairwise-best is the term before from 2, and no prime lies below 2"),
            ("a best past 2^31 - 1", base + ["--families", "lonely", "--lonely-best",
                                             "2147483648"],
             "lonely-best 2147483648 is past 2^31 - 1"),
            ("a best past 2^64 - 1", base + ["--families", "gap", "--gap-best", "1" + "0" * 20],
             "gap-best 100000000000000000000 is past 2^64 - 1"),
            ("a pairwise best of one gap", base + ["--families", "pairwise", "--pairwise-best",
                                                   "12"],
             'argument --pairwise-best: "12" is not two gaps "G1,G2"'),
            ("a first index past 2^64 - 1", base + ["--families", "gap", "--gap-first-index",
                                                    "18446744073709551616"],
             "gap-first-index is past 2^64 - 1"),
        ]
        for what, arguments, message in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                done = tool("init", os.path.join(scratch, "c"), *arguments)
                self.assertEqual(done.returncode, 1 if "argument" not in message else 2,
                                 done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(os.listdir(scratch), [])


# A campaign of four ranges [1000, 1168), [1168, 1336), [1336, 1504), [1504, 1672): the gap
# 1327, 1361 of 34 leaves range 1 past its end.
CHECKED = (1000, 1672, 168)


class Checks(unittest.TestCase):
    """What status, run and merge refuse in a campaign with families: BAD, with why."""

    def test_a_range_as_the_program_leaves_it(self):
        """The real program's files are the walk's, range by range, and pass the check."""
        with tempfile.TemporaryDirectory() as scratch:
            campaign = init(scratch, *CHECKED, "--families", "all")
            for k in range(4):
                run_range(campaign, k)
                low = 1000 + 168 * k
                self.assertEqual(search_files(range_path(campaign, k)),
                                 finished_files(low, min(low + 168, 1672)), f"range {k}")
            self.assertEqual(status_row(campaign, 1)[0], 0)

    def test_bad_ranges(self):
        def reset(directory):
            for name in os.listdir(directory):
                os.remove(os.path.join(directory, name))
            write(os.path.join(directory, "start3.txt"), b"1168\r\n0")

        def searched_by_hand(*arguments):
            def change(directory):
                reset(directory)
                program(directory, *arguments)
            return change

        def edit(name, change):
            return lambda directory: forge(directory, name, change(log_lines(directory, name)))

        def raw_edit(name, change):
            def apply(directory):
                path = os.path.join(directory, LOGS[name])
                write(path, log_bytes(change(log_lines(directory, name))))
            return apply

        def stopped_plus(lines):
            def change(directory):
                reset(directory)
                write(os.path.join(directory, "start3.txt"), carrying(1168))
                program(directory, "--families", "all", "--until", "1250")
                with open(os.path.join(directory, "gap.txt"), "ab") as log:
                    log.write(log_bytes(lines))
            return change

        def tally_mode(directory):
            path = os.path.join(directory, "start3.txt")
            last = pairs_of(log_lines(directory, "pairwise")[-1])
            rows = read(path).decode().split("\r\n")
            rows[-1] = " ".join(rows[-1].split(" ")[:4]).replace("front", "chain") + \
                f" {last[0]},{last[1]}"
            write(path, "\r\n".join(rows).encode())

        def reset_leaving_logs(directory):
            os.remove(os.path.join(directory, "out3.txt"))
            write(os.path.join(directory, "start3.txt"), b"1168\r\n0")

        walked = len(primes_in(1168, 1336))
        missing = (r"range 1: its checkpoint does not carry the {} family, which the campaign "
                   r"searches \(an older prime-span-records-parallel, or a search without "
                   r"--families\): reset the range to search it again")
        log = r"\"[^\"]*/ranges/1/{}\""
        cases = [
            ("searched without families", searched_by_hand("--until", "1336"), "finished",
             missing.format("gap")),
            ("stopped, searched without families", searched_by_hand("--until", "1250"),
             "stopped", missing.format("gap")),
            ("a family missing from the checkpoint",
             searched_by_hand("--families", "gap,lonely,equidistant", "--until", "1336"),
             "finished", missing.format("pairwise")),
            ("a line lost", raw_edit("gap", lambda lines: lines[:1] + lines[2:]), "finished",
             r"gap.txt holds 3 lines, [^ ]*/start3.txt's gap line counts 4: lines are missing"),
            ("a line changed", raw_edit("lonely", lambda lines: [
                lines[0], lines[1].replace(",", ",1")] + lines[2:]), "finished",
             r"lonely.txt is not the log [^ ]*start3.txt's lonely line's digest says: a line "
             r"was changed, lost or added"),
            ("a k past the primes walked", edit("gap", lambda lines: lines + [
                f"1330:g=40 k={walked + 1}"]), "finished",
             rf"gap.txt:5: k = {walked + 1}, where the range walked {walked} primes"),
            ("a line added", raw_edit("gap", lambda lines: lines + ["1330:g=40 k=30"]),
             "finished", r"gap.txt:5: a line its checkpoint's gap line does not count \(it "
                         r"counts 4\)"),
            ("gap's first line not the range's first gap",
             edit("gap", lambda lines: lines[1:]), "finished",
             r"gap.txt:1: 1201:g=12 k=5 is not the range's first gap 1171:g=10 k=1"),
            ("lonely's first line not the range's first triple",
             edit("lonely", lambda lines: lines[1:]), "finished",
             r"lonely.txt:1: .* is not the range's first triple 1181:d=6 g=10,6 k=2"),
            ("pairwise's first line not the range's first triple",
             edit("pairwise", lambda lines: lines[1:]), "finished",
             r"pairwise.txt:1: .* is not the range's first triple 1181:g=10,6 k=2"),
            ("a line with p below the range",
             edit("lonely", lambda lines: ["1163:d=4 g=10,8 k=1"] + lines), "finished",
             r"lonely.txt:1: p = 1153 is outside the range \[1168, 1336\)"),
            ("a line with p past the range",
             edit("gap", lambda lines: lines + ["1399:g=60 k=40"]), "finished",
             r"gap.txt:5: p = 1399 is outside the range \[1168, 1336\)"),
            ("a line of 2 in a range past it",
             edit("pairwise", lambda lines: ["2:g=0,1 k=1"] + lines), "finished",
             r"pairwise.txt:1: the line of 2, which has no prime below it, in a range from "
             r"1168"),
            ("candidates that do not grow",
             edit("pairwise", lambda lines: lines[:2] + lines[:1] + lines[2:]), "finished",
             r"pairwise.txt:3: q = 1181 does not grow"),
            ("pairwise in chain mode", tally_mode, "finished",
             r"start3.txt's pairwise line is in chain mode, where a search of a range from 1168 "
             r"is in front mode"),
            ("stopped, two lines past its checkpoint",
             stopped_plus(["1327:g=34 k=21", "1330:g=40 k=22"]), "stopped",
             r"gap.txt:[0-9]+: a line [^ ]*start3.txt's gap line does not count \(it counts "
             r"[0-9]+, and a stop leaves at most one more\)"),
            ("stopped, a line past its checkpoint that is not a record",
             stopped_plus(["1327:g=36 k=21"]), "stopped",
             r"gap.txt:[0-9]+: a line past its checkpoint that its search did not log"),
            ("a family log beside a reset checkpoint", reset_leaving_logs,
             "stopped", log.format("gap.txt") + r" holds lines, where its checkpoint at the "
                                                r"range's start carries no family"),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            base = init(scratch, *CHECKED, "--families", "all", name="base")
            run_range(base, 0)
            run_range(base, 1)
            for what, change, state, message in cases:
                with self.subTest(what):
                    campaign = os.path.join(scratch, "c")
                    shutil.rmtree(campaign, ignore_errors=True)
                    shutil.copytree(base, campaign)
                    change(range_path(campaign, 1))
                    code, row = status_row(campaign, 1)
                    self.assertEqual(code, 1, row)
                    self.assertTrue(row.startswith("  range 1      [1168, 1336)  BAD: "), row)
                    self.assertRegex(row, message)
                    if not message.startswith("range 1: "):
                        self.assertIn(f"BAD: {state}, but ", row)
                    before = tree(campaign)
                    # merge stops at the first unfinished range: a stopped one is not its.
                    for command in ("run", "merge") if state == "finished" else ("run",):
                        arguments = [campaign] + (["1", "--program", PARALLEL]
                                                  if command == "run" else [])
                        done = tool(command, *arguments)
                        self.assertEqual(done.returncode, 1, done.stdout)
                        self.assertRegex(done.stderr, message)
                        if command == "run" and not message.startswith("range 1: "):
                            # Refused before the program ran, not after.
                            self.assertRegex(done.stderr, r": not searched\n\Z")
                        self.assertEqual(tree(campaign), before, command)

    def test_families_the_campaign_does_not_carry(self):
        cases = [
            ("a family log", [], lambda directory: write(os.path.join(directory, "gap.txt"),
                                                         b"1171:g=10 k=1\r\n"),
             r'"[^"]*/ranges/1/gap.txt" is the log of the gap family, which the '
             r"campaign does not search \(records nobody merges\): move it away"),
            ("an empty family log", [], lambda directory: write(
                os.path.join(directory, "pairwise.txt"), b""),
             r'"[^"]*/ranges/1/pairwise.txt" is the log of the pairwise family'),
            ("a checkpoint carrying families", [],
             lambda directory: program(directory, "--families", "gap", "--until", "1336"),
             r'"[^"]*/ranges/1/start3.txt" carries record families, which this campaign does '
             r"not search: search the range again without --families"),
            ("a checkpoint carrying more families", ["--families", "gap,pairwise"],
             lambda directory: (write(os.path.join(directory, "start3.txt"), b"1168\r\n0"),
                                program(directory, "--families", "all", "--until", "1200")),
             r"range 1: its checkpoint carries the lonely family, which the campaign does not "
             r"search: reset the range to search it again"),
            ("a log of a family the campaign does not carry", ["--families", "gap,pairwise"],
             lambda directory: write(os.path.join(directory, "equidistant.txt"), b""),
             r'"[^"]*/ranges/1/equidistant.txt" is the log of the equidistant family'),
        ]
        for what, options, change, message in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = init(scratch, *CHECKED, *options)
                change(range_path(campaign, 1))
                code, row = status_row(campaign, 1)
                self.assertEqual(code, 1)
                self.assertRegex(row, r"BAD: " + message)
                done = tool("run", campaign, "1", "--program", PARALLEL)
                self.assertEqual(done.returncode, 1)
                self.assertRegex(done.stderr, message)

    def test_stopped_ranges_that_pass(self):
        """A stop between a line and its checkpoint leaves one line more; a range not begun,
        or reset by hand to its start, is not started; the program resumes each."""
        lines = family_lines("gap", 1168, 1336, 1168)

        def stopped_with_a_line_more(directory):
            write(os.path.join(directory, "start3.txt"), carrying(1168))
            program(directory, "--families", "all", "--until", "1250")
            # The gap record past the checkpoint, logged by a stop before its checkpoint; the
            # search logs it again on resuming.
            self.assertTrue(lines[2].startswith("1259:"))
            with open(os.path.join(directory, "gap.txt"), "ab") as log:
                log.write(log_bytes(lines[2:3]))

        repeated = {"gap.txt": log_bytes(lines[:3] + lines[2:])}
        cases = [
            ("as init lays it out", lambda directory: None, "not started", {}),
            ("reset by hand", lambda directory: write(os.path.join(directory, "start3.txt"),
                                                      b"1168\r\n0"), "not started", {}),
            ("a line more past its checkpoint", stopped_with_a_line_more, "stopped at 1259",
             repeated),
        ]
        for what, change, state, changed in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = init(scratch, *CHECKED, "--families", "all")
                change(range_path(campaign, 1))
                code, row = status_row(campaign, 1)
                self.assertEqual(code, 0, row)
                self.assertRegex(row, r"\A  range 1      \[1168, 1336\)  " + state)
                run_range(campaign, 1)
                self.assertEqual(search_files(range_path(campaign, 1)),
                                 dict(finished_files(1168, 1336), **changed))

    def test_what_the_primes_say(self):
        """Lines that the files cannot tell from true ones, their tallies rewritten to match:
        check_primes finds each."""
        cases = [
            ("lonely's d not its nearer gap",
             lambda lines: [lines[0]] + [lines[1].replace(":d=", ":d=1")] + lines[2:],
             "lonely", r"lonely.txt:2: d = 1[0-9]+ is not the distance to the nearest prime"),
            ("a gap whose p is no prime",
             lambda lines: [lines[0], "1182:g=" + lines[1].split("g=")[1]] + lines[2:],
             "gap", r"gap.txt:2: p = 1182 is not prime"),
            ("a pairwise candidate whose r is no prime",
             lambda lines: lines[:-1] + [lines[-1].replace(",", ",1", 1)], "pairwise",
             r"pairwise.txt:[0-9]+: (r = q \+ g2 = [0-9]+ is not prime|[0-9]+ and [0-9]+ are "
             r"not consecutive primes)"),
            ("an equidistant q whose gaps skip primes",
             lambda lines: lines + ["1291:g=12 k=20"], "equidistant",
             r"equidistant.txt:2: 1279 and 1291 are not consecutive primes: 1283 lies between"),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            base = init(scratch, *CHECKED, "--families", "all", name="base")
            run_range(base, 1)
            description = layout.load_campaign(base)
            check.check_primes(check.examine_finished_range(description, 1),
                               check.prime_counter())
            for what, change, name, message in cases:
                with self.subTest(what):
                    campaign = os.path.join(scratch, "c")
                    shutil.rmtree(campaign, ignore_errors=True)
                    shutil.copytree(base, campaign)
                    directory = range_path(campaign, 1)
                    forge(directory, name, change(log_lines(directory, name)))
                    description = layout.load_campaign(campaign)
                    examined = check.examine_finished_range(description, 1)
                    self.assertEqual(set(examined.families), set(NAMES))
                    self.assertEqual([text.decode() for text, _ in examined.families[name]],
                                     log_lines(directory, name))
                    with self.assertRaisesRegex(check.InputError, message):
                        check.check_primes(examined, check.prime_counter())


def below(first):
    """Each family's best below `first` (pairwise: its last term's gaps) and the number of its
    first term from there, as a search from 0 has them: init's options for a campaign there."""
    options, best = [], {}
    for name in NAMES:
        lines = family_lines(name, 0, first, 0)
        value = pairs_of(lines[-1]) if name == "pairwise" else \
            int(lines[-1].split("d=" if name == "lonely" else "g=")[1].split(" ")[0])
        best[name] = value
        options += [f"--{name}-best", f"{value[0]},{value[1]}" if name == "pairwise" else
                    str(value), f"--{name}-first-index", str(len(lines) + 1)]
    return options, best


def reference(scratch, start, until):
    """The files one unbroken search --families all --until `until` leaves, begun from the
    checkpoint `start`."""
    directory = tempfile.mkdtemp(dir=scratch)
    write(os.path.join(directory, "start3.txt"), start)
    program(directory, "--families", "all", "--until", str(until))
    return search_files(directory)


def merge_said(name, lines, index, from_below, first):
    """What merge says of a family that merged `lines`."""
    numbers = f"{index} to {index + len(lines) - 1}"
    if name != "pairwise":
        key = "d=" if name == "lonely" else "g="
        best = int(lines[-1].split(key)[1].split(" ")[0]) if lines else from_below or 0
        return f"{name} {f'records {numbers}' if lines else 'no record'}, best {best}"
    if from_below is None and first > 2:
        return f"pairwise {len(lines)} candidates (the term before {first} not known)"
    last = pairs_of(lines[-1]) if lines else from_below
    return f"pairwise {f'terms {numbers}' if lines else 'no term'}, last gaps {last[0]},{last[1]}"


class Merge(unittest.TestCase):
    def test_merged_is_one_unbroken_search(self):
        """Every range run, merged: DIR's files are byte for byte those of one unbroken search
        from the campaign's start, at a frontier part way and at the end; each family's merged
        lines are the walk's. Ranges end inside the gap 1327, 1361 of 34 and between 1831 and
        1847, the lonely and pairwise term whose triple 1831, 1847, 1861 is then cut by the
        range's end."""
        options, best = below(1000)
        cases = [
            ("from 0", (0, 2000, 167), [], None, b"0\r\n0"),
            ("from a height, with the values below it", (1000, 2200, 168), options, best,
             carrying(1000, 0, best)),
            ("from a height, the pairwise term before it not known", (1000, 2200, 168),
             options[:-4] + options[-2:], dict(best, pairwise=None),
             carrying(1000, 0, dict(best, pairwise=None))),
        ]
        for what, (first, last, size), extra, starting, start in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                bounds = list(range(first, last, size))
                self.assertTrue(any(1327 < b <= 1361 for b in bounds) and
                                any(1831 < b <= 1847 for b in bounds), bounds)
                campaign = init(scratch, first, last, size, "--families", "all", *extra)
                done = tool("merge", campaign)
                self.assertEqual(done.returncode, 0, done.stderr)
                # Before any range is finished: the unbroken search's start, every family at
                # the campaign's starting values.
                self.assertEqual(read(os.path.join(campaign, "start3.txt")),
                                 carrying(first, 0, starting))
                self.assertEqual(search_files(campaign), {"start3.txt": carrying(first, 0,
                                                                                 starting)})
                half = len(bounds) // 2
                for k in range(len(bounds)):
                    run_range(campaign, k)
                    if k == half - 1:
                        self.assertEqual(tool("merge", campaign).returncode, 0)
                        self.assertEqual(search_files(campaign),
                                         reference(scratch, start, bounds[half]))
                done = tool("merge", campaign)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(search_files(campaign), reference(scratch, start, last))
                said = []
                for name in NAMES:
                    from_below = (starting or {}).get(name)
                    walked = family_lines(name, first, last, first, from_below)
                    if walked:
                        self.assertEqual(log_lines(campaign, name), walked, name)
                    else:
                        self.assertFalse(os.path.exists(os.path.join(campaign, LOGS[name])))
                    index = int(extra[extra.index(f"--{name}-first-index") + 1]) \
                        if f"--{name}-first-index" in extra else 1
                    said.append(merge_said(name, walked, index, from_below, first))
                self.assertIn("; ".join(said) + "; every range is merged\n", done.stdout)

    def test_ranges_of_a_few_integers(self):
        """Ranges that hold one prime or none, ranges at the bottom that each walk the line of 2
        (which has no prime below it), candidates in ranges of seven: merged, one unbroken
        search still."""
        cases = [("from 0 in ranges of 1", 0, 14, 1, b"0\r\n0"),
                 ("from 3 in ranges of 7", 3, 100, 7, carrying(3))]
        for what, first, last, size, start in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = init(scratch, first, last, size, "--families", "all")
                for k in range(len(range(first, last, size))):
                    run_range(campaign, k)
                self.assertEqual(tool("merge", campaign).returncode, 0)
                self.assertEqual(search_files(campaign), reference(scratch, start, last))
                for name in NAMES:
                    self.assertEqual(log_lines(campaign, name),
                                     family_lines(name, first, last, first), name)

    def test_published_terms(self):
        """A small campaign's merged logs against the published b-files (report.py --against),
        from 0 and from a height numbered from the campaign's first index there."""
        if not os.path.isdir(OEIS):
            self.skipTest(f"no published b-files: {os.path.normpath(OEIS)} is not there")
        options, _ = below(1000)
        cases = [("from 0", 0, []), ("from a height", 1000, options)]
        for what, first, extra in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = init(scratch, first, 20000, 3000, "--families", "all", *extra)
                for k in range(7):
                    run_range(campaign, k)
                self.assertEqual(tool("merge", campaign).returncode, 0)
                for sequence, name in (("A002386", "gap"), ("A023186", "lonely"),
                                       ("A058867", "equidistant"), ("A087770", "pairwise")):
                    index = int(extra[extra.index(f"--{name}-first-index") + 1]) if extra else 1
                    count = len(family_lines(name, first, 20000, first,
                                             below(first)[1][name] if first else None))
                    done = subprocess.run(
                        [sys.executable, REPORT, campaign, "--bfile", sequence, "--first",
                         str(index), "--against", os.path.join(OEIS, f"b{sequence[1:]}.txt")],
                        capture_output=True, text=True, check=False)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    terms = f"{count} term{'s' if count != 1 else ''}"
                    self.assertIn(f"agree at n = {index} to {index + count - 1} ({terms})",
                                  done.stdout)

    def test_a_log_in_dir_that_the_merge_did_not_write(self):
        """A family log in DIR with a line the merged one lacks (a search went on there) is not
        overwritten, nor any other file."""
        with tempfile.TemporaryDirectory() as scratch:
            campaign = init(scratch, *CHECKED, "--families", "all")
            run_range(campaign, 0)
            self.assertEqual(tool("merge", campaign).returncode, 0)
            with open(os.path.join(campaign, "lonely.txt"), "ab") as log:
                log.write(b"1259:d=10 g=10,18 k=40\r\n")
            run_range(campaign, 1)
            before = tree(campaign)
            done = tool("merge", campaign)
            self.assertEqual(done.returncode, 1)
            self.assertRegex(done.stderr, r'"[^"]*/c/lonely.txt" holds lines the merged log does '
                                          r"not \(a search went on in the campaign directory\?\)"
                                          r": not overwritten\n\Z")
            self.assertEqual(tree(campaign), before)


class Status(unittest.TestCase):
    def test_each_familys_best_up_to_the_frontier(self):
        options, best = below(1000)
        cases = [
            ("with the values below it", options, best),
            ("nothing below it but a gap", ["--gap-best", "30"], {"gap": 30}),
        ]
        for what, extra, starting in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                campaign = init(scratch, *CHECKED, "--families", "all", *extra)
                # Ranges 0 and 1 finished; range 3's records, past the frontier, are not its.
                for k in (0, 1, 3):
                    run_range(campaign, k)
                done = tool("status", campaign)
                self.assertEqual(done.returncode, 0, done.stderr)
                shown = []
                for name in NAMES:
                    lines = family_lines(name, 1000, 1336, 1000, starting.get(name))
                    if name == "pairwise" and "pairwise" not in starting:
                        shown.append(f"pairwise up to the frontier: {len(lines)} candidates, "
                                     "the term before 1000 not known")
                    elif name == "pairwise":
                        last = pairs_of(lines[-1]) if lines else starting[name]
                        shown.append(f"pairwise up to the frontier: last term's gaps "
                                     f"{last[0]},{last[1]}")
                    else:
                        shown.append(f"{name} best up to the frontier: " + merge_said(
                            name, lines, 1, starting.get(name), 1000).split("best ")[1])
                self.assertEqual(done.stdout.splitlines()[-4:], shown)


if __name__ == "__main__":
    unittest.main()
