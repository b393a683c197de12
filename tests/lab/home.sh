# shellcheck shell=bash
# The home networks of the NAT lab: routers of several kinds, miniupnpd, LAN
# clients, a double NAT and natdetect-server, built on the shared topology of
# topology.sh (the internet, coturn, the service names, the public host, the
# NAT_* settings). Source it after lib.sh has been sourced (it pulls in
# topology.sh and addresses.sh itself); lab_init must have run:
#
#   . tests/lab/lib.sh; . tests/lab/home.sh
#   lab_init home
#   home_inet                        # lab_topo_inet, routing: STUN, services
#   lab_topo_stun                    # coturn on LAB_STUN_A / LAB_STUN_B
#   home_server "$server_bin"        # natdetect-server on LAB_SVC:80 (ARGS: e.g. its STUN)
#   home_router port-restricted      # router + host on the LAN 192.168.7.0/24
#   home_upnp                        # miniupnpd on the router
#   home_detect "$HOME_HOST" out "$natdetect_bin"    # one whole detection
#
#     LAB_SVC, LAB_STUN_A, LAB_STUN_B (svc0, see topology.sh)
#                                 inet
#        5.6.7.1 rtr0 /                  \ pub0 5.6.9.1, 2001:db8:9::1
#        5.6.7.2 wan0                      eth0 5.6.9.20, 2001:db8:9::20
#               router                         pubhost (lab_topo_public_host pubhost)
#    192.168.7.1 lan0 (bridge)
#   192.168.7.20 eth0 host     (more LAN clients: home_lan_client)
#
# The internet routes here (home_inet) but has no default route: anything sent
# further (the route probe to 1.2.3.4) is answered "network unreachable" there.
#
# The router programs the legacy iptables backend (miniupnpd's backend); the
# hosts use the system's default iptables, as natdetect does.

HOME_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/topology.sh
. "$HOME_LIB_DIR/topology.sh"

HOME_SIGN_KEY=0123456789abcd    # the lab's service signing key
HOME_ROUTER="" HOME_HOST="" HOME_OUTER="" HOME_STUN_NS=""
HOME_LAN_IF=$LAB_HOST_IF
# shellcheck disable=SC2034 # for the callers
HOME_LAN_OTHER=192.168.7.30     # a second LAN client's address (home_lan_client)
HOME_UPNP_PID=""                # the miniupnpd that home_upnp started last

# home_mkns NAME: create the namespace (in this shell, so the harness knows
# it) and print nothing; the full name is "$LAB_ID-NAME"
home_mkns() { lab_ns "$1" > /dev/null; }

# home_legacy_path: a folder whose iptables/ip6tables are the legacy ones
home_legacy_path() {
    local d="$LAB_DIR/legacy-bin" t
    if [ ! -d "$d" ]; then
        mkdir -p "$d"
        for t in iptables ip6tables; do
            ln -s "$(command -v "$t-legacy")" "$d/$t"
            ln -s "$(command -v "$t-legacy-save")" "$d/$t-save"
            ln -s "$(command -v "$t-legacy-restore")" "$d/$t-restore"
        done
    fi
    echo "$d"
}

# home_ipt4 NS ARGS...: legacy iptables inside NS
home_ipt4() { local ns=$1; shift; ip netns exec "$ns" iptables-legacy -w "$@"; }

# home_inet: the internet of lab_topo_inet, forwarding between the networks
# linked to it like a router on the way: it answers the route probe's
# traceroute as a hop, and 1.2.3.4 as "network unreachable"
home_inet() {
    lab_topo_inet || return 1
    lab_forward "$LAB_INET_NS"
}

# home_server BIN [ARGS...]: natdetect-server on LAB_SVC:80 and [LAB_V6_SVC]:80
home_server() {
    local bin=$1; shift
    echo "$HOME_SIGN_KEY" > "$LAB_DIR/sign.key"
    lab_bg "$LAB_INET_NS" "$LAB_DIR/server.log" env -u NAT_SIGN_KEY "$bin" --listen "$LAB_SVC" \
        --listen "$LAB_V6_SVC" --port 80 --key-file "$LAB_DIR/sign.key" --log-interval 1 "$@"
    lab_wait_tcp "$LAB_INET_NS" "$LAB_SVC" 80 50 || {
        lab_log "natdetect-server did not start"; cat "$LAB_DIR/server.log" >&2; return 1
    }
}

