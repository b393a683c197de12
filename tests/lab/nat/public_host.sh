#!/usr/bin/env bash
# A host with public IPv4 and IPv6 addresses straight on the internet, four
# runs in the same lab:
#   open      no NAT, no packet filter: {"nat":0}{"raw_nat":0}
#   filtered  the host's own iptables drop unsolicited packets: natdetect's
#             tagged ACCEPT rules open the STUN test's UDP ports and the listen
#             port, so the network reads as it is, open: {"nat":0}{"raw_nat":0}
#   on-way    besides, the internet drops unsolicited UDP towards the host (a
#             filter on the way): STUN reads "firewalled": {"nat":0}{"raw_nat":5}
#   ipv6      -6 with ip6tables dropping unsolicited packets: the services over
#             IPv6, the tagged rule in ip6tables: {"nat":0}{"raw_nat":6}
#
#   public_host.sh NATDETECT SERVER
set -u
. "$(dirname "$0")/common.sh"
scenario_init public "$1" "$2"
scenario_need_binaries

scenario_up home_inet
scenario_up lab_topo_stun
scenario_up home_server "$NATDETECT_SERVER"
scenario_up lab_topo_public_host pubhost
h=$LAB_HOST_NS

detect "$h" open
expect_answer open '{"nat":0}{"raw_nat":0}'
expect_log open "publicIp = $LAB_PUB_HOST"
expect_no_log open "DoUpnp"
expect_no_tagged_rules "$h"

# a host firewall: only answers and loopback get in
ip netns exec "$h" iptables -P INPUT DROP
ip netns exec "$h" iptables -A INPUT -i lo -j ACCEPT
ip netns exec "$h" iptables -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
ip netns exec "$h" ip6tables -P INPUT DROP
ip netns exec "$h" ip6tables -A INPUT -i lo -j ACCEPT
ip netns exec "$h" ip6tables -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
ip netns exec "$h" ip6tables -A INPUT -p ipv6-icmp -j ACCEPT

ip netns exec "$h" iptables -S > "$LAB_DIR/rules.before"
detect "$h" filtered
expect_answer filtered '{"nat":0}{"raw_nat":0}'
expect_log filtered "-I INPUT -p udp --dport"
expect_no_tagged_rules "$h"
ip netns exec "$h" iptables -S > "$LAB_DIR/rules.after"
sc_check "the host's own rules are as before" cmp -s "$LAB_DIR/rules.before" "$LAB_DIR/rules.after"

# a filter on the way: only answers to what the host sent reach it by UDP
ip netns exec "$LAB_INET_NS" iptables -A OUTPUT -d "$LAB_PUB_HOST" -p udp -m conntrack --ctstate NEW -j DROP
detect "$h" on-way
expect_answer on-way '{"nat":0}{"raw_nat":5}'
expect_no_tagged_rules "$h"
ip netns exec "$LAB_INET_NS" iptables -D OUTPUT -d "$LAB_PUB_HOST" -p udp -m conntrack --ctstate NEW -j DROP

detect "$h" ipv6 -6
expect_answer ipv6 '{"nat":0}{"raw_nat":6}'
expect_log ipv6 "publicIp = $LAB_V6_HOST"
expect_no_tagged_rules "$h"
expect_server_tokens 4 4
scenario_end
