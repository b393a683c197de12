#!/usr/bin/env bash
# A home router (port-restricted NAT) whose gateway speaks PCP and NAT-PMP but
# not UPnP (miniupnpd with enable_upnp=no), run four times in the same lab:
#   pcp     the port is mapped by PCP: reachable, {"nat":0}{"raw_nat":3};
#           the forwarding is gone after the run
#   natpmp  the router drops PCP requests (88-byte datagrams to UDP 5351):
#           after PCP's silence the port is mapped by NAT-PMP, the same answer,
#           the forwarding gone after the run
#   taken   the fixed port is held by another LAN client (natpmpc): the
#           gateway grants another external port, reached through it
#   signal  the service is unreachable, so the run waits in its address query
#           with the forwarding on the router; SIGTERM then: the clean-up
#           deletes the forwarding
#
#   pcp_router.sh NATDETECT SERVER
set -u
. "$(dirname "$0")/common.sh"
command -v natpmpc > /dev/null || { echo "SKIP: natpmpc is not installed" >&2; exit 77; }
scenario_init pcp "$1" "$2"
scenario_need_binaries

scenario_up home_inet
scenario_up lab_topo_stun
scenario_up home_server "$NATDETECT_SERVER"
scenario_up home_router port-restricted
scenario_up home_pcp

# expect_mapped TAG METHOD: the run mapped its port by METHOD (2 PCP, 3 NAT-PMP)
# and the router forwards nothing after it. (The connection from outside that
# made the answer 0 came through that forwarding: the router drops every other
# unsolicited packet on its WAN side. The signal run below reads the forwarding
# on the router while the run waits.)
expect_mapped() {
    local port
    port=$(sed -n "s/.*PcpMap end method = $2,gateway = $LAB_LAN_ROUTER,external = $LAB_WAN_ROUTER:\([0-9]*\),.*/\1/p" \
        "$LAB_DIR/$1.out" | tail -n 1)
    sc_check "$1: mapped by method $2 at $LAB_LAN_ROUTER, external $LAB_WAN_ROUTER:${port:-none}" test -n "$port"
    sc_check "$1: the router forwards nothing to the host after the run" \
        test -z "$(home_redirects "$HOME_ROUTER" "$LAB_LAN_HOST")"
}

# pcp: the gateway answers PCP
detect "$HOME_HOST" pcp
expect_answer pcp '{"nat":0}{"raw_nat":3}'
expect_log pcp "finalRouterWanIp = $LAB_WAN_ROUTER"
expect_log pcp "finalNat = 0,hintResult = 0,publicIp = $LAB_WAN_ROUTER"
expect_log pcp "PcpDelete port = "
expect_no_log pcp "NatPmpMap sendto"
expect_mapped pcp 2
expect_no_tagged_rules "$HOME_HOST"

# natpmp: PCP requests are dropped on the router, NAT-PMP ones pass
home_ipt4 "$HOME_ROUTER" -I INPUT -i lan0 -p udp --dport 5351 -m length --length 88 -j DROP
detect "$HOME_HOST" natpmp
home_ipt4 "$HOME_ROUTER" -D INPUT -i lan0 -p udp --dport 5351 -m length --length 88 -j DROP
expect_answer natpmp '{"nat":0}{"raw_nat":3}'
expect_log natpmp "PcpMap no answer from $LAB_LAN_ROUTER:5351"
expect_log natpmp "NatPmpAddress external ip = $LAB_WAN_ROUTER"
expect_log natpmp "finalRouterWanIp = $LAB_WAN_ROUTER"
expect_log natpmp "finalNat = 0,hintResult = 0,publicIp = $LAB_WAN_ROUTER"
expect_log natpmp "NatPmpDelete port = "
expect_mapped natpmp 3
expect_no_tagged_rules "$HOME_HOST"

# taken: another LAN client holds external port 3999 by NAT-PMP; a run on the
# fixed port 3999 is granted another external port and reached through it
scenario_up home_lan_client other "$HOME_LAN_OTHER"
ip netns exec "$HOME_CLIENT" natpmpc -g "$LAB_LAN_ROUTER" -a 3999 3999 tcp 120 > "$LAB_DIR/other-natpmpc.log" 2>&1
sc_check "the other client maps TCP 3999 for itself" grep -q "Mapped public port 3999" "$LAB_DIR/other-natpmpc.log"
HOME_PORT=3999 detect "$HOME_HOST" taken
expect_answer taken '{"nat":0}{"raw_nat":3}'
taken_port=$(sed -n "s/.*PcpMap end method = 2,.*external = $LAB_WAN_ROUTER:\([0-9]*\),.*/\1/p" "$LAB_DIR/taken.out")
sc_check "taken: PCP granted another external port (${taken_port:-none})" \
    test -n "$taken_port" -a "$taken_port" != 3999
expect_log taken "Accept connection from outside"
sc_check "taken: the other client's mapping is untouched" \
    test "$(home_redirects "$HOME_ROUTER" "$HOME_LAN_OTHER")" = 3999
sc_check "taken: the router forwards nothing to the host after the run" \
    test -z "$(home_redirects "$HOME_ROUTER" "$LAB_LAN_HOST")"
ip netns exec "$HOME_CLIENT" natpmpc -g "$LAB_LAN_ROUTER" -a 3999 3999 tcp 0 > /dev/null 2>&1

# signal: the address query hangs (the service is cut off), SIGTERM after the mapping
home_ipt4 "$HOME_ROUTER" -I FORWARD -d "$LAB_SVC" -p tcp --dport 80 -j DROP
printf '#!/bin/sh\necho $$ > "%s"\nexec "$@"\n' "$LAB_DIR/signal.pid" > "$LAB_DIR/pidwrap.sh"
chmod +x "$LAB_DIR/pidwrap.sh"
HOME_WRAP="$LAB_DIR/pidwrap.sh" home_detect "$HOME_HOST" "$LAB_DIR/signal.out" "$NATDETECT" &
runner=$!
for ((i = 0; i < 300; i++)); do
    grep -q "PcpMap end method = 2" "$LAB_DIR/signal.out" 2>/dev/null && break
    sleep 0.1
done
sig_port=$(home_redirects "$HOME_ROUTER" "$LAB_LAN_HOST" | head -n 1)
sc_check "signal: the router forwards port ${sig_port:-none} to the host before the signal" test -n "$sig_port"
kill -TERM "$(cat "$LAB_DIR/signal.pid")"
wait "$runner"
sig_rc=$?
home_ipt4 "$HOME_ROUTER" -D FORWARD -d "$LAB_SVC" -p tcp --dport 80 -j DROP
sc_check "signal: natdetect ended with status 0 (got $sig_rc)" test "$sig_rc" = 0
expect_log signal "receive SIG 15"
# the handler only sends the delete; give the router a moment to act on it
for ((i = 0; i < 20; i++)); do
    [ -z "$(home_redirects "$HOME_ROUTER" "$LAB_LAN_HOST")" ] && break
    sleep 0.1
done
sc_check "signal: the router forwards nothing to the host after the clean-up" \
    test -z "$(home_redirects "$HOME_ROUTER" "$LAB_LAN_HOST")"
expect_no_tagged_rules "$HOME_HOST"
scenario_end
