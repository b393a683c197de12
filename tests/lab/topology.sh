# shellcheck shell=bash
# The lab's shared topology on top of lib.sh: the "internet" namespace with the
# service addresses, coturn, the service names in a hosts file, a host with a
# public address and the NAT_* settings that point into the lab. home.sh builds
# the home networks on top of these. Source after lib.sh (it pulls in
# addresses.sh itself):
#
#   . lib.sh; . topology.sh
#   lab_init demo
#   lab_topo_inet                   # LAB_INET_NS: STUN and service addresses
#   lab_topo_stun                   # coturn on LAB_STUN_A / LAB_STUN_B
#   lab_topo_ndstun_pair BIN        # natdetect-server's STUN: two instances
#   lab_topo_public_host            # LAB_HOST_NS, linked to the internet
#   lab_topo_export KEY             # NAT_* settings pointing into the lab
#
#        LAB_STUN_A, LAB_STUN_B, LAB_NDSTUN_*, LAB_SVC, LAB_SVC_LAN, LAB_V6_SVC (svc0)
#                               inet
#                                  \ pub0 5.6.9.1, 2001:db8:9::1
#                                    eth0 5.6.9.20, 2001:db8:9::20
#                                    host (public address)
#
# The internet has no default route. Every name the program looks up comes
# from the namespace's hosts file; everything else fails at once (lib.sh's
# resolv.conf names 127.0.0.1). Every function only touches the namespaces
# made here (their names come from lab_ns, so lab_cleanup removes them with
# everything that runs inside).

LAB_TOPO_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/addresses.sh
. "$LAB_TOPO_DIR/addresses.sh"

LAB_SVC_LAN=192.168.77.5          # a LAN address in the internet namespace
# shellcheck disable=SC2034 # for the callers
LAB_SVC_DEAD_NAME=natdetect-nowhere.lab   # a service name that resolves nowhere
LAB_HOST_IF=eth0                  # a host's interface (natdetect's NIC)
LAB_INET_NS="" LAB_HOST_NS=""
# shellcheck disable=SC2034 # for the callers
LAB_NDSTUN_PRIMARY_PID=""         # the primary instance of lab_topo_ndstun_pair

# lab_topo_inet: the internet namespace (LAB_INET_NS). The STUN addresses
# (coturn's, natdetect-server's), the service addresses and LAB_SVC_LAN sit on
# a dead-end link (svc0), so their prefixes lead nowhere beyond them.
# Forwarding stays off: hosts and routers are linked to it with lab_link by
# the topologies that need them.
lab_topo_inet() {
    LAB_INET_NS=$(lab_ns inet) || return 1
    lab_dead_end "$LAB_INET_NS" svc0 \
        "$LAB_STUN_A/24,$LAB_STUN_B/24,$LAB_NDSTUN_A1/24,$LAB_NDSTUN_A2/24,$LAB_NDSTUN_B1/24,$LAB_NDSTUN_B2/24,$LAB_SVC/24,$LAB_SVC_LAN/24,$LAB_V6_SVC/64"
}

# lab_topo_stun [NS]: coturn as a classic STUN server on LAB_STUN_A and
# LAB_STUN_B (ports 3478 and 3479) inside NS (default: LAB_INET_NS); waits
# until all four sockets listen, prints its log when they do not
lab_topo_stun() {
    local ns=${1:-$LAB_INET_NS}
    lab_bg "$ns" "$LAB_DIR/coturn.log" turnserver -c /dev/null \
        --listening-ip "$LAB_STUN_A" --listening-ip "$LAB_STUN_B" \
        --listening-port "$LAB_STUN_PORT" --alt-listening-port $((LAB_STUN_PORT + 1)) \
        --stun-only --no-cli --no-tls --no-dtls --log-file stdout --simple-log \
        --pidfile "$LAB_DIR/coturn.pid" --db "$LAB_DIR/coturn.db"
    lab_topo_wait_stun "$ns" "$LAB_STUN_A" "$LAB_STUN_B" "$LAB_STUN_PORT" 100 || {
        lab_log "coturn did not start"; cat "$LAB_DIR/coturn.log" >&2; return 1
    }
}

# lab_topo_wait_stun NS ADDR1 ADDR2 PORT [TRIES]: waits until a STUN server's
# four UDP sockets (both addresses, PORT and PORT + 1) are bound inside NS
lab_topo_wait_stun() {
    local ns=$1 a p
    for a in "$2" "$3"; do
        for p in "$4" $(($4 + 1)); do
            lab_wait_udp "$ns" "$a" "$p" "${5:-50}" || return 1
        done
    done
}

