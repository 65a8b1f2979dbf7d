#!/usr/bin/python3
"""A campaign over [0, 2*10^10) on hosts that share only ssh with the campaign's machine, and the
same campaign on hosts that share its directory.

Each host is an sshd of Debian's openssh-server started here on a free loopback port, with a host
key of its own, the test's key as its one authorized key, and a mount namespace of its own in which
the campaign's side is hidden under an empty tmpfs (the shared hosts see it) and everything is
read-only but its TMPDIR, a tmpfs of its own. The client side is an ssh configuration file given
with -F: the hosts' ports, the test's key and a known_hosts with their keys, checked strictly. A
host whose program is to lie has a script bind-mounted over the program's path in its namespace. The
hosts are stopped at the end by the PIDs of every process in their namespaces.

Environment: as cluster_test.py (PROGRAM_PATH, PARALLEL_PATH, REFERENCE_DIR made by its group
Reference). The first argument names the group to run.
"""

import fcntl
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass
from unittest import mock

import campaign_test
from campaign_families_test import LOGS, finished_files, search_files
from campaign_test import read, write
from cluster_test import END, PARALLEL, PIECE, PROGRAM, REFERENCE_DIR, SKIPPED, TOOL, Engines, \
    checkpoint_start, free_ports, is_locked, parallel_sweep, tool, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "python"))
from prime_span import file_set, formats, ssh_range  # noqa: E402
from prime_span.formats import FNV_OFFSET_BASIS, InputError  # noqa: E402
from prime_span.layout import load_campaign  # noqa: E402

SSHD = "/usr/sbin/sshd"
# What `ssh` adds to each line of a range sent out or taken.
COUNTS = r" \(\d+ out, \d+ taken, \d+ left\)"
# Where each host finds the test's key: sshd wants every directory above it safe (root's,
# written by none else), which a temporary directory's parents are not.
HOST_KEYS_DIRECTORY = "/run/sshd-test"

FAKE_PROGRAM = """\
#!/usr/bin/python3
# The host's prime-span-records-parallel, lying: {fault}.
import os, re, subprocess, sys
arguments = sys.argv[1:]
until = arguments.index("--until") + 1
high = int(arguments[until])
start, best, counted = re.fullmatch(rb"([0-9]+)\\r\\n([0-9]+)(\\r\\n.*)?",
                                    open("start3.txt", "rb").read(), re.S).groups()
start = int(start)
if "{fault}" == "moved":
    # The range's first piece searched (its first record logged), then a piece skipped: only the
    # count can tell.
    first = list(arguments)
    first[until] = str(start + {piece})
    subprocess.call(["{real}"] + first)
    start, best, counted = re.fullmatch(rb"([0-9]+)\\r\\n([0-9]+)(\\r\\n.*)",
                                        open("start3.txt", "rb").read(), re.S).groups()
    open("start3.txt", "wb").write(f"{{int(start) + {piece}}}\\r\\n".encode() + best + counted)
if "{fault}" == "other":
    open("start3.txt", "wb").write(f"{{high}}\\r\\n0".encode())
    arguments[until] = str(2 * high - start)
code = subprocess.call(["{real}"] + arguments)
if "{fault}" == "sum":
    # What only a walk can give: a host that did not walk cannot know it.
    lines = open("start3.txt", "rb").read().split(b"\\r\\n")
    tally = lines[2].split(b" ")
    tally[2] = str(int(tally[2]) + 1).encode()
    lines[2] = b" ".join(tally)
    open("start3.txt", "wb").write(b"\\r\\n".join(lines))
if "{fault}" == "line":
    lines = open("out3.txt", "rb").read().split(b"\\r\\n")
    del lines[len(lines) // 2]
    open("out3.txt", "wb").write(b"\\r\\n".join(lines))
if "{fault}".startswith("family-"):
    # A family's log spoilt after the search: a line lost, changed or added, or the log gone.
    how, name = "{fault}".split("-")[1:]
    lines = open(name + ".txt", "rb").read().split(b"\\r\\n")[:-1]
    if how == "lost":
        del lines[len(lines) // 2]
    elif how == "changed":
        lines[1] = lines[1].replace(b" k=", b" k=1")
    elif how == "added":
        lines.append(lines[0])
    elif how == "repeated":
        # As a stop leaves it: the same records, the log's bytes another's.
        lines.append(lines[-1])
    open(name + ".txt", "wb").write(b"".join(line + b"\\r\\n" for line in lines))
    if how == "missing":
        os.unlink(name + ".txt")
if "{fault}" == "forged-gap":
    # The last gap record left out, its checkpoint line rewritten to match: only a second walk
    # tells.
    lines = open("gap.txt", "rb").read().split(b"\\r\\n")[:-2]
    data = b"".join(line + b"\\r\\n" for line in lines)
    digest = {fnv_basis}
    for byte in data:
        digest = ((digest ^ byte) * 1099511628211) % 2**64
    open("gap.txt", "wb").write(data)
    best = lines[-1].split(b"g=")[1].split(b" ")[0].decode()
    checkpoint = [f"gap {{best}} {{len(lines)}} {{digest}}".encode() if line.startswith(b"gap ")
                  else line for line in open("start3.txt", "rb").read().split(b"\\r\\n")]
    open("start3.txt", "wb").write(b"\\r\\n".join(checkpoint))
sys.exit(code)
"""


@dataclass
class Host:
    name: str
    port: int
    directory: str
    work: str
    process: subprocess.Popen
    namespace: str
    # Held open while the host is in use: a namespace's number is given to the next one made
    # once it is gone, by another test at the same time too, while its processes are waited for.
    namespace_handle: int = -1


def make_client(root):
    """The test's key, with nothing else of the user's ssh: a directory with key and key.pub."""
    client = os.path.join(root, "client")
    os.mkdir(client, 0o700)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "campaign-test", "-f",
                    os.path.join(client, "key")], check=True)
    return client


def start_host(root, name, client, hidden=None, fault=None):
    """An sshd for `name` in a mount namespace of its own; `hidden` covered by an empty tmpfs;
    with `fault`, its program replaced by FAKE_PROGRAM lying that way."""
    directory = os.path.join(root, name)
    work = os.path.join(directory, "tmp")
    os.makedirs(work)
    key = os.path.join(directory, "host_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", key],
                   check=True)
    (port,) = free_ports(1)
    config = os.path.join(directory, "sshd_config")
    write(config, f"""\
Port {port}
ListenAddress 127.0.0.1
HostKey {key}
PidFile none
AuthorizedKeysFile {HOST_KEYS_DIRECTORY}/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PrintMotd no
PrintLastLog no
SetEnv TMPDIR={work}
LogLevel VERBOSE
""".encode())
    # In the namespace: a /run of its own (sshd's privilege separation directory and the key,
    # on safe directories), the campaign hidden, the program replaced.
    steps = ["mount -t tmpfs -o mode=0755 tmpfs /run",
             f"mkdir -m 0755 /run/sshd {HOST_KEYS_DIRECTORY}",
             f"cp {shlex.quote(os.path.join(client, 'key.pub'))} "
             f"{HOST_KEYS_DIRECTORY}/authorized_keys"]
    if hidden is not None:
        steps.append(f"mount -t tmpfs -o mode=0755 tmpfs {shlex.quote(hidden)}")
    if fault is not None:
        real = os.path.join(directory, "real-program")
        fake = os.path.join(directory, "fake-program")
        shutil.copy(PARALLEL, real)
        write(fake, FAKE_PROGRAM.format(fault=fault, real=real, piece=PIECE,
                                        fnv_basis=FNV_OFFSET_BASIS).encode())
        os.chmod(fake, 0o755)
        steps.append(f"mount --bind {shlex.quote(fake)} {shlex.quote(PARALLEL)}")
    if hidden is not None:
        # Nothing to write but its TMPDIR, a tmpfs of its own: the host keeps nothing else.
        steps += [f"mount -t tmpfs -o mode=0700 tmpfs {shlex.quote(work)}",
                  "mount -o remount,bind,ro /"]
    steps.append(f"exec {SSHD} -D -e -f {shlex.quote(config)}")
    log = open(os.path.join(directory, "sshd.log"), "wb")
    process = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--",
                                "/bin/sh", "-c", " && ".join(steps)],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    log.close()
    host = Host(name, port, directory, work, process, "")
    try:
        wait_for(lambda: b"Server listening" in read(os.path.join(directory, "sshd.log"))
                 or process.poll() is not None, 10, f"{name}'s sshd listening")
        if process.poll() is not None:
            raise AssertionError(f"{name}'s sshd ended: "
                                 f"{read(os.path.join(directory, 'sshd.log')).decode()}")
        host.namespace_handle = os.open(f"/proc/{process.pid}/ns/mnt", os.O_RDONLY)
        host.namespace = os.readlink(f"/proc/self/fd/{host.namespace_handle}")
    except BaseException:
        stop_host(host)
        raise
    return host


