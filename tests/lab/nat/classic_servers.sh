#!/usr/bin/env bash
# The STUN classification behind one kind of router (or none) against
# independent classic RFC 3489 servers side by side in the lab's internet:
# coturn (ports 3478/3479) and Debian's stund (3480/3481), both on LAB_STUN_A
# and LAB_STUN_B, and, when SERVER is given, natdetect-server's own STUN as the
# only STUN server (primary and fallback: two instances, two addresses each,
# lab_topo_ndstun_pair). Each server alone (coturn and stund as primary and
# fallback) must give the raw code the mode stands for, so all give the same;
# natdetect-server's fallback instance must give it too once the primary is
# gone. Each must also give the behaviour words the mode stands for, which two
# independent clients must see in the same lab (coturn's and stund's words are
# compared with theirs):
#
#   field           compared with
#   mapping         turnutils_natdiscovery -m -f (RFC 5780 words; it cannot
#                   tell "no NAT" from endpoint-independent) and Debian's stun
#                   client ("Independent Mapping" / "Dependent Mapping", "Open"
#                   and "Firewall" without NAT)
#   filtering       both ("... Filtering"; "Independent Filter", "Address
#                   Dependent Filter", "Port Dependent Filter", "Open"; the stun
#                   client names no filter behind a dependent mapping)
#   port_preserved  the stun client ("preserver port = N" of stun -v)
#   hairpin         the stun client ("hairpin = N" of stun -v)
#
#   classic_servers.sh CLASSIFY MODE [SERVER [DROP_EVERY]]
#   CLASSIFY: the stun_classify helper (prints "raw_nat N" and the words)
#   MODE: port-restricted | symmetric | full-cone | addr-restricted (home.sh),
#         open (a host with a public address), firewalled (the same host,
#         its own iptables dropping unsolicited packets); see home_stun_mode,
#         and home_stun_mode_expect for the raw code and words each stands for
#   SERVER: natdetect-server ("-" or empty: not run)
#   DROP_EVERY: with a number N, the router (or the internet, for a public
#         host) drops the first of every N tries of each request of the NAT
#         test and of each answer to it (home_drop_stun_tries), and the peers
#         are not asked
#
# stund comes unpacked, never installed (its package would start a daemon on
# the machine's own addresses): scripts/install-deps.sh puts it in
# /opt/natdetect-lab/stun-server; ND_STUND names another copy. It runs only
# inside the lab's internet namespace and goes with it.
set -u
. "$(dirname "$0")/common.sh"
classify=${1:?classify helper} mode=${2:?mode} server=${3:-} drop_every=${4:-}
[ "$server" != - ] || server=""

STUND=${ND_STUND:-/opt/natdetect-lab/stun-server/usr/sbin/stund}
scenario_init "cls${mode:0:4}"
[ -x "$classify" ] || { echo "SKIP: stun_classify not built ($classify)" >&2; exit 77; }
[ -x "$STUND" ] || { echo "SKIP: stund not unpacked at $STUND (scripts/install-deps.sh does it)" >&2; exit 77; }
STUND_PORT=$((LAB_STUN_PORT + 2))

expectation=$(home_stun_mode_expect "$mode") || { echo "unknown mode $mode" >&2; exit 2; }
read -r expected want_mapping want_filtering <<< "$expectation"

scenario_up home_inet
scenario_up lab_topo_stun
lab_bg "$LAB_INET_NS" "$LAB_DIR/stund.log" "$STUND" -h "$LAB_STUN_A" -a "$LAB_STUN_B" \
    -p "$STUND_PORT" -o $((STUND_PORT + 1))
scenario_up lab_topo_wait_stun "$LAB_INET_NS" "$LAB_STUN_A" "$LAB_STUN_B" "$STUND_PORT"
if [ -n "$server" ]; then
    scenario_up lab_topo_ndstun_pair "$server"
fi
scenario_up home_stun_mode "$mode"
ns=$HOME_STUN_NS

if [ -n "$drop_every" ]; then
    read -r drop_ns chains <<< "$(home_stun_loss_chains "$mode")"
    # shellcheck disable=SC2086 # one or two chain names
    scenario_up home_drop_stun_tries "$drop_ns" "$drop_every" $chains
    echo "  lab   the first of every $drop_every tries of each test is dropped, both ways"
fi

# classify TAG PRIMARY [FALLBACK]: the raw code against PRIMARY, FALLBACK
# (default: PRIMARY) asked when it gives none, in RAW; the words in
# $LAB_DIR/TAG.out
classify() {
    ip netns exec "$ns" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        NAT_STUN_SERVER="$2" NAT_STUN_FALLBACK="${3:-$2}" NAT_STUN_FALLBACK_IP= \
        timeout 60 "$classify" > "$LAB_DIR/$1.out" 2>&1
    RAW=$(sed -n 's/^raw_nat \([0-9]*\)$/\1/p' "$LAB_DIR/$1.out")
    echo "  run   $1: raw_nat ${RAW:-none}, $(finding "$1" mapping) mapping, $(finding "$1" filtering)" \
        "filtering, port_preserved $(finding "$1" port_preserved), hairpin $(finding "$1" hairpin)"
}

# finding TAG NAME: what stun_classify printed for NAME
finding() { sed -n "s/^$2 //p" "$LAB_DIR/$1.out" | head -n 1; }

