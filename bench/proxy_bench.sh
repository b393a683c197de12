#!/usr/bin/env bash
# natdetect-server straight and behind Debian's haproxy, on the loopback of a
# network namespace of its own: wrk drives GET /get_addr (one valid token)
#   direct          a server without --proxy-from
#   direct, front   a server with --proxy-from, the client not trusted: every
#                   connection passes the PROXY front, which looks at its first
#                   bytes and hands it on unread
#   haproxy v1, v2  haproxy (mode tcp) in front of that server, connecting from
#                   the trusted address with send-proxy / send-proxy-v2
# each with kept-alive connections (one header per connection) and with a new
# connection per request (wrk sends "Connection: close"). Reports only.
#   proxy_bench.sh SERVER_BIN [RESULT_MD]      (root; haproxy as install-deps unpacks it)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/lab/lib.sh"
server=${1:?server binary}
result=${2:-}
HAPROXY=${ND_HAPROXY:-/opt/natdetect-lab/haproxy/usr/sbin/haproxy}
[ -x "$HAPROXY" ] || { echo "SKIP: missing $HAPROXY (scripts/install-deps.sh unpacks it)"; exit 77; }
command -v wrk >/dev/null || { echo "SKIP: wrk is not installed"; exit 77; }
SECONDS_EACH=${ND_BENCH_SECONDS:-5}
key=0123456789abcd

lab_init pbench
ns=$(lab_ns b) || exit 1
ip -n "$ns" addr add 127.0.0.2/8 dev lo 2>/dev/null
# rate limits far above the load; every client is on one loopback network
limits=(--rate 10000000 --burst 10000000 --max-conns-per-net 0 --max-conns-per-ip 0 --conn-requests 1000000)
lab_bg "$ns" "$LAB_DIR/direct.log" env NAT_SIGN_KEY=$key "$server" --listen 127.0.0.1 --port 8000 "${limits[@]}"
lab_bg "$ns" "$LAB_DIR/front.log" env NAT_SIGN_KEY=$key "$server" --listen 127.0.0.1 --port 8001 \
    --proxy-from 127.0.0.2 "${limits[@]}"
cat > "$LAB_DIR/haproxy.cfg" <<CFG
global
    maxconn 1024
defaults
    mode tcp
    timeout connect 2s
    timeout client 15s
    timeout server 15s
listen v1
    bind 127.0.0.1:8101
    server s 127.0.0.1:8001 send-proxy source 127.0.0.2
listen v2
    bind 127.0.0.1:8102
    server s 127.0.0.1:8001 send-proxy-v2 source 127.0.0.2
CFG
lab_bg "$ns" "$LAB_DIR/haproxy.log" "$HAPROXY" -db -f "$LAB_DIR/haproxy.cfg"
for port in 8000 8001 8102; do
    lab_wait_tcp "$ns" 127.0.0.1 $port 100 || { cat "$LAB_DIR"/*.log; exit 1; }
done

expiry=$(($(date +%s) + 3600))
token=$(printf '%s' "$key&$expiry&/get_addr" | md5sum | cut -c13-20)$expiry
# run PORT [HEADER...]: "rate p50 p99 errors"
run() {
    local port=$1 out="$LAB_DIR/wrk.txt"; shift
    ip netns exec "$ns" wrk -t1 -c8 -d"${SECONDS_EACH}"s --latency "$@" \
        "http://127.0.0.1:$port/get_addr?upt=$token" > "$out" 2>&1
    local rate p50 p99 errors
    rate=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
    p50=$(awk '$1 == "50%" { print $2 }' "$out")
    p99=$(awk '$1 == "99%" { print $2 }' "$out")
    errors=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(",", ""); n += $4 + $6 + $8 + $10 } END { print n + 0 }' "$out")
    echo "${rate:-0} ${p50:-?} ${p99:-?} $errors"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=""
for setup in "direct 8000" "direct, front 8001" "haproxy v1 8101" "haproxy v2 8102"; do
    port=${setup##* } name=${setup% *}
    read -r krate kp50 kp99 kerr < <(run "$port")
    read -r crate cp50 cp99 cerr < <(run "$port" -H "Connection: close")
    rows+="| $name | $krate | $kp50 | $kp99 | $kerr | $crate | $cp50 | $cp99 | $cerr |"$'\n'
done
report="natdetect-server straight and behind haproxy $("$HAPROXY" -v | head -n1 | cut -d' ' -f3), loopback of one
namespace, $(nproc) cores shared by wrk (-t1, 8 connections, ${SECONDS_EACH} s each), the server(s) and
haproxy; load average before: $load_before; $(date -u +%F), $(uname -r).

| setup | kept alive: answers/s | p50 | p99 | errors | new connection each: answers/s | p50 | p99 | errors |
|---|---:|---:|---:|---:|---:|---:|---:|---:|
$rows"
echo "$report"
[ -n "$result" ] && echo "$report" > "$result"
exit 0
