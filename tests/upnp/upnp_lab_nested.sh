#!/usr/bin/env bash
# Lab: nested NAT. The home router is the fake gateway (stock miniupnpd maps
# nothing with a private WAN address, so it cannot be the inner router); it
# reports the private WAN address 10.0.0.5. Search then finds the outer router,
# Debian's miniupnpd, through the route probe (traceroute) and maps the same
# port there to 10.0.0.5: two levels. A second run hides the outer router from
# the probe, so the ".1" of the inner router's WAN network is tried instead.
#
#   host 192.168.7.20 -- lan0 192.168.7.1 [inner: fake gateway, MASQUERADE] mid0 10.0.0.5
#        -- mid1 10.0.0.1 [outer: miniupnpd, MASQUERADE] wan0 5.6.7.2 -- 5.6.7.1 [inet]
#
# Usage: upnp_lab_nested.sh UPNP_LAB_DRIVER FAKE_IGD_MAIN
set -u
driver=$1
fake=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lab/lib.sh"
. "$here/../lab/addresses.sh"
lab_init upnpnest
for tool in miniupnpd upnpc traceroute iptables-legacy; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done

fail=0
check() {  # check DESCRIPTION COMMAND...: runs COMMAND, counts a failure
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what" >&2; fail=1; fi
}

inner_wan=10.0.0.5
outer_lan=10.0.0.1
host=$(lab_ns host) || exit 1
inner=$(lab_ns inner) || exit 1
outer=$(lab_ns outer) || exit 1
inet=$(lab_ns inet) || exit 1
lab_link "$host" eth0 "$LAB_LAN_HOST/24" "$inner" lan0 "$LAB_LAN_ROUTER/24" || exit 1
lab_link "$inner" mid0 "$inner_wan/24" "$outer" mid1 "$outer_lan/24" || exit 1
lab_link "$outer" wan0 "$LAB_WAN_ROUTER/24" "$inet" eth0 "$LAB_WAN_INET/24" || exit 1
lab_route "$host" default via "$LAB_LAN_ROUTER"
lab_route "$inner" default via "$outer_lan"
lab_route "$outer" default via "$LAB_WAN_INET"
lab_forward "$inner"
lab_forward "$outer"
lab_forward "$inet"  # answers the probe with "network unreachable"

mkdir -p "$LAB_DIR/bin"
ln -s "$(command -v iptables-legacy)" "$LAB_DIR/bin/iptables"
lab_exec "$inner" iptables-legacy -t nat -A POSTROUTING -o mid0 -j MASQUERADE || exit 1
lab_exec "$outer" env PATH="$LAB_DIR/bin:$PATH" /etc/miniupnpd/iptables_init.sh -i wan0 >"$LAB_DIR/init.log" 2>&1
lab_exec "$outer" iptables-legacy -t nat -A POSTROUTING -o wan0 -j MASQUERADE || exit 1

cat > "$LAB_DIR/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=mid1
port=5000
enable_upnp=yes
enable_natpmp=no
secure_mode=yes
system_uptime=yes
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07c
lease_file=$LAB_DIR/upnp.leases
allow 1024-65535 10.0.0.0/8 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
lab_bg "$outer" "$LAB_DIR/miniupnpd.log" miniupnpd -f "$LAB_DIR/miniupnpd.conf" -d -P "$LAB_DIR/miniupnpd.pid"
lab_bg "$inner" "$LAB_DIR/fake.log" "$fake" "$LAB_LAN_ROUTER" "$inner_wan"
fake_pid=$LAB_LAST_PID
for ((i = 0; i < 50; i++)); do
    ip netns exec "$outer" ss -Hltn 'sport = :5000' | grep -q . && grep -q ready "$LAB_DIR/fake.log" && break
    sleep 0.1
done

search() {  # search PORT: runs the client's Search from the host, prints its outcome line
    ND_NETNS=$host lab_exec "$host" "$driver" "$@" > "$LAB_DIR/driver.log" 2>&1
    tail -n 1 "$LAB_DIR/driver.log"
}
outer_maps() {  # outer_maps PATTERN: the outer router's mappings, listed from the inner router
    lab_exec "$inner" upnpc -u "http://$outer_lan:5000/rootDesc.xml" -l 2>/dev/null | grep -qE "$1"
}
logged() { grep -qE "$1" "$LAB_DIR/driver.log"; }

out=$(search 40010)
check "two levels, outer router's WAN address ($out)" test "$out" = "result=0 levels=2 wan=$LAB_WAN_ROUTER"
check "route probe found the outer router as hop 2" logged "ProbeRouteIps line = +2 .*\\($outer_lan\\)"
check "second pass asked the outer router for the inner router's WAN address" \
    logged "DoUpnp begin port = 40010,m_localIp = $inner_wan,gateway = $outer_lan \$"
check "outer router maps the port to the inner router" outer_maps "40010->$inner_wan:40010 +'qptest_1.0.30_[0-9]+'"

# the outer router no longer answers the probe: its ".1" is guessed
lab_exec "$outer" iptables-legacy -A OUTPUT -p icmp --icmp-type time-exceeded -j DROP
out=$(search 40011)
check "two levels through the guessed gateway ($out)" test "$out" = "result=0 levels=2 wan=$LAB_WAN_ROUTER"
check "hop 2 was silent" logged "ProbeRouteIps line = +2  \\* \\* \\*"
check "outer router maps the guessed pass's port" outer_maps "40011->$inner_wan:40011"

kill -TERM "$fake_pid" 2>/dev/null
wait "$fake_pid" 2>/dev/null
check "inner (fake) router holds both mappings for the host" \
    test "$(grep -cE "^mapping (40010|40011) TCP $LAB_LAN_HOST " "$LAB_DIR/fake.log")" = 2

if [ "$fail" != 0 ]; then
    echo "--- last driver log" >&2; cat "$LAB_DIR/driver.log" >&2
    echo "--- fake gateway" >&2; cat "$LAB_DIR/fake.log" >&2
    echo "--- miniupnpd log" >&2; tail -n 30 "$LAB_DIR/miniupnpd.log" >&2
fi
exit $fail
