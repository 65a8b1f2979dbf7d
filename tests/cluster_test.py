#!/usr/bin/python3
"""A campaign over [0, 2*10^10) on the real engines: GNU parallel, and a private one-node Slurm
cluster started here in a temporary directory and stopped by its PIDs at the end.

Each engine is stopped (GNU parallel) or has a task requeued (Slurm) while a range is midway,
then runs to the end; the merged log and checkpoint must be byte for byte those of one unbroken
run, and verify must pass, and fail naming the range where a count is edited or a checkpoint
moved past a piece. The unbroken run is the parallel program --until 2*10^10 in one directory,
itself checked against the first program's log below 2*10^10 and primecount; the group
Reference makes it once, into REFERENCE_DIR, for the others.

Environment: PROGRAM_PATH (prime-span-records), PARALLEL_PATH (prime-span-records-parallel),
REFERENCE_DIR. The first argument names the group to run.
"""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from campaign_test import read, write

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "python"))

from prime_span.check import first_triple  # noqa: E402
from prime_span.formats import FNV_OFFSET_BASIS, checkpoint_bytes, log_digest, \
    parse_checkpoint  # noqa: E402
TOOL = os.path.join(REPO, "scripts", "prime-span-campaign")
REPORT = os.path.join(REPO, "scripts", "report.py")
SBATCH_SCRIPT = os.path.join("scripts", "slurm", "campaign.sbatch")
PROGRAM = os.environ.get("PROGRAM_PATH", "")
PARALLEL = os.environ.get("PARALLEL_PATH", "")
REFERENCE_DIR = os.environ.get("REFERENCE_DIR", "")

END = 20_000_000_000
PIECE = 1_000_000_000
# Exit status that CTest reads as a skipped test.
SKIPPED = 77
# slurmd 22.05 will not start without it, whatever its plugins.
CGROUP_ROOT = "/sys/fs/cgroup"


def tool(*arguments, check=True, cwd=None):
    done = subprocess.run([sys.executable, TOOL, *arguments], capture_output=True, cwd=cwd,
                          check=False)
    # Decoded by hand: the program's CR LF lines stay as they are.
    done.stdout, done.stderr = done.stdout.decode(), done.stderr.decode()
    if check and done.returncode != 0:
        raise AssertionError(f"prime-span-campaign {' '.join(arguments)}: exit "
                             f"{done.returncode}\n{done.stdout}{done.stderr}")
    return done


def checkpoint_start(path):
    """The checkpoint's start, or None while it is not there or not whole."""
    try:
        checkpoint = parse_checkpoint(read(path))
    except OSError:
        return None
    return None if checkpoint is None else checkpoint.start


def wait_for(condition, limit, what):
    """Polls condition() until it is true (returns its value) or `limit` seconds have gone."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {limit} s")
        time.sleep(0.02)


def range_bounds(low, high, size, k):
    return low + k * size, min(low + (k + 1) * size, high)


def midway_range(campaign, count, size):
    """A range whose checkpoint stands strictly inside it, or None."""
    for k in range(count):
        low, high = range_bounds(0, END, size, k)
        start = checkpoint_start(os.path.join(campaign, "ranges", str(k), "start3.txt"))
        if start is not None and low < start < high:
            return k, start
    return None


def is_locked(path):
    import fcntl
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(descriptor)


def processes_under(root):
    """PIDs of live processes whose command line names a path under root."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            command = read(f"/proc/{name}/cmdline")
            state = read(f"/proc/{name}/stat").rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if root.encode() in command and state != b"Z":
            found.append(int(name))
    return found