# expect_words TAG: the run's behaviour words are the mode's
expect_words() {
    sc_check "$1: mapping $want_mapping" test "$(finding "$1" mapping)" = "$want_mapping"
    sc_check "$1: filtering $want_filtering" test "$(finding "$1" filtering)" = "$want_filtering"
}

classify coturn "$LAB_STUN_A:$LAB_STUN_PORT"
coturn=$RAW
classify stund "$LAB_STUN_A:$STUND_PORT"
stund=$RAW
sc_check "coturn gives raw code $expected ($(home_nat_words "$expected")), got ${coturn:-none}" \
    test "$coturn" = "$expected"
sc_check "stund gives raw code $expected, got ${stund:-none}" test "$stund" = "$expected"
expect_words coturn
expect_words stund
if [ -n "$server" ]; then
    classify natdetect-server "$LAB_NDSTUN_A1:$LAB_STUN_PORT" "$LAB_NDSTUN_B1:$LAB_STUN_PORT"
    sc_check "natdetect-server's STUN gives raw code $expected, got ${RAW:-none}" test "$RAW" = "$expected"
    expect_words natdetect-server
    kill "$LAB_NDSTUN_PRIMARY_PID"
    wait "$LAB_NDSTUN_PRIMARY_PID" 2> /dev/null
    classify natdetect-server-fallback "$LAB_NDSTUN_A1:$LAB_STUN_PORT" "$LAB_NDSTUN_B1:$LAB_STUN_PORT"
    sc_check "with its primary gone, natdetect-server's fallback gives raw code $expected, got ${RAW:-none}" \
        test "$RAW" = "$expected"
    expect_words natdetect-server-fallback
fi
if [ -n "$drop_every" ]; then
    dropped=$(home_dropped_stun_tries "$drop_ns")
    sc_check "the path dropped tries of the tests ($dropped packets)" test "$dropped" -gt 0
    scenario_end
fi

# The peers, from the same host against coturn. peer_allows FIELD: the words
# of ours (a regular expression) that the peers' verdicts allow for FIELD, one
# line each: "stun WORDS" and "natdiscovery WORDS"; "-" where a peer says nothing.
ip netns exec "$ns" timeout 30 stun -v "$LAB_STUN_A" > "$LAB_DIR/stun-client.log" 2>&1
ip netns exec "$ns" timeout 30 turnutils_natdiscovery -m -f "$LAB_STUN_A" > "$LAB_DIR/natdiscovery.log" 2>&1
stunc=$(sed -n 's/^Primary: //p' "$LAB_DIR/stun-client.log" | head -n 1 | tr -d '\t')
natdisc=$(grep -o 'NAT with [A-Za-z ]*!' "$LAB_DIR/natdiscovery.log" | tr -d '!' | sed 's/NAT with //' |
    paste -sd ';' | sed 's/;/, /')
echo "  peer  stun: ${stunc:-no verdict}; natdiscovery: ${natdisc:-no verdict}"

# RFC 5780 words to ours
natdisc_words() {
    case "$1" in
        "Endpoint Independent"*) echo "endpoint-independent" ;;
        "Address Dependent"*) echo "address-dependent" ;;
        "Address and Port Dependent"*) echo "address-and-port-dependent" ;;
        *) echo "-" ;;
    esac
}

peer_allows() {
    local v
    case "$1" in
        mapping)
            case "$stunc" in
                Open* | Firewall*) echo "stun no-nat" ;;
                *"Independent Mapping"*) echo "stun endpoint-independent" ;;
                *"Dependent Mapping"*) echo "stun address-dependent|address-and-port-dependent" ;;
                *) echo "stun -" ;;
            esac
            v=$(natdisc_words "$(grep -o '[A-Za-z ]* Mapping!' "$LAB_DIR/natdiscovery.log" | head -n 1 | sed 's/^NAT with //')")
            # it cannot tell a host without NAT from an endpoint-independent mapping
            [ "$v" = endpoint-independent ] && v="endpoint-independent|no-nat"
            echo "natdiscovery $v"
            ;;
        filtering)
            case "$stunc" in
                Open* | *"Independent Filter"*) echo "stun endpoint-independent" ;;
                *"Address Dependent Filter"*) echo "stun address-dependent" ;;
                *"Port Dependent Filter"*) echo "stun address-and-port-dependent" ;;
                Firewall*) echo "stun address-dependent|address-and-port-dependent" ;;
                *) echo "stun -" ;;
            esac
            echo "natdiscovery $(natdisc_words "$(grep -o '[A-Za-z ]* Filtering!' "$LAB_DIR/natdiscovery.log" | head -n 1 | sed 's/^NAT with //')")"
            ;;
        port_preserved | hairpin)
            local key="hairpin"
            [ "$1" = port_preserved ] && key="preserver port"
            v=$(sed -n "s/^$key = \([01]\)$/\1/p" "$LAB_DIR/stun-client.log" | head -n 1)
            case "$v" in 1) echo "stun true" ;; 0) echo "stun false" ;; *) echo "stun -" ;; esac
            ;;
    esac
}

for field in mapping filtering port_preserved hairpin; do
    while read -r peer allowed; do
        if [ "$allowed" = - ]; then
            echo "  peer  $peer names no $field here"
            continue
        fi
        for tag in coturn stund; do
            ours=$(finding "$tag" "$field")
            sc_check "$tag: $field $ours agrees with $peer ($allowed)" \
                eval '[[ "$ours" =~ ^($allowed)$ ]]'
        done
    done < <(peer_allows "$field")
done
scenario_end
