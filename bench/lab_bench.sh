#!/usr/bin/env bash
# Benchmark of whole detections in the NAT lab (tests/lab/home.sh), one fresh
# lab per scenario: wall time against the floor of the run's fixed waits, CPU
# time, peak memory and the packets the host sent. On the home lab it also
# times the independent tools of the field side by side: coturn's
# turnutils_natdiscovery (RFC 5780 behaviour discovery) and miniupnpc's
# upnpc -a (port mapping with discovery). On every IPv4 lab mode but the double
# NAT, Debian's classic client (stun, package stun-client) classifies beside
# natdetect. It reports; it asserts nothing on
# time. Root only (network namespaces).
#
# Then, per NAT mode of the lab, one table against the stun client measured in
# the same lab: natdetect's classification alone (stun_classify), `stun`, the
# whole command behind the router without any mapping protocol (two runs,
# natdetect-server as the services) and, once miniupnpd runs on the router,
# with UPnP; RATIO_ROUNDS runs of each (default 3), taken in turns, medians.
#
#   bench/lab_bench.sh NATDETECT SERVER [OUT.md] [CLASSIFY]
#       (default bench/results/lab.md; CLASSIFY: stun_classify, by default
#       tests/stun/stun_classify of NATDETECT's build directory)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/lab/lib.sh"
. "$here/../tests/lab/home.sh"
natdetect=${1:?natdetect binary} server=${2:?natdetect-server binary}
out=${3:-$here/results/lab.md}
classify=${4:-$(dirname "$natdetect")/../tests/stun/stun_classify}
ratio_rounds=${RATIO_ROUNDS:-3}
lab_require_root
for b in "$natdetect" "$server" "$classify"; do [ -x "$b" ] || { echo "not built: $b" >&2; exit 1; }; done
mkdir -p "$(dirname "$out")"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=() ratio_rows=()

# Fixed waits of one run (seconds): the STUN test's six waits after its first
# answer (scaled to the round trip: 10 to 160 ms, 0.47 s in all on the lab's
# LAN) and its 10 ms pauses after each request (about 0.54 s in all behind a
# full cone, more where more requests stay unanswered); beside it the mapping
# step: a gateway that maps ends it at once; the lab's router without UPnP
# answers the search and PCP with "port unreachable", which ends PCP at once
# and the search after the first cycle's 1 s of silence (the multicast group
# was asked), or after 250 ms each in the command's second run (a repeat).
# Then, when nothing can arrive, natdetect-server's connect-back dial (at most
# 2 s) ends the accept wait. A run that is not reached is made twice.
# A STUN test whose requests are all answered (the hairpin request included:
# an open host) ends at once; its floor is then its 10 ms pauses.
STUN_FLOOR=0.54 STUN_ANSWERED_FLOOR=0.05 SSDP_REFUSED_FLOOR=1.0 REPEAT_FLOOR=0.25 DIAL_FLOOR=2.0

# tx_packets NS DEV: packets sent so far on DEV inside NS
tx_packets() { ip netns exec "$1" cat "/sys/class/net/$2/statistics/tx_packets"; }

# measure NS TAG CMD...: run CMD in NS under /usr/bin/time; sets M_WALL (s),
# M_CPU (s), M_RSS (KiB), M_PKTS and M_OUT (its output file)
measure() {
    local ns=$1 tag=$2; shift 2
    local p0 p1 t0 t1
    M_OUT=$LAB_DIR/$tag.out
    p0=$(tx_packets "$ns" "$HOME_LAN_IF")
    t0=$(date +%s%N)
    "$@" > "$M_OUT" 2>&1
    t1=$(date +%s%N)
    p1=$(tx_packets "$ns" "$HOME_LAN_IF")
    M_PKTS=$((p1 - p0))
    M_WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
    read -r M_CPU M_RSS < <(awk -F: '/^BENCH:/ { printf "%.2f %d\n", $2 + $3, $4 }' "$LAB_DIR/$tag.time")
}

