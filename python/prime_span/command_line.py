"""What the two tools' command lines share: usage errors in one line, and standard output that
may be full or closed."""

import errno
import os
import sys

from .formats import InputError


def one_line_errors(parser):
    """Usage errors as one line, exit 2, like every other error of these tools."""
    def error(message):
        print(f"{parser.prog}: {message} (see --help)", file=sys.stderr)
        sys.exit(2)
    parser.error = error
    return parser


def print_lines(lines):
    """Prints the lines on standard output; InputError if they cannot be written (a full disk)."""
    if sys.stdout is None:
        raise InputError(f"cannot write to the standard output: {os.strerror(errno.EBADF)}")
    try:
        sys.stdout.write("".join(line + "\n" for line in lines))
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        # What is left in the buffer goes nowhere, rather than fail again at the exit.
        silence_standard_output()
        raise InputError(f"cannot write to the standard output: {error.strerror}") from None


def print_or_lose(text, stream):
    """Prints a line on `stream`, flushed; the OSError if it cannot be written (closed, full,
    its reader gone), the line lost, else None."""
    try:
        print(text, file=stream, flush=True)
    except OSError as error:
        # The line stays in the stream's buffer and would fail again at every later write, and
        # at exit (status 120): the stream goes to /dev/null, its lines lost from here on.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, stream.fileno())
            os.close(devnull)
            stream.flush()
        except (OSError, ValueError):
            pass
        return error
    return None


def silence_standard_output():
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def open_closed_standard_streams():
    """Standard input, output and error that were closed opened on /dev/null: a closed one's
    number would go to the next file or pipe opened, and what is written to that stream into
    it. A closed standard output stays None (sys.stdout), as each command says it cannot write
    there; a closed standard error loses its lines, never taken for standard output."""
    for descriptor in (0, 1, 2):
        try:
            os.fstat(descriptor)
        except OSError:
            opened = os.open(os.devnull, os.O_RDWR)
            if opened != descriptor:
                os.dup2(opened, descriptor)
                os.close(opened)
    if sys.stderr is None:
        sys.stderr = open(2, "w", closefd=False)


def run_main(main, argv):
    """Runs a tool's main as a command: its exit status, and a reader that went away (tool |
    head) or Ctrl-C ending it quietly, memory running out in one line."""
    open_closed_standard_streams()
    # A file name that is not UTF-8 goes out on standard output as the bytes it is, whatever
    # the locale: a UTF-8 locale's would refuse it, and end the command in a traceback.
    if sys.stdout is not None:
        sys.stdout.reconfigure(errors="surrogateescape")
    try:
        return main(argv)
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        silence_standard_output()
        return 1
    except MemoryError:
        # What took it is gone with the frames unwound: room enough for the one line.
        if sys.stdout is not None:
            try:
                sys.stdout.flush()
            except OSError:
                pass
        print(f"{os.path.basename(sys.argv[0])}: out of memory ({os.strerror(errno.ENOMEM)}): "
              "raise the limit on memory (ulimit -v) or free some", file=sys.stderr)
        return 1
