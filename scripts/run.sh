#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts the search in the current directory,
# where it reads and writes "start3.txt" and "out3.txt". Stop it with Ctrl-C; run it again to
# resume. Also installs what scripts/report.py needs to show the results.
#
#   scripts/run.sh                          prime-span-records, on one thread
#   scripts/run.sh --parallel [--threads N] prime-span-records-parallel, on every processor
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
program=prime-span-records
if [ "${1:-}" = "--parallel" ]; then
  program=prime-span-records-parallel
  shift
fi
"$repo/scripts/install-deps.sh" cmake make g++ libprimesieve-dev python3 python3-matplotlib
echo "building $program in $repo/build" >&2
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$repo/build" --target "$program" -j"$(nproc)" >/dev/null
exec "$repo/build/$program" "$@"