# timed TAG CMD...: CMD under /usr/bin/time, its figures in $LAB_DIR/TAG.time
timed() {
    local tag=$1; shift
    /usr/bin/time -o "$LAB_DIR/$tag.time" -f 'BENCH:%U:%S:%M' "$@"
}

# bench_natdetect SCENARIO FLOOR NS [ARGS...]: one natdetect run, one row
bench_natdetect() {
    local name=$1 floor=$2 ns=$3; shift 3
    # shellcheck disable=SC2034 # read by home_detect
    HOME_WRAP="/usr/bin/time -o $LAB_DIR/nd.time -f BENCH:%U:%S:%M"
    measure "$ns" nd home_detect "$ns" /dev/stdout "$natdetect" "$@"
    unset HOME_WRAP
    rows+=("| $name | natdetect | $(home_answer "$M_OUT") | $M_WALL | $floor | $M_CPU | $M_RSS | $M_PKTS |")
    echo "${rows[-1]}"
}

# bench_stun_client NAME NS: Debian's classic client against the lab's coturn,
# one row: its verdict ("Primary: ..." line) and its figures
bench_stun_client() {
    command -v stun > /dev/null || return 0
    measure "$2" stunc timed stunc ip netns exec "$2" stun "$LAB_STUN_A"
    local verdict
    verdict=$(sed -n 's/^Primary: //p' "$M_OUT" | head -n 1 | tr -d '\t')
    rows+=("| $1 | stun (stun-client) | ${verdict:-no verdict} | $M_WALL | - | $M_CPU | $M_RSS | $M_PKTS |")
    echo "${rows[-1]}"
}

lab_up() { # lab_up ROUTER_MODE|public|double [upnp]
    lab_init bench
    home_inet && lab_topo_stun && home_server "$server" || return 1
    case "$1" in
        public) lab_topo_public_host pubhost ;;
        double) home_double_nat && home_double_nat_upnp ;;
        *) home_router "$1" && { [ "${2:-}" != upnp ] || home_upnp; } ;;
    esac
}

scenario() { # scenario NAME FLOOR MODE UPNP [ARGS...]
    local name=$1 floor=$2 mode=$3 upnp=$4; shift 4
    lab_up "$mode" "$upnp" || { echo "lab for $name did not come up" >&2; lab_cleanup; return; }
    local ns=$HOME_HOST
    [ "$mode" = public ] && ns=$LAB_HOST_NS
    bench_natdetect "$name" "$floor" "$ns" "$@"
    [ "$*" = -6 ] || [ "$mode" = double ] || bench_stun_client "$name" "$ns"
    lab_cleanup
}

f() { awk -v e="$1" 'BEGIN { split(e, t, "+"); s = 0; for (i in t) s += t[i]; printf "%.2f", s }'; }
# the longer of two steps that run side by side
longer() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (a > b ? a : b) }'; }
reach=$(f "$STUN_FLOOR")
unreached_noupnp=$(f "$(longer "$STUN_FLOOR" "$SSDP_REFUSED_FLOOR")+$DIAL_FLOOR+$(longer "$STUN_FLOOR" \
    "$(f "$REPEAT_FLOOR+$REPEAT_FLOOR")")+$DIAL_FLOOR")

scenario "home router, UPnP" "$reach" port-restricted upnp
scenario "home router, no UPnP" "$unreached_noupnp" port-restricted no-upnp
scenario "symmetric NAT, UPnP" "$reach" symmetric upnp
scenario "full cone, UPnP" "$reach" full-cone upnp
scenario "address-restricted, no UPnP" "$unreached_noupnp" addr-restricted no-upnp
scenario "public address" "$STUN_ANSWERED_FLOOR" public no
scenario "public address, IPv6 (-6)" "0.0" public no -6
scenario "double NAT, outer 1:1" "$reach" double no

