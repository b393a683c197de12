#!/usr/bin/env bash
# PCP and NAT-PMP in the NAT lab (tests/lab/home.sh): how long natdetect takes
# to get a mapping from a gateway that speaks only PCP and NAT-PMP (miniupnpd
# with enable_upnp=no) beside natpmpc, and what the attempt adds to a run
# behind a router that speaks neither (one that answers "port unreachable" as
# far as its ICMP rate limit allows, which the NAT test's hairpin requests to
# its WAN address have mostly spent, and one that drops the requests). Three
# commands each; it reports, it asserts nothing on time. Root only (network
# namespaces).
#
#   bench/pcp_bench.sh NATDETECT SERVER [OUT.md]    (default bench/results/pcp.md)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/lab/lib.sh"
. "$here/../tests/lab/home.sh"
natdetect=${1:?natdetect binary} server=${2:?natdetect-server binary}
out=${3:-$here/results/pcp.md}
runs=3
lab_require_root
for b in "$natdetect" "$server"; do [ -x "$b" ] || { echo "not built: $b" >&2; exit 1; }; done
command -v natpmpc > /dev/null || { echo "natpmpc is not installed" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
rows=()

# ms_since T0: milliseconds from T0 (date +%s%N) to now
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# natdetect_rows NAME: runs natdetect $runs times on HOME_HOST; one row with
# the PCP/NAT-PMP step's times (its own "taketime", each run of a command
# joined by "/") and each command's wall time
natdetect_rows() {
    local name=$1 i t0 step=() wall=() answer="" how
    for ((i = 0; i < runs; i++)); do
        t0=$(date +%s%N)
        home_detect "$HOME_HOST" "$LAB_DIR/nd$i.out" "$natdetect"
        wall+=("$(ms_since "$t0")")
        step+=("$(sed -n 's/.*PcpMap end method = .*taketime = \([0-9]*\) ms.*/\1/p' "$LAB_DIR/nd$i.out" | paste -sd/)")
        answer=$(home_answer "$LAB_DIR/nd$i.out")
    done
    how=$(sed -n 's/.*PcpMap end method = \([0-9]\).*/\1/p' "$LAB_DIR/nd0.out" | tail -n 1)
    case "$how" in 2) how="mapped by PCP" ;; 3) how="mapped by NAT-PMP" ;; *) how="no mapping" ;; esac
    rows+=("| $name | natdetect | $how, $answer | ${step[*]} | ${wall[*]} |")
    echo "${rows[-1]}"
}

# natpmpc_row NAME: natpmpc maps a port $runs times (deleted after each)
natpmpc_row() {
    local name=$1 i t0 times=() verdict="no mapping"
    for ((i = 0; i < runs; i++)); do
        t0=$(date +%s%N)
        ip netns exec "$HOME_HOST" natpmpc -g "$LAB_LAN_ROUTER" -a 4556 4556 tcp 60 > "$LAB_DIR/natpmpc$i.out" 2>&1
        times+=("$(ms_since "$t0")")
        grep -q "Mapped public port 4556" "$LAB_DIR/natpmpc$i.out" && verdict="mapped TCP 4556"
        ip netns exec "$HOME_HOST" natpmpc -g "$LAB_LAN_ROUTER" -a 4556 4556 tcp 0 > /dev/null 2>&1
    done
    rows+=("| $name | natpmpc -a | $verdict | ${times[*]} | - |")
    echo "${rows[-1]}"
}

lab_up() { # lab_up pcp|neither|neither-silent
    lab_init pcpbench
    home_inet && lab_topo_stun && home_server "$server" && home_router port-restricted || return 1
    case "$1" in
        pcp) home_pcp ;;
        neither-silent) home_ipt4 "$HOME_ROUTER" -I INPUT -i lan0 -p udp --dport 5351 -j DROP ;;
    esac
}

if lab_up pcp; then
    natdetect_rows "PCP/NAT-PMP-only router"
    natpmpc_row "PCP/NAT-PMP-only router"
fi
lab_cleanup
if lab_up neither; then natdetect_rows "neither, port unreachable (as its rate limit allows)"; fi
lab_cleanup
if lab_up neither-silent; then natdetect_rows "neither, requests dropped"; fi
lab_cleanup

{
    echo "# PCP and NAT-PMP in the NAT lab"
    echo
    echo "Measured by \`bench/pcp_bench.sh\` on $(date -u +%Y-%m-%d) ($(nproc) CPU, $(uname -r)),"
    echo "one fresh lab (\`tests/lab/home.sh\`, port-restricted home router) per scenario, $runs runs each."
    echo "*Mapping step*: natdetect's own time for the PCP / NAT-PMP attempt (the"
    echo "\"PcpMap end ... taketime\" log line), from the first request to the mapping or"
    echo "to giving up, for each run of a command (run 1 / run 2 where nothing reached"
    echo "the host); for natpmpc the wall time of \`natpmpc -a\`. *Run*: the whole"
    echo "command's wall time. Behind a router with neither protocol the step is"
    echo "all the time the attempt adds to a run."
    echo
    echo "| router | program | result | mapping step ms | run ms |"
    echo "|---|---|---|---|---|"
    printf '%s\n' "${rows[@]}"
} > "$out"
echo "written: $out"
