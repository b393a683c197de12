#!/usr/bin/env bash
# Benchmark of the STUN classification alone in the NAT lab, beside Debian's
# classic client, one fresh lab per mode (tests/lab/home.sh, home_stun_mode):
#   - time: ROUNDS runs each of natdetect's classification (stun_classify,
#     GetNatType against coturn) and of `stun` (package stun-client) against
#     the same server, taken in turns; wall time of each process;
#   - accuracy under loss: 10 % of the UDP packets dropped at random on the
#     router in both directions (iptables-legacy statistic --mode random; for
#     a public host in the internet's INPUT and OUTPUT, where the servers are),
#     LOSS_RUNS classifications of each program; natdetect's is right when its
#     raw code and both behaviour words are the mode's (home_stun_mode_expect),
#     the stun client's when it prints its loss-free verdict again.
# It reports; it asserts nothing. Root only.
#
#   bench/stun_lab_bench.sh CLASSIFY [ROUNDS] [LOSS_RUNS] [OUT.md]
#       (default 5 rounds, 20 runs under loss, bench/results/stun_lab.md)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/lab/lib.sh"
. "$here/../tests/lab/home.sh"
classify=${1:?stun_classify binary}
rounds=${2:-5} loss_runs=${3:-20} out=${4:-$here/results/stun_lab.md}
LOSS=0.1
lab_require_root
[ -x "$classify" ] || { echo "not built: $classify" >&2; exit 1; }
command -v stun > /dev/null || { echo "the stun client (package stun-client) is missing" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=() loss_rows=()

# timed_run NS OUT CMD...: CMD in NS, output in OUT; its wall time in s in T
timed_run() {
    local ns=$1 outf=$2 t0 t1; shift 2
    t0=$(date +%s%N)
    ip netns exec "$ns" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin NAT_STUN_SERVER="$LAB_STUN_A" \
        NAT_STUN_FALLBACK="$LAB_STUN_A" NAT_STUN_FALLBACK_IP= timeout 60 "$@" > "$outf" 2>&1
    t1=$(date +%s%N)
    T=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
}

# ours OUT: "RAW MAPPING FILTERING" from stun_classify's output
ours() {
    awk '/^raw_nat / { r = $2 } /^mapping / { m = $2 } /^filtering / { f = $2 }
         END { printf "%s %s %s\n", r, m, f }' "$1"
}
# theirs OUT: the stun client's verdict line
theirs() { sed -n 's/^Primary: //p' "$1" | head -n 1 | tr -d '\t'; }

# stats TIMES...: "median (min-max)" in seconds
stats() {
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'
}
median() { stats "$@" | cut -d' ' -f1; }

bench_mode() {
    local mode=$1 expect raw mapping filtering ns i t_ours=() t_theirs=() verdict_ours verdict_theirs
    local right_ours=0 right_theirs=0 lt_ours=() lt_theirs=() loss_ns chains chain
    expect=$(home_stun_mode_expect "$mode")
    read -r raw mapping filtering <<< "$expect"
    lab_init stunb
    if ! { home_inet && lab_topo_stun && home_stun_mode "$mode"; }; then
        echo "lab for $mode did not come up" >&2
        lab_cleanup
        return
    fi
    ns=$HOME_STUN_NS
    for ((i = 0; i < rounds; i++)); do
        timed_run "$ns" "$LAB_DIR/ours.out" "$classify"
        t_ours+=("$T")
        timed_run "$ns" "$LAB_DIR/theirs.out" stun "$LAB_STUN_A"
        t_theirs+=("$T")
    done
    verdict_ours=$(ours "$LAB_DIR/ours.out")
    verdict_theirs=$(theirs "$LAB_DIR/theirs.out")
    rows+=("| $mode | $verdict_ours | $(stats "${t_ours[@]}") | ${verdict_theirs:-no verdict} |"\
" $(stats "${t_theirs[@]}") | $(awk -v a="$(median "${t_ours[@]}")" -v b="$(median "${t_theirs[@]}")" \
        'BEGIN { printf "%.2f", a / b }') |")
    echo "${rows[-1]}"

    read -r loss_ns chains <<< "$(home_stun_loss_chains "$mode")"
    for chain in $chains; do
        home_ipt4 "$loss_ns" -I "$chain" 1 -p udp -m statistic --mode random --probability "$LOSS" -j DROP
    done
    for ((i = 0; i < loss_runs; i++)); do
        timed_run "$ns" "$LAB_DIR/ours.out" "$classify"
        lt_ours+=("$T")
        if [ "$(ours "$LAB_DIR/ours.out")" = "$expect" ]; then
            right_ours=$((right_ours + 1))
        else
            echo "  wrong under loss: $(ours "$LAB_DIR/ours.out")" >&2
        fi
        timed_run "$ns" "$LAB_DIR/theirs.out" stun "$LAB_STUN_A"
        lt_theirs+=("$T")
        [ "$(theirs "$LAB_DIR/theirs.out")" = "$verdict_theirs" ] && right_theirs=$((right_theirs + 1))
    done
    loss_rows+=("| $mode | $raw $mapping $filtering | $right_ours of $loss_runs | $(stats "${lt_ours[@]}") |"\
" $right_theirs of $loss_runs | $(stats "${lt_theirs[@]}") |")
    echo "${loss_rows[-1]}"
    lab_cleanup
}

for mode in port-restricted symmetric full-cone addr-restricted open firewalled; do
    bench_mode "$mode"
done

{
    echo "# The STUN classification in the NAT lab"
    echo
    echo "Measured by \`bench/stun_lab_bench.sh\` on $(date -u +%Y-%m-%d) ($(nproc) CPU, $(uname -r)),"
    echo "load average $load_before at the start and $(cut -d' ' -f1-3 /proc/loadavg) at the end;"
    echo "one fresh lab per mode (\`tests/lab/home.sh\`, \`home_stun_mode\`), both programs against"
    echo "coturn (\`LAB_STUN_A\`) from the same host. *natdetect*: \`stun_classify\` (GetNatType"
    echo "alone) prints the raw code and the mapping and filtering words. *stun*: Debian's"
    echo "classic client (\`stun\`, package stun-client). Wall time per process in seconds:"
    echo "median (min-max) of $rounds runs each, taken in turns; *ratio*: natdetect's"
    echo "median over stun's."
    echo
    echo "| mode | natdetect: raw, mapping, filtering | natdetect s | stun | stun s | ratio |"
    echo "|---|---|---:|---|---:|---:|"
    printf '%s\n' "${rows[@]}"
    echo
    echo "Under $(awk -v p="$LOSS" 'BEGIN { print p * 100 }') % random UDP loss in both directions (on the router; for a"
    echo "public host where the servers are), $loss_runs runs of each: natdetect is right when"
    echo "raw code, mapping and filtering are the mode's; stun when it prints its"
    echo "loss-free verdict again."
    echo
    echo "| mode | expected | natdetect right | natdetect s | stun right | stun s |"
    echo "|---|---|---:|---:|---:|---:|"
    printf '%s\n' "${loss_rows[@]}"
} > "$out"
echo "written: $out"