# the tools of the field on the home lab, beside natdetect
if lab_up port-restricted upnp; then
    bench_natdetect "home router, UPnP" "$reach" "$HOME_HOST"
    measure "$HOME_HOST" natdisc timed natdisc ip netns exec "$HOME_HOST" \
        turnutils_natdiscovery -m -f "$LAB_STUN_A"
    verdict=$(grep -o 'NAT with [A-Za-z ]*!' "$M_OUT" | tr -d '!' | sed 's/NAT with //' | paste -sd ';' | sed 's/;/, /')
    rows+=("| home router, UPnP | turnutils_natdiscovery -m -f | ${verdict:-no verdict} | $M_WALL | - | $M_CPU | $M_RSS | $M_PKTS |")
    echo "${rows[-1]}"
    measure "$HOME_HOST" upnpc timed upnpc ip netns exec "$HOME_HOST" \
        upnpc -a "$LAB_LAN_HOST" 4555 4555 TCP 60
    if grep -q "is redirected to internal" "$M_OUT"; then verdict="mapped TCP 4555"; else verdict="no mapping"; fi
    rows+=("| home router, UPnP | upnpc -a | $verdict | $M_WALL | - | $M_CPU | $M_RSS | $M_PKTS |")
    echo "${rows[-1]}"
    lab_cleanup
fi

# wall NS OUT CMD...: CMD in NS, output in OUT; its wall time in s in T
wall() {
    local ns=$1 outf=$2 t0 t1; shift 2
    t0=$(date +%s%N)
    ip netns exec "$ns" "$@" > "$outf" 2>&1
    t1=$(date +%s%N)
    T=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
}

# whole NS OUT: one whole natdetect command (home_detect); wall time in T
whole() {
    local t0 t1
    t0=$(date +%s%N)
    home_detect "$1" "$2" "$natdetect"
    t1=$(date +%s%N)
    T=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
}

median() {
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
        printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# verdict RATIO TARGET: the ratio, marked when it misses its target
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { printf "%s%s", r, (r > t ? " (missed)" : "") }'; }

# The router's ICMP errors (Linux: a burst of six, then one a second) answer
# both tools' hairpin requests and the command's search and PCP requests: each
# whole command starts after this pause, with the budget it would have when
# run alone, not what the tools run just before it left.
ICMP_REFILL=6

# upnp_router MODE: MODE has a router that miniupnpd can run on (its rules are
# iptables: not the address-restricted router's nftables; a public host,
# open or firewalled, has no router)
upnp_router() {
    case "$1" in
        port-restricted | symmetric | full-cone) return 0 ;;
        *) return 1 ;;
    esac
}

# ratio_mode MODE: the four programs in one lab of MODE, one row
ratio_mode() {
    local mode=$1 ns i t_cls=() t_stun=() t_plain=() t_upnp=() a_plain a_upnp="-" raw m_upnp="-" r_upnp="-"
    lab_init ratio
    if ! { home_inet && lab_topo_stun && home_server "$server" && home_stun_mode "$mode"; }; then
        echo "lab for $mode did not come up" >&2
        lab_cleanup
        return
    fi
    ns=$HOME_STUN_NS
    local cls_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin NAT_STUN_SERVER="$LAB_STUN_A"
        NAT_STUN_FALLBACK="$LAB_STUN_A" NAT_STUN_FALLBACK_IP=)
    for ((i = 0; i < ratio_rounds; i++)); do
        wall "$ns" "$LAB_DIR/cls.out" "${cls_env[@]}" "$classify"
        t_cls+=("$T")
        wall "$ns" "$LAB_DIR/stun.out" stun "$LAB_STUN_A"
        t_stun+=("$T")
        sleep "$ICMP_REFILL"
        whole "$ns" "$LAB_DIR/plain.out"
        t_plain+=("$T")
    done
    raw=$(awk '/^raw_nat / { print $2 }' "$LAB_DIR/cls.out")
    a_plain=$(home_answer "$LAB_DIR/plain.out")
    if upnp_router "$mode" && home_upnp; then
        for ((i = 0; i < ratio_rounds; i++)); do
            sleep "$ICMP_REFILL"
            whole "$ns" "$LAB_DIR/upnp.out"
            t_upnp+=("$T")
        done
        a_upnp=$(home_answer "$LAB_DIR/upnp.out")
        m_upnp=$(median "${t_upnp[@]}")
        r_upnp=$(verdict "$(ratio "$m_upnp" "$(median "${t_stun[@]}")")" 1.2)
    fi
    local m_cls m_stun m_plain
    m_cls=$(median "${t_cls[@]}") m_stun=$(median "${t_stun[@]}") m_plain=$(median "${t_plain[@]}")
    ratio_rows+=("| $mode | $raw | $m_cls | $m_stun | $a_plain | $m_plain | $a_upnp | $m_upnp |"\
" $(verdict "$(ratio "$m_cls" "$m_stun")" 1) | $(verdict "$(ratio "$m_plain" "$m_stun")" 6) | $r_upnp |")
    echo "${ratio_rows[-1]}"
    lab_cleanup
}

