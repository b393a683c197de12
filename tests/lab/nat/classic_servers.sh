#!/usr/bin/env bash
# The STUN classification behind one kind of router (or none) against
# independent classic RFC 3489 servers side by side in the lab's internet:
# coturn (ports 3478/3479) and Debian's stund (3480/3481), both on LAB_STUN_A
# and LAB_STUN_B, and, when SERVER is given, natdetect-server's own STUN as the
# only STUN server (primary and fallback: two instances, two addresses each,
# lab_topo_ndstun_pair). Each server alone (coturn and stund as primary and
# fallback) must give the raw code the mode stands for, so all give the same;
# natdetect-server's fallback instance must give it too once the primary is
# gone.
#
#   classic_servers.sh CLASSIFY MODE EXPECTED_RAW [SERVER]
#   CLASSIFY: the stun_classify helper (prints "raw_nat N")
#   MODE: port-restricted | symmetric | full-cone | addr-restricted (home.sh),
#         open (a host with a public address), firewalled (the same host,
#         its own iptables dropping unsolicited packets)
#   SERVER: natdetect-server
#
# stund comes unpacked, never installed (its package would start a daemon on
# the machine's own addresses): scripts/install-deps.sh puts it in
# /opt/natdetect-lab/stun-server; ND_STUND names another copy. It runs only
# inside the lab's internet namespace and goes with it.
set -u
. "$(dirname "$0")/common.sh"
classify=${1:?classify helper} mode=${2:?mode} expected=${3:?expected raw code} server=${4:-}
STUND=${ND_STUND:-/opt/natdetect-lab/stun-server/usr/sbin/stund}
scenario_init "cls${mode:0:4}"
[ -x "$classify" ] || { echo "SKIP: stun_classify not built ($classify)" >&2; exit 77; }
[ -x "$STUND" ] || { echo "SKIP: stund not unpacked at $STUND (scripts/install-deps.sh does it)" >&2; exit 77; }
STUND_PORT=$((LAB_STUN_PORT + 2))

scenario_up home_inet
scenario_up lab_topo_stun
lab_bg "$LAB_INET_NS" "$LAB_DIR/stund.log" "$STUND" -h "$LAB_STUN_A" -a "$LAB_STUN_B" \
    -p "$STUND_PORT" -o $((STUND_PORT + 1))
scenario_up lab_topo_wait_stun "$LAB_INET_NS" "$LAB_STUN_A" "$LAB_STUN_B" "$STUND_PORT"
if [ -n "$server" ]; then
    scenario_up lab_topo_ndstun_pair "$server"
fi

case "$mode" in
    open | firewalled)
        scenario_up lab_topo_public_host pubhost
        ns=$LAB_HOST_NS
        if [ "$mode" = firewalled ]; then
            ip netns exec "$ns" iptables -P INPUT DROP
            ip netns exec "$ns" iptables -A INPUT -i lo -j ACCEPT
            ip netns exec "$ns" iptables -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
        fi
        ;;
    *)
        scenario_up home_router "$mode"
        ns=$HOME_HOST
        ;;
esac

# classify TAG PRIMARY [FALLBACK]: the raw code against PRIMARY, FALLBACK
# (default: PRIMARY) asked when it gives none, in RAW
classify() {
    ip netns exec "$ns" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        NAT_STUN_SERVER="$2" NAT_STUN_FALLBACK="${3:-$2}" NAT_STUN_FALLBACK_IP= \
        timeout 60 "$classify" > "$LAB_DIR/$1.out" 2>&1
    RAW=$(sed -n 's/^raw_nat \([0-9]*\)$/\1/p' "$LAB_DIR/$1.out")
    echo "  run   $1: raw_nat ${RAW:-none}"
}

classify coturn "$LAB_STUN_A:$LAB_STUN_PORT"
coturn=$RAW
classify stund "$LAB_STUN_A:$STUND_PORT"
stund=$RAW
sc_check "coturn gives raw code $expected ($(home_nat_words "$expected")), got ${coturn:-none}" \
    test "$coturn" = "$expected"
sc_check "stund gives raw code $expected, got ${stund:-none}" test "$stund" = "$expected"
if [ -n "$server" ]; then
    classify natdetect-server "$LAB_NDSTUN_A1:$LAB_STUN_PORT" "$LAB_NDSTUN_B1:$LAB_STUN_PORT"
    sc_check "natdetect-server's STUN gives raw code $expected, got ${RAW:-none}" test "$RAW" = "$expected"
    kill "$LAB_NDSTUN_PRIMARY_PID"
    wait "$LAB_NDSTUN_PRIMARY_PID" 2> /dev/null
    classify natdetect-server-fallback "$LAB_NDSTUN_A1:$LAB_STUN_PORT" "$LAB_NDSTUN_B1:$LAB_STUN_PORT"
    sc_check "with its primary gone, natdetect-server's fallback gives raw code $expected, got ${RAW:-none}" \
        test "$RAW" = "$expected"
fi
scenario_end