# home_router MODE: a router between the internet and a LAN with one host.
#   port-restricted  MASQUERADE; unsolicited packets to the router's WAN side
#                    are dropped, as home routers do
#   symmetric        the same with a random source port for every UDP flow
#   full-cone        the same, all inbound WAN UDP forwarded to the host
#   addr-restricted  inbound WAN UDP forwarded to the host only from a
#                    (server address, mapped port) pair the host has sent to
#                    (nft dynamic set); no UPnP in this mode
home_router() {
    local mode=$1
    home_mkns router && home_mkns host || return 1
    HOME_ROUTER=$LAB_ID-router HOME_HOST=$LAB_ID-host
    lab_link "$LAB_INET_NS" rtr0 "$LAB_WAN_INET/24" "$HOME_ROUTER" wan0 "$LAB_WAN_ROUTER/24" || return 1
    home_lan "$HOME_ROUTER" "$HOME_HOST" "$LAB_LAN_HOST" || return 1
    lab_route "$HOME_ROUTER" default via "$LAB_WAN_INET"
    lab_forward "$HOME_ROUTER"
    lab_topo_names "$HOME_HOST"
    case "$mode" in
        addr-restricted) home_router_nft "$HOME_ROUTER" "$LAB_LAN_HOST" ;;
        *) home_router_legacy "$HOME_ROUTER" "$mode" "$LAB_LAN_HOST" ;;
    esac
}

# home_desktop_firewall NS: the usual stateful desktop firewall on a host:
# INPUT policy DROP, loopback and replies (ESTABLISHED, RELATED) accepted
home_desktop_firewall() {
    ip netns exec "$1" iptables -A INPUT -i lo -j ACCEPT || return 1
    ip netns exec "$1" iptables -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT || return 1
    ip netns exec "$1" iptables -P INPUT DROP
}

# home_stun_mode MODE: the network a STUN classification runs from, after
# home_inet: a router of a home_router MODE with its host, or a host with a
# public address, "open" (no filter) or "firewalled" (home_desktop_firewall).
# Sets HOME_STUN_NS to the host's namespace.
home_stun_mode() {
    case "$1" in
        open | firewalled)
            lab_topo_public_host pubhost || return 1
            HOME_STUN_NS=$LAB_HOST_NS
            [ "$1" = open ] || home_desktop_firewall "$HOME_STUN_NS"
            ;;
        *)
            home_router "$1" || return 1
            HOME_STUN_NS=$HOME_HOST
            ;;
    esac
}

# home_stun_mode_expect MODE: what a STUN classification from home_stun_mode
# MODE must find: "RAW MAPPING FILTERING" (raw NAT code and behaviour words);
# fails for an unknown mode
home_stun_mode_expect() {
    case "$1" in
        port-restricted) echo "3 endpoint-independent address-and-port-dependent" ;;
        symmetric) echo "4 address-and-port-dependent address-and-port-dependent" ;;
        full-cone) echo "1 endpoint-independent endpoint-independent" ;;
        addr-restricted) echo "2 endpoint-independent address-dependent" ;;
        open) echo "0 no-nat endpoint-independent" ;;
        firewalled) echo "5 no-nat address-and-port-dependent" ;;
        *) return 1 ;;
    esac
}

# home_stun_loss_chains MODE: where home_drop_stun_tries and random loss go
# for home_stun_mode MODE: "NS CHAIN..." (the router's FORWARD, or for a
# public host the internet's INPUT and OUTPUT, where the servers are)
home_stun_loss_chains() {
    case "$1" in
        open | firewalled) echo "$LAB_INET_NS INPUT OUTPUT" ;;
        *) echo "$HOME_ROUTER FORWARD" ;;
    esac
}

