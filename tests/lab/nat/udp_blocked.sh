#!/usr/bin/env bash
# UDP to the STUN servers dropped on the way (the home router drops UDP to
# ports 3478 and 3479), TCP unharmed, UPnP on the router:
#   blocked      no STUN answer while the address query answers: raw 6,
#                udp_blocked true, the advice for it; reachable all the same
#   no-query     the address query fails too: udp_blocked null
#   unresolved   STUN names that do not resolve (and no fallback address): no
#                test was sent, so UDP is not "blocked": udp_blocked false
#
#   udp_blocked.sh NATDETECT SERVER
set -u
. "$(dirname "$0")/common.sh"
scenario_init udpblock "$1" "$2"
scenario_need_binaries

scenario_up home_inet
scenario_up lab_topo_stun
scenario_up home_server "$NATDETECT_SERVER"
scenario_up home_router port-restricted
scenario_up home_upnp
home_ipt4 "$HOME_ROUTER" -I FORWARD -p udp --dport "$LAB_STUN_PORT:$((LAB_STUN_PORT + 1))" -j DROP

detect "$HOME_HOST" blocked --json
expect_json blocked raw_nat 6
expect_json blocked udp_blocked true
expect_json blocked reachable true
expect_json blocked mapping '"unknown"'
expect_json blocked port_preserved null
expect_json blocked p2p '"inbound"'
expect_json_has blocked advice "UDP gets no answer from the STUN servers while TCP works"

HOME_WRAP="env NAT_ADDR_URL=http://$LAB_SVC_DEAD_NAME/get_addr" detect "$HOME_HOST" no-query --json
expect_json no-query raw_nat 6
expect_json no-query udp_blocked null

HOME_WRAP="env NAT_STUN_SERVER=$LAB_SVC_DEAD_NAME NAT_STUN_FALLBACK=$LAB_SVC_DEAD_NAME NAT_STUN_FALLBACK_IP=" \
    detect "$HOME_HOST" unresolved --json
expect_json unresolved raw_nat 7
expect_json unresolved udp_blocked false
expect_json unresolved reachable true
expect_no_tagged_rules "$HOME_HOST"
scenario_end
