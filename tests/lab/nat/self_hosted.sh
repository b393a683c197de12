#!/usr/bin/env bash
# The whole service self-hosted: natdetect-server alone provides everything a
# detection needs, no coturn in the lab. One instance serves the address query
# and the connect-back (HTTP) and the primary STUN server on two addresses of
# its own; a second instance, STUN alone, is the fallback STUN server. Behind
# a home router with UPnP the answer is the one coturn gives there.
#
#   self_hosted.sh NATDETECT SERVER
set -u
. "$(dirname "$0")/common.sh"
scenario_init selfhost "$1" "$2"
scenario_need_binaries

scenario_up home_inet
scenario_up home_server "$NATDETECT_SERVER" --stun-address "$LAB_NDSTUN_A1" --stun-address "$LAB_NDSTUN_A2"
scenario_up lab_topo_wait_stun "$LAB_INET_NS" "$LAB_NDSTUN_A1" "$LAB_NDSTUN_A2" "$LAB_STUN_PORT"
scenario_up lab_topo_ndstun "$NATDETECT_SERVER" fallback "$LAB_NDSTUN_B1" "$LAB_NDSTUN_B2"
scenario_up home_router port-restricted
scenario_up home_upnp

HOME_STUN_PRIMARY=$LAB_NDSTUN_A1:$LAB_STUN_PORT HOME_STUN_FALLBACK=$LAB_NDSTUN_B1:$LAB_STUN_PORT detect "$HOME_HOST" run
expect_answer run '{"nat":0}{"raw_nat":3}'
expect_log run "publicIp = $LAB_WAN_ROUTER"
expect_server_tokens 1 1
expect_no_tagged_rules "$HOME_HOST"
sc_check "the server's own STUN answered the classification" grep -q 'STUN in the last 1 s: answered classic' \
    "$LAB_DIR/server.log"
sc_check "the fallback instance was not needed" bash -c "! grep -q 'STUN in the last' '$LAB_DIR/ndstun-fallback.log'"
scenario_end