def host_work(host):
    """What is in the host's TMPDIR, as the host sees it."""
    return os.listdir(f"/proc/{host.process.pid}/root{host.work}")


def host_processes(host):
    """The PIDs of the processes in the host's mount namespace: its sshd and what it runs."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.readlink(f"/proc/{name}/ns/mnt") == host.namespace:
                    found.append(int(name))
            except OSError:
                pass
    return found


def running_program(host):
    """Whether a search runs on the host."""
    for pid in host_processes(host):
        try:
            if b"--until" in read(f"/proc/{pid}/cmdline"):
                return True
        except OSError:
            pass
    return False


def stop_host(host, how=signal.SIGTERM):
    """Every process of the host stopped by its PID: its sshd, its sessions, their searches."""
    if host.namespace:
        signalled = set()

        def gone():
            # A process forked meanwhile (a session the sshd was starting) is signalled too.
            left = host_processes(host)
            for pid in set(left) - signalled:
                signalled.add(pid)
                try:
                    os.kill(pid, how)
                except ProcessLookupError:
                    pass
            return not left

        try:
            wait_for(gone, 10, f"{host.name}'s processes gone")
        except AssertionError as error:
            # Which of them did not stop, so that a failure here says what to look at.
            left = []
            for pid in host_processes(host):
                try:
                    left.append(read(f"/proc/{pid}/cmdline").replace(b"\0", b" ").decode())
                except OSError:
                    pass
            raise AssertionError(f"{error}; still running: {left}") from None
        # Its namespace goes with the handle, and its number may be another's from now on.
        host.namespace = ""
        os.close(host.namespace_handle)
        host.namespace_handle = -1
    if host.process.poll() is None:
        host.process.kill()
    host.process.wait()


def write_client_config(client, hosts, aliases=()):
    """The ssh configuration for -F: each host by name, and each (alias, host) of `aliases` at
    that host's port under a name of its own, whose known key is not that host's."""
    known = []
    entries = []
    for host in hosts:
        key = read(os.path.join(host.directory, "host_key.pub")).split()[:2]
        known.append(f"{host.name} {key[0].decode()} {key[1].decode()}\n")
        entries.append((host.name, host.port))
    for alias, host, stranger in aliases:
        key = read(os.path.join(stranger.directory, "host_key.pub")).split()[:2]
        known.append(f"{alias} {key[0].decode()} {key[1].decode()}\n")
        entries.append((alias, host.port))
    write(os.path.join(client, "known_hosts"), "".join(known).encode())
    config = os.path.join(client, "config")
    write(config, ("".join(f"Host {name}\n  HostName 127.0.0.1\n  Port {port}\n"
                           f"  HostKeyAlias {name}\n" for name, port in entries)
                   + f"""\
Host *
  User root
  IdentityFile {client}/key
  IdentitiesOnly yes
  UserKnownHostsFile {client}/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
  ServerAliveInterval 300
  LogLevel ERROR
