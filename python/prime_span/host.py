"""`host`: on a host, a range's files read from standard input (the pack, formats.py), searched
to the range's end with the host's prime-span-records-parallel (with --families LIST, the
families the campaign carries, whose logs travel in the pack) in a temp directory of its own
("prime-span-range-K-XXXXXXXX" in the host's TMPDIR, removed at the end), and sent back the
same way on standard output. Its standard input staying open is the campaign's side being there:
its end stops the search. Nothing else on the host is written."""

import errno
import os
import select
import shutil
import subprocess
import sys
import tempfile

from .children import dying_with
from .durable import write_all, write_new_file
from .formats import CHECKPOINT_NAME, LOG_NAME, MOST_PACK_BYTES, MOST_PACK_MESSAGE_BYTES, \
    InputError, family_named, pack, parse_checkpoint, read_regular_file, reason, unpack
from .program import find_program
from .stops import exit_on_stops


def read_pack(descriptor, families):
    """The pack on a descriptor, carrying the logs of `families`, read until it is whole;
    InputError if it ends before."""
    data = b""
    while True:
        found = unpack(data, families)
        if found is not None:
            return found
        chunk = os.read(descriptor, 65536)
        if not chunk:
            raise InputError("the range's files ended before their end (the connection was "
                             "lost?)")
        data += chunk
        if len(data) > MOST_PACK_MESSAGE_BYTES:
            raise InputError("not a range's files (too long)")


def wait_watching(process, descriptor):
    """The program's exit status, or None if the descriptor ended first (the campaign's side went
    away), in which case the program is stopped."""
    while True:
        try:
            return process.wait(timeout=0.2)
        except subprocess.TimeoutExpired:
            pass
        readable, _, _ = select.select([descriptor], [], [], 0)
        if readable and not os.read(descriptor, 4096):
            return None


def stop_program(process):
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def command_host(arguments):
    """On the host: the pack on standard input searched to its end, sent back on standard output.
    Standard input stays open while the range is searched; its end stops the search."""
    exit_on_stops()
    program = find_program(arguments, arguments.tool_directory)
    if sys.stdin is None:
        raise InputError("cannot read the range's files from standard input: "
                         f"{os.strerror(errno.EBADF)}")
    families = arguments.families or ()
    sent = read_pack(sys.stdin.fileno(), families)
    k, low, high, checkpoint, log = sent.k, sent.low, sent.high, sent.checkpoint, sent.log
    names = {CHECKPOINT_NAME: "checkpoint", LOG_NAME: "log"}
    names.update((family_named(name).log_name, name) for name in families)
    found = parse_checkpoint(checkpoint)
    if low >= high or found is None or not low <= found.start:
        raise InputError(f"range {k}: not a range's files (bounds [{low}, {high}), checkpoint "
                         f"{checkpoint[:40]!r})")
    work = tempfile.mkdtemp(prefix=f"prime-span-range-{k}-")
    process = None
    try:
        sent_files = dict(sent.family_logs, checkpoint=checkpoint, log=log)
        for name, key in names.items():
            if sent_files[key] is not None:
                write_new_file(os.path.join(work, name), sent_files[key], synced=False)
        command = [program, "--until", str(high)]
        if families:
            command += ["--families", ",".join(families)]
        if arguments.threads is not None:
            command += ["--threads", str(arguments.threads)]
        process = subprocess.Popen(command, cwd=work, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL,
                                   preexec_fn=dying_with(os.getpid()))
        code = wait_watching(process, sys.stdin.fileno())
        if code is None:
            stop_program(process)
            raise InputError(f"range {k}: the campaign's side went away: the search stopped")
        if code != 0:
            raise InputError(f"range {k}: {program} ended with status {code}")
        files = {}
        for name, key in names.items():
            try:
                files[key] = read_regular_file(os.path.join(work, name), MOST_PACK_BYTES + 1)
            except FileNotFoundError:
                files[key] = None
        returned = pack(k, low, high, files.pop("checkpoint") or b"", files.pop("log"), files)
        descriptor = sys.stdout.fileno()
        sys.stdout.flush()
        write_all(descriptor, returned)
    except OSError as error:
        raise InputError(f'range {k}: in "{work}": {reason(error)}') from None
    finally:
        stop_program(process)
        shutil.rmtree(work, ignore_errors=True)
    return 0
