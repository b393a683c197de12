#!/usr/bin/env bash
# A home router whose WAN side is in the shared address space of carrier-grade
# NATs (100.64.0.2) behind a carrier NAT that offers no mapping (MASQUERADE,
# unsolicited packets dropped). The home router's UPnP gateway is the
# project's fake gateway (tests/upnp/fake_igd_main): miniupnpd refuses a WAN
# address in a reserved range (and with ext_perform_stun=yes behind a
# restrictive outer NAT it refuses to forward), so it cannot play this
# router. The mapping on the home router succeeds, the connect-back cannot get
# through the carrier NAT: natdetect says so with cgnat and double_nat, the
# log lines for both, and the advice for both causes in their order.
#
#   carrier_nat.sh NATDETECT SERVER FAKE_IGD
set -u
. "$(dirname "$0")/common.sh"
fake=${3:?fake_igd_main}
scenario_init carrier "$1" "$2"
scenario_need_binaries
[ -x "$fake" ] || { echo "SKIP: fake_igd_main not built ($fake)" >&2; exit 77; }

carrier_wan=100.64.0.2 carrier_lan=100.64.0.1
scenario_up home_inet
scenario_up lab_topo_stun
scenario_up home_server "$NATDETECT_SERVER"
scenario_up home_two_routers "$carrier_wan" "$carrier_lan"
# HOME_OUTER is the carrier NAT, HOME_ROUTER the home router
scenario_up home_router_legacy "$HOME_OUTER" port-restricted "$carrier_wan"
scenario_up home_router_legacy "$HOME_ROUTER" port-restricted "$LAB_LAN_HOST"
lab_bg "$HOME_ROUTER" "$LAB_DIR/fake.log" "$fake" "$LAB_LAN_ROUTER" "$carrier_wan"
fake_ready() {
    local i
    for ((i = 0; i < 50; i++)); do
        grep -q ready "$LAB_DIR/fake.log" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
scenario_up fake_ready

detect "$HOME_HOST" json --json
expect_json json nat 3
expect_json json raw_nat 3
expect_json json reachable false
expect_json json map_method '"upnp"'
expect_json json public_ip "\"$LAB_WAN_ROUTER\""
expect_json json cgnat true
expect_json json double_nat true
expect_json json mapping '"endpoint-independent"'
expect_json json p2p '"hole-punching"'
expect_json_has json advice '["A carrier-grade NAT (100.64.0.0/10) lies beyond your router'
expect_json_has json advice '", "A second NAT lies between your router and the internet'
expect_json_has json advice 'the port on it as well."]'
detect "$HOME_HOST" log
expect_answer log '{"nat":3}{"raw_nat":3}'
expect_log log "cgnat = 1,the router WAN address $carrier_wan lies in 100.64.0.0/10"
expect_log log "double_nat = 1,upnp levels = 1,outermost router wan ip = $carrier_wan,public ip = $LAB_WAN_ROUTER"
expect_no_tagged_rules "$HOME_HOST"
scenario_end
