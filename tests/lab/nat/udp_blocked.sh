#!/usr/bin/env bash
# UDP to the STUN servers dropped on the way (the home router drops UDP to
# ports 3478 and 3479), TCP unharmed, UPnP on the router:
#   blocked      no STUN answer while the address query answers: raw 6,
#                udp_blocked true, the advice for it; reachable all the same
#   no-query     the address query fails too: udp_blocked null
#   unresolved   STUN names that do not resolve (and no fallback address): no
#                test was sent, so UDP is not "blocked": udp_blocked false
#   signal       SIGTERM while the unanswered STUN test runs with its UDP rules
#                in place: the signal clean-up removes them (status 0)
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

mapfile -t settings < <(lab_topo_settings "$HOME_SIGN_KEY" "$LAB_STUN_B:$LAB_STUN_PORT")
ip netns exec "$HOME_HOST" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin NIC="$LAB_HOST_IF" "${settings[@]}" \
    "$NATDETECT" > "$LAB_DIR/signal.out" 2>&1 &
pid=$!
udp_rules=0
for ((i = 0; i < 100; i++)); do
    udp_rules=$(ip netns exec "$HOME_HOST" iptables -S INPUT 2>/dev/null | grep -c -- '-p udp .*zel_nat_')
    [ "$udp_rules" = 2 ] && break
    sleep 0.02
done
sc_check "the STUN test's two UDP rules are in place before the signal ($udp_rules)" test "$udp_rules" = 2
kill -TERM "$pid"
wait "$pid"
sc_check "SIGTERM during the STUN test: status 0" test "$?" = 0
expect_log signal "receive SIG 15"
expect_log signal "-D INPUT -p udp --dport"
expect_no_tagged_rules "$HOME_HOST"
scenario_end
