#!/usr/bin/env bash
# One whole detection behind a router of the given kind, with or without a
# UPnP gateway, and the answer it must give. Without one, the gateway
# discovery's waits: the router's "port unreachable" ends them in the first
# run, the second run repeats them briefly; behind a port-restricted router a
# second detection with those requests dropped on the router.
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
if [ "$upnp" != upnp ]; then
    # every closed port of the router answers "port unreachable": without the
    # limit of one such answer a second (after a burst of six), which the STUN
    # test's hairpin requests to the router's WAN address may have spent
    # (bench/discovery_bench.sh measures the router as it comes)
    ip netns exec "$HOME_ROUTER" sysctl -qw net.ipv4.icmp_ratelimit=0
fi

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
    # the router says that nothing listens: the waits end as soon as it does
    expect_log run "DoUpnp gateway $LAB_LAN_ROUTER:1900 port unreachable,nothing listens there"
    expect_log run "DoUpnp every gateway refused the search,no second cycle"
    expect_log run "PcpMap $LAB_LAN_ROUTER:5351 port unreachable,nothing listens there"
    expect_no_log run "NatPmpMap sendto"
    # the second run repeats the first: it asks again, briefly
    expect_log run "DoUpnp the last run's search here got no answer"
    expect_log run "PcpMap the last run's attempt here got no answer"
    if [ "$mode" = port-restricted ]; then
        # a router that drops the requests instead: silence keeps the full
        # waits in the first run (two search cycles, NAT-PMP after PCP), and
        # the second run still repeats them briefly
        home_ipt4 "$HOME_ROUTER" -I INPUT -i lan0 -p udp -m multiport --dports 1900,5351 -j DROP
        detect "$HOME_HOST" dropped
        expect_answer dropped "$expected"
        expect_no_log dropped "port unreachable"
        expect_no_log dropped "no second cycle"
        expect_log dropped "NatPmpMap sendto"
        expect_log dropped "DoUpnp the last run's search here got no answer"
        expect_log dropped "PcpMap the last run's attempt here got no answer"
        expect_no_tagged_rules "$HOME_HOST"
    fi
fi
scenario_end
