#!/usr/bin/env bash
# natdetect-server behind a load balancer: Debian's haproxy in the lab's
# internet namespace, on the service addresses (LAB_SVC, LAB_V6_SVC), in front
# of two instances in namespaces of their own, each trusting the address
# haproxy reaches it from (--proxy-from):
#
#        host 5.6.9.20, 2001:db8:9::20 (and .21, .22 for the rate check)
#          |
#        inet: haproxy on LAB_SVC and LAB_V6_SVC, port 80 send-proxy-v2,
#          |   port 81 send-proxy (round robin), coturn on the STUN addresses
#        5.6.31.1 / 2001:db8:31::1       5.6.32.1 / 2001:db8:32::1
#        b1: natdetect-server 5.6.31.11  b2: natdetect-server 5.6.32.12
#            (and 2001:db8:31::11)           (and 2001:db8:32::12)
#
# Checked, for IPv4 and IPv6 clients and both header versions: the address
# answer names the client's own address and port; the connect-back dials the
# client, and its reported outcome is right ("timed_out" only after two SYNs);
# whole natdetect runs through the balancer answer nat 0; the request rate is
# counted per client, not per balancer; an instance closes without an answer a
# header from a client, a connection from the balancer without one and a
# malformed one, and serves a direct client; each instance's /metrics (on its
# own loopback only) passes promtool check metrics and counts what happened.
#
#   proxy_lab.sh SERVER_BIN NATDETECT_BIN
# Exit 0 when every check holds, 1 otherwise, 77 when a peer is missing or not root.
set -u
here=$(cd "$(dirname "$0")" && pwd)
lab=$(cd "$here/../lab" && pwd)
. "$lab/lib.sh"
. "$lab/topology.sh"

server=${1:?natdetect-server binary} natdetect=${2:?natdetect binary}
HAPROXY=${ND_HAPROXY:-/opt/natdetect-lab/haproxy/usr/sbin/haproxy}
PROMTOOL=${ND_PROMTOOL:-/opt/natdetect-lab/prometheus/usr/bin/promtool}
client=$here/proxy_client.py
lab_require_root
for b in "$server" "$natdetect" "$HAPROXY" "$PROMTOOL"; do
    [ -x "$b" ] || { echo "SKIP: missing $b (scripts/install-deps.sh unpacks haproxy and promtool)" >&2; exit 77; }
done
for c in turnserver python3 iptables; do
    command -v "$c" >/dev/null || { echo "SKIP: $c is not installed" >&2; exit 77; }
done

KEY=0f1e2d3c4b5a69
HOST2=5.6.9.21 HOST3=5.6.9.22 SILENT_PORT=4999
B_ADDR=(5.6.31.11 5.6.32.12) B_GW=(5.6.31.1 5.6.32.1)
B_ADDR6=(2001:db8:31::11 2001:db8:32::12) B_GW6=(2001:db8:31::1 2001:db8:32::1)
failures=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
# in NS: the client helper
cl() { local ns=$1; shift; ip netns exec "$ns" python3 "$client" "$@"; }

lab_init proxy
lab_topo_inet && lab_forward "$LAB_INET_NS" && lab_topo_stun && lab_topo_public_host || exit 1
inet=$LAB_INET_NS host=$LAB_HOST_NS
ip -n "$host" addr add "$HOST2/24" dev "$LAB_HOST_IF" && ip -n "$host" addr add "$HOST3/24" dev "$LAB_HOST_IF" || exit 1
echo "$KEY" > "$LAB_DIR/sign.key"
backends=()
for i in 0 1; do
    ns=$(lab_ns "b$((i + 1))") || exit 1
    backends+=("$ns")
    lab_link "$ns" eth0 "${B_ADDR[$i]}/24,${B_ADDR6[$i]}/64" "$inet" "b$((i + 1))l" \
        "${B_GW[$i]}/24,${B_GW6[$i]}/64" || exit 1
    lab_route "$ns" default via "${B_GW[$i]}" && lab_route "$ns" -6 default via "${B_GW6[$i]}" || exit 1
    lab_bg "$ns" "$LAB_DIR/b$((i + 1)).log" "$server" --listen "${B_ADDR[$i]}" --listen "${B_ADDR6[$i]}" \
        --port 80 --key-file "$LAB_DIR/sign.key" --proxy-from "${B_GW[$i]}" --proxy-from "${B_GW6[$i]}" \
        --rate 1 --burst 10 --metrics-listen 127.0.0.1:9464 --log-interval 1
    lab_wait_tcp "$ns" "${B_ADDR[$i]}" 80 || { cat "$LAB_DIR/b$((i + 1)).log"; exit 1; }
