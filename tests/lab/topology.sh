# Reusable lab topologies on top of lib.sh and addresses.sh. Source after both:
#
#   . lib.sh; . addresses.sh; . topology.sh
#   lab_init demo
#   lab_topo_public_host            # LAB_HOST_NS, LAB_INET_NS
#   lab_topo_stun "$LAB_INET_NS"    # coturn on LAB_STUN_A / LAB_STUN_B
#   lab_topo_export KEY             # NAT_* settings pointing into the lab
#
# Every function only touches the namespaces made here (their names come from
# lab_ns, so lab_cleanup removes them with everything that runs inside).

LAB_SVC_LAN=192.168.77.5          # a LAN address in the internet namespace
LAB_SVC_DEAD_NAME=natdetect-nowhere.lab   # a service name that resolves nowhere

# lab_topo_public_host: a host namespace with a public address (IPv4 and IPv6)
# directly linked to an "internet" namespace that holds the STUN addresses, the
# service addresses and LAB_SVC_LAN. The host's hosts file names the services
# (LAB_SVC_NAME, both families). Sets LAB_HOST_NS and LAB_INET_NS.
lab_topo_public_host() {
    LAB_INET_NS=$(lab_ns inet) || return 1
    LAB_HOST_NS=$(lab_ns host) || return 1
    lab_link "$LAB_HOST_NS" eth0 "$LAB_PUB_HOST/24,$LAB_V6_HOST/64" \
        "$LAB_INET_NS" pub0 "$LAB_PUB_INET/24,$LAB_V6_INET/64" || return 1
    lab_dead_end "$LAB_INET_NS" svc0 \
        "$LAB_STUN_A/24,$LAB_STUN_B/24,$LAB_SVC/24,$LAB_SVC_LAN/24,$LAB_V6_SVC/64" || return 1
    lab_route "$LAB_HOST_NS" default via "$LAB_PUB_INET" || return 1
    lab_route "$LAB_HOST_NS" -6 default via "$LAB_V6_INET" || return 1
    lab_hosts "$LAB_HOST_NS" "$LAB_SVC_NAME" "$LAB_SVC"
    lab_hosts "$LAB_HOST_NS" "$LAB_SVC_NAME" "$LAB_V6_SVC"
}

# lab_topo_stun NS: coturn as a classic STUN server on LAB_STUN_A and LAB_STUN_B
# (ports 3478 and 3479) inside NS; waits until all four sockets listen.
lab_topo_stun() {
    local ns=$1 a p
    lab_bg "$ns" "$LAB_DIR/turnserver.log" turnserver -c /dev/null \
        --listening-ip "$LAB_STUN_A" --listening-ip "$LAB_STUN_B" \
        --listening-port "$LAB_STUN_PORT" --alt-listening-port $((LAB_STUN_PORT + 1)) \
        --stun-only --no-cli --no-tls --no-dtls --pidfile "$LAB_DIR/turnserver.pid" \
        --db "$LAB_DIR/turnserver.db" --log-file stdout --simple-log
    for a in "$LAB_STUN_A" "$LAB_STUN_B"; do
        for p in "$LAB_STUN_PORT" $((LAB_STUN_PORT + 1)); do
            lab_wait_udp "$ns" "$a" "$p" 100 || { lab_log "coturn did not start"; return 1; }
        done
    done
}

# lab_topo_export KEY: exports every NAT_* server setting so that it points into
# the lab (STUN A as primary and fallback, the services by LAB_SVC_NAME).
lab_topo_export() {
    export NAT_STUN_SERVER="$LAB_STUN_A:$LAB_STUN_PORT"
    export NAT_STUN_FALLBACK="$LAB_STUN_A:$LAB_STUN_PORT"
    export NAT_ADDR_URL="http://$LAB_SVC_NAME/get_addr"
    export NAT_CONNECT_URL="http://$LAB_SVC_NAME/tcpconn"
    export NAT_SIGN_KEY="$1"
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
