#!/usr/bin/env bash
# Benchmark of both families in one command: natdetect --json on a public
# dual-stack host of the lab (tests/lab/topology.sh, home.sh), against the two
# sides alone. Two scenarios: both sides reachable, and the IPv6 connect-back
# dropped on the way (the IPv6 side then waits its 5 s for a connection).
# Per row: wall time of --json with both sides, of --json with the IPv6
# address removed (the IPv4 side alone), and of the IPv6 side alone (-6
# --json: its answering run's duration_ms, one run, plus the command's start,
# measured as the wall time of the reachable case less its duration). The
# goal: both <= max(IPv4 alone, IPv6 alone) + 0.5 s. It reports; it asserts
# nothing on time. Root only.
#
#   bench/dual_stack_bench.sh NATDETECT SERVER [RUNS] [OUT.md]
#                                 (default 3 runs, bench/results/dual_stack.md)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/lab/lib.sh"
. "$here/../tests/lab/home.sh"
natdetect=${1:?natdetect binary} server=${2:?natdetect-server binary}
runs=${3:-3} out=${4:-$here/results/dual_stack.md}
lab_require_root
for b in "$natdetect" "$server"; do [ -x "$b" ] || { echo "not built: $b" >&2; exit 1; }; done
mkdir -p "$(dirname "$out")"
rows=()

# timed TAG ARGS...: one natdetect run on the public host; prints the wall time in ms
timed() {
    local tag=$1 t0 t1; shift
    t0=$(date +%s%N)
    home_detect "$LAB_HOST_NS" "$LAB_DIR/$tag.out" "$natdetect" "$@"
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000))
}

field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$LAB_DIR/$1.out" "$2"; }

# one_row NAME: the three measurements once
one_row() {
    local name=$1 both v4 v6wall v6dur v6 v6reach
    both=$(timed both --json)
    v6reach=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["v6"]["reachable"])' "$LAB_DIR/both.out")
    v6wall=$(timed v6 -6 --json)
    v6dur=$(field v6 duration_ms)
    # -6 makes a second run when the first is not reached: count one run and
    # the command around it (its wall time less all its runs' durations is
    # about the start-up; one run's duration is the answering run's)
    if [ "$(field v6 runs)" = 1 ]; then v6=$v6wall; else v6=$(((v6wall - 2 * v6dur) + v6dur)); fi
    ip -n "$LAB_HOST_NS" -6 addr del "$LAB_V6_HOST/64" dev "$LAB_HOST_IF"
    v4=$(timed v4 --json)
    ip -n "$LAB_HOST_NS" -6 addr add "$LAB_V6_HOST/64" dev "$LAB_HOST_IF" nodad
    sleep 0.2
    local max=$((v4 > v6 ? v4 : v6))
    rows+=("| $name | $v6reach | $both | $v4 | $v6 | $((both - max)) |")
}

lab_init dualbench
home_inet || exit 1
lab_topo_stun || exit 1
home_server "$server" || exit 1
lab_topo_public_host pubhost || exit 1
for ((i = 0; i < runs; i++)); do one_row "both reachable"; done
ip netns exec "$LAB_INET_NS" ip6tables -I OUTPUT -p tcp --syn -d "$LAB_V6_HOST" -j DROP
for ((i = 0; i < runs; i++)); do one_row "IPv6 connect-back dropped"; done

{
    echo "# Both families in one command"
    echo
    echo "bench/dual_stack_bench.sh, $(date -u +%Y-%m-%d) ($(nproc) CPU, $(uname -r), load $(cut -d' ' -f1 /proc/loadavg))."
    echo "Times in ms. *over max*: both less the longer of the two sides alone (goal: at most about 500)."
    echo
    echo "| scenario | v6 reachable | --json, both | IPv4 side alone | IPv6 side alone | over max |"
    echo "|---|---|---:|---:|---:|---:|"
    printf '%s\n' "${rows[@]}"
} | tee "$out"
