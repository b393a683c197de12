#!/usr/bin/env bash
# STUN Binding answers per second on one core: natdetect-server's STUN service
# and coturn's --stun-only side by side, each pinned to CPU 0, the load
# (bench/stun_load: classic Binding Requests from 4 sockets, 64 in flight
# each) pinned to CPU 1, in a network namespace of its own (the servers on
# 127.0.0.2 and 127.0.0.3, ports 3478 and 3479). natdetect-server runs with a
# budget no load reaches (the budget's lookups are still made). The runs
# alternate, ROUNDS of each. Besides the rate: the server's CPU time during the
# run, and answers per CPU second (less sensitive to other work on the
# machine). Reports only (root: namespaces).
#
#   stun_server_bench.sh SERVER_BIN LOAD_BIN [RESULT_MD] [SECONDS] [ROUNDS]
set -uo pipefail
server=${1:?natdetect-server binary} load=${2:?stun_load binary} result=${3:-} seconds=${4:-10} rounds=${5:-3}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/lab/lib.sh
. "$here/../tests/lab/lib.sh"
lab_require_root
command -v turnserver > /dev/null || { echo "SKIP: turnserver (coturn) missing"; exit 77; }
[ "$(nproc)" -ge 2 ] || { echo "SKIP: needs two CPUs (server on one, load on the other)"; exit 77; }
lab_init stunbench
ns=$(lab_ns b) || exit 1
A=127.0.0.2 B=127.0.0.3 PORT=3478
rows=()

# cpu_ticks PID: user + system clock ticks of PID and its threads
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# measure NAME CMD...: starts CMD pinned to CPU 0, waits for its sockets,
# drives it for the given seconds from CPU 1, stops it; adds a row
measure() {
    local name=$1 pid out t0 t1 hz rate cpu_s cpu_pct per_cpu; shift
    lab_bg "$ns" "$LAB_DIR/$name.log" taskset -c 0 "$@"
    pid=$LAB_LAST_PID
    for a in $A $B; do
        for p in $PORT $((PORT + 1)); do
            lab_wait_udp "$ns" "$a" "$p" 100 || { echo "$name did not start"; cat "$LAB_DIR/$name.log"; return 1; }
        done
    done
    # the server process itself (lab_bg runs ip netns exec, which execs it)
    t0=$(cpu_ticks "$pid")
    out=$(ip netns exec "$ns" taskset -c 1 "$load" $A $PORT "$seconds" 4 64)
    t1=$(cpu_ticks "$pid")
    kill "$pid"
    wait "$pid" 2> /dev/null
    hz=$(getconf CLK_TCK)
    rate=$(sed -n 's/.*: \([0-9.]*\) per second.*/\1/p' <<< "$out")
    cpu_s=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) / hz}')
    cpu_pct=$(awk -v c="$cpu_s" -v s="$seconds" 'BEGIN {printf "%.0f", 100 * c / s}')
    per_cpu=$(awk -v r="$rate" -v c="$cpu_s" -v s="$seconds" 'BEGIN {if (c > 0) printf "%.0f", r * s / c; else print "-"}')
    echo "  $name: $out; server CPU ${cpu_s} s (${cpu_pct} % of one core)"
    rows+=("| $name | ${rate%.*} | $cpu_pct | $per_cpu |")
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "STUN Binding answers per second, one core each, ${seconds} s runs, ${rounds} rounds (load average $load_before)"
for ((r = 1; r <= rounds; r++)); do
    measure natdetect-server env -u NAT_SERVER_LISTEN "$server" --stun-address $A --stun-address $B \
        --stun-rate 10000000 --stun-burst 10000000 || exit 1
    measure coturn turnserver -c /dev/null --listening-ip $A --listening-ip $B --listening-port $PORT \
        --alt-listening-port $((PORT + 1)) --stun-only --no-cli --no-tls --no-dtls --log-file stdout \
        --simple-log --pidfile "$LAB_DIR/coturn.pid" --db "$LAB_DIR/coturn.db" || exit 1
done

report() {
    echo "STUN Binding answers on one core, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) CPUs ($(uname -r)), load average before: $load_before"
    echo "Server pinned to CPU 0, load (bench/stun_load, 4 sockets x 64 requests in flight, 28-byte classic requests) on CPU 1; ${seconds} s per run."
    echo
    echo "| server | answers/s | server CPU % of one core | answers per CPU second |"
    echo "|---|---:|---:|---:|"
    printf '%s\n' "${rows[@]}"
    echo
    echo "natdetect-server (this build), coturn $(turnserver --version 2>/dev/null | head -n 1)."
    echo "Where the servers use less than their whole core, the load on the other core is the limit (on"
    echo "loopback it pays for delivering each request), and the answers per CPU second compare them."
}
report
[ -n "$result" ] && report > "$result"
exit 0