# home_drop_stun_tries NS N [CHAIN...]: NS drops the first of every N
# requests of each NAT test number (1, 2, 3, 10, 11, 12: the first byte of the
# transaction identifier) that pass its CHAINs (default FORWARD: a router),
# and the first of every N answers to each, counted apart: a lossy path that
# is the same on every run (legacy iptables, u32 and statistic nth). For a
# public host, the internet's INPUT and OUTPUT, where the servers are.
home_drop_stun_tries() {
    local ns=$1 every=$2 chain test type match
    shift 2
    for chain in "${@:-FORWARD}"; do
        for test in 1 2 3 10 11 12; do
            for type in 0x1 0x101; do
                # UDP payload: message type in bytes 0-1, the test number in byte 4
                match="0>>22&0x3C@8>>16=$type && 0>>22&0x3C@12>>24=$test"
                home_ipt4 "$ns" -I "$chain" 1 -p udp -m u32 --u32 "$match" \
                    -m statistic --mode nth --every "$every" --packet 0 -j DROP || return 1
            done
        done
    done
}

# home_dropped_stun_tries NS: how many packets home_drop_stun_tries dropped in NS
home_dropped_stun_tries() {
    home_ipt4 "$1" -L -v -n -x | awk '/u32/ && /DROP/ { n += $1 } END { print n + 0 }'
}

# home_lan ROUTER NS ADDR: put NS on the router's LAN (a bridge, lan0, made
# with the first client) with ADDR/24 on its HOME_LAN_IF, default route via
# the router. The bridge has an address of its own: one taken from its ports
# would change when a client with a lower one joins, and the clients that
# knew the router's old address would lose it until their ARP entry expires.
home_lan() {
    local router=$1 ns=$2 addr=$3 port
    if ! ip -n "$router" link show lan0 > /dev/null 2>&1; then
        ip -n "$router" link add lan0 address 02:00:00:00:07:01 type bridge || return 1
        ip -n "$router" addr add "$LAB_LAN_ROUTER/24" dev lan0
        ip -n "$router" link set lan0 up
    fi
    port="lp${addr##*.}"
    lab_link "$router" "$port" - "$ns" "$HOME_LAN_IF" "$addr/24" || return 1
    ip -n "$router" link set "$port" master lan0
    lab_route "$ns" default via "$LAB_LAN_ROUTER"
}

# home_lan_client NAME ADDR: one more client namespace on HOME_ROUTER's LAN;
# sets HOME_CLIENT to its full name
home_lan_client() {
    home_mkns "$1" || return 1
    HOME_CLIENT=$LAB_ID-$1
    home_lan "$HOME_ROUTER" "$HOME_CLIENT" "$2"
}

# home_router_legacy NS MODE HOST_ADDR: NAT and filter rules, legacy backend
home_router_legacy() {
    local ns=$1 mode=$2 host=$3
    if [ "$mode" = symmetric ]; then
        home_ipt4 "$ns" -t nat -A POSTROUTING -o wan0 -p udp -j MASQUERADE --random-fully || return 1
    fi
    home_ipt4 "$ns" -t nat -A POSTROUTING -o wan0 -j MASQUERADE || return 1
    if [ "$mode" = full-cone ]; then
        home_ipt4 "$ns" -t nat -A PREROUTING -i wan0 -p udp -j DNAT --to-destination "$host"
    fi
    home_ipt4 "$ns" -A INPUT -i wan0 -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
    home_ipt4 "$ns" -A INPUT -i wan0 -j DROP
    home_ipt4 "$ns" -A FORWARD -i wan0 -m conntrack --ctstate ESTABLISHED,RELATED,DNAT -j ACCEPT
    home_ipt4 "$ns" -A FORWARD -i wan0 -j DROP
}

# home_router_nft NS HOST_ADDR: address-restricted cone NAT in nftables
home_router_nft() {
    local ns=$1 host=$2
    ip netns exec "$ns" nft -f - <<EOF
table ip ndlab {
    set sent {
        type ipv4_addr . inet_service
        flags dynamic,timeout
        timeout 120s
    }
    chain srcnat {
        type nat hook postrouting priority srcnat;
        oifname "wan0" masquerade
    }
    chain remember {
        type filter hook postrouting priority 200;
        oifname "wan0" meta l4proto udp update @sent { ip daddr . udp sport }
    }
    chain dstnat {
        type nat hook prerouting priority dstnat;
        iifname "wan0" meta l4proto udp ip saddr . udp dport @sent dnat to $host
    }
    chain input {
        type filter hook input priority filter;
        iifname "wan0" ct state established,related accept
        iifname "wan0" drop
    }
    chain forward {
        type filter hook forward priority filter;
        iifname "wan0" ct state established,related accept
        iifname "wan0" ct status dnat accept
        iifname "wan0" drop
    }
}
EOF
}

