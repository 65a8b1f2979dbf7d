#!/usr/bin/env bash
# Builds in Release and times one window of the program at heights 0, 10^12, 10^15 and 10^18
# against the sieve library alone. Takes about a minute; run it on an otherwise idle machine.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh" cmake make g++ libprimesieve-dev
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$repo/build" --target window-bench -j"$(nproc)" >/dev/null
exec "$repo/build/window-bench"
