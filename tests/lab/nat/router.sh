#!/usr/bin/env bash
# One whole detection behind a router of the given kind, with or without a
# UPnP gateway, and the answer it must give.
#
#   router.sh NATDETECT SERVER MODE upnp|no-upnp EXPECTED_JSON
#   MODE: port-restricted | symmetric | full-cone | addr-restricted (see home.sh)
set -u
. "$(dirname "$0")/common.sh"
mode=${3:?mode} upnp=${4:?upnp or no-upnp} expected=${5:?expected answer}
scenario_init "r${mode:0:4}${upnp:0:1}" "$1" "$2"
scenario_need_binaries

scenario_up home_inet
scenario_up lab_topo_stun
scenario_up home_server "$NATDETECT_SERVER"
scenario_up home_router "$mode"
[ "$upnp" = upnp ] && scenario_up home_upnp

detect "$HOME_HOST" run
expect_answer run "$expected"
expect_no_tagged_rules "$HOME_HOST"
case "$expected" in
    '{"nat":0}'*)
        expect_log run "publicIp = $LAB_WAN_ROUTER"
        expect_server_tokens 1 1
        ;;
    *)
        # nothing reached the host: both runs asked, and the server's report
        # that its connect-back timed out ended each accept wait
        expect_log run "Accept connection from outside fail"
        expect_log run "connect-back timed_out"
        expect_log run "ConnDetect outcome: no connection can come, accept wait ended"
        expect_server_tokens 2 2
        ;;
esac
if [ "$upnp" = upnp ]; then
    port=$(mapping_for "$HOME_HOST" "$LAB_LAN_HOST")
    sc_check "the router keeps natdetect's mapping to the host (port ${port:-none})" test -n "$port"
else
    sc_check "no UPnP: the run says it found no gateway mapping" grep -q 'DoUpnp end result = 1' "$LAB_DIR/run.out"
    sc_check "no UPnP: nor PCP or NAT-PMP" grep -q 'PcpMap end method = 0' "$LAB_DIR/run.out"
fi
scenario_end