# home_miniupnpd_chains NS WAN: miniupnpd's chains in the router's legacy
# iptables, made the first time only (they keep the mappings across restarts)
home_miniupnpd_chains() {
    local ns=$1 wan=$2
    home_ipt4 "$ns" -t nat -S MINIUPNPD > /dev/null 2>&1 && return 0
    ip netns exec "$ns" env PATH="$(home_legacy_path):$PATH" /etc/miniupnpd/iptables_init.sh -i "$wan" \
        > "$LAB_DIR/upnp-init.log" 2>&1 || {
        lab_log "iptables_init.sh failed"; cat "$LAB_DIR/upnp-init.log" >&2; return 1
    }
}

# home_miniupnpd_start NS CONF: miniupnpd with CONF in the background; sets
# HOME_UPNP_PID (home_upnp_stop ends it)
home_miniupnpd_start() {
    lab_bg "$1" "$LAB_DIR/miniupnpd-$1.log" env PATH="$(home_legacy_path):$PATH" \
        miniupnpd -f "$2" -d -P "$LAB_DIR/miniupnpd-$1.pid"
    HOME_UPNP_PID=$LAB_LAST_PID
}

# home_upnp [NS [WAN [LAN [EXTRA_CONF_LINES]]]]: miniupnpd as the UPnP gateway
# of a router (default: HOME_ROUTER, wan0, lan0). EXTRA_CONF_LINES go into its
# config as they stand (e.g. "force_igd_desc_v1=yes" for IGD v1, a lease_file).
# Its chains are made the first time only: after home_upnp_stop, home_upnp
# starts it again (with a new config) on the mappings it left in place.
# Sets HOME_UPNP_URL and HOME_UPNP_PID.
home_upnp() {
    local ns=${1:-$HOME_ROUTER} wan=${2:-wan0} lan=${3:-lan0} extra=${4:-}
    local conf="$LAB_DIR/miniupnpd-$ns.conf"
    home_miniupnpd_chains "$ns" "$wan" || return 1
    cat > "$conf" <<EOF
ext_ifname=$wan
listening_ip=$lan
port=5000
enable_upnp=yes
enable_natpmp=no
secure_mode=yes
ipv6_disable=yes
system_uptime=no
uuid=3b2c6a90-7d1e-4f2a-9c55-$(printf '%012x' $$)
allow 1024-65535 192.168.0.0/16 1024-65535
allow 1024-65535 10.0.0.0/8 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
$extra
EOF
    home_miniupnpd_start "$ns" "$conf"
    local addr i
    addr=$(ip -n "$ns" -4 -o addr show dev "$lan" | awk '{print $4}' | cut -d/ -f1)
    for ((i = 0; i < 200; i++)); do
        ip netns exec "$ns" ss -Hltn 'sport = :5000' 2>/dev/null | grep -q . && break
        sleep 0.1
    done
    [ "$i" -lt 200 ] || {
        lab_log "miniupnpd did not start"; cat "$LAB_DIR/miniupnpd-$ns.log" >&2; return 1
    }
    HOME_UPNP_URL="http://$addr:5000/rootDesc.xml"
}

# home_pcp [NS [WAN [LAN]]]: miniupnpd as a PCP and NAT-PMP gateway only
# (UDP 5351 on LAN, no UPnP) on a router (default: HOME_ROUTER, wan0, lan0);
# PCP lifetimes below its min_lifetime (120 s) are raised to it. Sets
# HOME_UPNP_PID (home_upnp_stop ends it).
home_pcp() {
    local ns=${1:-$HOME_ROUTER} wan=${2:-wan0} lan=${3:-lan0}
    local conf="$LAB_DIR/miniupnpd-pcp-$ns.conf" addr i
    home_miniupnpd_chains "$ns" "$wan" || return 1
    cat > "$conf" <<EOF
ext_ifname=$wan
listening_ip=$lan
enable_upnp=no
enable_natpmp=yes
secure_mode=yes
ipv6_disable=yes
system_uptime=no
uuid=3b2c6a90-7d1e-4f2a-9c56-$(printf '%012x' $$)
allow 1024-65535 192.168.0.0/16 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
    home_miniupnpd_start "$ns" "$conf"
    addr=$(ip -n "$ns" -4 -o addr show dev "$lan" | awk '{print $4}' | cut -d/ -f1)
    for ((i = 0; i < 200; i++)); do
        ip netns exec "$ns" ss -Hlun "src $addr:5351" 2>/dev/null | grep -q . && return 0
        sleep 0.1
    done
    lab_log "miniupnpd (PCP/NAT-PMP) did not start"; cat "$LAB_DIR/miniupnpd-$ns.log" >&2
    return 1
}

