#!/usr/bin/env bash
# Load test of natdetect-server on loopback.
#   server_load.sh [--short] SERVER_BIN IDLE_HELPER [RESULT_MD]
# 1. wrk drives GET /get_addr with a valid token (one token, reused as a run
#    may) and reports the rate held, the latency percentiles and any errors:
#    once at a moderate concurrency (1 wrk thread, 8 connections: the rate held
#    with a low tail) and, in the full run, flat out (2 threads, 50 connections).
# 2. Thousands of idle and slow clients (bench/server_idle_clients) hold
#    connections open while wrk checks that real requests are still answered;
#    the server's VmRSS/VmHWM from /proc show what the crowd costs.
# Full run: reports only (optionally into RESULT_MD). --short (the ctest copy):
# a few seconds, and fails only on errors or unbounded memory, never on a rate.
set -uo pipefail

short=0
if [ "${1:-}" = --short ]; then
    short=1
    shift
fi
server=${1:?server binary}
helper=${2:?idle client helper}
result=${3:-}
if ! command -v wrk >/dev/null; then
    echo "SKIP: wrk is not installed (scripts/install-deps.sh installs it)"
    exit 77
fi

if [ $short = 1 ]; then
    load_seconds=2 idle_count=1000 slow_count=400 hold=5 timeout=10
else
    load_seconds=10 idle_count=4000 slow_count=2000 hold=14 timeout=10
fi
key=0123456789abcd
dir=$(mktemp -d /tmp/ndserver-bench.XXXXXX)
pid=""
helpers=()
cleanup() {
    for h in "${helpers[@]}"; do
        kill "$h" 2>/dev/null
        wait "$h" 2>/dev/null
    done
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap cleanup EXIT

token() {
    local expiry digest
    expiry=$(($(date +%s) + 3600))
    digest=$(printf '%s' "$key&$expiry&$1" | md5sum | cut -c13-20)
    echo "$digest$expiry"
}
mem() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }

# Rate limits stay on but far above the load. The crowd measures what a
# connection costs, so it must get in: every loopback source is in 127.0.0.0/24,
# whose share (--max-conns-per-net) would otherwise stop it at 256, and the
# crowd is larger than the default --max-conns. The defaults under a crowd from
# many networks are shown by tests/server/abuse_lab.sh.
NAT_SIGN_KEY=$key "$server" --listen 127.0.0.1 --port 0 --rate 10000000 --burst 10000000 \
    --max-conns 8192 --max-conns-per-net 0 --timeout $timeout 2>"$dir/server.log" &
pid=$!
port=""
for _ in $(seq 1 150); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$dir/server.log")
    [ -n "$port" ] && break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "FAIL: the server did not start"
    cat "$dir/server.log"
    exit 1
fi
url="http://127.0.0.1:$port/get_addr?upt=$(token /get_addr)"
rss_start=$(mem VmRSS)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# wrk_run THREADS CONNS SECONDS OUTFILE; prints "rate p50 p99 non2xx sockerr"
wrk_run() {
    local out=$4
    wrk -t"$1" -c"$2" -d"$3"s --latency "$url" >"$out" 2>&1
    local rate p50 p99 non2xx sockerr
    rate=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
    p50=$(awk '$1 == "50%" { print $2 }' "$out")
    p99=$(awk '$1 == "99%" { print $2 }' "$out")
    non2xx=$(awk '/Non-2xx/ { print $NF }' "$out")
    sockerr=$(awk '/Socket errors/ { gsub(",", ""); print $4 + $6 + $8 + $10 }' "$out")
    echo "${rate:-0} ${p50:-?} ${p99:-?} ${non2xx:-0} ${sockerr:-0}"
}

