#!/usr/bin/env bash
# Builds in Release and runs the benchmarks at heights 0, 10^12, 10^15 and 10^18: window-bench
# times the program's windows against the sieve library alone (about three minutes), then
# parallel-bench measures integers per second of the one-thread program and of the parallel one
# at several thread counts. Run it on an otherwise idle machine.
#
#   scripts/bench.sh                       both
#   scripts/bench.sh window [OPTIONS]      window-bench only (--program PATH, --heights H,...)
#   scripts/bench.sh parallel [OPTIONS]    parallel-bench only (--program PATH, --parallel PATH,
#                                          --heights H,..., --threads T,..., --rounds N,
#                                          --slow-sync for the slow-disk figure alone,
#                                          --sync-delay MS for its delay, 40 by default)
#   scripts/bench.sh campaign [OPTIONS]    bench/campaign_bench.py only: a campaign on GNU parallel
#                                          against one parallel program (--height H, --length L,
#                                          --threads T, --ranges R, --rounds N; --verify for
#                                          verify's time against the run's, with --range-size S);
#                                          not in "all"
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}
case "$which" in
  all) targets=(window-bench parallel-bench) ;;
  window) targets=(window-bench) ;;
  parallel) targets=(parallel-bench) ;;
  campaign) targets=(prime-span-records-parallel) ;;
  *) echo "usage: scripts/bench.sh [all | window [OPTIONS] | parallel [OPTIONS] |" \
       "campaign [OPTIONS]]" >&2
     exit 2 ;;
esac
[ $# -gt 0 ] && shift
"$repo/scripts/install-deps.sh" cmake make g++ libprimesieve-dev
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$repo/build" --target "${targets[@]}" -j"$(nproc)" >/dev/null
if [ "$which" = campaign ]; then
  "$repo/scripts/install-deps.sh" parallel python3 primecount-bin python3-primecountpy \
    python3-cysignals-bare
  exec /usr/bin/python3 "$repo/bench/campaign_bench.py" \
    --parallel "$repo/build/prime-span-records-parallel" "$@"
fi
for target in "${targets[@]}"; do
  "$repo/build/$target" "$@"
  [ ${#targets[@]} -gt 1 ] && echo
done
exit 0