for mode in port-restricted symmetric full-cone addr-restricted open firewalled; do
    ratio_mode "$mode"
done

{
    echo "# natdetect in the NAT lab"
    echo
    echo "Whole runs of the \`natdetect\` command in the network-namespace lab"
    echo "(\`tests/lab/home.sh\`), one fresh lab per row, measured by \`bench/lab_bench.sh\`"
    echo "on $(date -u +%Y-%m-%d) ($(nproc) CPU, $(uname -r))."
    echo "*Floor*: the run's fixed waits (STUN test ${STUN_FLOOR} s, ${STUN_ANSWERED_FLOOR} s when every request"
    echo "is answered, beside the mapping step: ${SSDP_REFUSED_FLOOR} s of SSDP silence after the router's"
    echo "\"port unreachable\" in the first run, ${REPEAT_FLOOR} s each for SSDP and PCP / NAT-PMP in the"
    echo "second; ${DIAL_FLOOR} s of connect-back dial when nothing can arrive; a run that is not reached"
    echo "is made twice). *CPU*: user + system,"
    echo "children included (iptables, traceroute). *Peak RSS*: largest resident set."
    echo "*Packets*: sent on the host's interface during the run."
    echo
    echo "| scenario | program | answer / verdict | wall s | floor s | CPU s | peak RSS KiB | packets |"
    echo "|---|---|---|---:|---:|---:|---:|---:|"
    printf '%s\n' "${rows[@]}"
    echo
    echo "## Against the stun client, per NAT mode"
    echo
    echo "One lab per mode (\`home_stun_mode\`), natdetect-server as the services, load average"
    echo "$load_before at the start and $(cut -d' ' -f1-3 /proc/loadavg) at the end. Wall time in s, median"
    echo "of $ratio_rounds runs each, taken in turns (${ICMP_REFILL} s of pause before each whole command, so that"
    echo "the router's ICMP budget is what a command run alone would find): *classify*: natdetect's classification alone"
    echo "(\`stun_classify\`); *stun*: Debian's classic client; *no mapping*: the whole \`natdetect\`"
    echo "command behind the router without UPnP or PCP (two runs when not reached); *UPnP*: the"
    echo "whole command once miniupnpd runs on the router (none in the address-restricted mode,"
    echo "whose router is nftables; a public host has no router). *firewalled*: a public host"
    echo "behind its own stateful desktop firewall, which the classification alone leaves as it is"
    echo "(raw 5) and the whole command opens for its tests. Ratios to the stun client, with"
    echo "their targets: classification at most 1, whole command without a mapping protocol at"
    echo "most 6, with UPnP at most 1.2; \"(missed)\" marks a ratio above its target."
    echo
    echo "| mode | raw | classify s | stun s | no mapping: answer | s | UPnP: answer | s | classify / stun | no mapping / stun | UPnP / stun |"
    echo "|---|---:|---:|---:|---|---:|---|---:|---:|---:|---:|"
    printf '%s\n' "${ratio_rows[@]}"
} > "$out"
echo "written: $out"