done

cat > "$LAB_DIR/haproxy.cfg" <<CFG
global
    maxconn 256
defaults
    mode tcp
    timeout connect 2s
    timeout client 15s
    timeout server 15s
frontend v2
    bind $LAB_SVC:80
    bind [$LAB_V6_SVC]:80
    default_backend instances_v2
backend instances_v2
    balance roundrobin
    server b1 ${B_ADDR[0]}:80 send-proxy-v2
    server b2 ${B_ADDR[1]}:80 send-proxy-v2
frontend v1
    bind $LAB_SVC:81
    bind [$LAB_V6_SVC]:81
    default_backend instances_v1
backend instances_v1
    balance roundrobin
    server b1 ${B_ADDR[0]}:80 send-proxy
    server b2 ${B_ADDR[1]}:80 send-proxy
CFG
lab_bg "$inet" "$LAB_DIR/haproxy.log" "$HAPROXY" -db -f "$LAB_DIR/haproxy.cfg"
lab_wait_tcp "$inet" "$LAB_SVC" 81 || { cat "$LAB_DIR/haproxy.log"; exit 1; }

# through the balancer, both families and both header versions: the client's own address
for front in "$LAB_SVC $LAB_PUB_HOST" "$LAB_V6_SVC $LAB_V6_HOST"; do
    set -- $front
    for port in 80 81; do
        for round in 1 2; do  # round robin: one request for each instance
            out=$(cl "$host" query "$1" $port "$2" "$KEY")
            check "port $port from $2 ($round): the answer is the client's own end ($out)" [ $? = 0 ]
        done
        out=$(cl "$host" connect "$1" $port "$2" "$KEY")
        case "$2" in *:*) pattern="connected 2001:db8:3[12]::1[12]" ;; *) pattern="connected 5.6.3[12].1[12]" ;; esac
        check "port $port from $2: the connect-back reached the client from an instance ($out)" \
            grep -qE "^$pattern\$" <<< "$out"
    done
done
for i in 0 1; do
    check "instance b$((i + 1)) served the client" grep -q " $LAB_PUB_HOST:[0-9]* GET /get_addr 200" \
        "$LAB_DIR/b$((i + 1)).log"
done

# a dial whose SYNs the client drops: timed_out, after two SYNs
ip netns exec "$host" iptables -A INPUT -p tcp --dport $SILENT_PORT --syn -j DROP
out=$(cl "$host" connect "$LAB_SVC" 80 "$LAB_PUB_HOST" "$KEY" $SILENT_PORT)
syns=$(ip netns exec "$host" iptables -L INPUT -v -x -n | awk -v p="dpt:$SILENT_PORT" '$0 ~ p {print $1}')
check "dropped SYNs: the outcome is timed_out ($out)" grep -q "^timed_out " <<< "$out"
check "and it came after two SYNs at least ($syns)" [ "${syns:-0}" -ge 2 ]

# whole detections through the balancer
mapfile -t settings < <(lab_topo_settings "$KEY")
for mode in ipv4 ipv6; do
    args=() expected='{"nat":0}{"raw_nat":0}' public=$LAB_PUB_HOST
    [ $mode = ipv6 ] && args=(-6) expected='{"nat":0}{"raw_nat":6}' public=$LAB_V6_HOST
    ip netns exec "$host" env -i PATH="$PATH" "${settings[@]}" NIC=eth0 "$natdetect" "${args[@]}" \
        > "$LAB_DIR/run-$mode.out" 2>&1
    check "$mode run through the balancer answers $expected" \
        [ "$(tail -c ${#expected} "$LAB_DIR/run-$mode.out")" = "$expected" ]
    check "$mode run: the public address is the host's own" grep -q "publicIp = $public\$" "$LAB_DIR/run-$mode.out"
    check "$mode run: the connection came from an instance" \
        grep -qE "Accept connection from outside (5\.6\.3[12]\.1[12]|2001:db8:3[12]::1[12])_" "$LAB_DIR/run-$mode.out"
