#!/usr/bin/env bash
# Installs what is missing, then builds with warnings as errors and runs the whole test suite
# twice: in Release, and under AddressSanitizer and UndefinedBehaviorSanitizer (without the kill
# soak and the power-loss test there: they check what is on disk after kills and power cuts, which
# the sanitizers do not look at, and the power-loss test preloads a library, which they refuse; nor
# the report script's and the campaign tool's tests, which are Python and build nothing; nor the
# campaigns on GNU parallel, a private Slurm cluster and sshd hosts, labels cluster and ssh, which
# run the plain build).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh" cmake make g++ libprimesieve-dev libgtest-dev python3 \
  python3-matplotlib parallel slurm-wlm munge primecount-bin python3-primecountpy \
  python3-cysignals-bare openssh-server btrfs-progs
jobs=$(nproc)

echo "== Release build"
cmake -S "$repo" -B "$repo/build-test" -DCMAKE_BUILD_TYPE=Release -DWERROR=ON >/dev/null
cmake --build "$repo/build-test" -j"$jobs"
(cd "$repo/build-test" &&
  ctest --output-on-failure -j"$jobs" --label-exclude 'soak|power-loss|cluster|ssh')
# The engines' campaigns by themselves: the unbroken run first, then the engines and the ssh
# hosts side by side.
(cd "$repo/build-test" && ctest --output-on-failure -j4 --label-regex 'cluster|ssh')
# Alone and verbose, so that their seeds and figures show.
(cd "$repo/build-test" && ctest --output-on-failure --verbose --label-regex soak)
(cd "$repo/build-test" && ctest --output-on-failure --verbose --label-regex power-loss)

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
cmake -S "$repo" -B "$repo/build-sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON \
  -DSANITIZE=ON >/dev/null
cmake --build "$repo/build-sanitize" -j"$jobs"
(cd "$repo/build-sanitize" &&
  ctest --output-on-failure -j"$jobs" --label-exclude 'soak|power-loss|report|campaign')