""").encode())
    return config


def tree(directory):
    """Every path under directory, relative to it."""
    found = []
    for top, directories, files in os.walk(directory):
        for name in directories + files:
            found.append(os.path.relpath(os.path.join(top, name), directory))
    return sorted(found)


def range_files(campaign, count):
    return [(read(os.path.join(campaign, "ranges", str(k), "start3.txt")),
             read(os.path.join(campaign, "ranges", str(k), "out3.txt"))
             if os.path.exists(os.path.join(campaign, "ranges", str(k), "out3.txt")) else None)
            for k in range(count)]


def locked_ranges(campaign, count):
    return [k for k in range(count) if is_locked(os.path.join(campaign, "ranges", str(k)))]


class Hosts(Engines):
    """Fixture: a temporary root, the test's key, hosts started by each test."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("sshd hosts in mount namespaces of their own run as root")
        # In /tmp, whatever TMPDIR says: sshd's and ssh's configuration files here name their
        # paths unquoted.
        self.root = tempfile.mkdtemp(prefix="campaign-ssh-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.client = make_client(self.root)
        self.side = os.path.join(self.root, "campaign-side")
        os.mkdir(self.side)
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        self.hosts = []
        self.engines = []
        self.addCleanup(self.stop_all)
        self.started = time.monotonic()

    def stop_all(self):
        for engine in self.engines:
            if engine.poll() is None:
                os.killpg(engine.pid, signal.SIGKILL)
            engine.wait()
        for host in self.hosts:
            stop_host(host)
        print(f"{self.id().split('.')[-1]}: {time.monotonic() - self.started:.1f} s",
              file=sys.stderr)

    def host(self, name, hidden=True, fault=None):
        host = start_host(self.root, name, self.client, self.side if hidden else None, fault)
        self.hosts.append(host)
        return host

    def new_campaign(self, size, name="campaign"):
        campaign = os.path.join(self.side, name)
        tool("init", campaign, "--from", "0", "--to", str(END), "--range-size", str(size))
        return campaign, -(-END // size)

    def ssh_engine(self, campaign, config, hosts, *more, shell=os.environ.get("SHELL"),
                   temp=None, variables=None, cwd=None):
        """prime-span-campaign ssh, started, with SHELL as `shell` says (None: unset) and the
        `variables` if given; its output collected by the caller. Its HOME and TMPDIR (`temp`
        if given) are the test's, so that GNU parallel neither reads nor writes the user's
        ~/.parallel, nor warns of a HOME unset, nor meets a TMPDIR it cannot run jobs from."""
        environment = {name: value for name, value in os.environ.items() if name != "SHELL"}
        if shell is not None:
            environment["SHELL"] = shell
        environment["TMPDIR"] = temp or self.home
        environment.update(variables or {})
        environment["HOME"] = self.home
        engine = subprocess.Popen(
            [sys.executable, TOOL, "ssh", campaign, "-S", hosts, "--ssh", f"ssh -F {config}",
             "--threads", "1", "--remote-tool", TOOL, "--program", PARALLEL, *more],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True, env=environment, cwd=cwd)
        self.engines.append(engine)
        return engine

    def finish(self, engine, limit=120):
        out, errors = engine.communicate(timeout=limit)
        return engine.returncode, out.decode(), errors.decode()

    def assert_hosts_left_nothing(self, *hosts):
        """No search and no session left on the hosts, nothing left in their directories."""
        for host in hosts:
            wait_for(lambda: len(host_processes(host)) == 1, 10,
                     f"only {host.name}'s sshd left")
            self.assertEqual(host_work(host), [])


class NoSharedFiles(Hosts):
    SIZE = 2_900_000_011  # seven ranges, the last cut short, none on the pieces' grid

    def one_long_range(self):
        """A host "far" and a campaign of one range of minutes on one thread: (host, its ssh
        configuration, the campaign, the range's files as laid out)."""
        host = self.host("far")
        config = write_client_config(self.client, self.hosts)
        campaign = os.path.join(self.side, "long")
        tool("init", campaign, "--from", str(10**12), "--to", str(2 * 10**12), "--range-size",
             str(10**12))
        return host, config, campaign, range_files(campaign, 1)

    def ssh_range_job(self, campaign, ssh):
        """ssh-range of the campaign's range 0 on "far", started; its output collected by the
        caller."""
        job = subprocess.Popen(
            [sys.executable, TOOL, "ssh-range", campaign, "0", "--host", "far", "--ssh", ssh,
             "--threads", "1", "--remote-tool", TOOL, "--program", PARALLEL],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        self.engines.append(job)
        return job

    def test_stopped_midway_resumed_and_a_host_killed(self):
        first, second = self.host("first"), self.host("second")
        config = write_client_config(self.client, self.hosts)
        campaign, count = self.new_campaign(self.SIZE)
        # The hosts do not see the campaign, the campaign's machine does.
        seen = subprocess.run(["ssh", "-F", config, "first", "ls", "-A", shlex.quote(campaign)],
                              capture_output=True, text=True, check=False)
        self.assertNotEqual(seen.returncode, 0, seen.stdout)
        self.assertIn("No such file or directory", seen.stderr)
        laid_out = range_files(campaign, count)
        lows = [k * self.SIZE for k in range(count)]

        # Stopped with SIGTERM while ranges are out and others came back.
        engine = self.ssh_engine(campaign, config, "1/first,1/second")
        try:
            wait_for(lambda: (any(checkpoint_start(os.path.join(campaign, "ranges", str(k),
                                                                "start3.txt"))
                                  not in (None, low) for k, low in enumerate(lows))
                              and locked_ranges(campaign, count)), 60,
                     "a range back and one out")
        finally:
            engine.send_signal(signal.SIGTERM)
        code, out, errors = self.finish(engine)
        self.assertNotEqual(code, 0, out + errors)
        wait_for(lambda: not locked_ranges(campaign, count), 10, "every range given back")
        self.assert_hosts_left_nothing(first, second)
        # A job stopped while it put a range's files in place leaves the rest to the next
        # reader: read as the tool reads first.
        tool("status", campaign)
        now = range_files(campaign, count)
        taken = [k for k in range(count) if now[k] != laid_out[k]]
        self.assertTrue(taken and len(taken) < count, out + errors)
        status = tool("status", campaign).stdout
        for k in range(count):
            # Each range as it was laid out, or finished as its host searched it: never half.
            self.assertRegex(status, rf"range {k} +\[\d+, \d+\) +"
                             + ("finished" if k in taken else "not started"))
        self.assertEqual(tree(campaign), sorted(
            ["campaign.txt", "looks.txt", "ranges"] + [f"ranges/{k}" for k in range(count)]
            + [f"ranges/{k}/start3.txt" for k in range(count)]
            + [f"ranges/{k}/out3.txt" for k in taken]))
        for line in out.splitlines():
            self.assertRegex(line, r"^range \d+(: out to (first|second)| \[\d+, \d+\): taken "
                                   r"from (first|second), checked)" + COUNTS + "$")

        # Run again; the second host killed, every process of it, while it searches a range.
        engine = self.ssh_engine(campaign, config, "1/first,1/second")
        wait_for(lambda: running_program(second) or engine.poll() is not None, 60,
                 "a search on the second host")
        stop_host(second, signal.SIGKILL)
        code, out, errors = self.finish(engine)
        self.assertEqual(code, 0, out + errors)
        self.assertRegex(errors, r"(?m)^range \d+: failed on second: ")
        self.assertIn(f"{count} of {count} ranges finished", out)
        for k in taken:
            self.assertNotIn(f"range {k} ", out)
        self.assert_hosts_left_nothing(first)
        self.assert_campaign_is_the_unbroken_run(campaign)

    def test_a_lost_connection_stops_the_search_on_the_host(self):
        """ssh-range killed, with its ssh, while its range is out: the host stops the search at
        once and keeps nothing; the campaign's copy is as it was and free."""
        host, config, campaign, laid_out = self.one_long_range()
        out = self.ssh_range_job(campaign, f"ssh -F {config}")
        wait_for(lambda: running_program(host), 30, "the search on the host")
        self.assertEqual(locked_ranges(campaign, 1), [0])
        os.killpg(out.pid, signal.SIGKILL)
        out.wait()
        wait_for(lambda: len(host_processes(host)) == 1, 5, "the host's search stopped")
        self.assertEqual(host_work(host), [])
        self.assertEqual(range_files(campaign, 1), laid_out)
        self.assertEqual(locked_ranges(campaign, 1), [])

    def test_a_host_that_stops_answering_fails_its_range(self):
        """Every process of the host stopped, as a machine that lost power or its network: the
        range fails within a minute and a bit, though the connection stays open and the test's
        ssh configuration asks for slower probes; the campaign's copy is as it was and free. The
        host, going on, finds the connection gone and keeps nothing."""
        host, config, campaign, laid_out = self.one_long_range()
        # ssh says why it gave up at LogLevel INFO, which the test's configuration lowers.
        job = self.ssh_range_job(campaign, f"ssh -F {config} -o LogLevel=INFO")
        wait_for(lambda: running_program(host), 30, "the search on the host")
        frozen = host_processes(host)
        for pid in frozen:
            os.kill(pid, signal.SIGSTOP)
        try:
            stopped = time.monotonic()
            out, errors = job.communicate(timeout=120)
            waited = time.monotonic() - stopped
        finally:
            for pid in frozen:
                os.kill(pid, signal.SIGCONT)
        self.assertEqual(job.returncode, 1, out + errors)
        self.assertRegex(errors.decode(), r"^range 0: failed on far: Timeout, server [0-9.]+ not "
                                          r"responding\.\n$")
        self.assertLess(waited, 90)
        self.assertEqual(range_files(campaign, 1), laid_out)
        self.assertEqual(locked_ranges(campaign, 1), [])
        self.assert_hosts_left_nothing(host)

    def test_a_stop_of_the_command_ends_its_jobs_before_it_ends(self):
        """SIGTERM to `ssh` while a long range is out: when the command has ended, the range is
        no longer out (its lock free, its copy as it was), and the host stops its search."""
        host, config, campaign, laid_out = self.one_long_range()
        engine = self.ssh_engine(campaign, config, "far")
        wait_for(lambda: running_program(host), 30, "the search on the host")
        engine.send_signal(signal.SIGTERM)
        code, out, errors = self.finish(engine, limit=30)
        self.assertEqual(locked_ranges(campaign, 1), [])
        self.assertNotEqual(code, 0)
        self.assertIn("0 of 1 range finished; not yet: 0", errors)
        self.assertEqual(range_files(campaign, 1), laid_out)
        wait_for(lambda: len(host_processes(host)) == 1, 5, "the host's search stopped")
        self.assertEqual(host_work(host), [])


class Door(Hosts):
    SIZE = 4_100_000_003  # five ranges, the last cut short

    def remote_options(self, config):
        return ["--ssh", f"ssh -F {config}", "--threads", "1", "--remote-tool", TOOL,
                "--program", PARALLEL]

    def test_a_host_whose_program_lies_is_refused_and_the_range_searched_elsewhere(self):
        faults = [
            ("line", "a log line removed",
             r'"[^"]*out3\.txt" holds \d+ record lines, its checkpoint says \d+: lines are '
             r"missing"),
            ("moved", "a checkpoint moved a piece ahead",
             r"counted \d+ primes in \[\d+, \d+\), primecount says \d+: a piece was skipped or "
             r"repeated"),
            ("other", "the files of the next range",
             r"its checkpoint stands at \d+, not at \d+, the first prime at or past its end "
             r"\d+"),
        ]
        # The user's SHELL under the engine, whatever it is, is not the jobs' shell: unset (a
        # bare environment's), not a shell, or the one the tests run with.
        shells = {"line": None, "moved": "/bin/false", "other": os.environ.get("SHELL")}
        # A locale that is not installed (as ssh brings one from another machine), or the one
        # the tests run with; options the user keeps for GNU parallel, in the environment and
        # in its configuration file.
        variables = {"line": {"LC_ALL": "xx_XX.UTF-8"}, "moved": {"PARALLEL": "--tag"}}
        os.mkdir(os.path.join(self.home, ".parallel"))
        write(os.path.join(self.home, ".parallel", "config"), b"--tag\n--timeout 1\n")
        good = self.host("good")
        liars = {fault: self.host(f"liar-{fault}", fault=fault) for fault, _, _ in faults}
        config = write_client_config(self.client, self.hosts)
        # A file a shell would make in the home directory, on either side: a name without "/".
        marker = f"injected-{os.path.basename(self.root)}"
        markers = {os.path.join(os.path.expanduser(home), marker)
                   for home in ("~", "~root", self.home)}
        # GNU parallel's wrapper runs each job from a script in TMPDIR: one with spaces in its
        # path. (Not signs of the shell: GNU parallel itself runs TMPDIR through a shell.)
        temp = os.path.join(self.root, "tmp with spaces")
        os.mkdir(temp)
        for fault, what, message in faults:
            with self.subTest(what):
                liar = liars[fault]
                # Signs of the shell in the campaign's path, which reach no shell.
                campaign, count = self.new_campaign(
                    self.SIZE, f"{fault} $(cd; touch {marker}) `cd; touch {marker}`;'")
                laid_out, laid_out_tree = range_files(campaign, count), tree(campaign)

                # One range sent to the liar by hand: refused in one line, the range as it was.
                done = tool("ssh-range", campaign, "1", "--host", liar.name,
                            *self.remote_options(config), check=False)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(done.stdout, "")
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertRegex(lines[0], rf"^range 1: refused from {liar.name}: {message}$")
                self.assertEqual(range_files(campaign, count), laid_out)
                self.assertEqual(tree(campaign), laid_out_tree)
                self.assert_hosts_left_nothing(liar)

                # The engine: each range the liar brings back is refused and searched again
                # on the other host.
                engine = self.ssh_engine(campaign, config, f"1/{liar.name},1/good",
                                         shell=shells[fault], temp=temp,
                                         variables=variables.get(fault))
                code, out, errors = self.finish(engine)
                self.assertEqual(code, 0, out + errors)
                refused = re.findall(rf"(?m)^range (\d+): refused from {liar.name}: {message}$",
                                     errors)
                self.assertTrue(refused, out + errors)
                self.assertEqual(len(errors.splitlines()), len(refused), errors)
                for k in range(count):
                    self.assertRegex(out, rf"(?m)^range {k} \[\d+, \d+\): taken from good, "
                                          r"checked" + COUNTS + "$")
                self.assertNotIn(f"taken from {liar.name}", out)
                self.assert_hosts_left_nothing(liar, good)
                self.assert_campaign_is_the_unbroken_run(campaign)
        self.assertEqual([path for path in markers if os.path.exists(path)], [])

    def test_a_tmpdir_that_no_job_could_run_from_is_refused(self):
        """A ' in TMPDIR's path, where GNU parallel's wrapper would write each job's script and
        fail to run it: refused in one line, before any range is sent or locked."""
        campaign, _ = self.new_campaign(self.SIZE)
        laid_out = tree(campaign)
        temp = os.path.join(self.root, "it's")
        os.mkdir(temp)
        engine = self.ssh_engine(campaign, os.devnull, "far", temp=temp)
        code, out, errors = self.finish(engine, 30)
        self.assertEqual((code, out), (1, ""), errors)
        self.assertEqual(errors, f'prime-span-campaign ssh: TMPDIR "{temp}": GNU parallel\'s '
                                 "jobs over ssh cannot run from a directory with ' in its path; "
                                 "set TMPDIR to another\n")
        self.assertEqual(tree(campaign), laid_out)

    def test_a_host_whose_key_is_not_the_known_one_is_not_used(self):
        """A host at a known host's name whose key is another's: ssh refuses it, and the range
        stays as it was."""
        good, other = self.host("good"), self.host("other")
        config = write_client_config(self.client, self.hosts, aliases=[("impostor", good, other)])
        campaign, count = self.new_campaign(self.SIZE)
        laid_out = range_files(campaign, count)
        done = tool("ssh-range", campaign, "0", "--host", "impostor",
                    *self.remote_options(config), check=False)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertEqual(done.stderr, "range 0: failed on impostor: Host key verification "
                                      "failed.\n")
        self.assertEqual(range_files(campaign, count), laid_out)
        self.assertEqual(len(host_processes(good)), 1)
        done = tool("ssh-range", campaign, "0", "--host", "good", *self.remote_options(config))
        self.assertRegex(done.stdout, r"^range 0 \[0, 4100000003\): taken from good, checked\n$")


def descendants(pid):
    """{PID: start time} of the process and everything it started that still runs."""
    children, started = {}, {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                fields = read(f"/proc/{name}/stat").rsplit(b")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append(int(name))
            started[int(name)] = fields[19]
    found, todo = {}, [pid]
    while todo:
        parent = todo.pop()
        found[parent] = started.get(parent)
        todo += children.get(parent, [])
    return found


def still_running(processes):
    """Those of {PID: start time} that run yet (not a later process given the same PID)."""
    left = []
    for pid, started in processes.items():
        try:
            fields = read(f"/proc/{pid}/stat").rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if fields[19] == started and fields[0] != b"Z":
            left.append(pid)
    return left


class Engine(Hosts):
    """What the user gives `ssh` (hosts, paths, retries) reaching neither GNU parallel's
    replacement strings nor a shell; what a host says shown, not run by the terminal; the
    engine gone with the command, however it ends."""
    TO, SIZE = 2_000_000_000, 1_000_000_000

    def small_campaign(self, name):
        campaign = os.path.join(self.side, name)
        tool("init", campaign, "--from", "0", "--to", str(self.TO), "--range-size",
             str(self.SIZE))
        return campaign

    def test_hosts_as_ssh_knows_them_and_paths_with_signs(self):
        """Each -S form end to end, with the ssh configuration, the remote tool and the program
        at paths that GNU parallel and a shell would read as theirs."""
        self.host("h")
        odd = os.path.join(self.root, "odd {} {#} $(touch x);'\" & `y`")
        os.mkdir(odd)
        config = write_client_config(self.client, self.hosts)
        shutil.copy(config, os.path.join(odd, "config"))
        os.symlink(TOOL, os.path.join(odd, "prime-span-campaign"))
        os.symlink(PARALLEL, os.path.join(odd, "prime-span-records-parallel"))
        paths = ["--ssh", f"ssh -F {shlex.quote(os.path.join(odd, 'config'))}",
                 "--remote-tool", os.path.join(odd, "prime-span-campaign"),
                 "--program", os.path.join(odd, "prime-span-records-parallel")]
        scratch = os.path.join(self.root, "scratch")
        os.mkdir(scratch)
        for hosts, login in [("h", "h"), ("2/h", "h"), ("root@h", "root@h"),
                             ("2/root@h", "root@h")]:
            with self.subTest(hosts):
                campaign = self.small_campaign(hosts.replace("/", "-"))
                engine = self.ssh_engine(campaign, config, hosts, *paths, cwd=scratch)
                code, out, errors = self.finish(engine, 60)
                self.assertEqual((code, errors), (0, ""), out)
                for k in range(2):
                    self.assertRegex(out, rf"(?m)^range {k}: out to {login}{COUNTS}$")
                    self.assertRegex(out, rf"(?m)^range {k} \[\d+, \d+\): taken from {login}, "
                                          rf"checked{COUNTS}$")
                self.assertRegex(out, r"\(0 out, 2 taken, 0 left\)\n2 of 2 ranges finished\n$")
                self.assertEqual(os.listdir(scratch), [])
                self.assertEqual(sorted(os.listdir(odd)), ["config", "prime-span-campaign",
                                                           "prime-span-records-parallel"])
                self.assert_hosts_left_nothing(*self.hosts)
        # A host that names more than a host is refused before parallel sees it.
        campaign = self.small_campaign("refused")
        laid_out = tree(campaign)
        for hosts in ["h{}", "{=1=}h", "h -o ProxyCommand=x", "h,-oProxyCommand=x@h"]:
            with self.subTest(hosts):
                code, out, errors = self.finish(self.ssh_engine(campaign, config, hosts), 30)
                self.assertEqual((code, out), (1, ""))
                self.assertRegex(errors, r'^prime-span-campaign ssh: -S: "[^\n]*" is not '
                                         r"\[J/\]\[USER@\]HOST [^\n]*\n$")
                self.assertEqual(tree(campaign), laid_out)

    def test_directory_names_that_parallel_would_rewrite(self):
        """DIR with GNU parallel's replacement strings, beside the campaigns they would become:
        only DIR's ranges change, and nothing is made anywhere else."""
        self.host("h")
        config = write_client_config(self.client, self.hosts)
        scratch = os.path.join(self.root, "scratch")
        os.mkdir(scratch)
        # What {} (the range), {#} (the job's number), {%} (its slot), {.} would make of them.
        victims = [self.small_campaign(f"c{n}") for n in range(3)]
        before = {victim: tree(victim) for victim in victims}
        home = tree(self.home)
        for name in ["c{}", "c{#}", "c{%}", "c{.}", 'c{=system("touch PWNPERL")=}',
                     "c{=$_=qx{id -un}=}", "c{= $_ = q{0} =}"]:
            with self.subTest(name):
                campaign = self.small_campaign(name)
                engine = self.ssh_engine(campaign, config, "2/h", cwd=scratch)
                code, out, errors = self.finish(engine, 60)
                self.assertEqual((code, errors), (0, ""), out)
                self.assertIn("2 of 2 ranges finished\n", out)
                self.assertRegex(tool("status", campaign).stdout,
                                 r"totals: 2 finished; 2000000000 of 2000000000 ")
                self.assertEqual(os.listdir(scratch), [])
                for victim in victims:
                    self.assertEqual(tree(victim), before[victim])
                    self.assertRegex(tool("status", victim).stdout, r"totals: 2 not started;")
                    # What status keeps of its look, for the next one's rate.
                    before[victim] = tree(victim)
                # GNU parallel's own cache of what it learnt of the host, nothing else.
                self.assertEqual([path for path in tree(self.home) if path not in home
                                  and not path.startswith(".parallel")], [])
                self.assertEqual(sorted(os.listdir(self.side)),
                                 sorted([os.path.basename(victim) for victim in victims]
                                        + [name for name in os.listdir(self.side)
                                           if name.startswith("c{")]))

    def test_a_host_that_always_fails(self):
        """Its standard error shown escaped (a terminal's escape sequences and carriage returns
        would forge a line), each range tried as often as --retries says, and --retries 0, which
        GNU parallel would take as for ever, refused."""
        self.host("h")
        config = write_client_config(self.client, self.hosts)
        noisy = os.path.join(self.root, "noisy-tool")
        write(noisy, b"#!/bin/sh\nprintf 'x\\033[2K\\r\\033[1Arange 0 [0, 1): taken from h, "
                     b"checked\\a\\033]0;t\\007\\n' >&2\nexit 3\n")
        os.chmod(noisy, 0o755)
        shown = (r"x\x1b[2K\r\x1b[1Arange 0 [0, 1): taken from h, checked\x07\x1b]0;t\x07")
        campaign = self.small_campaign("c")
        laid_out = tree(campaign), range_files(campaign, 2)
        done = tool("ssh-range", campaign, "0", "--host", "h", "--ssh", f"ssh -F {config}",
                    "--remote-tool", noisy, check=False)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr, f"range 0: failed on h: {shown}\n")
        for retries in [1, 2]:
            with self.subTest(retries=retries):
                engine = self.ssh_engine(campaign, config, "h", "--remote-tool", noisy,
                                         "--retries", str(retries))
                code, out, errors = self.finish(engine, 60)
                self.assertEqual(code, 1, out + errors)
                for k in range(2):
                    self.assertEqual(errors.count(f"range {k}: failed on h: {shown}\n"), retries,
                                     errors)
                self.assertEqual(len(errors.splitlines()), 2 * retries + 1, errors)
                self.assertTrue(errors.endswith("0 of 2 ranges finished; not yet: 0, 1\n"))
                self.assertEqual(out.count(": out to h ("), 2 * retries, out)
                self.assertEqual(re.findall(r"[\x00-\x09\x0b-\x1f\x7f]", out + errors), [])
                self.assertEqual((tree(campaign), range_files(campaign, 2)), laid_out)
        code, out, errors = self.finish(self.ssh_engine(campaign, config, "h", "--retries", "0"),
                                        30)
        self.assertEqual((code, out), (2, ""))
        self.assertEqual(errors, "prime-span-campaign ssh: argument --retries: 0 tries: from "
                                 "1 to 1000 (see --help)\n")
        self.assertEqual((tree(campaign), range_files(campaign, 2)), laid_out)
        self.assert_hosts_left_nothing(*self.hosts)

    def test_a_killed_command_leaves_no_job(self):
        """SIGKILL of `ssh` while a range of minutes is out and another waits: GNU parallel and
        every job it started end, the host's search stops, and no range is sent after."""
        host = self.host("far")
        config = write_client_config(self.client, self.hosts)
        campaign = os.path.join(self.side, "long")
        tool("init", campaign, "--from", str(10**12), "--to", str(3 * 10**12), "--range-size",
             str(10**12))
        laid_out = range_files(campaign, 2)
        engine = self.ssh_engine(campaign, config, "far")
        wait_for(lambda: running_program(host), 30, "the search on the host")
        processes = descendants(engine.pid)
        self.assertGreater(len(processes), 5, processes)
        os.kill(engine.pid, signal.SIGKILL)
        engine.wait()
        wait_for(lambda: not still_running(processes), 10, "the engine's processes gone")
        engine.stdout.close()
        engine.stderr.close()
        wait_for(lambda: len(host_processes(host)) == 1, 5, "the host's search stopped")
        time.sleep(1)
        self.assertEqual(len(host_processes(host)), 1)
        self.assertEqual(host_work(host), [])
        self.assertEqual(range_files(campaign, 2), laid_out)
        self.assertEqual(locked_ranges(campaign, 2), [])


class Quorum(Hosts):
    """ssh --quorum 2: a range taken only when two hosts returned it alike in every byte."""

    def test_agreeing_hosts_a_forger_and_one_host_alone(self):
        good1, good2 = self.host("good1"), self.host("good2")
        forger = self.host("forger", fault="sum")
        config = write_client_config(self.client, self.hosts)
        campaign = os.path.join(self.side, "c")
        tool("init", campaign, "--from", "0", "--to", "2000000000", "--range-size", "1000000000")
        laid_out = range_files(campaign, 2)
        options = ["--quorum", "2", "--ssh", f"ssh -F {config}", "--threads", "1",
                   "--remote-tool", TOOL, "--program", PARALLEL]
        # One host, by any name, is never a quorum.
        for hosts, count in [("good1", 1), ("good1,root@GOOD1", 1), ("2/good1", 1),
                             ("good1,good1.", 1), ("good1,root@GOOD1.", 1)]:
            with self.subTest(hosts):
                code, out, errors = self.finish(self.ssh_engine(campaign, config, hosts,
                                                                "--quorum", "2"), 30)
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(errors, f"prime-span-campaign ssh: --quorum 2: -S names {count} "
                                         "host, and a quorum needs as many different hosts\n")
        done = tool("ssh-range", campaign, "0", "--host", "good1", *options, check=False)
        self.assertEqual((done.returncode, done.stderr), (1, ""))
        self.assertEqual(done.stdout, "range 0 [0, 1000000000): the result of good1 kept, 1 of a "
                                      "quorum of 2 agreeing\n")
        for login in ("root@good1", "good1."):
            done = tool("ssh-range", campaign, "0", "--host", login, *options, check=False)
            self.assertEqual((done.returncode, done.stdout), (1, ""))
            self.assertEqual(done.stderr, f"range 0: failed on {login}: its result is kept "
                                          "already, and a quorum of 2 needs 2 different hosts\n")
        # The forger's sum differs: named with the host it differs from, kept, not taken.
        done = tool("ssh-range", campaign, "0", "--host", "forger", *options, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, r"^range 0: the results of good1 and forger differ: "
                                      r"checkpoint's sum of primes: (\d+) against (?!\1)\d+\n$")
        self.assertIn("the result of forger kept, 1 of a quorum of 2 agreeing", done.stdout)
        self.assertEqual(range_files(campaign, 2), laid_out)
        self.assertRegex(tool("status", campaign).stdout,
                         r"range 0 +\[0, 1000000000\) +not started; 2 results kept \(forger, "
                         r"good1\), at most 1 agreeing\n")

        # The engine: range 0 taken once good2 agrees with good1; range 1 split one against one.
        code, out, errors = self.finish(self.ssh_engine(campaign, config, "forger,good2",
                                                        "--quorum", "2"))
        self.assertEqual(code, 1, out + errors)
        self.assertRegex(out, r"(?m)^range 0 \[0, 1000000000\): taken from good1, good2, 2 "
                              r"agreeing, checked" + COUNTS + "$")
        self.assertRegex(errors, r"(?m)^range 1: the results of (forger and good2|good2 and "
                                 r"forger) differ: checkpoint's sum of primes: ")
        self.assertTrue(errors.endswith("1 of 2 ranges finished; not yet: 1\n"), errors)
        self.assertEqual(range_files(campaign, 2)[1], laid_out[1])
        # A third host settles it.
        code, out, errors = self.finish(self.ssh_engine(campaign, config, "good1,forger",
                                                        "--quorum", "2"))
        self.assertEqual(code, 0, out + errors)
        self.assertRegex(out, r"(?m)^range 1 \[1000000000, 2000000000\): taken from good1, "
                              r"good2, 2 agreeing, checked")
        results = os.path.join(campaign, "ranges", "{}", "results", "{}", "start3.txt")
        for k in range(2):
            self.assertEqual(read(results.format(k, "good1")), read(results.format(k, "good2")))
            self.assertEqual(range_files(campaign, 2)[k][0], read(results.format(k, "good1")))
            self.assertNotEqual(read(results.format(k, "forger")),
                                read(results.format(k, "good1")))
        status = tool("status", campaign).stdout
        self.assertEqual(len(re.findall(r"finished, not checked; 2 agreeing results \(good1, "
                                        r"good2\), 1 other \(forger\) +moved \d+ s ago\n",
                                        status)), 2, status)
        done = tool("verify", campaign)
        self.assertRegex(done.stdout, r"^2 of 2 finished ranges certified; merged log: \d+ "
                                      r"records verified\nquorum: 2 of 2 certified ranges returned "
                                      r"alike by 2 or more hosts \(the fewest: 2\)\n$")
        self.assertRegex(read(os.path.join(campaign, "certified.txt")).decode(),
                         r"\nquorum 0 [0-9a-f]{32} good1,good2\nquorum 1 [0-9a-f]{32} "
                         r"good1,good2\n$")
        self.assertIn("finished, certified; 2 agreeing results", tool("status", campaign).stdout)
        # A sweep without a quorum, compared.
        plain = os.path.join(self.side, "plain")
        tool("init", plain, "--from", "0", "--to", "2000000000", "--range-size", "1000000000")
        code, out, errors = self.finish(self.ssh_engine(plain, config, "good2"))
        self.assertEqual(code, 0, out + errors)
        done = tool("compare", campaign, plain)
        self.assertEqual(done.stdout, f'2 ranges finished in both agree\nquorum: of these, 2 in '
                                      f'"{campaign}" and 0 in "{plain}" returned alike by 2 or '
                                      f"more hosts\n")
        # A stop after the second result was kept, before the take: the next try takes the range
        # without sending it anywhere.
        stopped = os.path.join(self.side, "stopped")
        tool("init", stopped, "--from", "0", "--to", "1000000000", "--range-size", "1000000000")
        tool("ssh-range", stopped, "0", "--host", "good1", *options, check=False)
        results = os.path.join(stopped, "ranges", "0", "results")
        shutil.copytree(os.path.join(results, "good1"), os.path.join(results, "good2"))
        done = tool("ssh-range", stopped, "0", "--host", "forger", *options)
        self.assertEqual(done.stdout, "range 0 [0, 1000000000): taken from good1, good2, 2 "
                                      "agreeing, checked\n")
        self.assertEqual(sorted(os.listdir(results)), ["good1", "good2"])
        self.assertEqual(range_files(stopped, 1)[0][0],
                         read(os.path.join(results, "good1", "start3.txt")))
        self.assert_hosts_left_nothing(good1, good2, forger)


FAMILY_LOGS = tuple(LOGS.values())


class Families(Hosts):
    """A campaign that carries every record family, over ssh: each range's family logs go out
    and come back with its files, are checked at the door and compared by a quorum."""
    TO = 3_000_000_000
    SIZE = 1_100_000_009  # three ranges, the last cut short, none on the pieces' grid

    def families_campaign(self, name):
        campaign = os.path.join(self.side, name)
        tool("init", campaign, "--from", "0", "--to", str(self.TO), "--range-size",
             str(self.SIZE), "--families", "all")
        return campaign

    def remote_options(self, config):
        return ["--ssh", f"ssh -F {config}", "--threads", "1", "--remote-tool", TOOL,
                "--program", PARALLEL]

    def test_every_family_searched_on_hosts_merged_and_verified(self):
        first, second = self.host("first"), self.host("second")
        config = write_client_config(self.client, self.hosts)
        campaign = self.families_campaign("c")
        code, out, errors = self.finish(self.ssh_engine(campaign, config, "1/first,1/second"))
        self.assertEqual((code, errors), (0, ""), out)
        for k in range(3):
            self.assertRegex(out, rf"(?m)^range {k} \[\d+, \d+\): taken from (first|second), "
                                  r"checked" + COUNTS + "$")
        for k in range(3):
            self.assertEqual(sorted(os.listdir(os.path.join(campaign, "ranges", str(k)))),
                             sorted(("start3.txt", "out3.txt") + FAMILY_LOGS))
        tool("merge", campaign)
        # One unbroken search from the campaign's start leaves the same files, byte for byte.
        unbroken = os.path.join(self.root, "unbroken")
        os.mkdir(unbroken)
        write(os.path.join(unbroken, "start3.txt"), b"0\r\n0")
        subprocess.run([PARALLEL, "--families", "all", "--until", str(self.TO), "--threads", "2"],
                       cwd=unbroken, check=True, stdout=subprocess.DEVNULL)
        merged = search_files(campaign)
        self.assertEqual(sorted(merged), sorted(("start3.txt", "out3.txt") + FAMILY_LOGS))
        self.assertEqual(merged, search_files(unbroken))
        done = tool("verify", campaign)
        self.assertRegex(done.stdout, r"^3 of 3 finished ranges certified; merged log: \d+ "
                                      r"records verified; families: gap \d+, lonely \d+, "
                                      r"equidistant \d+, pairwise \d+ records\n$")
        self.assertEqual(tool("status", campaign).stdout.count("finished, certified"), 3)
        self.assert_hosts_left_nothing(first, second)

    def test_family_logs_spoilt_on_a_host_are_refused_at_the_door(self):
        faults = [
            ("family-lost-gap", "a gap line lost", "gap.txt"),
            ("family-changed-lonely", "a lonely line changed", "lonely.txt"),
            ("family-added-pairwise", "a pairwise line added", "pairwise.txt"),
            ("family-missing-equidistant", "the equidistant log missing", "equidistant.txt"),
        ]
        good = self.host("good")
        liars = {fault: self.host(fault.replace("family-", "liar-"), fault=fault)
                 for fault, _, _ in faults}
        config = write_client_config(self.client, self.hosts)
        campaign = self.families_campaign("c")
        laid_out = tree(campaign)
        before = search_files(os.path.join(campaign, "ranges", "1"))
        for fault, what, log in faults:
            with self.subTest(what):
                liar = liars[fault]
                done = tool("ssh-range", campaign, "1", "--host", liar.name,
                            *self.remote_options(config), check=False)
                self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertRegex(lines[0], rf"^range 1: refused from {liar.name}: .*"
                                           rf"{re.escape(log)}")
                self.assertEqual(tree(campaign), laid_out)
                self.assertEqual(search_files(os.path.join(campaign, "ranges", "1")), before)
                self.assert_hosts_left_nothing(liar)
        # The same range from an honest host passes, all its files taken.
        done = tool("ssh-range", campaign, "1", "--host", "good", *self.remote_options(config))
        self.assertRegex(done.stdout, r"^range 1 \[1100000009, 2200000018\): taken from good, "
                                      r"checked\n$")
        taken = search_files(os.path.join(campaign, "ranges", "1"))
        self.assertEqual(sorted(taken), sorted(("start3.txt", "out3.txt") + FAMILY_LOGS))
        self.assertTrue(all(taken.values()))

    def test_a_quorum_tells_results_apart_by_a_family_log(self):
        good1, good2 = self.host("good1"), self.host("good2")
        repeater = self.host("repeater", fault="family-repeated-gap")
        forger = self.host("forger", fault="forged-gap")
        config = write_client_config(self.client, self.hosts)
        campaign = self.families_campaign("c")
        options = ["--quorum", "2", *self.remote_options(config)]
        tool("ssh-range", campaign, "0", "--host", "good1", *options, check=False)
        kept = os.path.join(campaign, "ranges", "0", "results")
        # Every file the same but the gap log's bytes (a line repeated, its records the same):
        # a result of its own.
        done = tool("ssh-range", campaign, "0", "--host", "repeater", *options, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "range 0: the results of good1 and repeater differ: their "
                                      "files differ\n")
        self.assertIn("the result of repeater kept, 1 of a quorum of 2 agreeing", done.stdout)
        for name in ("start3.txt", "out3.txt") + FAMILY_LOGS:
            equal = read(os.path.join(kept, "good1", name)) == \
                read(os.path.join(kept, "repeater", name))
            self.assertEqual(equal, name != "gap.txt", name)
        # Its spans, its count and sum the same: only its gap log and gap line differ.
        done = tool("ssh-range", campaign, "0", "--host", "forger", *options, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, r"^range 0: the results of good1 and forger differ: gap "
                                      r"record (\d+): \d+:g=\d+ k=\d+ against no line\n"
                                      r"range 0: the results of repeater and forger differ: gap "
                                      r"record \1: \d+:g=\d+ k=\d+ against no line\n$")
        self.assertIn("the result of forger kept, 1 of a quorum of 2 agreeing", done.stdout)
        self.assertEqual(read(os.path.join(kept, "good1", "out3.txt")),
                         read(os.path.join(kept, "forger", "out3.txt")))
        self.assertEqual(sorted(os.listdir(os.path.join(kept, "forger"))),
                         sorted(("start3.txt", "out3.txt") + FAMILY_LOGS))
        self.assertRegex(tool("status", campaign).stdout,
                         r"range 0 +\[0, 1100000009\) +not started; 3 results kept \(forger, "
                         r"good1, repeater\), at most 1 agreeing\n")
        done = tool("ssh-range", campaign, "0", "--host", "good2", *options)
        self.assertEqual(done.stdout, "range 0 [0, 1100000009): taken from good1, good2, 2 "
                                      "agreeing, checked\n")
        self.assertEqual(search_files(os.path.join(campaign, "ranges", "0")),
                         search_files(os.path.join(kept, "good2")))
        status = tool("status", campaign).stdout
        self.assertRegex(status, r"range 0 .* finished, not checked; 2 agreeing results \(good1, "
                                 r"good2\), 2 others \(forger, repeater\)")
        self.assert_hosts_left_nothing(good1, good2, repeater, forger)


class Shared(Hosts):
    """The campaign's directory seen by the hosts at the same path: GNU parallel over ssh runs
    `run` on them and on this machine (`:`), as the campaign guide's recipe does."""
    SIZE = 6_100_000_007  # four ranges, the last cut short

    def sweep(self, campaign, config, stop):
        return parallel_sweep(campaign, 4, self.SIZE,
                              ["-S", "1/one,1/two,1/:", "--ssh", f"ssh -F {config}", TOOL],
                              stop)

    def test_stopped_midway_and_resumed(self):
        one, two = self.host("one", hidden=False), self.host("two", hidden=False)
        config = write_client_config(self.client, self.hosts)
        campaign, count = self.new_campaign(self.SIZE)
        code, output, (k, start) = self.sweep(campaign, config, stop=True)
        self.assertNotEqual(code, 0, output)
        # The stop reached the searches on the hosts.
        wait_for(lambda: not locked_ranges(campaign, count), 10, "every search ended")
        self.assert_hosts_left_nothing(one, two)
        self.assertRegex(tool("status", campaign).stdout, rf"range {k} .* stopped at \d+ ")
        code, output, _ = self.sweep(campaign, config, stop=False)
        self.assertEqual(code, 0, output)
        resumed = re.search(rf"range {k} \[\d+, \d+\): stopped, at (\d+)", output)
        self.assertIsNotNone(resumed, output)
        self.assertGreaterEqual(int(resumed.group(1)), start)
        self.assert_campaign_is_the_unbroken_run(campaign)


def stopped_after(steps):
    """os.rename and os.rmdir that stop the process (as a Ctrl-C would) in place of the call
    after `steps` calls of either."""
    done = []

    def step(real):
        def call(*arguments, **options):
            if len(done) == steps:
                raise KeyboardInterrupt
            done.append(arguments)
            real(*arguments, **options)
        return call
    return mock.patch.multiple(os, rename=step(os.rename), rmdir=step(os.rmdir))


# A set of a range's files as file_set takes it, its checkpoint first.
NAMES = ("start3.txt", "out3.txt")


class Taking(unittest.TestCase):
    """A range's returned files stopped at every step of being taken: no reader of the campaign
    and no program started by hand in the range sees its checkpoint with the other pair's log;
    the next reader puts the rest in place."""

    def test_a_stop_at_each_step(self):
        # Two of the range's three records (467 and 523) past where it stood before.
        before_at = 450
        low, high = campaign_test.BOUNDS[1]
        after = (campaign_test.finished_checkpoint(low, high),
                 campaign_test.log_of(campaign_test.records(low, high, 0)))
        with tempfile.TemporaryDirectory() as scratch:
            whole = os.path.join(scratch, "whole")
            os.mkdir(whole)
            reference = campaign_test.new_campaign(whole)
            for k in range(3):
                campaign_test.finish(reference, k)
            tool("merge", reference)
            reference_log = read(os.path.join(reference, "out3.txt"))
            first_range_log = b"".join(line + b"\r\n" for line in reference_log.split(b"\r\n")
                                       if line and int(line.split(b":")[0]) < low)
            # Stopped before: the rename that takes the pair, the checkpoint's link to nothing,
            # the log, the checkpoint, the removal of what is left.
            for steps in range(5):
                with self.subTest(steps=steps):
                    parent = os.path.join(scratch, str(steps))
                    os.mkdir(parent)
                    campaign = campaign_test.new_campaign(parent)
                    campaign_test.finish(campaign, 0)
                    campaign_test.finish(campaign, 2)
                    campaign_test.stop_midway(campaign, 1, before_at)
                    path = os.path.join(campaign, "ranges", "1")
                    before = range_files(campaign, 3)[1]
                    lock = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
                    try:
                        fcntl.flock(lock, fcntl.LOCK_EX)
                        file_set.stage_files(path, dict(zip(NAMES, after)), "the files")
                        with stopped_after(steps), self.assertRaises(KeyboardInterrupt):
                            file_set.take_staged(path, "the files")
                        # While the taker holds the range, a merge takes it whole, stops at
                        # it, or refuses it (its checkpoint a link to nothing).
                        done = tool("merge", campaign, check=False)
                        merged = os.path.join(campaign, "out3.txt")
                        if done.returncode == 0:
                            self.assertIn(read(merged), (first_range_log, reference_log))
                        else:
                            self.assertIn("ranges/1/start3.txt", done.stderr)
                            self.assertFalse(os.path.lexists(merged))
                        self.assertEqual(done.returncode != 0, steps in (2, 3), done.stderr)
                    finally:
                        os.close(lock)
                    if steps > 0:
                        # The program by hand in the range: it refuses the link to nothing, or
                        # goes on from a checkpoint with its own log.
                        subprocess.run([PARALLEL, "--until", str(high)], cwd=path,
                                       capture_output=True, check=False)
                    # Then the next reader finds the range as before, or puts it as after.
                    status = tool("status", campaign).stdout
                    files = range_files(campaign, 3)[1]
                    if steps == 0:
                        self.assertIn(f"stopped at {before_at} ", status)
                        self.assertEqual(files, before)
                    else:
                        self.assertRegex(status, r"range 1 +\[400, 700\) +finished")
                        self.assertEqual(files, after)
                    self.assertEqual(sorted(os.listdir(path)), ["out3.txt", "start3.txt"])
                    tool("merge", campaign)
                    self.assertEqual(read(os.path.join(campaign, "out3.txt")), reference_log)

    def test_a_stop_at_each_step_with_family_logs(self):
        """A range of a campaign with every family, its returned set (a checkpoint and five
        logs) stopped at each step of being taken: every reader finds the range as it was laid
        out or finished with every one of the set's files, never some of each."""
        low, high = campaign_test.BOUNDS[1]
        after = finished_files(low, high)
        with tempfile.TemporaryDirectory() as scratch:
            parent = os.path.join(scratch, "whole")
            os.mkdir(parent)
            reference = os.path.join(parent, "c")
            tool("init", reference, "--from", str(campaign_test.FROM), "--to",
                 str(campaign_test.TO), "--range-size", str(campaign_test.SIZE), "--families",
                 "all")
            laid_out = read(os.path.join(reference, "ranges", "1", "start3.txt"))
            for k, (a, b) in enumerate(campaign_test.BOUNDS):
                for name, data in finished_files(a, b).items():
                    write(os.path.join(reference, "ranges", str(k), name), data)
            tool("merge", reference)
            merged = search_files(reference)
            # Stopped before: the rename that takes the set, the checkpoint's link to nothing,
            # each of the five logs, the checkpoint, the removal of what is left.
            for steps in range(9):
                with self.subTest(steps=steps):
                    campaign = os.path.join(scratch, str(steps))
                    shutil.copytree(reference, campaign)
                    path = os.path.join(campaign, "ranges", "1")
                    for name in os.listdir(path):
                        os.unlink(os.path.join(path, name))
                    write(os.path.join(path, "start3.txt"), laid_out)
                    lock = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
                    try:
                        fcntl.flock(lock, fcntl.LOCK_EX)
                        file_set.stage_files(path, after, "the files")
                        with stopped_after(steps), self.assertRaises(KeyboardInterrupt):
                            file_set.take_staged(path, "the files")
                    finally:
                        os.close(lock)
                    status = tool("status", campaign).stdout
                    files = search_files(path)
                    if steps == 0:
                        self.assertRegex(status, r"range 1 +\[400, 700\) +not started")
                        self.assertEqual(sorted(files), ["start3.txt"])
                    else:
                        self.assertRegex(status, r"range 1 +\[400, 700\) +finished")
                        self.assertEqual(files, after)
                    self.assertEqual(sorted(os.listdir(path)), sorted(files))
                    if steps > 0:
                        tool("merge", campaign)
                        self.assertEqual(search_files(campaign), merged)

    def test_a_reader_waits_for_the_pair_being_put_in_place(self):
        """A merge that comes while a taker is between its renames (the checkpoint a link to
        nothing) waits for it and takes the range as after."""
        low, high = campaign_test.BOUNDS[1]
        after = (campaign_test.finished_checkpoint(low, high),
                 campaign_test.log_of(campaign_test.records(low, high, 0)))
        with tempfile.TemporaryDirectory() as scratch:
            campaign = campaign_test.new_campaign(scratch)
            for k in range(3):
                campaign_test.finish(campaign, k)
            tool("merge", campaign)
            reference_log = read(os.path.join(campaign, "out3.txt"))
            campaign_test.stop_midway(campaign, 1, 450)
            path = os.path.join(campaign, "ranges", "1")
            lock = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
            try:
                fcntl.flock(lock, fcntl.LOCK_EX)
                file_set.stage_files(path, dict(zip(NAMES, after)), "the files")
                with stopped_after(2), self.assertRaises(KeyboardInterrupt):
                    file_set.take_staged(path, "the files")
                # The lock held a moment longer by another process, as a taker finishing.
                holder = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(0.3)"],
                                          pass_fds=(lock,))
            finally:
                os.close(lock)
            done = tool("merge", campaign)
            holder.wait()
            self.assertIn("ranges 0 to 2 merged", done.stdout)
            self.assertEqual(read(os.path.join(campaign, "out3.txt")), reference_log)
            self.assertEqual(range_files(campaign, 3)[1], after)

    def test_odd_files_in_the_staging_place(self):
        """Whatever stands at .staging (never a checked pair) is thrown away by the next
        reader without being opened: a FIFO there hangs no one, a link's target is untouched."""
        with tempfile.TemporaryDirectory() as scratch:
            campaign = campaign_test.new_campaign(scratch)
            campaign_test.stop_midway(campaign, 1, 450)
            path = os.path.join(campaign, "ranges", "1")
            staging = os.path.join(path, ".staging")
            before = range_files(campaign, 3)[1]
            outside = os.path.join(scratch, "outside")
            os.mkdir(outside)
            write(os.path.join(outside, "start3.txt"), b"1\r\n0")
            for what, make in [("a FIFO", os.mkfifo),
                               ("a file", lambda name: write(name, b"x")),
                               ("a link to a directory", lambda name: os.symlink(outside, name)),
                               ("a link to nothing", lambda name: os.symlink("gone", name))]:
                with self.subTest(what):
                    if os.path.lexists(staging):
                        os.unlink(staging)  # left by a case that failed
                    make(staging)
                    done = subprocess.run([sys.executable, TOOL, "status", campaign],
                                          capture_output=True, timeout=10, check=False)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn(b"stopped at 450 ", done.stdout)
                    self.assertFalse(os.path.lexists(staging))
                    self.assertEqual(range_files(campaign, 3)[1], before)
                    self.assertEqual(os.listdir(outside), ["start3.txt"])


class Pack(unittest.TestCase):
    """A range's files as they travel: read back exactly, not taken before they are whole, and
    anything else refused, whatever a host sends."""

    def test_whole_cut_and_bad(self):
        checkpoint, log = b"4100000051\r\n382\r\n0 1 2 3 4", b"3:d=4\r\n7:d=6\r\n"
        whole = formats.pack(1, 4100000003, 8200000006, checkpoint, log)
        self.assertEqual(formats.unpack(whole),
                         formats.Pack(1, 4100000003, 8200000006, checkpoint, log))
        self.assertEqual(formats.unpack(formats.pack(0, 0, 9, b"0\r\n0", None)),
                         formats.Pack(0, 0, 9, b"0\r\n0", None))
        for cut in range(len(whole)):
            self.assertIsNone(formats.unpack(whole[:cut]), cut)
        size = len(checkpoint)
        for what, data, message in [
            ("another header", b"prime-span-ranges 1 2 3\n", "not a range's files"),
            ("a sign in a number", whole.replace(b" 1 ", b" -1 "), "not a range's files"),
            ("a number of 21 digits", whole.replace(b" 1 ", b" 100000000000000000000 "),
             "a number out of range"),
            ("a file shorter than said",
             whole.replace(f"start3.txt {size}".encode(), f"start3.txt {size + 1}".encode()),
             "start3.txt is not"),
            ("a log too long to be one",
             whole.replace(b"out3.txt 14", f"out3.txt {formats.MOST_PACK_BYTES + 1}".encode()),
             "out3.txt of"),
            ("bytes after its end", whole + b"x", "bytes after its end"),
            ("a line without end", b"x" * 300, "a line too long"),
        ]:
            with self.subTest(what):
                with self.assertRaises(InputError) as raised:
                    formats.unpack(data)
                self.assertIn(message, str(raised.exception))

    def test_family_logs(self):
        """The family logs the campaign carries travel after the log, each by its name, in the
        families' order; a pack that carries other families than those expected is refused."""
        # A checkpoint with a long pairwise front: longer than a checkpoint without families.
        front = " ".join(f"{g},{9000 - g}" for g in range(1, 2000, 2))
        checkpoint = (b"1009\r\n14\r\n100 143 1 9 99\r\ngap 8 3 77\r\npairwise front 6 88 "
                      + front.encode())
        self.assertGreater(len(checkpoint), 4096)
        logs = {"gap": b"101:g=2 k=1\r\n", "pairwise": b"113:g=4,14 k=5\r\n"}
        whole = formats.pack(0, 100, 1000, checkpoint, b"101:d=6\r\n", logs)
        expected = formats.Pack(0, 100, 1000, checkpoint, b"101:d=6\r\n", logs)
        self.assertEqual(formats.unpack(whole, ("gap", "pairwise")), expected)
        self.assertIn(b"\n101:d=6\r\n\ngap.txt 13\n101:g=2 k=1\r\n\npairwise.txt 16\n", whole)
        self.assertTrue(whole.endswith(b"113:g=4,14 k=5\r\n\nend\n"))
        for cut in range(len(whole)):
            self.assertIsNone(formats.unpack(whole[:cut], ("gap", "pairwise")), cut)
        # A family log missing, or empty, travels as length 0 and comes back as none.
        empty = formats.pack(0, 100, 1000, b"100\r\n0", None, {"gap": b"", "pairwise": None})
        self.assertEqual(formats.unpack(empty, ("gap", "pairwise")),
                         formats.Pack(0, 100, 1000, b"100\r\n0", None,
                                      {"gap": None, "pairwise": None}))
        huge = formats.MOST_CHECKPOINT_BYTES + 1
        for what, data, families, message in [
            ("no family log where the campaign carries families",
             formats.pack(0, 100, 1000, checkpoint, None), ("gap", "pairwise"),
             'not a range\'s files: "end" where "gap.txt LENGTH" was due'),
            ("one family's log missing", formats.pack(0, 100, 1000, checkpoint, None,
                                                      {"gap": b""}), ("gap", "pairwise"),
             'not a range\'s files: "end" where "pairwise.txt LENGTH" was due'),
            ("family logs where the campaign carries none", whole, (),
             'not a range\'s files: "gap.txt 13" where "end" was due'),
            ("another family's log", whole, ("lonely", "pairwise"),
             'not a range\'s files: "gap.txt 13" where "lonely.txt LENGTH" was due'),
            ("a family log too long to be one",
             whole.replace(b"gap.txt 13", f"gap.txt {formats.MOST_PACK_BYTES + 1}".encode()),
             ("gap", "pairwise"), "gap.txt of"),
            ("a checkpoint too long to be one",
             whole.replace(f"start3.txt {len(checkpoint)}".encode(),
                           f"start3.txt {huge}".encode()), ("gap", "pairwise"),
             f"start3.txt of {huge} bytes"),
            ("a family log shorter than said", whole.replace(b"gap.txt 13", b"gap.txt 14"),
             ("gap", "pairwise"), "gap.txt is not 14 bytes"),
        ]:
            with self.subTest(what):
                with self.assertRaises(InputError) as raised:
                    formats.unpack(data, families)
                self.assertIn(message, str(raised.exception))


class Returned(unittest.TestCase):
    """The door's check on files as they came back: a range's own finished files pass; sent back
    under another range's name, or another range's files under its own, they do not."""

    def test_own_and_other(self):
        with tempfile.TemporaryDirectory() as scratch:
            campaign = campaign_test.new_campaign(scratch)
            description = load_campaign(campaign)
            returned = os.path.join(scratch, "returned")
            for what, files_of, header, message in [
                ("its own", 1, (1, 400, 700), None),
                ("sent back as another's", 1, (2, 700, 1000),
                 "they came back as the files of range 2 [700, 1000), not of range 1 [400, 700)"),
                ("another's", 2, (1, 400, 700),
                 "its checkpoint stands at 1009, not at 701, the first prime at or past its "
                 "end 700"),
            ]:
                with self.subTest(what):
                    shutil.rmtree(returned, ignore_errors=True)
                    os.mkdir(returned)
                    low, high = campaign_test.BOUNDS[files_of]
                    write(os.path.join(returned, "start3.txt"),
                          campaign_test.finished_checkpoint(low, high))
                    write(os.path.join(returned, "out3.txt"),
                          campaign_test.log_of(campaign_test.records(low, high, 0)))
                    self.assertEqual(ssh_range.door_check(description, 1, returned, header, None),
                                     message)


if __name__ == "__main__":
    if not (PROGRAM and PARALLEL and REFERENCE_DIR):
        print("ssh_test.py: set PROGRAM_PATH, PARALLEL_PATH and REFERENCE_DIR", file=sys.stderr)
        sys.exit(2)
    result = unittest.main(exit=False).result
    if result.skipped and result.wasSuccessful() and result.testsRun == len(result.skipped):
        sys.exit(SKIPPED)
    sys.exit(0 if result.wasSuccessful() else 1)
