#!/usr/bin/env bash
# natdetect-server at its default settings under the attacks that used to shut
# legitimate clients out, with public-looking addresses inside network
# namespaces of its own:
#   hold       65 IPv4 addresses (five /24s) and 65 IPv6 /64s, 64 keep-alive
#              connections each, sending "GET / HTTP/1.1" every 8 s and
#              reopening what the server closes
#   black hole sources asking for connect-backs to a port whose SYNs their
#              host drops, ten times a second each, all at once: 6 in six
#              IPv4 /24s, 16 IPv6 /64s spread over eight /56s of one /48, and
#              16 /64s in four /56s of four other /48s (IPv6 networks that
#              could once hold every connect-back place between them)
# While each runs, a legitimate client (IPv4 and IPv6) must get every address
# query and connect-back request answered 200 within 1 s, and its
# connect-backs must arrive.
#   abuse_lab.sh SERVER_BIN ABUSE_CLIENTS
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lab/lib.sh"

server=${1:?natdetect-server binary}
clients=${2:?abuse_clients binary}
for b in "$server" "$clients"; do
    [ -x "$b" ] || { echo "SKIP: not built: $b" >&2; exit 77; }
done
command -v iptables >/dev/null || { echo "SKIP: iptables is not installed" >&2; exit 77; }

lab_init abuse
key=0123456789abcd
SRV4=5.6.8.20 SRV6=2001:db8:8::20
LEGIT4=5.6.20.2 LEGIT6=2001:db8:20::2
HOLE_PORT=9999
srv=$(lab_ns srv) && cli=$(lab_ns cli) || exit 1
# one segment, no routers: 5.6.0.0/16 and 2001:db8::/32
lab_link "$srv" eth0 "$SRV4/16,$SRV6/32" "$cli" eth0 "$LEGIT4/16,$LEGIT6/32" || exit 1

hold4=() hold6=() hole=() hole6=()
for i in $(seq 1 65); do hold4+=("5.6.$((10 + i % 5)).$((10 + i))"); hold6+=("2001:db8:100:$i::2"); done
for i in $(seq 0 5); do hole+=("5.6.$((30 + i)).2"); done
# two /64s in each of the /56s 2001:db8:30:0::/56 .. 2001:db8:30:700::/56
for s in $(seq 0 7); do hole6+=("2001:db8:30:${s}00::2" "2001:db8:30:${s}01::2"); done
# four /64s in each of the /56s 2001:db8:40::/56 .. 2001:db8:43::/56
for n in 0 1 2 3; do for j in 0 1 2 3; do hole6+=("2001:db8:4$n:$j::2"); done; done
{
    for a in "${hold4[@]}" "${hole[@]}"; do echo "addr add $a/16 dev eth0"; done
    for a in "${hold6[@]}" "${hole6[@]}"; do echo "addr add $a/32 dev eth0 nodad"; done
} > "$LAB_DIR/addrs"
ip -n "$cli" -batch "$LAB_DIR/addrs" || exit 1
# the attackers' own host drops the connect-backs they ask for
lab_exec "$cli" iptables -w -A INPUT -p tcp --dport $HOLE_PORT --syn -j DROP || exit 1
lab_exec "$cli" ip6tables -w -A INPUT -p tcp --dport $HOLE_PORT --syn -j DROP || exit 1

echo "$key" > "$LAB_DIR/sign.key"
lab_bg "$srv" "$LAB_DIR/server.log" "$server" --listen "$SRV4" --listen "$SRV6" --port 80 \
    --key-file "$LAB_DIR/sign.key" --log-interval 5
lab_wait_tcp "$srv" "$SRV4" 80 50 || { cat "$LAB_DIR/server.log" >&2; exit 1; }

failed=0
probe() {  # probe WHAT ROUNDS: the legitimate client, both families
    local what=$1 rounds=$2 out
    for pair in "$SRV4 $LEGIT4" "$SRV6 $LEGIT6"; do
        set -- $pair
        if out=$(lab_exec "$cli" "$clients" probe "$1" 80 "$key" "$2" "$rounds" 2>&1); then
            echo "PASS $what: $out"
        else
            echo "FAIL $what: $out"
            failed=1
        fi
    done
}

probe "before any attack" 2

lab_bg "$cli" "$LAB_DIR/hold4.log" "$clients" hold "$SRV4" 80 16 64 "${hold4[@]}"
lab_bg "$cli" "$LAB_DIR/hold6.log" "$clients" hold "$SRV6" 80 16 64 "${hold6[@]}"
holders=("${LAB_PIDS[@]: -2}")
sleep 9  # every attacker connection opened and sent its first request (8 s apart)
probe "while 8320 connections try to hold the server" 10
wait "${holders[@]}" 2>/dev/null
cat "$LAB_DIR/hold4.log" "$LAB_DIR/hold6.log"

lab_bg "$cli" "$LAB_DIR/hole4.log" "$clients" blackhole "$SRV4" 80 10 "$key" $HOLE_PORT "${hole[@]}"
lab_bg "$cli" "$LAB_DIR/hole6.log" "$clients" blackhole "$SRV6" 80 10 "$key" $HOLE_PORT "${hole6[@]}"
holers=("${LAB_PIDS[@]: -2}")
sleep 3  # the connect-back places the attack can take are taken
probe "while 6 IPv4 and 32 IPv6 sources ask for black-holed connect-backs" 8
wait "${holers[@]}" 2>/dev/null
cat "$LAB_DIR/hole4.log" "$LAB_DIR/hole6.log"

echo "server's refusal counts:"
grep -h "refused in the last" "$LAB_DIR/server.log" | tail -n 4 | cut -c1-400
if [ $failed != 0 ]; then
    echo "FAIL: a legitimate client was not served in time"
    tail -n 20 "$LAB_DIR/server.log"
    exit 1
fi
echo "PASS: legitimate clients served within 1 s through both attacks"
