#!/usr/bin/env bash
# A host with the usual stateful desktop firewall (INPUT policy DROP, loopback
# and ESTABLISHED,RELATED accepted) behind a full-cone router with UPnP. The
# answers to the STUN test's tests II and III come from another address or
# port than the requests went to; without the run's UDP rules for the test's
# two ports the host itself would drop them and the full cone would read as
# port-restricted (raw 3).
#   opened     the run opens the two UDP ports during the test: full cone
#              (raw 1, endpoint-independent filtering) and reachable
#   json       the same through --json: the behaviour words, host_firewall
#              "opened", p2p "inbound", no advice
#   unchanged  an iptables that refuses UDP rules (first on PATH): the test
#              reads port-restricted (raw 3) and --json says host_firewall
#              "unchanged", with the advice that the reading may be the host's
# The host's own rules are as before after every run, no tagged rule is left.
#
#   desktop_firewall.sh NATDETECT SERVER
set -u
. "$(dirname "$0")/common.sh"
scenario_init desktop "$1" "$2"
scenario_need_binaries

scenario_up home_inet
scenario_up lab_topo_stun
scenario_up home_server "$NATDETECT_SERVER"
scenario_up home_router full-cone
scenario_up home_upnp
h=$HOME_HOST

ip netns exec "$h" iptables -A INPUT -i lo -j ACCEPT
ip netns exec "$h" iptables -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
ip netns exec "$h" iptables -P INPUT DROP
ip netns exec "$h" iptables -S > "$LAB_DIR/rules.before"
rules_kept() {
    ip netns exec "$h" iptables -S > "$LAB_DIR/rules.after"
    sc_check "the host's own rules are as before ($1)" cmp -s "$LAB_DIR/rules.before" "$LAB_DIR/rules.after"
}

detect "$h" opened
expect_answer opened '{"nat":0}{"raw_nat":1}'
expect_log opened "-I INPUT -p udp --dport"
expect_log opened "-D INPUT -p udp --dport"
expect_no_tagged_rules "$h"
rules_kept opened

detect "$h" json --json
expect_json json raw_nat 1
expect_json json reachable true
expect_json json mapping '"endpoint-independent"'
expect_json json filtering '"endpoint-independent"'
expect_json json host_firewall '"opened"'
expect_json json p2p '"inbound"'
expect_json json advice '[]'
expect_no_tagged_rules "$h"
rules_kept json

# an iptables that refuses the UDP rules: the host's own filter stays shut
mkdir -p "$LAB_DIR/refusing-bin"
cat > "$LAB_DIR/refusing-bin/iptables" <<'SH'
#!/bin/sh
case " $* " in *" -I INPUT -p udp "*) echo "iptables: refused by the lab" >&2; exit 1 ;; esac
PATH=/usr/sbin:/usr/bin:/sbin:/bin exec iptables "$@"
SH
chmod +x "$LAB_DIR/refusing-bin/iptables"
HOME_WRAP="env PATH=$LAB_DIR/refusing-bin:/usr/sbin:/usr/bin:/sbin:/bin" detect "$h" unchanged --json
expect_json unchanged raw_nat 3
expect_json unchanged filtering '"address-and-port-dependent"'
expect_json unchanged host_firewall '"unchanged"'
expect_json_has unchanged advice "The host's own firewall could not be opened"
expect_no_tagged_rules "$h"
rules_kept unchanged
expect_server_tokens 3 3
scenario_end