class Engines(unittest.TestCase):
    """What both engines' tests check once the engine has run the campaign to its end."""

    def assert_campaign_is_the_unbroken_run(self, campaign):
        tool("merge", campaign)
        self.assertEqual(read(os.path.join(campaign, "out3.txt")),
                         read(os.path.join(REFERENCE_DIR, "out3.txt")))
        self.assertEqual(read(os.path.join(campaign, "start3.txt")),
                         read(os.path.join(REFERENCE_DIR, "start3.txt")))
        done = tool("verify", campaign)
        self.assertRegex(done.stdout, r"^(\d+) of \1 finished ranges certified; "
                                      r"merged log: \d+ records verified")
        done = subprocess.run([sys.executable, REPORT, "--verify", campaign], capture_output=True,
                              text=True, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        status = tool("status", campaign).stdout
        self.assertNotIn("not checked", status)
        self.assertIn("frontier: 20000000000 ", status)

    def assert_holes_fail_verify(self, campaign, size):
        """A copy with a range's count edited, and one with a range's checkpoint moved a piece
        ahead before it was run to its end: verify fails naming that range, and only it. Moved
        from the range's start, its first record is missing, which the check pins; moved after
        that record, only the count tells."""
        count = -(-END // size)
        last = count - 1
        low, _ = range_bounds(0, END, size, last)
        first = first_triple(low, END)
        first_best = int(first.split(b"=")[1])
        with tempfile.TemporaryDirectory() as scratch:
            # run's exit status: None where it is not run; 1 where the range it finishes fails
            # the check that needs no primecount.
            for what, edit, run, message in [
                ("count edited", "count", None, r"^range 1: counted \d+ primes in "),
                ("moved past a piece, count kept",
                 f"{low + PIECE}\r\n0\r\n{low} 0 0 0 {FNV_OFFSET_BASIS}", 1,
                 rf"^range {last}: .*/out3.txt:1: \d+:d=\d+ is not the range's first triple "
                 rf"{first.decode()}"),
                ("moved past a piece after its first record, count kept",
                 (f"{low + PIECE}\r\n{first_best}\r\n{low} 0 0 1 {log_digest([first])}",
                  first + b"\r\n"), 0, rf"^range {last}: counted \d+ primes in "),
                # Caught before it is searched: run names it and searches nothing.
                ("moved past a piece, count begun there", f"{low + PIECE}\r\n0", 1,
                 rf"^prime-span-campaign run: range {last}: stopped, but its checkpoint stands at "
                 rf"{low + PIECE} with no count of primes from the range's start: not searched$"),
            ]:
                with self.subTest(what):
                    copy = os.path.join(scratch, what.replace(" ", "-").replace(",", ""))
                    shutil.copytree(campaign, copy)
                    if edit == "count":
                        path = os.path.join(copy, "ranges", "1", "start3.txt")
                        c = parse_checkpoint(read(path))
                        write(path, checkpoint_bytes(c.start, c.best, (c.origin, c.count - 1,
                                                                       c.sum, c.records,
                                                                       c.digest)))
                        k = 1
                    else:
                        k = last
                        directory = os.path.join(copy, "ranges", str(k))
                        checkpoint, log = edit if isinstance(edit, tuple) else (edit, None)
                        os.unlink(os.path.join(directory, "out3.txt"))
                        if log is not None:
                            write(os.path.join(directory, "out3.txt"), log)
                        write(os.path.join(directory, "start3.txt"), checkpoint.encode())
                    refused = False
                    if run is not None:
                        done = tool("run", copy, str(k), "--threads", "2", "--program", PARALLEL,
                                    check=False)
                        self.assertEqual(done.returncode, run, done.stderr[-300:])
                        refused = done.stderr.endswith(": not searched\n")
                    if not refused:
                        done = tool("verify", copy, check=False)
                        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    lines = done.stderr.splitlines()
                    self.assertEqual(len(lines), 1, done.stderr)
                    self.assertRegex(lines[0], message)
                    status = tool("status", copy, check=False).stdout
                    self.assertRegex(status, rf"range {k} .* (verify FAILED|BAD: )")


def parallel_sweep(campaign, count, size, engine, stop):
    """Runs the campaign's ranges with GNU parallel as the campaign guide says, `engine` its
    options and the tool's command before "run"; with `stop`, sends it SIGTERM while a range is
    midway. (exit status, output, (range, where it stood) or None)."""
    tasks = tool("tasks", campaign).stdout
    # parallel joins the command's words and runs them through a shell: the paths quoted for
    # it (TMPDIR may hold spaces or quotes).
    command = ["run", shlex.quote(campaign), "{}", "--threads", "1", "--program",
               shlex.quote(PARALLEL)]
    engine = subprocess.Popen(
        ["parallel", "--joblog", os.path.join(campaign, "jobs.log"), "--resume-failed", *engine,
         *command], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        start_new_session=True)
    engine.stdin.write(tasks.encode())
    engine.stdin.close()
    midway = None
    if stop:
        try:
            midway = wait_for(lambda: midway_range(campaign, count, size), 60, "a range midway")
        finally:
            engine.send_signal(signal.SIGTERM)
    with engine.stdout:
        output = engine.stdout.read().decode()
    engine.wait(timeout=120)
    return engine.returncode, output, midway


class Reference(unittest.TestCase):
    def test_the_unbroken_run_to_the_end(self):
        """The parallel program --until the end, whose log must be the first program's below the
        end, and whose count primecount's."""
        shutil.rmtree(REFERENCE_DIR, ignore_errors=True)
        os.makedirs(REFERENCE_DIR)
        with tempfile.TemporaryDirectory() as first_dir:
            first = subprocess.Popen([PROGRAM], cwd=first_dir, stdout=subprocess.DEVNULL)
            until = subprocess.run([PARALLEL, "--threads", "2", "--until", str(END)],
                                   cwd=REFERENCE_DIR, capture_output=True, check=False)
            try:
                wait_for(lambda: (checkpoint_start(os.path.join(first_dir, "start3.txt"))
                                  or 0) >= END, 120, "the first program past the end")
            finally:
                first.kill()
                first.wait()
            self.assertEqual(until.returncode, 0, until.stderr)
            self.assertTrue(until.stdout.endswith(f"\rthe range ends at {END}\r\n".encode()),
                            until.stdout[-200:])
            lines = read(os.path.join(first_dir, "out3.txt")).split(b"\r\n")[:-1]
            below = b"".join(line + b"\r\n" for line in lines
                             if int(line.split(b":")[0]) < END)
        self.assertEqual(read(os.path.join(REFERENCE_DIR, "out3.txt")), below)
        checkpoint = parse_checkpoint(read(os.path.join(REFERENCE_DIR, "start3.txt")))
        pi = subprocess.run(["primecount", str(END - 1)], capture_output=True, text=True,
                            check=True)
        self.assertEqual((checkpoint.origin, checkpoint.count), (0, int(pi.stdout)))
        self.assertEqual(checkpoint.best, int(below.split(b"\r\n")[-2].split(b"=")[1]))
        self.assertGreaterEqual(checkpoint.start, END)


def children(pid):
    try:
        return [int(word) for word in read(f"/proc/{pid}/task/{pid}/children").split()]
    except OSError:
        return []


class Run(unittest.TestCase):
    """prime-span-campaign run as an engine starts it: the search its child, to which a signal
    to the tool's PID alone is passed on at once, and which ends the tool the same way; refused
    while another searches its range."""

    def test_a_signal_to_its_pid_stops_the_search_and_a_second_run_is_refused(self):
        with tempfile.TemporaryDirectory() as scratch:
            campaign = os.path.join(scratch, "c")
            tool("init", campaign, "--from", str(10**12), "--to", str(2 * 10**12),
                 "--range-size", str(10**12 // 2))
            directory = os.path.join(campaign, "ranges", "1")
            run = subprocess.Popen([sys.executable, TOOL, "run", campaign, "1", "--threads", "1",
                                    "--program", PARALLEL], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
            try:
                wait_for(lambda: is_locked(directory), 10, "the range locked")
                search = children(run.pid)
                self.assertEqual([os.path.realpath(f"/proc/{pid}/exe") for pid in search],
                                 [os.path.realpath(PARALLEL)])
                second = tool("run", campaign, "1", "--program", PARALLEL, check=False)
                self.assertEqual(second.returncode, 1)
                self.assertEqual(second.stderr.splitlines()[-2:], [
                    "another search is running in this directory",
                    f"range 1 [{15 * 10**11}, {2 * 10**12}): failed: the search exited with "
                    f"status 1, at {15 * 10**11}"])
            finally:
                run.send_signal(signal.SIGTERM)
                errors = run.communicate(timeout=10)[1]
            self.assertEqual(run.returncode, -signal.SIGTERM)
            self.assertFalse(is_locked(directory))
            self.assertFalse(os.path.exists(f"/proc/{search[0]}/exe"))
            stopped_at = checkpoint_start(os.path.join(directory, "start3.txt"))
            self.assertEqual(errors.decode(),
                             f"range 1 [{15 * 10**11}, {2 * 10**12}): not started, at its start\n"
                             f"range 1 [{15 * 10**11}, {2 * 10**12}): stopped by SIGTERM, at "
                             f"{stopped_at}\n")

    def test_a_finished_range_ends_at_once(self):
        with tempfile.TemporaryDirectory() as scratch:
            campaign = os.path.join(scratch, "c")
            tool("init", campaign, "--from", "0", "--to", "3000000", "--range-size", "1000000")
            for k in range(3):
                done = tool("run", campaign, str(k), "--program", PARALLEL)
                self.assertTrue(done.stdout.endswith(f"the range ends at {(k + 1) * 10**6}\r\n"))
            before = {k: read(os.path.join(campaign, "ranges", str(k), "start3.txt"))
                      for k in range(3)}
            done = tool("run", campaign, "2", "--program", PARALLEL)
            self.assertEqual(done.stdout, "the range ends at 3000000\r\n")
            self.assertEqual(done.stderr, "range 2 [2000000, 3000000): finished, at 3000017\n")
            self.assertEqual(read(os.path.join(campaign, "ranges", "2", "start3.txt")), before[2])
            self.assertEqual(tool("verify", campaign).returncode, 0)


class GnuParallel(Engines):
    SIZE = 6_100_000_007  # four ranges, the last cut short, none on the pieces' grid

    def sweep(self, campaign, stop):
        return parallel_sweep(campaign, 4, self.SIZE, ["-j", "2", sys.executable, TOOL], stop)

    def test_stopped_midway_and_resumed(self):
        with tempfile.TemporaryDirectory() as scratch:
            campaign = os.path.join(scratch, "campaign")
            tool("init", campaign, "--from", "0", "--to", str(END), "--range-size",
                 str(self.SIZE))
            code, output, (k, start) = self.sweep(campaign, stop=True)
            self.assertNotEqual(code, 0, output)
            # The stop reached the programs at once: no range is searched any more.
            wait_for(lambda: not any(is_locked(os.path.join(campaign, "ranges", str(j)))
                                     for j in range(4)), 10, "every search ended")
            status = tool("status", campaign).stdout
            self.assertRegex(status, rf"range {k} .* stopped at \d+ ")
            self.assertNotIn("frontier: 20000000000 ", status)
            code, output, _ = self.sweep(campaign, stop=False)
            self.assertEqual(code, 0, output)
            self.assertIn(f"range {k} ", output)
            self.assertRegex(output, rf"range {k} \[\d+, \d+\): stopped, at (\d+)")
            resumed = int(re.search(rf"range {k} \[\d+, \d+\): stopped, at (\d+)",
                                    output).group(1))
            self.assertGreaterEqual(resumed, start)
            self.assert_campaign_is_the_unbroken_run(campaign)
            self.assert_holes_fail_verify(campaign, self.SIZE)

            # A second sweep agrees; a range's log or count changed in a copy does not.
            second = os.path.join(scratch, "second")
            tool("init", second, "--from", "0", "--to", str(END), "--range-size",
                 str(self.SIZE))
            code, output, _ = self.sweep(second, stop=False)
            self.assertEqual(code, 0, output)
            self.assertEqual(tool("compare", campaign, second).stdout,
                             "4 ranges finished in both agree\n")
            for what, name, change, message in [
                ("a record missing", "out3.txt", lambda data: data.split(b"\r\n", 1)[1],
                 r'^prime-span-campaign compare: range 2 of "[^"]*/copy": "[^"]*" holds \d+ '
                 r"record lines, its checkpoint says \d+: lines are missing$"),
                ("a sum", "start3.txt", lambda data: edit_sum(data),
                 r"^range 2 differs: checkpoint's sum of primes: \d+ against \d+$"),
            ]:
                with self.subTest(what):
                    copy = os.path.join(scratch, "copy")
                    shutil.rmtree(copy, ignore_errors=True)
                    shutil.copytree(second, copy)
                    path = os.path.join(copy, "ranges", "2", name)
                    write(path, change(read(path)))
                    done = tool("compare", campaign, copy, check=False)
                    self.assertEqual(done.returncode, 1)
                    self.assertRegex(done.stderr, message)


class NoCgroups(unittest.TestCase):
    """Where /sys/fs/cgroup is not mounted, the Slurm test says why and is skipped (exit 77)
    rather than failing: run here in a mount namespace of its own with the cgroup file systems
    unmounted, the machine's left as they are."""

    def test_the_slurm_test_is_skipped_and_says_why(self):
        if os.geteuid() != 0:
            self.skipTest("a mount namespace of its own needs root")
        probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True,
                               check=False)
        if probe.returncode != 0:
            self.skipTest(f"no mount namespace here: {probe.stderr.strip()}")
        script = (f"if mountpoint -q {CGROUP_ROOT}; then umount -R {CGROUP_ROOT}; fi && "
                  f"exec {shlex.quote(sys.executable)} {shlex.quote(os.path.abspath(__file__))} "
                  "Slurm")
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               script], capture_output=True, text=True, check=False,
                              timeout=60)
        self.assertEqual(done.returncode, SKIPPED, done.stderr)
        self.assertIn(f"Slurm.test_a_requeued_task_resumes_its_range skipped: slurmd cannot start "
                      f"where {CGROUP_ROOT} is not mounted", done.stderr)
        self.assertTrue(os.path.ismount(CGROUP_ROOT))


def edit_sum(data):
    """A checkpoint with its sum of primes one more."""
    c = parse_checkpoint(data)
    return checkpoint_bytes(c.start, c.best, (c.origin, c.count, (c.sum + 1) % 2**64,
                                              c.records, c.digest))


def free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    for one in sockets:
        one.bind(("127.0.0.1", 0))
    ports = [one.getsockname()[1] for one in sockets]
    for one in sockets:
        one.close()
    return ports


SLURM_CONF = """\
ClusterName=campaigntest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort={ctld_port}
SlurmdPort={d_port}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={root}/munge/munge.socket,cred_expire=10
StateSaveLocation={root}/state
SlurmdSpoolDir={root}/spool
SlurmctldPidFile={root}/slurmctld.pid
SlurmdPidFile={root}/slurmd.pid
SlurmctldLogFile={root}/slurmctld.log
SlurmdLogFile={root}/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerParameters=batch_sched_delay=0
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
NodeName=localhost NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
PartitionName=campaign Nodes=localhost Default=YES MaxTime=INFINITE State=UP
"""


def tail(path, lines=15):
    try:
        return b"\n".join(read(path).splitlines()[-lines:]).decode(errors="replace")
    except OSError:
        return f"(no {path})"


class Cluster:
    """A munged, a slurmctld and a slurmd of our own, all under `root`."""

    def __init__(self, root):
        self.root = root
        self.daemons = []
        self.environment = dict(os.environ, SLURM_CONF=os.path.join(root, "slurm.conf"))

    def start(self):
        root = self.root
        # munged checks every directory above its socket; its key wants a private one.
        os.chmod(root, 0o755)
        # (chmod, not mkdir's mode, which the umask the tests run under would narrow).
        for name, mode in (("munge", 0o755), ("munge-key", 0o700), ("state", 0o755),
                           ("spool", 0o755)):
            os.mkdir(os.path.join(root, name))
            os.chmod(os.path.join(root, name), mode)
        key = os.path.join(root, "munge-key", "munge.key")
        subprocess.run(["mungekey", "-c", "-k", key], check=True, capture_output=True)
        os.chmod(key, 0o600)
        ctld_port, d_port = free_ports(2)
        write(os.path.join(root, "slurm.conf"),
              SLURM_CONF.format(root=root, ctld_port=ctld_port, d_port=d_port).encode())
        socket_path = os.path.join(root, "munge", "munge.socket")
        self.spawn(["munged", "-F", f"--socket={socket_path}", f"--key-file={key}",
                    f"--pid-file={root}/munge/munged.pid", f"--log-file={root}/munged.log",
                    f"--seed-file={root}/munge/munged.seed"], "munged.out")
        conf = self.environment["SLURM_CONF"]
        try:
            wait_for(lambda: os.path.exists(socket_path), 10, "munged's socket")
            self.spawn(["slurmctld", "-D", "-f", conf], "slurmctld.out")
            self.spawn(["slurmd", "-D", "-f", conf, "-N", "localhost"], "slurmd.out")
            wait_for(lambda: self.command("sinfo", "-h", "-o", "%t", check=False).stdout.strip()
                     == "idle", 30, "the node idle")
        except AssertionError as error:
            raise AssertionError(f"{error}\n{self.logs()}") from None

    def spawn(self, command, output):
        with open(os.path.join(self.root, output), "wb") as out:
            self.daemons.append(subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                                 stdin=subprocess.DEVNULL, env=self.environment))

    def command(self, *arguments, check=True, cwd=None):
        return subprocess.run(arguments, capture_output=True, text=True, check=check,
                              env=self.environment, cwd=cwd)

    def logs(self):
        return "\n".join(f"--- {name}\n{tail(os.path.join(self.root, name))}"
                         for name in ("munged.out", "munged.log", "slurmctld.log",
                                      "slurmctld.out", "slurmd.log", "slurmd.out"))

    def stop(self):
        """Cancels what is left, then stops the daemons by their PIDs, slurmd first."""
        if len(self.daemons) == 3:
            self.command("scancel", "--user", "root", check=False)
            try:
                wait_for(lambda: self.command("squeue", "-h", check=False).stdout.strip() == "",
                         30, "the queue empty")
            except AssertionError:
                pass
        for daemon in reversed(self.daemons):
            daemon.terminate()
            try:
                daemon.wait(timeout=15)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        self.daemons = []


class Slurm(Engines):
    SIZE = 7_300_000_001  # three ranges, the last cut short

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("a private Slurm cluster here runs as root")
        if not os.path.ismount(CGROUP_ROOT):
            self.skipTest(f"slurmd cannot start where {CGROUP_ROOT} is not mounted (some "
                          "containers and chroots)")
        # In /tmp, whatever TMPDIR says: munged wants every directory above its socket open to
        # all, and the socket's path short.
        self.root = tempfile.mkdtemp(prefix="campaign-slurm-", dir="/tmp")
        self.cluster = Cluster(self.root)
        self.addCleanup(self.clean_up)
        self.cluster.start()

    def clean_up(self):
        self.cluster.stop()
        # Nothing of the cluster's is left running: no daemon, no job step, no search (which
        # the program's command line would not show, but its range's lock does).
        wait_for(lambda: not processes_under(self.root), 15, "every process of the cluster gone")
        ranges = os.path.join(self.root, "campaign", "ranges")
        if os.path.isdir(ranges):
            wait_for(lambda: not any(is_locked(os.path.join(ranges, name))
                                     for name in os.listdir(ranges)), 15, "every search ended")
        shutil.rmtree(self.root, ignore_errors=True)

    def test_a_requeued_task_resumes_its_range(self):
        campaign = os.path.join(self.root, "campaign")
        tool("init", campaign, "--from", "0", "--to", str(END), "--range-size", str(self.SIZE))
        submitted = self.cluster.command(
            "sbatch", "--array=0-2%2", "--cpus-per-task=1", "-o",
            os.path.join(self.root, "task-%a.out"), SBATCH_SCRIPT, campaign, "--program",
            PARALLEL, cwd=REPO)
        job = re.fullmatch(r"Submitted batch job (\d+)\n", submitted.stdout).group(1)
        k, start = wait_for(lambda: midway_range(campaign, 3, self.SIZE), 60, "a range midway")
        self.cluster.command("scontrol", "requeue", f"{job}_{k}")
        try:
            wait_for(lambda: self.cluster.command("squeue", "-h", "-j", job).stdout.strip() == "",
                     120, "the array done")
        except AssertionError as error:
            raise AssertionError(f"{error}\n{self.cluster.logs()}") from None
        output = read(os.path.join(self.root, f"task-{k}.out")).decode()
        for j in range(3):
            # A line per event: the task's, run's (its start and a stop), the records', the end's,
            # and Slurm's own at the requeue.
            data = read(os.path.join(self.root, f"task-{j}.out"))
            lines = data.count(b"\n")
            print(f"task-{j}.out: {len(data)} bytes, {lines} lines", file=sys.stderr)
            for line in data.decode().split("\n")[:-1]:
                self.assertRegex(line, r"\Atask \d+ of job \d+ on .*, restarts \d+\Z|"
                                       r"\Arange \d+ \[\d+, \d+\): (not started, at its start|"
                                       r"(stopped|finished), at \d+|stopped by SIGTERM, at \d+)\Z|"
                                       r"\A\d+:d=\d+    \r\Z|\Athe range ends at \d+\r\Z|"
                                       r"\Aslurmstepd-\S+: error: \*\*\* JOB \d+ ON \S+ CANCELLED "
                                       r"AT \S+ DUE TO JOB REQUEUE \*\*\*\Z")
        self.assertIn(f"task {k} of job {job} on ", output)
        self.assertIn("restarts 1", output)
        low, high = range_bounds(0, END, self.SIZE, k)
        resumed = re.search(rf"range {k} \[{low}, {high}\): stopped, at (\d+)", output)
        self.assertIsNotNone(resumed, output)
        self.assertTrue(start <= int(resumed.group(1)) < high, output)
        self.assert_campaign_is_the_unbroken_run(campaign)
        self.assert_holes_fail_verify(campaign, self.SIZE)


if __name__ == "__main__":
    if not (PROGRAM and PARALLEL and REFERENCE_DIR):
        print("cluster_test.py: set PROGRAM_PATH, PARALLEL_PATH and REFERENCE_DIR",
              file=sys.stderr)
        sys.exit(2)
    result = unittest.main(exit=False).result
    if result.skipped and result.wasSuccessful() and result.testsRun == len(result.skipped):
        for test, why in result.skipped:
            print(f"{test.id()} skipped: {why}", file=sys.stderr)
        sys.exit(SKIPPED)
    sys.exit(0 if result.wasSuccessful() else 1)
