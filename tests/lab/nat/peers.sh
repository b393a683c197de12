#!/usr/bin/env bash
# The lab itself, checked with independent peers only (no natdetect): coturn's
# RFC 5780 client must see the NAT behaviour each router mode stands for, and
# with UPnP, miniupnpc must map a port through which a TCP connection from the
# internet reaches the host. The natdetect scenarios rely on these facts.
#
#   peers.sh MODE        MODE: port-restricted | symmetric | full-cone | addr-restricted
set -u
. "$(dirname "$0")/common.sh"
mode=${1:?mode}
scenario_init "peer${mode:0:4}"
command -v turnutils_natdiscovery > /dev/null || { echo "SKIP: turnutils_natdiscovery missing" >&2; exit 77; }

case "$mode" in
    port-restricted) mapping="Endpoint Independent Mapping" filtering="Address and Port Dependent Filtering" ;;
    symmetric) mapping="Address and Port Dependent Mapping" filtering="Address and Port Dependent Filtering" ;;
    full-cone) mapping="Endpoint Independent Mapping" filtering="Endpoint Independent Filtering" ;;
    addr-restricted) mapping="Endpoint Independent Mapping" filtering="Address Dependent Filtering" ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

scenario_up home_inet
scenario_up lab_topo_stun
scenario_up home_router "$mode"

ip netns exec "$HOME_HOST" turnutils_natdiscovery -m -f "$LAB_STUN_A" > "$LAB_DIR/natdiscovery.log" 2>&1
sc_check "coturn's client sees '$mapping'" grep -q "$mapping" "$LAB_DIR/natdiscovery.log"
sc_check "coturn's client sees '$filtering'" grep -q "$filtering" "$LAB_DIR/natdiscovery.log"
sc_check "coturn's client sees the router's address $LAB_WAN_ROUTER" grep -q "reflexive addr: $LAB_WAN_ROUTER:" "$LAB_DIR/natdiscovery.log"

# the route probe's view: the router answers as first hop, the internet
# answers "unreachable" at once
ip netns exec "$HOME_HOST" timeout 20 traceroute -m 4 1.2.3.4 > "$LAB_DIR/traceroute.log" 2>&1
sc_check "traceroute sees the router as hop 1" grep -q "^ 1  $LAB_LAN_ROUTER ($LAB_LAN_ROUTER)" "$LAB_DIR/traceroute.log"
sc_check "traceroute sees the internet as hop 2" grep -q "^ 2  $LAB_WAN_INET ($LAB_WAN_INET)" "$LAB_DIR/traceroute.log"

if [ "$mode" != addr-restricted ]; then
    scenario_up home_upnp
    ip netns exec "$HOME_HOST" upnpc -u "$HOME_UPNP_URL" -a "$LAB_LAN_HOST" 4444 4444 TCP 60 > "$LAB_DIR/upnpc.log" 2>&1
    sc_check "upnpc maps TCP 4444 on the router" grep -q "is redirected to internal $LAB_LAN_HOST:4444" "$LAB_DIR/upnpc.log"
    # a TCP connection from the internet to the mapped port reaches the host
    ip netns exec "$HOME_HOST" perl -MIO::Socket::INET -e '
        my $l = IO::Socket::INET->new(LocalPort => 4444, Listen => 1, ReuseAddr => 1) or die;
        $SIG{ALRM} = sub { exit 1 }; alarm 10;
        my $c = $l->accept or exit 1; print $c->peerhost, "\n";' > "$LAB_DIR/accept.log" 2>&1 &
    acc=$!
    lab_wait_tcp "$HOME_HOST" 0.0.0.0 4444 50
    ip netns exec "$LAB_INET_NS" timeout 5 bash -c "exec 3<>/dev/tcp/$LAB_WAN_ROUTER/4444" 2> /dev/null
    wait "$acc"
    sc_check "a connection from the internet to $LAB_WAN_ROUTER:4444 reaches the host" \
        grep -qx "$LAB_WAN_INET" "$LAB_DIR/accept.log"
fi
scenario_end
