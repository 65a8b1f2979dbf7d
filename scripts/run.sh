#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts the search in the current directory,
# where it reads and writes "start3.txt" and "out3.txt". Stop it with Ctrl-C; run it again to
# resume. Also installs what scripts/report.py needs to show the results.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh" cmake make g++ libprimesieve-dev python3 python3-matplotlib
echo "building prime-span-records in $repo/build" >&2
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$repo/build" --target prime-span-records -j"$(nproc)" >/dev/null
exec "$repo/build/prime-span-records"