done

# the request rate counts the client, not the balancer
out=$(cl "$host" rate "$LAB_SVC" 80 "$HOST2" "$KEY" 30)
check "one client over its rate gets 429 ($out)" grep -qE "429=[0-9]+" <<< "$out"
out=$(cl "$host" rate "$LAB_SVC" 80 "$HOST3" "$KEY" 2)
check "another client behind the same balancer is served ($out)" [ "$out" = "200=2" ]

# straight to an instance: a client is served as itself, and never with a header
hdr1=$(printf 'PROXY TCP4 5.6.9.99 5.6.8.20 4242 80\r\n' | od -An -tx1 | tr -d ' \n')
hdr2=0d0a0d0a000d0a515549540a''2111000c''05060963''05060814''1092''0050
req=$(printf 'GET /get_addr?upt=x HTTP/1.1\r\nHost: x\r\n\r\n' | od -An -tx1 | tr -d ' \n')
out=$(cl "$host" query "${B_ADDR[0]}" 80 "$LAB_PUB_HOST" "$KEY")
check "a direct client is answered with its own address ($out)" [ $? = 0 ]
check "a v1 header from a client: closed, no answer" [ "$(cl "$host" raw "${B_ADDR[0]}" 80 "$LAB_PUB_HOST" "$hdr1$req")" = silent ]
check "a v2 header from a client: closed, no answer" [ "$(cl "$host" raw "${B_ADDR6[0]}" 80 "$LAB_V6_HOST" "$hdr2$req")" = silent ]
check "the balancer without a header: closed, no answer" [ "$(cl "$inet" raw "${B_ADDR[0]}" 80 "${B_GW[0]}" "$req")" = silent ]
check "the balancer with a malformed header: closed, no answer" \
    [ "$(cl "$inet" raw "${B_ADDR[0]}" 80 "${B_GW[0]}" "$(printf 'PROXY TCP4 x\r\n' | od -An -tx1 | tr -d ' \n')$req")" = silent ]
check "no metrics on the instance's public address" \
    ip netns exec "$host" bash -c "! exec 3<>/dev/tcp/${B_ADDR[0]}/9464" 2>/dev/null

# the metrics of each instance, as a scraper on its host reads them
total() {  # total NAME{LABELS}: the sum over both instances
    cat "$LAB_DIR"/metrics-b*.txt | awk -v n="$1" 'index($0, n " ") == 1 {s += $2} END {print s + 0}'
}
for i in 1 2; do
    cl "${backends[$((i - 1))]}" get http://127.0.0.1:9464/metrics "$LAB_DIR/metrics-b$i.txt"
    check "b$i: /metrics passes promtool check metrics" "$PROMTOOL" check metrics < "$LAB_DIR/metrics-b$i.txt"
done
check "metrics: address queries served ($(total 'natdetect_server_requests_total{path="/get_addr",outcome="served"}'))" \
    [ "$(total 'natdetect_server_requests_total{path="/get_addr",outcome="served"}')" -ge 10 ]
check "metrics: rate refusals ($(total 'natdetect_server_refusals_total{reason="rate_limit"}'))" \
    [ "$(total 'natdetect_server_refusals_total{reason="rate_limit"}')" -ge 1 ]
for reason in proxy_untrusted proxy_missing proxy_malformed; do
    check "metrics: $reason counted" [ "$(total "natdetect_server_refusals_total{reason=\"$reason\"}")" -ge 1 ]
done
for outcome in connected timed_out; do
    check "metrics: connect-backs $outcome counted" \
        [ "$(total "natdetect_server_connect_backs_total{outcome=\"$outcome\"}")" -ge 1 ]
done

if [ $failures != 0 ]; then
    echo "FAIL: $failures check(s); the logs:"
    tail -n 30 "$LAB_DIR/b1.log" "$LAB_DIR/b2.log" "$LAB_DIR/haproxy.log" "$LAB_DIR"/run-*.out
    exit 1
fi
echo "PASS: natdetect-server behind haproxy, IPv4 and IPv6, PROXY v1 and v2"
