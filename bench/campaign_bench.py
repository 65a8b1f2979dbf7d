#!/usr/bin/python3
"""Integers per second of a campaign on GNU parallel against one parallel program; with
--verify, how long verify takes against the run.

The same range [H, H + L) is searched twice from nothing: once by one prime-span-records-parallel
--threads T --until H + L, once as a campaign of R ranges run by GNU parallel -j R with T / R
threads each (prime-span-campaign run). Both are timed from start to end, engine and tool start-up
included; the figure is L / wall time. Each is run --rounds times and the best taken.

With --verify, a campaign of R ranges of S integers from H (10,000 of 10^6 from 0 by default) is
run by GNU parallel -j T, one thread each, then verified; the figures are both wall times and
their ratio, verify / run (the target: at most 0.2).

    bench/campaign_bench.py --parallel PATH [--height H] [--length L] [--threads T]
                            [--ranges R] [--rounds N]
    bench/campaign_bench.py --parallel PATH --verify [--height H] [--ranges R]
                            [--range-size S] [--threads T]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "scripts", "prime-span-campaign")


def whole(text):
    value = int(float(text)) if "e" in text else int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text}: a whole number from 1")
    return value


def one_program(program, height, length, threads, scratch):
    directory = os.path.join(scratch, "one")
    os.mkdir(directory)
    with open(os.path.join(directory, "start3.txt"), "wb") as file:
        file.write(f"{height}\r\n0".encode())
    began = time.monotonic()
    subprocess.run([program, "--threads", str(threads), "--until", str(height + length)],
                   cwd=directory, stdout=subprocess.DEVNULL, check=True)
    elapsed = time.monotonic() - began
    with open(os.path.join(directory, "out3.txt"), "rb") as file:
        log = file.read()
    shutil.rmtree(directory)
    return elapsed, log


def campaign(program, height, length, threads, ranges, scratch):
    directory = os.path.join(scratch, "campaign")
    size = -(-length // ranges)
    subprocess.run([sys.executable, TOOL, "init", directory, "--from", str(height), "--to",
                    str(height + length), "--range-size", str(size)], check=True,
                   stdout=subprocess.DEVNULL)
    began = time.monotonic()
    tasks = subprocess.run([sys.executable, TOOL, "tasks", directory], check=True,
                           capture_output=True).stdout
    subprocess.run(["parallel", "--joblog", os.path.join(directory, "jobs.log"),
                    "--resume-failed", "-j", str(ranges), sys.executable, TOOL, "run", directory,
                    "{}", "--threads", str(threads // ranges), "--program", program],
                   input=tasks, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    elapsed = time.monotonic() - began
    subprocess.run([sys.executable, TOOL, "merge", directory], check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(directory, "out3.txt"), "rb") as file:
        log = file.read()
    shutil.rmtree(directory)
    return elapsed, log


def verify_figure(program, height, ranges, size, jobs, scratch):
    """(run seconds, verify seconds, verify's last line) for a campaign of `ranges` of `size`."""
    directory = os.path.join(scratch, "verified")
    subprocess.run([sys.executable, TOOL, "init", directory, "--from", str(height), "--to",
                    str(height + ranges * size), "--range-size", str(size)], check=True,
                   stdout=subprocess.DEVNULL)
    tasks = subprocess.run([sys.executable, TOOL, "tasks", directory], check=True,
                           capture_output=True).stdout
    began = time.monotonic()
    done = subprocess.run(["parallel", "-j", str(jobs), sys.executable, TOOL, "run", directory,
                           "{}", "--threads", "1", "--program", program], input=tasks,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    run = time.monotonic() - began
    if done.returncode != 0:
        failures = [line for line in done.stderr.decode(errors="replace").splitlines()
                    if line.startswith("prime-span-campaign")]
        print(f"campaign_bench.py: a range's run failed: {(failures or ['?'])[0]}",
              file=sys.stderr)
        return None
    began = time.monotonic()
    done = subprocess.run([sys.executable, TOOL, "verify", directory], capture_output=True,
                          text=True, check=False)
    verify = time.monotonic() - began
    if done.returncode != 0:
        print(f"campaign_bench.py: verify failed: {done.stderr.strip()[:300]}", file=sys.stderr)
        return None
    shutil.rmtree(directory)
    return run, verify, done.stdout.strip()


def main(argv):
    parser = argparse.ArgumentParser(prog="campaign_bench.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--parallel", required=True, help="the prime-span-records-parallel to run")
    parser.add_argument("--height", type=whole, default=10**12)
    parser.add_argument("--length", type=whole, default=10**11)
    parser.add_argument("--threads", type=whole, default=4)
    parser.add_argument("--ranges", type=whole, default=4)
    parser.add_argument("--rounds", type=whole, default=2)
    parser.add_argument("--verify", action="store_true",
                        help="time verify against the run of a campaign of many ranges")
    parser.add_argument("--range-size", type=whole, default=10**6)
    arguments = parser.parse_args(argv)
    arguments.parallel = os.path.abspath(arguments.parallel)
    if arguments.verify:
        return verify_main(arguments, argv)
    if arguments.threads % arguments.ranges:
        parser.error("--threads must be a multiple of --ranges")
    load_at_start = os.getloadavg()[0]
    one_best = campaign_best = None
    with tempfile.TemporaryDirectory(prefix="campaign-bench-") as scratch:
        for _ in range(arguments.rounds):
            one, one_log = one_program(arguments.parallel, arguments.height, arguments.length,
                                       arguments.threads, scratch)
            many, many_log = campaign(arguments.parallel, arguments.height, arguments.length,
                                      arguments.threads, arguments.ranges, scratch)
            if one_log != many_log:
                print("campaign_bench.py: the campaign's merged log is not the one program's",
                      file=sys.stderr)
                return 1
            one_best = one if one_best is None else min(one_best, one)
            campaign_best = many if campaign_best is None else min(campaign_best, many)
    load = os.getloadavg()[0]
    length = arguments.length
    print("| height | integers | T | one program integers/s | campaign (ranges x threads) "
          "integers/s | campaign/one |")
    print("|---|---|---|---|---|---|")
    print(f"| {arguments.height:.0e} | {length:.0e} | {arguments.threads} | "
          f"{length / one_best:.4g} | {arguments.ranges} x {arguments.threads // arguments.ranges}"
          f": {length / campaign_best:.4g} | {one_best / campaign_best:.3f} |")
    print(f"(best of {arguments.rounds} rounds; load average {load_at_start:.2f} at the start, "
          f"{load:.2f} at the end)")
    return 0


def verify_main(arguments, argv):
    height = arguments.height if "--height" in argv else 0
    ranges = arguments.ranges if "--ranges" in argv else 10000
    jobs = arguments.threads if "--threads" in argv else os.cpu_count()
    load_at_start = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="campaign-bench-") as scratch:
        figures = verify_figure(arguments.parallel, height, ranges, arguments.range_size, jobs,
                                scratch)
    if figures is None:
        return 1
    run, verify, said = figures
    print("| height | ranges x size | run (-j T, 1 thread each) s | verify s | verify/run |")
    print("|---|---|---|---|---|")
    print(f"| {height:.0e} | {ranges} x {arguments.range_size:.0e} | {jobs}: {run:.1f} | "
          f"{verify:.1f} | {verify / run:.3f} |")
    print(f"(verify: {said}; load average {load_at_start:.2f} at the start, "
          f"{os.getloadavg()[0]:.2f} at the end)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
