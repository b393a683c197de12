#!/usr/bin/env bash
# Installs what the build and the tests need, builds twice (normal, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test:
#   build/       unit, fake-server, fuzz-corpus and lab (namespace, real peer) tests
#   build-asan/  unit, fake-server and fuzz-corpus tests under the sanitizers
#   build-fuzz/  every fuzz target under libFuzzer for a few seconds (scripts/fuzz.sh)
#   dist/        the Debian packages (scripts/package.sh), their contents and lintian
# Run as root on Debian 12: the lab tests make network namespaces.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
jobs=$(nproc)
status=0

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build build -j"$jobs" || exit 1
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DNATDETECT_SANITIZE=ON >/dev/null || exit 1
cmake --build build-asan -j"$jobs" || exit 1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== unit, fake-server and fuzz-corpus tests =="
(cd build && ctest --output-on-failure -j4 -LE lab) || status=1
echo "== the same under AddressSanitizer + UndefinedBehaviorSanitizer =="
(cd build-asan && ctest --output-on-failure -j4 -LE lab) || status=1
echo "== fuzzing: a few seconds per target, corpora left as they are =="
scripts/fuzz.sh --no-merge 5 || status=1
echo "== lab: network namespaces and real peers =="
(cd build && ctest --output-on-failure -j2 -L lab) || status=1
echo "== Debian packages =="
{ scripts/package.sh && tests/packaging/check_packages.sh dist; } || status=1

exit $status
