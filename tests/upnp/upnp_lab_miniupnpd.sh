#!/usr/bin/env bash
# Lab: the UPnP client against Debian's miniupnpd as the home router, found by
# multicast SSDP, with IGD v2 (miniupnpd's default) and IGD v1
# (force_igd_desc_v1=yes). The route probe sees the router and then the public
# 5.6.7.1, so each Search runs one level.
#
#   host  192.168.7.20 --+
#                        +-- br0 192.168.7.1 [router: miniupnpd, MASQUERADE] wan0 5.6.7.2 -- 5.6.7.1 [inet]
#   host2 192.168.7.21 --+
#
# Usage: upnp_lab_miniupnpd.sh UPNP_LAB_DRIVER
set -u
driver=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lab/lib.sh"
. "$here/../lab/addresses.sh"
lab_init upnpmd
for tool in miniupnpd upnpc traceroute iptables-legacy; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done

fail=0
check() {  # check DESCRIPTION COMMAND...: runs COMMAND, counts a failure
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what" >&2; fail=1; fi
}

host=$(lab_ns host) || exit 1
host2=$(lab_ns host2) || exit 1
router=$(lab_ns router) || exit 1
inet=$(lab_ns inet) || exit 1
lab_link "$host" eth0 "$LAB_LAN_HOST/24" "$router" lan0 - || exit 1
lab_link "$host2" eth0 192.168.7.21/24 "$router" lan1 - || exit 1
ip -n "$router" link add br0 type bridge || exit 1
ip -n "$router" link set lan0 master br0
ip -n "$router" link set lan1 master br0
ip -n "$router" addr add "$LAB_LAN_ROUTER/24" dev br0
ip -n "$router" link set br0 up
lab_link "$router" wan0 "$LAB_WAN_ROUTER/24" "$inet" eth0 "$LAB_WAN_INET/24" || exit 1
lab_route "$host" default via "$LAB_LAN_ROUTER"
lab_route "$host2" default via "$LAB_LAN_ROUTER"
lab_route "$router" default via "$LAB_WAN_INET"
lab_forward "$router"
# the internet answers the route probe's hop 2 with "network unreachable"
lab_forward "$inet"

# miniupnpd programs legacy iptables: its chains and the NAT go there
mkdir -p "$LAB_DIR/bin"
ln -s "$(command -v iptables-legacy)" "$LAB_DIR/bin/iptables"
lab_exec "$router" env PATH="$LAB_DIR/bin:$PATH" /etc/miniupnpd/iptables_init.sh -i wan0 >"$LAB_DIR/init.log" 2>&1
lab_exec "$router" iptables-legacy -t nat -A POSTROUTING -o wan0 -j MASQUERADE || exit 1

start_router() {  # start_router EXTRA_CONFIG_LINE
    cat > "$LAB_DIR/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=br0
port=5000
enable_upnp=yes
enable_natpmp=no
secure_mode=yes
system_uptime=yes
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
lease_file=$LAB_DIR/upnp.leases
$1
allow 1024-65535 192.168.0.0/16 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
    lab_bg "$router" "$LAB_DIR/miniupnpd.log" miniupnpd -f "$LAB_DIR/miniupnpd.conf" -d -P "$LAB_DIR/miniupnpd.pid"
    router_pid=$LAB_LAST_PID
    # it listens bound to its LAN device ("*%br0:5000")
    local i
    for ((i = 0; i < 50; i++)); do
        ip netns exec "$router" ss -Hltn 'sport = :5000' | grep -q . && return 0
        sleep 0.1
    done
    echo "miniupnpd did not start" >&2
    cat "$LAB_DIR/miniupnpd.log" >&2
    exit 1
}

stop_router() {
    kill "$router_pid" 2>/dev/null
    wait "$router_pid" 2>/dev/null
}

