#!/usr/bin/env bash
# A home router (port-restricted NAT) with a working UPnP gateway (miniupnpd)
# and, on the same LAN, a device that answers every SSDP search with a few
# hundred datagrams, as some do. The flood must not keep the router's answer
# from being read: the port is mapped on the router, the host is reached
# through it, {"nat":0}{"raw_nat":3}, and the mapping pass ends well within
# its limit (20 s) although the device answered its searches.
# Then the router's UPnP is switched off (its mappings gone): it answers the
# search with "port unreachable", which ends its wait, while another gateway
# on the LAN, heard only by the multicast search, still answers within the
# search's first cycle and takes the mapping (no use for reaching the host:
# {"nat":3}).
#
#   ssdp_flood.sh NATDETECT SERVER FAKE_IGD_MAIN
set -u
. "$(dirname "$0")/common.sh"
fake=${3:-}
scenario_init flood "$1" "$2"
scenario_need_binaries
[ -x "$fake" ] || { echo "SKIP: fake_igd_main not built ($fake)" >&2; exit 77; }

flood_addr=192.168.7.42
scenario_up home_inet
scenario_up lab_topo_stun
scenario_up home_server "$NATDETECT_SERVER"
scenario_up home_router port-restricted
scenario_up home_upnp
scenario_up home_flooding_device "$fake" "$flood_addr" 300

detect "$HOME_HOST" flood
expect_answer flood '{"nat":0}{"raw_nat":3}'
expect_log flood "finalRouterWanIp = $LAB_WAN_ROUTER"
expect_no_tagged_rules "$HOME_HOST"
port=$(mapping_for "$HOME_HOST" "$LAB_LAN_HOST")
sc_check "the router holds natdetect's mapping to the host (port ${port:-none})" test -n "$port"
# the first pass already maps the port (so the first detection run answers),
# in less than its limit
first=$(grep -m 1 'DoUpnp end result = ' "$LAB_DIR/flood.out")
pass_ms=$(echo "$first" | sed -n 's/.*taketime = \([0-9]*\) ms.*/\1/p')
sc_check "the first mapping pass maps the port: '${first#* DoUpnp }'" grep -q 'result = 0,' <<< "$first"
sc_check "the mapping pass took ${pass_ms:-?} ms, within its limit of 20000 ms" test "${pass_ms:-99999}" -lt 20000
home_flooding_stop
heard=$(grep -c "recvfrom $flood_addr = " "$LAB_DIR/flood.out")
sc_check "the device answered ${HOME_FLOOD_SEARCHES:-no} searches with 300 datagrams each ($heard read by the run)" \
    test "${HOME_FLOOD_SEARCHES:-0}" -ge 2

# the router refuses (every closed port answers: its ICMP limit lifted, as in
# router.sh); the LAN's other gateway answers the multicast search
lan_gateway=192.168.7.43
scenario_up home_upnp_off
ip netns exec "$HOME_ROUTER" sysctl -qw net.ipv4.icmp_ratelimit=0
scenario_up home_lan_gateway "$fake" "$lan_gateway"
detect "$HOME_HOST" lanigd
expect_answer lanigd '{"nat":3}{"raw_nat":3}'
expect_log lanigd "DoUpnp gateway $LAB_LAN_ROUTER:1900 port unreachable,nothing listens there"
expect_log lanigd "router ip = $lan_gateway,external ip = 5.6.7.99"
expect_no_tagged_rules "$HOME_HOST"
home_lan_gateway_stop
sc_check "the LAN's other gateway took the mapping" grep -q "^mapping [0-9]* TCP $LAB_LAN_HOST " "$LAB_DIR/lanigd.log"
scenario_end
