#!/usr/bin/env bash
# A dual-stack host with public IPv4 and IPv6 addresses: both families in one
# command. --json (and --summary) make the IPv4 runs and, side by side in a
# child of the command, one IPv6 run, reported in "v6".
#   both       --json: the IPv4 findings and v6 with exactly its six fields
#   summary    --summary: the same in lines, the IPv6 line included
#   signal     the IPv6 connect-back never arrives, SIGTERM to the command
#              while the IPv6 side waits with its ip6tables rule in place:
#              no answer, status 0, and once the IPv6 side has ended (it gets
#              SIGTERM when the command ends) no tagged rule in either family
#   no-v6      the global IPv6 address removed: v6 is null
#
#   dual_stack.sh NATDETECT SERVER
set -u
. "$(dirname "$0")/common.sh"
scenario_init dual "$1" "$2"
scenario_need_binaries

scenario_up home_inet
scenario_up lab_topo_stun
scenario_up home_server "$NATDETECT_SERVER"
scenario_up lab_topo_public_host pubhost
h=$LAB_HOST_NS

detect "$h" both --json
expect_json both raw_nat 0
expect_json both reachable true
expect_json both public_ip "\"$LAB_PUB_HOST\""
expect_json both host_firewall '"opened"'
expect_json both v6.reachable true
expect_json both v6.public_ip "\"$LAB_V6_HOST\""
expect_json both v6.hint 0
expect_json both v6.connection_from "\"$LAB_V6_INET\""
expect_json both v6.host_firewall '"opened"'
fields=$(python3 -c 'import json,sys; print(",".join(json.load(open(sys.argv[1]))["v6"]))' "$LAB_DIR/both.out" 2>&1)
sc_check "v6 has exactly its six fields ($fields)" \
    test "$fields" = "reachable,public_ip,hint,listen_port,connection_from,host_firewall"
expect_no_tagged_rules "$h"

detect "$h" summary --summary
expect_log summary "Reachable:      yes: a connection from $LAB_PUB_INET reached TCP port"
expect_log summary "IPv6:           yes: a connection from $LAB_V6_INET reached TCP port"
expect_no_log summary "Build at"

# the IPv6 connect-back never arrives: the IPv6 side waits with its rule
ip netns exec "$LAB_INET_NS" ip6tables -I OUTPUT -p tcp --syn -d "$LAB_V6_HOST" -j DROP
mapfile -t settings < <(lab_topo_settings "$HOME_SIGN_KEY" "$LAB_STUN_B:$LAB_STUN_PORT")
ip netns exec "$h" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin NIC="$LAB_HOST_IF" "${settings[@]}" \
    "$NATDETECT" --json > "$LAB_DIR/signal.out" 2> "$LAB_DIR/signal.err" &  # (iptables may complain on stderr)
pid=$!
v6_rule=0
for ((i = 0; i < 100; i++)); do
    if ip netns exec "$h" ip6tables -S INPUT 2>/dev/null | grep -q zel_nat_; then v6_rule=1; break; fi
    sleep 0.05
done
sc_check "the IPv6 side's rule is in place before the signal" test "$v6_rule" = 1
kill -TERM "$pid"
wait "$pid"
rc=$?
sc_check "SIGTERM: the command ends with status 0 ($rc) without an answer" \
    test "$rc/$(cat "$LAB_DIR/signal.out")" = "0/"
for ((i = 0; i < 100; i++)); do
    [ -z "$(ip netns pids "$h" 2>/dev/null)" ] && break
    sleep 0.05
done
sc_check "the IPv6 side ended with the command" test -z "$(ip netns pids "$h" 2>/dev/null)"
expect_no_tagged_rules "$h"
ip netns exec "$LAB_INET_NS" ip6tables -D OUTPUT -p tcp --syn -d "$LAB_V6_HOST" -j DROP

ip -n "$h" -6 addr del "$LAB_V6_HOST/64" dev "$LAB_HOST_IF"
detect "$h" no-v6 --json
expect_json no-v6 reachable true
expect_json no-v6 v6 null
expect_no_tagged_rules "$h"
scenario_end
