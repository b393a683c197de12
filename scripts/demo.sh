#!/usr/bin/env bash
# natdetect's demo: on a fresh Debian 12 machine, as root, this installs what
# it needs, builds, brings up a simulated home network in network namespaces
# (tests/lab/home.sh: a host on 192.168.7.0/24 behind a router with
# MASQUERADE and miniupnpd, an "internet" with coturn and natdetect-server),
# runs one whole detection on the host, prints natdetect's output and a short
# summary, and tears the lab down. Nothing leaves the lab's namespaces.
#
#   scripts/demo.sh      (JOBS=N: build parallelism; BUILD_DIR: build folder, default build)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD

if [ "$(id -u)" != 0 ]; then
    echo "demo.sh: run as root (it installs packages and makes network namespaces)" >&2
    exit 1
fi
scripts/install-deps.sh || exit 1
echo "== building natdetect and natdetect-server"
build=$root/${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null || exit 1
cmake --build "$build" --target natdetect natdetect-server -j"${JOBS:-$(nproc)}" > "$build/demo-build.log" 2>&1 || {
    tail -n 30 "$build/demo-build.log"; echo "demo.sh: build failed (log: $build/demo-build.log)" >&2; exit 1
}
natdetect=$build/app/natdetect
server=$build/server/natdetect-server

. "$root/tests/lab/lib.sh"
. "$root/tests/lab/home.sh"
lab_init demo

echo "== bringing up the lab (namespaces $LAB_ID-*)"
echo "   host $LAB_LAN_HOST -> home router $LAB_LAN_ROUTER / $LAB_WAN_ROUTER (MASQUERADE, miniupnpd)"
echo "   -> internet: STUN $LAB_STUN_A/$LAB_STUN_B, natdetect-server $LAB_SVC ($LAB_SVC_NAME)"
home_inet && lab_topo_stun && home_server "$server" && home_router port-restricted && home_upnp || {
    echo "demo.sh: the lab did not come up" >&2; exit 1
}

echo "== natdetect on the host (NIC=$HOME_LAN_IF)"
out=$LAB_DIR/natdetect.out
t0=$(date +%s%N)
home_detect "$HOME_HOST" "$out" "$natdetect"
rc=$?
t1=$(date +%s%N)
cat "$out"
echo

answer=$(home_answer "$out")
nat=$(sed -n 's/^{"nat":\(-\?[0-9]*\)}.*/\1/p' <<< "$answer")
raw=$(sed -n 's/.*{"raw_nat":\(-\?[0-9]*\)}$/\1/p' <<< "$answer")
public=$(sed -n 's/.*publicIp = \([0-9a-fA-F.:]*\).*/\1/p' "$out" | tail -n 1)
mapped=$(home_upnp_list "$HOME_HOST" | awk -v h="$LAB_LAN_HOST" '$4 ~ /qptest/ && index($3, "->" h ":") { split($3, a, "->"); print a[1] }' | tail -n 1)
reached=$(sed -n 's/.*Accept connection from outside \([^ ]*\)_\([0-9]*\) successful.*/from \1, source port \2/p' "$out" | tail -n 1)

echo "== summary"
if [ -z "$answer" ]; then
    echo "   natdetect gave no answer (exit status $rc)"
else
    echo "   answer:            $answer (exit status $rc, $(((t1 - t0) / 1000000)) ms)"
    echo "   NAT type:          $(home_nat_words "$raw") (raw_nat $raw)"
    if [ "$nat" = 0 ]; then
        echo "   reachable:         yes, a TCP connection from outside reached the host (nat 0)"
    else
        echo "   reachable:         no, nothing from outside reached the host (nat $nat)"
    fi
fi
if [ -n "$mapped" ]; then
    echo "   port mapped (UPnP): yes, external TCP port $mapped on the router goes to the host"
else
    echo "   port mapped (UPnP): no"
fi
echo "   connect-back:      ${reached:+a connection arrived }${reached:-no connection arrived}"
echo "   external address:  ${public:-unknown}"
echo "== tearing the lab down"
[ "$nat" = 0 ] && [ -n "$answer" ]
