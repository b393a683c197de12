#!/usr/bin/env bash
# Benchmark of the route probe's share of a home run: whole natdetect runs
# behind a port-restricted router with miniupnpd (tests/lab/home.sh), once with
# outer hops that answer (the internet namespace forwards and answers
# traceroute; 1.2.3.4 is "network unreachable") and once with outer hops that
# stay silent (home_silent_hops). Per row: wall time of the run against the
# floor (the STUN test's fixed waits), the probe's own time as it logs it
# ("ProbeRouteIps ... taketime"), and the time from the end of the first UPnP
# pass to the point where the search goes on (the next log line after the
# probe). It reports; it asserts nothing on time. Root only.
#
#   bench/route_probe_bench.sh NATDETECT SERVER [RUNS] [OUT.md]
#                                 (default 3 runs, bench/results/route_probe.md)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/lab/lib.sh"
. "$here/../tests/lab/home.sh"
natdetect=${1:?natdetect binary} server=${2:?natdetect-server binary}
runs=${3:-3} out=${4:-$here/results/route_probe.md}
lab_require_root
for b in "$natdetect" "$server"; do [ -x "$b" ] || { echo "not built: $b" >&2; exit 1; }; done
mkdir -p "$(dirname "$out")"
STUN_FLOOR=1.8
rows=()

# ms_of LINE: the log line's time of day in milliseconds
ms_of() { awk '{ split($2, t, /[:.]/); printf "%d\n", ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4] }' <<< "$1"; }

# one_run NAME: one natdetect run in HOME_HOST, one row
one_run() {
    local name=$1 log=$LAB_DIR/run.out t0 t1 wall probe first_end after gap
    t0=$(date +%s%N)
    home_detect "$HOME_HOST" "$log" "$natdetect"
    t1=$(date +%s%N)
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
    probe=$(grep -o 'ProbeRouteIps traceroute[^$]*taketime [0-9]*' "$log" | head -n 1 | awk '{ print $NF }')
    # the first pass ends with its "end result" line; the search goes on with
    # the first line after the probe's "taketime" line
    first_end=$(grep -m 1 'DoUpnp end result' "$log")
    after=$(awk '/ProbeRouteIps .*taketime/ { getline; print; exit }' "$log")
    gap=-
    if [ -n "$first_end" ] && [ -n "$after" ]; then
        gap=$(( $(ms_of "$after") - $(ms_of "$first_end") ))
    fi
    rows+=("| $name | $(home_answer "$log") | $wall | $STUN_FLOOR | ${probe:--} | $gap |")
    echo "${rows[-1]}"
}

for mode in answering silent; do
    lab_init probe
    if home_inet && lab_topo_stun && home_server "$server" && home_router port-restricted && home_upnp &&
        { [ "$mode" = answering ] || home_silent_hops; }; then
        for ((i = 1; i <= runs; i++)); do
            one_run "home router, UPnP, $mode outer hops"
        done
    else
        echo "lab for $mode hops did not come up" >&2
    fi
    lab_cleanup
done

{
    echo "# The route probe's share of a home run"
    echo
    echo "Whole runs of \`natdetect\` behind a port-restricted router with miniupnpd,"
    echo "measured by \`bench/route_probe_bench.sh\` on $(date -u +%Y-%m-%d) ($(nproc) CPU,"
    echo "$(uname -r), $(traceroute --version 2>&1 | head -n 1))."
    echo "*Floor*: the STUN test's fixed waits. *Probe ms*: the probe's own time as"
    echo "it logs it. *Pass end to search on, ms*: from the end of the first UPnP"
    echo "pass to the next step of the search after the probe (log time stamps)."
    echo
    echo "| scenario | answer | wall s | floor s | probe ms | pass end to search on, ms |"
    echo "|---|---|---:|---:|---:|---:|"
    printf '%s\n' "${rows[@]}"
} > "$out"
echo "written: $out"
