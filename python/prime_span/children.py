"""Processes the tool starts that must not outlive it: a search, a count of primes."""

import ctypes
import os
import signal

from .stops import STOPS

PR_SET_PDEATHSIG = 1


def dying_with(parent, death=signal.SIGTERM, stops_blocked=False):
    """What the child does before its program starts: the stops unblocked (or blocked, for a
    child that this process stops itself), and `death` sent to it when this tool dies, even by
    SIGKILL, so that it ends with the tool."""
    def prepare():
        signal.pthread_sigmask(signal.SIG_BLOCK if stops_blocked else signal.SIG_UNBLOCK, STOPS)
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, death, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
    return prepare
