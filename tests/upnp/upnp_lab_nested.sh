#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below run through sc_check and scenario_up
# Lab: nested NAT. The home router is the fake gateway (stock miniupnpd maps
# nothing with a private WAN address, so it cannot be the inner router); it
# reports the private WAN address 10.0.0.5. Search then finds the outer router,
# Debian's miniupnpd, through the route probe (traceroute) and maps the same
# port there to 10.0.0.5: two levels. A second run hides the outer router from
# the probe, so the ".1" of the inner router's WAN network is tried instead.
# The lab is the NAT lab's two routers in a row (tests/lab/home.sh):
#
#   host 192.168.7.20 -- lan0 192.168.7.1 [router: fake gateway, MASQUERADE] wan0 10.0.0.5
#        -- lan0 10.0.0.1 [outer: miniupnpd, MASQUERADE] wan0 5.6.7.2 -- 5.6.7.1 [inet]
#
# Usage: upnp_lab_nested.sh UPNP_LAB_DRIVER FAKE_IGD_MAIN
set -u
driver=$1
fake=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../lab/nat/common.sh
. "$here/../lab/nat/common.sh"
SC_NAME=upnp_lab_nested
lab_require_root
for tool in miniupnpd upnpc traceroute iptables-legacy; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
lab_init upnpnest

inner_wan=10.0.0.5
outer_lan=10.0.0.1
scenario_up home_inet
scenario_up home_two_routers "$inner_wan" "$outer_lan"
host=$HOME_HOST inner=$HOME_ROUTER outer=$HOME_OUTER
scenario_up home_router_legacy "$outer" port-restricted -
scenario_up home_router_legacy "$inner" port-restricted "$LAB_LAN_HOST"
scenario_up home_upnp "$outer" wan0 lan0 "lease_file=$LAB_DIR/upnp.leases"
lab_bg "$inner" "$LAB_DIR/fake.log" "$fake" "$LAB_LAN_ROUTER" "$inner_wan"
fake_pid=$LAB_LAST_PID
fake_ready() {
    local i
    for ((i = 0; i < 50; i++)); do
        grep -q ready "$LAB_DIR/fake.log" && return 0
        sleep 0.1
    done
    return 1
}
scenario_up fake_ready

search() {  # search PORT: runs the client's Search from the host, prints its outcome line
    ND_NETNS=$host lab_exec "$host" "$driver" "$@" > "$LAB_DIR/driver.log" 2>&1
    tail -n 1 "$LAB_DIR/driver.log"
}
outer_maps() {  # outer_maps PATTERN: the outer router's mappings, listed from the inner router
    home_upnp_list "$inner" 2>/dev/null | grep -qE "$1"
}
logged() { grep -qE "$1" "$LAB_DIR/driver.log"; }

out=$(search 40010)
sc_check "two levels, outer router's WAN address ($out)" test "$out" = "result=0 levels=2 wan=$LAB_WAN_ROUTER"
sc_check "route probe found the outer router as hop 2" logged "ProbeRouteIps line = +2 .*\\($outer_lan\\)"
sc_check "second pass asked the outer router for the inner router's WAN address" \
    logged "DoUpnp begin port = 40010,m_localIp = $inner_wan,gateway = $outer_lan \$"
sc_check "outer router maps the port to the inner router" outer_maps "40010->$inner_wan:40010 +'qptest_1.0.30_[0-9]+'"

# the outer router no longer answers the probe: its ".1" is guessed
home_ipt4 "$outer" -A OUTPUT -p icmp --icmp-type time-exceeded -j DROP
out=$(search 40011)
sc_check "two levels through the guessed gateway ($out)" test "$out" = "result=0 levels=2 wan=$LAB_WAN_ROUTER"
sc_check "hop 2 was silent" logged "ProbeRouteIps line = +2  \\* \\* \\*"
sc_check "outer router maps the guessed pass's port" outer_maps "40011->$inner_wan:40011"

kill -TERM "$fake_pid" 2>/dev/null
wait "$fake_pid" 2>/dev/null
sc_check "inner (fake) router holds both mappings for the host" \
    test "$(grep -cE "^mapping (40010|40011) TCP $LAB_LAN_HOST " "$LAB_DIR/fake.log")" = 2

scenario_end