read -r rate p50 p99 non2xx sockerr < <(wrk_run 1 8 $load_seconds "$dir/wrk1.txt")
flat="" fnon2xx=0 fsockerr=0
if [ $short = 0 ]; then
    read -r frate fp50 fp99 fnon2xx fsockerr < <(wrk_run 2 50 $load_seconds "$dir/wrk3.txt")
    flat="    flat out (wrk -t2, 50 connections): ${frate}/s, p50 ${fp50}, p99 ${fp99}, non-2xx ${fnon2xx}, socket errors ${fsockerr}"
fi
grep -q "200 upt=" "$dir/server.log" || non2xx="no-200-logged"
rss_after_load=$(mem VmRSS)
hwm_after_load=$(mem VmHWM)

# the crowd: idle and slow connections from 100 loopback sources
"$helper" "$port" $idle_count $hold idle 100 >"$dir/idle.txt" &
helpers+=($!)
"$helper" "$port" $slow_count $hold slow 100 >"$dir/slow.txt" &
helpers+=($!)
for _ in $(seq 1 100); do
    grep -q connected "$dir/idle.txt" && grep -q connected "$dir/slow.txt" && break
    sleep 0.1
done
sleep 1
rss_crowd=$(mem VmRSS)
read -r crowd_rate crowd_p50 crowd_p99 crowd_non2xx crowd_sockerr < <(wrk_run 1 8 2 "$dir/wrk2.txt")
for h in "${helpers[@]}"; do
    wait "$h"
done
helpers=()
idle=$(tail -n1 "$dir/idle.txt")
slow=$(tail -n1 "$dir/slow.txt")
hwm_end=$(mem VmHWM)
rss_end=$(mem VmRSS)
crowd=$((idle_count + slow_count))
growth_kib=$((rss_crowd - rss_after_load))
per_conn=$((growth_kib * 1024 / crowd))

report=$(cat <<REPORT
natdetect-server load test on loopback ($(nproc) cores shared with wrk; load average before: $load_before;
server: 2 worker threads, a log line per request to a file)
  /get_addr with a valid token, ${load_seconds}s each:
    wrk -t1, 8 connections: ${rate} answers/s, latency p50 ${p50}, p99 ${p99}, non-2xx ${non2xx}, socket errors ${sockerr}
$flat
  crowd of $idle_count idle + $slow_count slow clients held ${hold}s (server timeout ${timeout}s):
    idle: $idle
    slow: $slow
    legitimate requests meanwhile (8 connections, 2s): ${crowd_rate}/s, p99 ${crowd_p99}, non-2xx ${crowd_non2xx}, socket errors ${crowd_sockerr}
  memory (KiB): VmRSS start $rss_start, after load $rss_after_load, with crowd $rss_crowd (+$growth_kib, ~$per_conn B per connection), end $rss_end; VmHWM after load $hwm_after_load, end $hwm_end
REPORT
)
echo "$report"
if [ -n "$result" ]; then
    { echo '```'; echo "$report"; echo '```'; } >"$result"
fi

status=0
if [ "$non2xx" != 0 ] || [ "$sockerr" != 0 ] || [ "$fnon2xx" != 0 ] || [ "$fsockerr" != 0 ] || [ "$crowd_non2xx" != 0 ] || [ "$crowd_sockerr" != 0 ]; then
    echo "FAIL: errors under load"
    status=1
fi
if [ $short = 1 ]; then
    # every crowd member got in, and none cost more than the per-connection
    # memory limit plus the library's bookkeeping (generous for sanitizer builds)
    case "$idle $slow" in
        *refused=[1-9]*) echo "FAIL: crowd connections refused"; status=1 ;;
    esac
    if [ "$per_conn" -gt 65536 ] || [ "$hwm_end" -gt $((512 * 1024)) ]; then
        echo "FAIL: memory not bounded ($per_conn B per connection, VmHWM $hwm_end KiB)"
        status=1
    fi
fi
kill -TERM "$pid"
wait "$pid"
server_status=$?
pid=""
if [ $server_status != 0 ]; then
    echo "FAIL: the server ended with status $server_status"
    status=1
fi
exit $status
