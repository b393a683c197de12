#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below run through sc_check and scenario_up
# Lab: the UPnP client against Debian's miniupnpd as the home router, found by
# multicast SSDP, with IGD v2 (miniupnpd's default) and IGD v1
# (force_igd_desc_v1=yes). The route probe sees the router and then the public
# 5.6.7.1, so each Search runs one level; at the end the hops beyond the router
# fall silent (home_silent_hops). The lab is the NAT lab's home router
# (tests/lab/home.sh) with a second LAN client:
#
#   host  192.168.7.20 --+
#                        +-- lan0 192.168.7.1 [router: miniupnpd, MASQUERADE] wan0 5.6.7.2 -- 5.6.7.1 [inet]
#   other 192.168.7.30 --+
#
# Usage: upnp_lab_miniupnpd.sh UPNP_LAB_DRIVER
set -u
driver=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../lab/nat/common.sh
. "$here/../lab/nat/common.sh"
SC_NAME=upnp_lab_miniupnpd
lab_require_root
for tool in miniupnpd upnpc traceroute iptables-legacy; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
lab_init upnpmd

scenario_up home_inet
scenario_up home_router port-restricted
scenario_up home_lan_client other "$HOME_LAN_OTHER"
host=$HOME_HOST router=$HOME_ROUTER other=$HOME_CLIENT
# Every search below runs the route probe; the router's ICMP rate limit (six
# time-exceeded messages, then one a second, per destination) would otherwise
# leave the later probes without an answer from the router itself.
ip netns exec "$router" sysctl -qw net.ipv4.icmp_ratelimit=0
leases="lease_file=$LAB_DIR/upnp.leases"

description() {  # the router's device description, fetched from the host
    lab_exec "$host" bash -c "exec 3<>/dev/tcp/$LAB_LAN_ROUTER/5000 && printf 'GET /rootDesc.xml HTTP/1.0\r\n\r\n' >&3 && timeout 5 cat <&3"
}
mappings() {  # the router's mappings as upnpc lists them
    home_upnp_list "$host" 2>/dev/null | grep -E '^ *[0-9]+ (TCP|UDP) '
}
search() {  # search PORT: runs the client's Search from the host, prints its outcome line
    ND_NETNS=$host lab_exec "$host" "$driver" "$@" > "$LAB_DIR/driver.log" 2>&1
    tail -n 1 "$LAB_DIR/driver.log"
}
described_as() { description | grep -q "$1"; }
# (iptables-legacy prints the DNAT target that miniupnpd writes as
# "[unsupported revision]", so only the match is compared)
forwarded() { home_ipt4 "$router" -t nat -S MINIUPNPD | grep -q -- "$1"; }
has_mapping() { mappings | grep -qE "$1"; }
no_mapping() { ! mappings | grep -qE "$1"; }

# --- IGD v2 ------------------------------------------------------------------
scenario_up home_upnp "$router" wan0 lan0 "$leases"
sc_check "miniupnpd announces IGD v2" described_as 'InternetGatewayDevice:2'

out=$(search 40001)
sc_check "v2: port mapped, one level, router's WAN address ($out)" test "$out" = "result=0 levels=1 wan=$LAB_WAN_ROUTER"
sc_check "v2: miniupnpd lists the mapping with the program's tag" has_mapping "40001->$LAB_LAN_HOST:40001 +'qptest_1.0.30_[0-9]+'"
sc_check "v2: the router forwards the port in its NAT table" forwarded "--dport 40001 -j DNAT"
sc_check "v2: route probe ran and found the router" grep -q "ProbeRouteIps line = .*($LAB_LAN_ROUTER)" "$LAB_DIR/driver.log"

# stale tagged mappings of this host: one elsewhere (the sweep deletes it), one
# at the wanted port (judged and replaced)
lab_exec "$host" upnpc -u "$HOME_UPNP_URL" -e qptest_1.0.30_1000 -a "$LAB_LAN_HOST" 40002 40002 TCP 0 >/dev/null 2>&1
lab_exec "$host" upnpc -u "$HOME_UPNP_URL" -e qptest_1.0.30_1000 -a "$LAB_LAN_HOST" 40003 40003 TCP 0 >/dev/null 2>&1
sc_check "v2: stale mappings are in place" has_mapping "40003->.*'qptest_1.0.30_1000'"
out=$(search 40003)
sc_check "v2: wanted port with a stale mapping is mapped ($out)" test "$out" = "result=0 levels=1 wan=$LAB_WAN_ROUTER"
sc_check "v2: the sweep deleted the stale mapping" no_mapping "40002->"
sc_check "v2: the stale mapping at the wanted port was replaced" has_mapping "40003->$LAB_LAN_HOST:40003 +'qptest_1.0.30_[0-9]{6,}'"
sc_check "v2: the fresh mapping of the first search survived the sweep" has_mapping "40001->"

# another LAN client owns the port under its own description
lab_exec "$other" upnpc -u "$HOME_UPNP_URL" -a "$HOME_LAN_OTHER" 40004 40004 TCP 60 >/dev/null 2>&1
sc_check "v2: the other client holds port 40004" has_mapping "40004->$HOME_LAN_OTHER:40004"
out=$(search 40004)
sc_check "v2: port owned by another client gives 4 ($out)" test "$out" = "result=4 levels=1 wan=0.0.0.0"
sc_check "v2: the other client's mapping is left alone" has_mapping "40004->$HOME_LAN_OTHER:40004"
home_upnp_stop

# --- IGD v1: the same router restarted, its mappings kept ---------------------
scenario_up home_upnp "$router" wan0 lan0 "$leases
force_igd_desc_v1=yes"
sc_check "miniupnpd announces IGD v1" described_as 'InternetGatewayDevice:1'
out=$(search 40005)
sc_check "v1: port mapped ($out)" test "$out" = "result=0 levels=1 wan=$LAB_WAN_ROUTER"
sc_check "v1: miniupnpd lists the mapping" has_mapping "40005->$LAB_LAN_HOST:40005 +'qptest_1.0.30_[0-9]+'"
out=$(search 40004)
sc_check "v1: port owned by another client gives 4 ($out)" test "$out" = "result=4 levels=1 wan=0.0.0.0"

# --- the hops beyond the router fall silent, as many ISP routers do ----------
scenario_up home_silent_hops
out=$(search 40006)
sc_check "silent hops: port mapped ($out)" test "$out" = "result=0 levels=1 wan=$LAB_WAN_ROUTER"
sc_check "silent hops: the probe gives a silent hop a short wait" \
    grep -q "ProbeRouteIps traceroute -m 4 -w 0.4,3,10 1.2.3.4 taketime" "$LAB_DIR/driver.log"
sc_check "silent hops: the probe still found the router" grep -q "ProbeRouteIps line = .*($LAB_LAN_ROUTER)" "$LAB_DIR/driver.log"
sc_check "silent hops: hop 2 stayed silent" grep -qE "ProbeRouteIps line = +2 +\* \* \*" "$LAB_DIR/driver.log"
home_upnp_stop

scenario_end
