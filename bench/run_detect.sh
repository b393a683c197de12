#!/usr/bin/env bash
# Whole detections in the lab, measured against the waits they cannot avoid.
#
#   run_detect.sh NATDETECT STANDIN PROBE [RESULT.md]      (root)
#
# Scenarios (each in a fresh lab of tests/lab/home.sh, the stand-in services
# of tests/app in the internet namespace):
#   public-reach    host with a public address, connect-back arrives
#   public-unreach  the same, no connect-back: the full accept wait (one run:
#                   the open internet's raw code 0 ends the loop)
#   lan-no-gateway  host behind a port-restricted router without UPnP: both
#                   SSDP cycles end in silence, the route probe runs, no
#                   connect-back gets through: two runs
#   lan-upnp        the same router with miniupnpd: the port is mapped, the
#                   connect-back arrives through it
#
# Floor of one run = the NAT test's schedule (2 x 1 ms + 6 x 300 ms + 10 ms per
# request sent, requests counted on the host) + the SSDP silences (2 x 1000 ms
# when no gateway answers) + the route probe as it measured itself + the accept
# wait (50 x 100 ms when nothing arrives; for a connection that arrives, the
# 100 ms tries it sat through, read from the log). Reported per scenario:
# wall time / floor (target <= 1.05), CPU of the process itself (target <= 2 %
# of wall) and its peak resident memory (VmHWM, children excluded; target
# <= 6 MB). Beside the floor, two measured costs that are no waits: the
# firewall commands (iptables child processes) and the UPnP passes' exchanges
# with the gateway. Nothing is asserted.
set -u
natdetect=$1 standin=$2 probe=$3 result=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
lab=$here/../tests/lab

one_scenario() {
    local scen=$1
    . "$lab/lib.sh"
    . "$lab/home.sh"
    lab_init bench
    home_inet || return 1
    lab_topo_stun || return 1
    local ns svcargs=() runs=1
    case "$scen" in
        public-*) lab_topo_public_host pubhost || return 1; ns=$LAB_HOST_NS ;;
        lan-*) home_router port-restricted || return 1; ns=$HOME_HOST ;;
    esac
    case "$scen" in
        lan-upnp) home_upnp || return 1 ;;
    esac
    case "$scen" in
        *-reach | lan-upnp) ;;
        *) svcargs=(--no-connect); runs=2 ;;
    esac
    lab_bg "$LAB_INET_NS" "$LAB_DIR/standin.log" "$standin" --listen "$LAB_SVC" --key "$HOME_SIGN_KEY" "${svcargs[@]}"
    lab_wait_tcp "$LAB_INET_NS" "$LAB_SVC" 80 || return 1
    # STUN requests are the only 56-byte UDP datagrams the host sends
    ip netns exec "$ns" iptables -I OUTPUT -p udp -m length --length 56
    local out=$LAB_DIR/out res=$LAB_DIR/probe
    HOME_WRAP="$probe $res" home_detect "$ns" "$out" "$natdetect"
    local stun_req probe_ms ssdp_ms accept_ms nat_ms floor
    stun_req=$(ip netns exec "$ns" iptables -L OUTPUT -v -x -n | awk '/length 56/ {print $1; exit}')
    [ -n "${ND_BENCH_SHOW:-}" ] && cat "$out" >&2
    probe_ms=$(sed -n 's/.*ProbeRouteIps .* taketime \([0-9]*\).*/\1/p' "$out" | awk '{s += $1} END {print s + 0}')
    ssdp_ms=$(($(grep -c 'DoUpnp end result = [123]' "$out") * 2000))
    # a connection that arrived is taken at the next 100 ms try: count the
    # tries it waited for (time since the line before, in whole 100 ms)
    accept_ms=$(awk '/^[0-9][0-9][0-9][0-9]-/ { split($2, t, /[:.]/); ms = ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4] }
        /Accept connection from outside fail/ { sum += 5000 }
        /Accept connection from (outside .* successful|lanip)/ { sum += int((ms - prev) / 100) * 100 }
        /^[0-9][0-9][0-9][0-9]-/ { prev = ms }
        END { print sum + 0 }' "$out")
    # not waits, but reported beside them: the firewall commands (child
    # processes: the time up to each line they log, and the two expiry passes
    # before "Build at" and "finalNat") and the UPnP passes apart from silences
    local fw_ms upnp_ms
    fw_ms=$(awk '/^[0-9][0-9][0-9][0-9]-/ { split($2, t, /[:.]/); ms = ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4] }
        /Build at |\[ip6?tables -t filter -[ID] |finalNat = / { sum += ms - prev }
        /^[0-9][0-9][0-9][0-9]-/ { prev = ms }
        END { print sum + 0 }' "$out")
    upnp_ms=$(($(sed -n 's/.*DoUpnp end result = .*taketime = \([0-9]*\) ms.*/\1/p' "$out" | awk '{s += $1} END {print s + 0}') - ssdp_ms))
    local nat_tests
    nat_tests=$(grep -c 'local ip is' "$out")
    nat_ms=$((nat_tests * (2 + 1800) + stun_req * 10))
    floor=$((nat_ms + ssdp_ms + probe_ms + accept_ms))
    local wall cpu hwm
    eval "$(sed 's/\([a-z_]*\)=/local p_\1=/g' "$res")"
    wall=$p_wall_ms cpu=$p_cpu_ms hwm=$p_hwm_kb
    awk -v s="$scen" -v a="$(home_answer "$out")" -v w="$wall" -v f="$floor" -v n="$nat_ms" -v r="$stun_req" \
        -v d="$ssdp_ms" -v p="$probe_ms" -v c="$accept_ms" -v cpu="$cpu" -v h="$hwm" -v fw="$fw_ms" -v up="$upnp_ms" -v runs="$(grep -c '^ipv4 nat' "$out")" \
        'BEGIN { printf "| %s | %s | %d | %d | %d (%d req) | %d | %d | %d | %d | %.3f | %d | %d | %d | %.2f %% | %.2f |\n",
                 s, a, runs, w, n, r, d, p, c, f, w / f, fw, up, cpu, 100 * cpu / w, h / 1024 }'
}

if [ "${1:-}" = "--one" ]; then
    shift; natdetect=$1 standin=$2 probe=$3
    one_scenario "$4"
    exit $?
fi
[ "$(id -u)" = 0 ] || { echo "run_detect.sh: needs root (network namespaces)" >&2; exit 77; }

{
    echo "# Whole detections against their floor"
    echo
    echo "natdetect $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores. Times in ms; memory in MB (VmHWM of the natdetect process, children excluded)."
    echo
    echo "| scenario | answer | runs | wall | NAT test schedule | SSDP silences | route probe | accept wait | floor | wall/floor | firewall cmds | UPnP exchanges | CPU | CPU/wall | peak RSS |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for s in public-reach public-unreach lan-no-gateway lan-upnp; do
        bash "$0" --one "$natdetect" "$standin" "$probe" "$s" 2> "/tmp/nd-bench-$s.err" ||
            { echo "| $s | failed | | | | | | | | | | | | | |"; cat "/tmp/nd-bench-$s.err" >&2; }
        rm -f "/tmp/nd-bench-$s.err"
    done
    echo
    echo "Targets: wall/floor <= 1.05, CPU/wall <= 2 %, peak RSS <= 6 MB."
} | tee ${result:+"$result"}
