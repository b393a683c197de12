#!/usr/bin/env bash
# The lab itself, checked with independent peers only (no natdetect): coturn's
# RFC 5780 client must see the NAT behaviour each router mode stands for, and
# with UPnP, miniupnpc must map a port through which a TCP connection from the
# internet reaches the host. The natdetect scenarios rely on these facts.
# With SERVER, natdetect-server's own STUN must look the same to the peers as
# coturn does: coturn's client (turnutils_natdiscovery -m -f) and Debian's
# classic client (stun) print the same behaviour against either (their
# output alike once the servers' addresses and the random ports are named
# alike).
#
#   peers.sh MODE [SERVER]   MODE: port-restricted | symmetric | full-cone | addr-restricted
#                            SERVER: natdetect-server
set -u
. "$(dirname "$0")/common.sh"
mode=${1:?mode} server=${2:-}
scenario_init "peer${mode:0:4}"
command -v turnutils_natdiscovery > /dev/null || { echo "SKIP: turnutils_natdiscovery missing" >&2; exit 77; }
if [ -n "$server" ]; then
    command -v stun > /dev/null || { echo "SKIP: stun (Debian's stun-client) missing" >&2; exit 77; }
fi

case "$mode" in
    port-restricted) mapping="Endpoint Independent Mapping" filtering="Address and Port Dependent Filtering" ;;
    symmetric) mapping="Address and Port Dependent Mapping" filtering="Address and Port Dependent Filtering" ;;
    full-cone) mapping="Endpoint Independent Mapping" filtering="Endpoint Independent Filtering" ;;
    addr-restricted) mapping="Endpoint Independent Mapping" filtering="Address Dependent Filtering" ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

# peer_view LOG FIRST SECOND: what a peer makes of a server: its verdict
# lines and the mapped addresses it saw, the server's two addresses written A
# and B and the client's own ports P, so that runs against different servers
# compare (other lines hold details that differ between servers: coturn names
# its second address and alternate port as OTHER-ADDRESS whatever address the
# request came to)
peer_view() {
    grep -E 'Mapping|Filtering|Filter|reflexive addr' "$1" |
        sed -E -e "s/$2/A/g" -e "s/$3/B/g" -e 's/^[0-9]+: //' -e 's/(reflexive addr: [0-9.]+):[0-9]+/\1:P/' | sort -u
}

# same_view TAG: the peer's views of coturn and of natdetect-server are alike
same_view() {
    peer_view "$LAB_DIR/$1-coturn.log" "$LAB_STUN_A" "$LAB_STUN_B" > "$LAB_DIR/$1-coturn.view"
    peer_view "$LAB_DIR/$1-ndstun.log" "$LAB_NDSTUN_A1" "$LAB_NDSTUN_A2" > "$LAB_DIR/$1-ndstun.view"
    if [ ! -s "$LAB_DIR/$1-coturn.view" ]; then
        echo "        no verdict from the peer against coturn"
        return 1
    fi
    if ! diff "$LAB_DIR/$1-coturn.view" "$LAB_DIR/$1-ndstun.view" > "$LAB_DIR/$1.diff"; then
        sed 's/^/        /' "$LAB_DIR/$1.diff"
        return 1
    fi
}

scenario_up home_inet
scenario_up lab_topo_stun
[ -z "$server" ] || scenario_up lab_topo_ndstun "$server" primary "$LAB_NDSTUN_A1" "$LAB_NDSTUN_A2"
scenario_up home_router "$mode"

ip netns exec "$HOME_HOST" turnutils_natdiscovery -m -f "$LAB_STUN_A" > "$LAB_DIR/natdiscovery-coturn.log" 2>&1
sc_check "coturn's client sees '$mapping'" grep -q "$mapping" "$LAB_DIR/natdiscovery-coturn.log"
sc_check "coturn's client sees '$filtering'" grep -q "$filtering" "$LAB_DIR/natdiscovery-coturn.log"
sc_check "coturn's client sees the router's address $LAB_WAN_ROUTER" grep -q "reflexive addr: $LAB_WAN_ROUTER:" "$LAB_DIR/natdiscovery-coturn.log"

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
# natdetect-server's STUN seen by the same peers, last: the classic client's
# hairpin requests make the router answer with ICMP, whose rate limit would
# silence it towards traceroute for a while
if [ -n "$server" ]; then
    ip netns exec "$HOME_HOST" turnutils_natdiscovery -m -f "$LAB_NDSTUN_A1" > "$LAB_DIR/natdiscovery-ndstun.log" 2>&1
    sc_check "coturn's client sees natdetect-server's STUN as coturn: '$mapping', '$filtering'" \
        same_view natdiscovery
    ip netns exec "$HOME_HOST" timeout 20 stun "$LAB_STUN_A" > "$LAB_DIR/stun-coturn.log" 2>&1
    ip netns exec "$HOME_HOST" timeout 20 stun "$LAB_NDSTUN_A1" > "$LAB_DIR/stun-ndstun.log" 2>&1
    sc_check "Debian's stun client sees natdetect-server's STUN as coturn: $(sed -n 's/^Primary: //p' "$LAB_DIR/stun-coturn.log")" \
        same_view stun
fi
scenario_end