# home_redirects NS ADDR: the ports miniupnpd maps for ADDR, one per line
# (read from its MINIUPNPD-POSTROUTING chain: legacy iptables cannot print
# the DNAT rules of its MINIUPNPD chain)
home_redirects() {
    home_ipt4 "$1" -t nat -S MINIUPNPD-POSTROUTING 2>/dev/null |
        sed -n "s|.*-s $2/32 .*--sport \([0-9]*\) .*|\1|p"
}

# home_upnp_stop: ends the miniupnpd that home_upnp started last and waits
# until it is gone (its port mappings stay in the router's chains)
home_upnp_stop() {
    [ -n "$HOME_UPNP_PID" ] || return 0
    kill "$HOME_UPNP_PID" 2>/dev/null
    wait "$HOME_UPNP_PID" 2>/dev/null
    HOME_UPNP_PID=""
}

# home_upnp_off [NS]: the router's UPnP switched off (default: HOME_ROUTER):
# ends the miniupnpd that home_upnp started last, and its port mappings go
# with it, as a router drops them when UPnP is turned off. A later run must
# not be reached through a mapping an earlier run made: runs started within
# the same second draw the same random port. Fails when a chain of those
# home_miniupnpd_chains made cannot be emptied.
home_upnp_off() {
    local ns=${1:-$HOME_ROUTER} chain
    home_upnp_stop
    for chain in nat:MINIUPNPD nat:MINIUPNPD-POSTROUTING filter:MINIUPNPD mangle:MINIUPNPD; do
        home_ipt4 "$ns" -t "${chain%%:*}" -F "${chain#*:}" || return 1
    done
}

# home_flooding_device BIN ADDR COPIES: a LAN device at ADDR on HOME_ROUTER's
# LAN (namespace "noisy") that answers every SSDP search it hears, multicast
# ones included, with COPIES datagrams at once; BIN is tests/upnp's
# fake_igd_main. Its log is $LAB_DIR/flood.log; stopped (home_flooding_stop),
# it writes "searches N" there. Sets HOME_FLOOD_PID.
home_flooding_device() {
    home_lan_device noisy "$2" "$LAB_DIR/flood.log" "the flooding device" "$1" --flood "$3" "$2"
    local rc=$?
    HOME_FLOOD_PID=$LAB_LAST_PID
    return $rc
}

# home_lan_device NAME ADDR LOG WHAT CMD...: a LAN client NAME at ADDR on
# HOME_ROUTER's LAN that runs CMD in the background (output in LOG) and is
# waited for until it prints "ready"; WHAT names it when it does not. Its
# process id is in LAB_LAST_PID (empty when none was started).
home_lan_device() {
    local name=$1 addr=$2 log=$3 what=$4 i
    shift 4
    LAB_LAST_PID=""
    home_lan_client "$name" "$addr" || return 1
    lab_bg "$HOME_CLIENT" "$log" "$@"
    for ((i = 0; i < 50; i++)); do
        grep -q ready "$log" 2>/dev/null && return 0
        sleep 0.1
    done
    lab_log "$what did not start"; cat "$log" >&2
    return 1
}

