#!/usr/bin/env bash
# The everyday case: a host behind a home router (port-restricted NAT) with a
# UPnP gateway (miniupnpd), run three times in the same lab:
#   first     interface given (NIC=eth0), random port: reachable through the
#             mapping, {"nat":0}{"raw_nat":3}
#   again     NIC empty, fixed port: reachable again; the earlier mapping of
#             natdetect, less than a minute old, stays
#   taken     the fixed port is already mapped to another LAN client under a
#             foreign description: natdetect must leave that mapping alone,
#             find no other port (PORT is fixed) and report the raw code
#
#   home_router.sh NATDETECT SERVER
set -u
. "$(dirname "$0")/common.sh"
scenario_init home "$1" "$2"
scenario_need_binaries

scenario_up home_inet
scenario_up lab_topo_stun
scenario_up home_server "$NATDETECT_SERVER"
scenario_up home_router port-restricted
scenario_up home_upnp

# first: the road of one ordinary run
detect "$HOME_HOST" first
expect_answer first '{"nat":0}{"raw_nat":3}'
expect_log first "publicIp = $LAB_WAN_ROUTER"
expect_log first "finalRouterWanIp = $LAB_WAN_ROUTER"
expect_no_tagged_rules "$HOME_HOST"
expect_server_tokens 1 1
first_port=$(mapping_for "$HOME_HOST" "$LAB_LAN_HOST")
sc_check "the router holds a natdetect mapping to the host (port ${first_port:-none})" test -n "$first_port"
sc_check "the mapping is tagged with the version and its add time" \
    bash -c "ip netns exec '$HOME_HOST' upnpc -u '$HOME_UPNP_URL' -l | grep -q \"'qptest_1.0.30_[0-9]\\+'\""

# again: no interface binding, a fixed port
HOME_NIC="" HOME_PORT=3456 detect "$HOME_HOST" again
expect_answer again '{"nat":0}{"raw_nat":3}'
expect_no_tagged_rules "$HOME_HOST"
ports=$(mapping_for "$HOME_HOST" "$LAB_LAN_HOST" | sort -n | tr '\n' ' ')
sc_check "the router holds the mappings of both runs ($ports)" \
    test "$ports" = "$(printf '%s\n' "$first_port" 3456 | sort -n | tr '\n' ' ')"

# taken: another LAN client owns the port under its own description
scenario_up home_lan_client other 192.168.7.30
ip netns exec "$HOME_CLIENT" upnpc -u "$HOME_UPNP_URL" -e "media server" \
    -a 192.168.7.30 3999 3999 TCP 0 > "$LAB_DIR/other-upnpc.log" 2>&1
sc_check "the other client maps TCP 3999 for itself" grep -q "redirected to internal 192.168.7.30:3999" "$LAB_DIR/other-upnpc.log"
HOME_PORT=3999 detect "$HOME_HOST" taken
expect_answer taken '{"nat":3}{"raw_nat":3}'
expect_no_tagged_rules "$HOME_HOST"
expect_no_log taken "Accept connection from outside"
sc_check "the other client's mapping is untouched" \
    bash -c "ip netns exec '$HOME_HOST' upnpc -u '$HOME_UPNP_URL' -l | grep -q \"3999->192.168.7.30:3999 *'media server'\""
scenario_end
