#!/usr/bin/env bash
# Double NAT whose outer level is reachable: the host sits behind a home
# router with UPnP (miniupnpd, WAN 10.77.0.2) that itself sits behind an ISP
# modem forwarding every inbound packet to it (DMZ / 1:1). The inner gateway
# reports the modem's public address, so one mapping is enough and the
# connect-back gets through both levels: {"nat":0}{"raw_nat":3}. The route
# probe must list the inner router as hop 1 and the modem as hop 2.
#
#   double_nat.sh NATDETECT SERVER
set -u
. "$(dirname "$0")/common.sh"
scenario_init double "$1" "$2"
scenario_need_binaries

scenario_up home_inet
scenario_up lab_topo_stun
scenario_up home_server "$NATDETECT_SERVER"
scenario_up home_double_nat
scenario_up home_double_nat_upnp

detect "$HOME_HOST" run
expect_answer run '{"nat":0}{"raw_nat":3}'
expect_log run "publicIp = $LAB_WAN_ROUTER"
expect_log run "finalRouterWanIp = $LAB_WAN_ROUTER"
expect_log run "ProbeRouteIps line =  2  10.77.0.1 (10.77.0.1)"
expect_no_tagged_rules "$HOME_HOST"
expect_server_tokens 1 1
port=$(mapping_for "$HOME_HOST" "$LAB_LAN_HOST")
sc_check "the inner router keeps natdetect's mapping to the host (port ${port:-none})" test -n "$port"
scenario_end