# home_lan_gateway BIN ADDR: a LAN device at ADDR on HOME_ROUTER's LAN
# (namespace "lanigd") that is a UPnP gateway of its own (reporting WAN
# address 5.6.7.99), heard only by the multicast search (nobody names it as a
# gateway); BIN is tests/upnp's fake_igd_main. Its log, with the mappings it
# held once stopped (home_lan_gateway_stop), is $LAB_DIR/lanigd.log. Sets
# HOME_LANIGD_PID.
home_lan_gateway() {
    home_lan_device lanigd "$2" "$LAB_DIR/lanigd.log" "the LAN gateway" "$1" --group "$2" 5.6.7.99
    local rc=$?
    HOME_LANIGD_PID=$LAB_LAST_PID
    return $rc
}

# home_lan_gateway_stop: ends the LAN gateway; its mappings are then in its log
home_lan_gateway_stop() {
    [ -n "${HOME_LANIGD_PID:-}" ] || return 0
    kill "$HOME_LANIGD_PID" 2>/dev/null
    wait "$HOME_LANIGD_PID" 2>/dev/null
    HOME_LANIGD_PID=""
}

# home_flooding_stop: ends the flooding device, waits until it is gone and
# sets HOME_FLOOD_SEARCHES to the number of searches it answered (empty when
# it wrote none). Call it in this shell, not in $(...): a subshell cannot wait
# for the device, and would read its log before the device wrote the count.
home_flooding_stop() {
    HOME_FLOOD_SEARCHES=""
    [ -n "${HOME_FLOOD_PID:-}" ] || return 0
    kill "$HOME_FLOOD_PID" 2>/dev/null
    wait "$HOME_FLOOD_PID" 2>/dev/null
    HOME_FLOOD_PID=""
    # shellcheck disable=SC2034 # for the callers
    HOME_FLOOD_SEARCHES=$(sed -n 's/^searches \([0-9]*\)$/\1/p' "$LAB_DIR/flood.log")
}

# home_upnp_list NS [URL]: the gateway's mappings as upnpc -l prints them
home_upnp_list() {
    ip netns exec "$1" upnpc -u "${2:-$HOME_UPNP_URL}" -l 2>&1
}

# home_two_routers INNER_WAN OUTER_LAN: host -> router (wan0 INNER_WAN/24,
# LAN 192.168.7.0/24 as home_router makes it) -> outer (lan0 OUTER_LAN/24, wan0
# LAB_WAN_ROUTER) -> internet, with routes, forwarding and the service names in
# the host's hosts file; no NAT rules yet (home_router_legacy on either router
# adds them). Sets HOME_OUTER, HOME_ROUTER, HOME_HOST.
home_two_routers() {
    local inner_wan=$1 outer_lan=$2
    home_mkns outer && home_mkns router && home_mkns host || return 1
    HOME_OUTER=$LAB_ID-outer HOME_ROUTER=$LAB_ID-router HOME_HOST=$LAB_ID-host
    lab_link "$LAB_INET_NS" rtr0 "$LAB_WAN_INET/24" "$HOME_OUTER" wan0 "$LAB_WAN_ROUTER/24" || return 1
    lab_link "$HOME_OUTER" lan0 "$outer_lan/24" "$HOME_ROUTER" wan0 "$inner_wan/24" || return 1
    home_lan "$HOME_ROUTER" "$HOME_HOST" "$LAB_LAN_HOST" || return 1
    lab_route "$HOME_OUTER" default via "$LAB_WAN_INET"
    lab_route "$HOME_ROUTER" default via "$outer_lan"
    lab_forward "$HOME_OUTER"
    lab_forward "$HOME_ROUTER"
    lab_topo_names "$HOME_HOST"
}

# home_double_nat: host -> inner router (UPnP, WAN 10.77.0.2) -> outer router
# (WAN LAB_WAN_ROUTER, every inbound packet forwarded to the inner router, as
# an ISP modem in DMZ mode does) -> internet. The inner miniupnpd learns its
# public address by STUN against the lab's server.
home_double_nat() {
    home_two_routers 10.77.0.2 10.77.0.1 || return 1
    # outer: 1:1 towards the inner router's WAN address
    home_ipt4 "$HOME_OUTER" -t nat -A POSTROUTING -o wan0 -j MASQUERADE || return 1
    home_ipt4 "$HOME_OUTER" -t nat -A PREROUTING -i wan0 -j DNAT --to-destination 10.77.0.2 || return 1
    # inner: an ordinary home router
    home_router_legacy "$HOME_ROUTER" port-restricted "$LAB_LAN_HOST"
}

