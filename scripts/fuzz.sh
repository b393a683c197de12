#!/usr/bin/env bash
# Fuzzes the fuzz targets with libFuzzer, one after another:
#
#   scripts/fuzz.sh [--no-merge] [seconds] [target...]
#
# Installs clang and libFuzzer from Debian's packages, builds every fuzz target
# into build-fuzz/ (clang, -DNATDETECT_LIBFUZZER=ON: every library carries the
# coverage instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer),
# and runs each target (all, or those named) for the given seconds (default 60)
# on its corpus, tests/fuzz/corpus/<target>/. The new inputs that add coverage
# are merged, minimised, into that corpus; --no-merge leaves the corpora as they
# are. Any crash, leak, time-out or sanitizer report fails the run; the input
# that caused it stays in build-fuzz/fuzz/<target>/ (crash-*, leak-*, timeout-*).
# Figures per target: build-fuzz/fuzz/summary.txt.
#
# BUILD_DIR: build folder (default build-fuzz); JOBS: build parallelism.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD

merge=1
if [ "${1:-}" = --no-merge ]; then
    merge=0
    shift
fi
seconds=${1:-60}
[ $# -gt 0 ] && shift
case $seconds in
    '' | *[!0-9]* | 0)
        echo "usage: scripts/fuzz.sh [--no-merge] [seconds] [target...]" >&2
        exit 2
        ;;
esac
wanted=("$@")

scripts/install-deps.sh clang libclang-rt-dev || exit 1

build=$root/${BUILD_DIR:-build-fuzz}
mkdir -p "$build/fuzz" || exit 1
echo "== building the fuzz targets in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNATDETECT_LIBFUZZER=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ > "$build/fuzz/build.log" 2>&1 &&
    cmake --build "$build" --target fuzz_targets -j"${JOBS:-$(nproc)}" >> "$build/fuzz/build.log" 2>&1 || {
    tail -n 30 "$build/fuzz/build.log"
    echo "fuzz.sh: build failed (log: $build/fuzz/build.log)" >&2
    exit 1
}

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

is_wanted() {
    [ ${#wanted[@]} -eq 0 ] && return 0
    local w
    for w in "${wanted[@]}"; do
        [ "$w" = "$1" ] && return 0
    done
    return 1
}

count_files() {
    find "$1" -maxdepth 1 -type f | wc -l
}

# fuzz_one NAME BINARY: one campaign, its figures, then the merge
fuzz_one() {
    local name=$1 binary=$2
    local work=$build/fuzz/$name corpus=$root/tests/fuzz/corpus/$name
    rm -rf "$work"
    mkdir -p "$work/new" "$corpus" || return 1
    # the first folder takes what the run finds; stdout and stderr of the code
    # under test are closed (reports still reach the log)
    local start=$SECONDS
    "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
        -print_final_stats=1 -artifact_prefix="$work/" "$work/new" "$corpus" > "$work/fuzz.log" 2>&1
    local rc=$? took=$((SECONDS - start))
    local runs cov ft
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$work/fuzz.log" | tail -n 1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$work/fuzz.log" | tail -n 1 | cut -d' ' -f2)
    local verdict=ok added=0
    if [ $rc -ne 0 ] ||
        grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: |deadly signal' "$work/fuzz.log"; then
        verdict=FAILED
    elif [ $merge -eq 1 ]; then
        local before
        before=$(count_files "$corpus")
        if ! "$binary" -merge=1 -timeout=10 -close_fd_mask=3 -artifact_prefix="$work/" \
            "$corpus" "$work/new" > "$work/merge.log" 2>&1; then
            verdict=FAILED
        fi
        added=$(($(count_files "$corpus") - before))
    fi
    printf '%-24s %6ss %12s runs  cov %6s  ft %7s  corpus +%-4s %s\n' "$name" "$took" "${runs:-?}" \
        "${cov:-?}" "${ft:-?}" "$added" "$verdict" | tee -a "$build/fuzz/summary.txt"
    if [ $verdict != ok ]; then
        grep -E -A 30 'ERROR:|runtime error:|deadly signal|SUMMARY:' "$work/fuzz.log" | head -n 60
        ls "$work" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | sed "s|^|  input: $work/|"
        return 1
    fi
    return 0
}

status=0
found=0
while read -r name binary; do
    is_wanted "$name" || continue
    found=$((found + 1))
    fuzz_one "$name" "$binary" || status=1
done < "$build/fuzz_targets.txt"
if [ $found -eq 0 ]; then
    echo "fuzz.sh: no such fuzz target: ${wanted[*]}" >&2
    exit 2
fi
exit $status
