#!/usr/bin/python3
"""Shows the records of a search: a table, a picture, and an independent check of the log.

The code is the package prime_span, found beside this script in a clone (python/) or where
`cmake --install` puts it (share/prime-span-records/python).
"""

import os
import sys

# The package's code needs 3.10 (Debian 12 has 3.11): an older python3 first on PATH, or a host's,
# is named in one line rather than failing somewhere in a traceback.
if sys.version_info < (3, 10):
    sys.exit(f'report.py: needs Python 3.10 or later; "{sys.executable}" is '
             f"{sys.version_info[0]}.{sys.version_info[1]}")

# Nothing is written beside the package, installed or on a host: no __pycache__, in this process
# or in the Pythons it starts.
sys.dont_write_bytecode = True
os.environ["PYTHONDONTWRITEBYTECODE"] = "1"

HERE = os.path.dirname(os.path.realpath(__file__))
for candidate in (os.path.join(HERE, "..", "python"), os.path.join(HERE, "python"),
                  os.path.join(HERE, "..", "share", "prime-span-records", "python")):
    if os.path.isfile(os.path.join(candidate, "prime_span", "__init__.py")):
        sys.path.insert(0, os.path.normpath(candidate))
        break
else:
    sys.exit(f'report.py: cannot find the package prime_span beside "{HERE}"')

from prime_span.command_line import run_main  # noqa: E402
from prime_span.report_cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(run_main(main, sys.argv[1:]))