# lab_topo_ndstun BIN NAME ADDR1 ADDR2 [ARGS...]: natdetect-server as a STUN
# server alone (no HTTP, no key) on ADDR1 and ADDR2, ports LAB_STUN_PORT and
# the next, in LAB_INET_NS, logging to LAB_DIR/ndstun-NAME.log; waits until
# its four sockets are bound. Its pid is LAB_LAST_PID.
lab_topo_ndstun() {
    local bin=$1 name=$2 a1=$3 a2=$4; shift 4
    lab_bg "$LAB_INET_NS" "$LAB_DIR/ndstun-$name.log" env -u NAT_SERVER_LISTEN "$bin" \
        --stun-address "$a1" --stun-address "$a2" --stun-port "$LAB_STUN_PORT" \
        --stun-alt-port $((LAB_STUN_PORT + 1)) --log-interval 1 "$@"
    lab_topo_wait_stun "$LAB_INET_NS" "$a1" "$a2" "$LAB_STUN_PORT" || {
        lab_log "natdetect-server's STUN ($name) did not start"; cat "$LAB_DIR/ndstun-$name.log" >&2; return 1
    }
}

# lab_topo_ndstun_pair BIN: natdetect-server as the only STUN server of a
# setup, primary and fallback: two instances, on LAB_NDSTUN_A1/A2 and on
# LAB_NDSTUN_B1/B2. Sets LAB_NDSTUN_PRIMARY_PID.
lab_topo_ndstun_pair() {
    lab_topo_ndstun "$1" primary "$LAB_NDSTUN_A1" "$LAB_NDSTUN_A2" || return 1
    # shellcheck disable=SC2034 # for the callers
    LAB_NDSTUN_PRIMARY_PID=$LAB_LAST_PID
    lab_topo_ndstun "$1" fallback "$LAB_NDSTUN_B1" "$LAB_NDSTUN_B2"
}

# lab_topo_names NS: the service name LAB_SVC_NAME in NS's hosts file (IPv4
# and IPv6)
lab_topo_names() {
    lab_hosts "$1" "$LAB_SVC_NAME" "$LAB_SVC"
    lab_hosts "$1" "$LAB_SVC_NAME" "$LAB_V6_SVC"
}

# lab_topo_public_host [NAME]: a host namespace (default name "host") with a
# public address (IPv4 and IPv6) on LAB_HOST_IF, linked directly to the
# internet made by lab_topo_inet, default routes via the internet, the
# services named in its hosts file. Sets LAB_HOST_NS.
lab_topo_public_host() {
    [ -n "$LAB_INET_NS" ] || { lab_log "lab_topo_public_host: no internet (lab_topo_inet)"; return 1; }
    LAB_HOST_NS=$(lab_ns "${1:-host}") || return 1
    lab_link "$LAB_HOST_NS" "$LAB_HOST_IF" "$LAB_PUB_HOST/24,$LAB_V6_HOST/64" \
        "$LAB_INET_NS" pub0 "$LAB_PUB_INET/24,$LAB_V6_INET/64" || return 1
    lab_route "$LAB_HOST_NS" default via "$LAB_PUB_INET" || return 1
    lab_route "$LAB_HOST_NS" -6 default via "$LAB_V6_INET" || return 1
    lab_topo_names "$LAB_HOST_NS"
}

# lab_topo_settings KEY [FALLBACK [PRIMARY]]: every NAT_* server setting
# pointing into the lab, one NAME=VALUE per line: PRIMARY (default: STUN A) as
# the primary STUN server, FALLBACK (default: STUN A as well) as the fallback,
# the services by LAB_SVC_NAME, KEY as the signing key
lab_topo_settings() {
    printf '%s\n' \
        "NAT_STUN_SERVER=${3:-$LAB_STUN_A:$LAB_STUN_PORT}" \
        "NAT_STUN_FALLBACK=${2:-$LAB_STUN_A:$LAB_STUN_PORT}" \
        "NAT_ADDR_URL=http://$LAB_SVC_NAME/get_addr" \
        "NAT_CONNECT_URL=http://$LAB_SVC_NAME/tcpconn" \
        "NAT_SIGN_KEY=$1"
}

# lab_topo_export KEY [FALLBACK]: exports the settings of lab_topo_settings
lab_topo_export() {
    local kv
    while IFS= read -r kv; do
        export "${kv?}"
    done < <(lab_topo_settings "$@")
}

# lab_topo_host_filter NS: a default-deny INPUT policy in NS (IPv4 and IPv6)
# that lets in only loopback, replies, ICMP and UDP, so that a TCP connection
# to a listening port arrives only through an ACCEPT rule for that port.
lab_topo_host_filter() {
    local ns=$1 t
    for t in iptables ip6tables; do
        ip netns exec "$ns" $t -A INPUT -i lo -j ACCEPT
        ip netns exec "$ns" $t -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
        ip netns exec "$ns" $t -A INPUT -p udp -j ACCEPT
        ip netns exec "$ns" $t -P INPUT DROP
    done
    ip netns exec "$ns" iptables -I INPUT -p icmp -j ACCEPT
    ip netns exec "$ns" ip6tables -I INPUT -p ipv6-icmp -j ACCEPT
}