# home_double_nat_upnp: miniupnpd on the inner router of home_double_nat. It
# checks by STUN at start that the outer level forwards everything; while it
# does, the inner router lets the STUN answers in (its ports are not known in
# advance), then drops unsolicited packets again.
home_double_nat_upnp() {
    home_ipt4 "$HOME_ROUTER" -I INPUT -i wan0 -p udp -s "$LAB_STUN_A" -j ACCEPT
    home_ipt4 "$HOME_ROUTER" -I INPUT -i wan0 -p udp -s "$LAB_STUN_B" -j ACCEPT
    home_upnp "$HOME_ROUTER" wan0 lan0 "ext_perform_stun=yes
ext_stun_host=$LAB_STUN_A
ext_stun_port=$LAB_STUN_PORT" || return 1
    home_ipt4 "$HOME_ROUTER" -D INPUT -i wan0 -p udp -s "$LAB_STUN_A" -j ACCEPT
    home_ipt4 "$HOME_ROUTER" -D INPUT -i wan0 -p udp -s "$LAB_STUN_B" -j ACCEPT
    grep -q "full-cone NAT 1:1 with public IP address $LAB_WAN_ROUTER" "$LAB_DIR/miniupnpd-$HOME_ROUTER.log" || {
        lab_log "inner miniupnpd does not see the outer level as 1:1"; return 1
    }
}

# home_detect NS OUT BIN [ARGS...]: one whole natdetect run inside NS in a
# clean environment with every service setting pointing into the lab
# (lab_topo_settings, HOME_SIGN_KEY; STUN servers HOME_STUN_PRIMARY, default
# coturn's STUN A, and HOME_STUN_FALLBACK, default STUN B). Extra
# environment comes from HOME_NIC (default: the LAN interface; "" = no
# binding) and HOME_PORT; HOME_WRAP is a command put before BIN. Output to
# OUT; the exit status is natdetect's.
home_detect() {
    local ns=$1 out=$2 bin=$3; shift 3
    local nic=${HOME_NIC-$HOME_LAN_IF} settings
    mapfile -t settings < <(lab_topo_settings "$HOME_SIGN_KEY" \
        "${HOME_STUN_FALLBACK:-$LAB_STUN_B:$LAB_STUN_PORT}" "${HOME_STUN_PRIMARY:-}")
    # shellcheck disable=SC2086 # HOME_WRAP is a command with its arguments
    ip netns exec "$ns" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        NIC="$nic" ${HOME_PORT:+PORT=$HOME_PORT} "${settings[@]}" \
        ${HOME_WRAP:-} "$bin" "$@" > "$out" 2>&1
}

# home_answer OUT: the JSON answer natdetect printed last
home_answer() { grep -o '{"nat":-\?[0-9]*}{"raw_nat":-\?[0-9]*}' "$1" | tail -n 1; }

# home_nat_words CODE: the NAT code in words
home_nat_words() {
    case "$1" in
        0) echo "open internet (no NAT)" ;;
        1) echo "full-cone NAT" ;;
        2) echo "address-restricted cone NAT" ;;
        3) echo "port-restricted cone NAT" ;;
        4) echo "symmetric NAT" ;;
        5) echo "no NAT, but a firewall drops unsolicited packets" ;;
        6) echo "no answer from the STUN server (or not tested: IPv6)" ;;
        *) echo "test failed or gave no type" ;;
    esac
}

# home_silent_hops: the internet beyond the router stays silent towards the
# route probe, as many ISP and carrier routers do: it sends no ICMP time
# exceeded or unreachable back to the router's WAN network, and 1.2.3.0/24
# leads into a dead end (far0). Call after home_inet and home_router.
home_silent_hops() {
    lab_dead_end "$LAB_INET_NS" far0 1.2.3.1/24 || return 1
    ip netns exec "$LAB_INET_NS" iptables-legacy -w -A OUTPUT -p icmp -d "$LAB_WAN_INET/24" \
        --icmp-type time-exceeded -j DROP || return 1
    ip netns exec "$LAB_INET_NS" iptables-legacy -w -A OUTPUT -p icmp -d "$LAB_WAN_INET/24" \
        --icmp-type destination-unreachable -j DROP
}