desc_url="http://$LAB_LAN_ROUTER:5000/rootDesc.xml"
description() {  # the router's device description, fetched from the host
    lab_exec "$host" bash -c "exec 3<>/dev/tcp/$LAB_LAN_ROUTER/5000 && printf 'GET /rootDesc.xml HTTP/1.0\r\n\r\n' >&3 && timeout 5 cat <&3"
}
mappings() {  # the router's mappings as upnpc lists them
    lab_exec "$host" upnpc -u "$desc_url" -l 2>/dev/null | grep -E '^ *[0-9]+ (TCP|UDP) '
}
search() {  # search PORT: runs the client's Search from the host, prints its outcome line
    ND_NETNS=$host lab_exec "$host" "$driver" "$@" > "$LAB_DIR/driver.log" 2>&1
    tail -n 1 "$LAB_DIR/driver.log"
}
described_as() { description | grep -q "$1"; }
# (iptables-legacy prints the DNAT target that miniupnpd writes as
# "[unsupported revision]", so only the match is compared)
forwarded() { ip netns exec "$router" iptables-legacy -t nat -S MINIUPNPD | grep -q -- "$1"; }
has_mapping() { mappings | grep -qE "$1"; }
no_mapping() { ! mappings | grep -qE "$1"; }

# --- IGD v2 ------------------------------------------------------------------
start_router ""
check "miniupnpd announces IGD v2" described_as 'InternetGatewayDevice:2'

out=$(search 40001)
check "v2: port mapped, one level, router's WAN address ($out)" test "$out" = "result=0 levels=1 wan=$LAB_WAN_ROUTER"
check "v2: miniupnpd lists the mapping with the program's tag" has_mapping "40001->$LAB_LAN_HOST:40001 +'qptest_1.0.30_[0-9]+'"
check "v2: the router forwards the port in its NAT table" forwarded "--dport 40001 -j DNAT"
check "v2: route probe ran and found the router" grep -q "ProbeRouteIps line = .*($LAB_LAN_ROUTER)" "$LAB_DIR/driver.log"

# stale tagged mappings of this host: one elsewhere (the sweep deletes it), one
# at the wanted port (judged and replaced)
lab_exec "$host" upnpc -u "$desc_url" -e qptest_1.0.30_1000 -a "$LAB_LAN_HOST" 40002 40002 TCP 0 >/dev/null 2>&1
lab_exec "$host" upnpc -u "$desc_url" -e qptest_1.0.30_1000 -a "$LAB_LAN_HOST" 40003 40003 TCP 0 >/dev/null 2>&1
check "v2: stale mappings are in place" has_mapping "40003->.*'qptest_1.0.30_1000'"
out=$(search 40003)
check "v2: wanted port with a stale mapping is mapped ($out)" test "$out" = "result=0 levels=1 wan=$LAB_WAN_ROUTER"
check "v2: the sweep deleted the stale mapping" no_mapping "40002->"
check "v2: the stale mapping at the wanted port was replaced" has_mapping "40003->$LAB_LAN_HOST:40003 +'qptest_1.0.30_[0-9]{6,}'"
check "v2: the fresh mapping of the first search survived the sweep" has_mapping "40001->"

# another LAN client owns the port under its own description
lab_exec "$host2" upnpc -u "$desc_url" -a 192.168.7.21 40004 40004 TCP 60 >/dev/null 2>&1
check "v2: host2 holds port 40004" has_mapping "40004->192.168.7.21:40004"
out=$(search 40004)
check "v2: port owned by another client gives 4 ($out)" test "$out" = "result=4 levels=1 wan=0.0.0.0"
check "v2: the other client's mapping is left alone" has_mapping "40004->192.168.7.21:40004"
stop_router

# --- IGD v1 ------------------------------------------------------------------
start_router "force_igd_desc_v1=yes"
check "miniupnpd announces IGD v1" described_as 'InternetGatewayDevice:1'
out=$(search 40005)
check "v1: port mapped ($out)" test "$out" = "result=0 levels=1 wan=$LAB_WAN_ROUTER"
check "v1: miniupnpd lists the mapping" has_mapping "40005->$LAB_LAN_HOST:40005 +'qptest_1.0.30_[0-9]+'"
out=$(search 40004)
check "v1: port owned by another client gives 4 ($out)" test "$out" = "result=4 levels=1 wan=0.0.0.0"
stop_router

if [ "$fail" != 0 ]; then
    echo "--- last driver log" >&2; cat "$LAB_DIR/driver.log" >&2
    echo "--- miniupnpd log" >&2; tail -n 40 "$LAB_DIR/miniupnpd.log" >&2
fi
exit $fail
