#!/usr/bin/env bash
# Builds in Release and runs the benchmarks at heights 0, 10^12, 10^15 and 10^18: window-bench
# times the program's windows against the sieve library alone (about three minutes), then
# parallel-bench measures integers per second of the one-thread program and of the parallel one
# at several thread counts, then range-bench times the parallel program over a range against
# separate one-thread searches of its parts (at 10^12, 10^15 and 10^18; some five minutes a
# round), then families-bench times the parallel program with every record family against the
# spans alone (at 10^12 and 10^18, on one thread and on all; some five minutes). Run it on an
# otherwise idle machine.
#
#   scripts/bench.sh                       all three
#   scripts/bench.sh window [OPTIONS]      window-bench only (--program PATH, --heights H,...)
#   scripts/bench.sh parallel [OPTIONS]    parallel-bench only (--program PATH, --parallel PATH,
#                                          --heights H,..., --threads T,..., --rounds N,
#                                          --slow-sync for the slow-disk figure alone,
#                                          --sync-delay MS for its delay, 40 by default)
#   scripts/bench.sh range [OPTIONS]       range-bench only (--parallel PATH, --heights H,...,
#                                          --threads T,..., 4 and 8 by default, --rounds N)
#   scripts/bench.sh families [OPTIONS]    families-bench only (--parallel PATH, --heights H,...,
#                                          --threads T,..., 1 and all by default, --runs N)
#   scripts/bench.sh campaign [OPTIONS]    bench/campaign_bench.py only: a campaign on GNU parallel
#                                          against one parallel program (--height H, --length L,
#                                          --threads T, --ranges R, --rounds N; --verify for
#                                          verify's time against the run's, with --range-size S);
#                                          not in "all"
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}
case "$which" in
  all) targets=(window-bench parallel-bench range-bench families-bench) ;;
  window) targets=(window-bench) ;;
  parallel) targets=(parallel-bench) ;;
  range) targets=(range-bench) ;;
  families) targets=(families-bench) ;;
  campaign) targets=(prime-span-records-parallel) ;;
  *) echo "usage: scripts/bench.sh [all | window [OPTIONS] | parallel [OPTIONS] |" \
       "range [OPTIONS] | families [OPTIONS] | campaign [OPTIONS]]" >&2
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
