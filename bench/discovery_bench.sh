#!/usr/bin/env bash
# The gateway discovery's waits in the NAT lab (tests/lab/home.sh): whole
# natdetect commands (two runs each, as nothing reaches the host) behind a
# port-restricted home router that speaks neither UPnP nor PCP / NAT-PMP, once
# as a Linux router answers (nothing listens on UDP 1900 and 5351: "port
# unreachable") and once with those requests dropped (silence). Per command:
# the SSDP search's and the PCP / NAT-PMP attempt's own times in each run (the
# "DoUpnp end" and "PcpMap end" log lines) and the wall time, beside Debian's
# classic stun client on the same lab. With BEFORE set to another natdetect
# (e.g. a build of an earlier commit), both run in turns on the same labs.
# It reports; it asserts nothing on time. Root only (network namespaces).
#
#   [BEFORE=NATDETECT_OLD] bench/discovery_bench.sh NATDETECT SERVER [OUT.md]
#   (default bench/results/discovery.md)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/lab/lib.sh"
. "$here/../tests/lab/home.sh"
natdetect=${1:?natdetect binary} server=${2:?natdetect-server binary}
out=${3:-$here/results/discovery.md}
before=${BEFORE:-}
runs=3
lab_require_root
for b in "$natdetect" "$server" ${before:+"$before"}; do [ -x "$b" ] || { echo "not built: $b" >&2; exit 1; }; done
mkdir -p "$(dirname "$out")"
rows=()
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# ms_since T0: milliseconds from T0 (date +%s%N) to now
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# taketimes OUT PATTERN: the taketime of each line matching PATTERN, "/"-joined
taketimes() {
    sed -n "s/.*$2.*taketime = \([0-9]*\) ms.*/\1/p" "$1" | paste -sd/
}

# command_row NAME PROGRAM BIN I: one whole command on HOME_HOST, one row
command_row() {
    local name=$1 program=$2 bin=$3 i=$4 t0 wall o
    o=$LAB_DIR/$program$i.out
    t0=$(date +%s%N)
    home_detect "$HOME_HOST" "$o" "$bin"
    wall=$(ms_since "$t0")
    rows+=("| $name | $program | $(home_answer "$o") | $(taketimes "$o" "DoUpnp end result") | \
$(taketimes "$o" "PcpMap end method") | $(awk -v w="$wall" 'BEGIN { printf "%.2f", w / 1000 }') |")
    echo "${rows[-1]}"
}

# stun_row NAME: Debian's classic client on the same lab, for scale
stun_row() {
    command -v stun > /dev/null || return 0
    local t0 wall
    t0=$(date +%s%N)
    ip netns exec "$HOME_HOST" stun "$LAB_STUN_A" > "$LAB_DIR/stun.out" 2>&1
    wall=$(ms_since "$t0")
    rows+=("| $1 | stun (stun-client) | $(sed -n 's/^Primary: //p' "$LAB_DIR/stun.out" | head -n 1 | tr -d '\t') \
| - | - | $(awk -v w="$wall" 'BEGIN { printf "%.2f", w / 1000 }') |")
    echo "${rows[-1]}"
}

lab_up() { # lab_up refusing|dropping
    lab_init discbench
    home_inet && lab_topo_stun && home_server "$server" && home_router port-restricted || return 1
    if [ "$1" = dropping ]; then
        home_ipt4 "$HOME_ROUTER" -I INPUT -i lan0 -p udp -m multiport --dports 1900,5351 -j DROP
    fi
}

scenario() { # scenario NAME refusing|dropping
    local i
    if lab_up "$2"; then
        for ((i = 0; i < runs; i++)); do
            [ -z "$before" ] || command_row "$1" "natdetect before" "$before" "$i"
            command_row "$1" natdetect "$natdetect" "$i"
        done
        stun_row "$1"
    fi
    lab_cleanup
}

scenario "router refuses (port unreachable)" refusing
scenario "router drops the requests" dropping

{
    echo "# The gateway discovery's waits in the NAT lab"
    echo
    echo "Measured by \`bench/discovery_bench.sh\` on $(date -u +%Y-%m-%d) ($(nproc) CPU, $(uname -r)),"
    echo "load average $load_start at the start and $(cut -d' ' -f1-3 /proc/loadavg) at the end;"
    echo "one fresh lab (\`tests/lab/home.sh\`, port-restricted home router without UPnP,"
    echo "PCP or NAT-PMP) per scenario, $runs whole commands of each program, in turns."
    echo "Nothing reaches the host, so each command makes two runs. *SSDP ms* and"
    echo "*PCP ms*: the search's and the PCP / NAT-PMP attempt's own times, run 1 / run 2"
    echo "(\"DoUpnp end\" and \"PcpMap end\" lines). *Wall s*: the whole command."
    echo
    echo "| router | program | answer / verdict | SSDP ms | PCP ms | wall s |"
    echo "|---|---|---|---|---|---:|"
    printf '%s\n' "${rows[@]}"
} > "$out"
echo "written: $out"
