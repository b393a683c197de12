#!/usr/bin/env bash
# Whole runs of the natdetect command in a lab: a host with a public address,
# coturn as the STUN server and the stand-in services in the "internet"
# namespace. One scenario per call:
#
#   whole_run.sh NATDETECT STANDIN SCENARIO
#
# Scenarios: reach unreach reported status403 connfail lanpeer ipv6 portbusy nonic sigterm json json_unreach
#            json_sigterm noroot unset_services watch watch_sigterm
# Exit 0 when every check of the scenario holds, 1 otherwise, 77 when not root.
# ND_SHOW=1 prints the run's output and the service records also on success.
set -u
natdetect=$1 standin=$2 scenario=$3
here=$(cd "$(dirname "$0")" && pwd)
lab=$(cd "$here/../lab" && pwd)
. "$lab/lib.sh"
. "$lab/topology.sh"

KEY=0f1e2d3c4b5a69
# the command's version ("natdetect X.Y.Z"; runs nothing); cli_test.sh checks it
version=$(env -u NIC "$natdetect" --version) && version=${version#natdetect }
failures=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
has() { grep -qF -- "$1" "$2"; }
count() { grep -cF -- "$1" "$2"; }
ends_with() { [ "$(tail -c ${#1} "$2")" = "$1" ]; }

lab_init app
lab_topo_inet && lab_topo_public_host || exit 1
host=$LAB_HOST_NS inet=$LAB_INET_NS
lab_topo_export "$KEY"
out=$LAB_DIR/out svc=$LAB_DIR/svc.log
touch "$svc"

# start_standin ARGS...: the stand-in services on port 80 of LAB_SVC and LAB_V6_SVC
start_standin() {
    lab_bg "$inet" "$LAB_DIR/standin.err" "$standin" --listen "$LAB_SVC" --listen "[$LAB_V6_SVC]:80" \
        --key "$KEY" --log "$svc" "$@"
    lab_wait_tcp "$inet" "$LAB_SVC" 80 || { echo "stand-in did not start"; cat "$LAB_DIR/standin.err"; exit 1; }
}
# run_natdetect ENV...: one run of the command in the host namespace (under
# ND_AS, a command prefix such as $unprivileged); rc in $rc
run_natdetect() {
    ip netns exec "$host" ${ND_AS:-} env "$@" "$natdetect" ${ND_ARGS:-} > "$out" 2> "$LAB_DIR/err"
    rc=$?
}
# an ordinary user without capabilities (nobody)
unprivileged="setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all"
# json_fields PYTHON_EXPRESSIONS...: each must hold for the object o in $out
json_fields() {
    python3 - "$out" "$@" <<'PY'
import json, sys
o = json.load(open(sys.argv[1]))
bad = [e for e in sys.argv[2:] if not eval(e)]
print(bad or "", file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}
# the answer and the state every finished run must leave behind
common_checks() {  # common_checks JSON RUNS
    check "exit status 0" [ "$rc" = 0 ]
    check "answer $1 is the last output" ends_with "$1" "$out"
    check "$2 per-run line(s)" [ "$(grep -cE '^ipv[46] nat, result' "$out")" = "$2" ]
    check "no tagged rule left" [ "$(lab_tagged_rules "$host")" = 0 ]
    check "signing key never shown" bash -c "! grep -qF '$KEY' '$out' '$LAB_DIR/err'"
    check "every request token valid" bash -c "! grep -E 'token=(bad|stale)' '$svc'"
    check "version line first" [ "$(head -n1 "$out")" = "version: $version" ]
    check "Build at line" grep -qE 'Build at [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4} [0-9:]{8},ver = 1\.0\.30$' "$out"
}
# the port the run listened on, from the address query it sent from that port
query_port() { sed -n 's/^get_addr .* port=\([0-9]*\) .*/\1/p' "$svc" | head -n1; }
conn_ports() { sed -n 's/^tcpconn .*http_port=\([0-9]*\) .*/\1/p' "$svc" | tr '\n' ' '; }
# drop_stun_b: the second STUN address's answers dropped on the way (a filter
# in the internet: the run opens the host's own filter for its STUN test)
drop_stun_b() { ip netns exec "$inet" iptables -A OUTPUT -s "$LAB_STUN_B" -d "$LAB_PUB_HOST" -p udp -j DROP; }
# start_waiting_run ARGS...: the command in the background against a silent
# address query service that never connects back; returns once the run waits
# for the connection (its pid in $pid)
start_waiting_run() {
    lab_topo_stun "$inet" || exit 1
    start_standin --addr-mode silent --no-connect
    ip netns exec "$host" env "$@" > "$out" 2> "$LAB_DIR/err" &
    pid=$!
    for _ in $(seq 150); do grep -q '^tcpconn' "$svc" && break; sleep 0.1; done
    sleep 0.3
    check "natdetect itself runs under that pid" [ "$(cat /proc/$pid/comm 2>/dev/null)" = natdetect ]
    check "rule present during the wait" [ "$(lab_tagged_rules "$host")" = 1 ]
}
# no_global_ipv6: the host keeps only its link-local IPv6 address
no_global_ipv6() { ip -n "$host" -6 addr del "$LAB_V6_HOST/64" dev "$LAB_HOST_IF"; }
# term_run: SIGTERM to $pid and its exit status in $rc; bounded: a run that
# ignores SIGTERM is killed and fails the checks
term_run() {
    kill -TERM "$pid"
    for _ in $(seq 100); do case "$(ps -o stat= -p "$pid")" in Z* | "") break ;; esac; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid"
    rc=$?
}

case "$scenario" in
reach)
    # reachable through the run's own ACCEPT rule (default-deny filter);
    # the address answer carries port + 65536; the connect-back sends junk
    lab_topo_host_filter "$host"
    lab_topo_stun "$inet" || exit 1
    start_standin --addr-mode big --connect-from "$LAB_SVC" --junk
    run_natdetect NIC=eth0
    common_checks '{"nat":0}{"raw_nat":0}' 1
    p=$(query_port)
    check "query left from the listen port, rule for it" has "--dport $p -j ACCEPT -m comment --comment zel_nat_" "$out"
    check "port beyond 65535 cut to the listen port" [ "$(conn_ports)" = "$p " ]
    check "interface setting logged" has "specialNetcard eth0" "$out"
    check "local ip and raw code" has "local ip is $LAB_PUB_HOST,rawNat = 0" "$out"
    check "answer logged" has "get_addr = {\"port\":$((p + 65536)),\"ip\":\"$LAB_PUB_HOST\"}" "$out"
    check "connection accepted" has "Accept connection from outside ${LAB_SVC}_" "$out"
    check "final line" has "finalNat = 0,hintResult = 0,publicIp = $LAB_PUB_HOST" "$out"
    check "connect-back reached the port" has "connect $LAB_PUB_HOST:$p from $LAB_SVC result=ok" "$svc"
    check "connect-back header sent" has "uid=ok" "$svc"
    ;;
unreach)
    # no connection ever comes: two runs, nat = raw (firewalled: 5)
    drop_stun_b
    lab_topo_stun "$inet" || exit 1
    start_standin --addr-mode noip --no-connect
    run_natdetect NIC=
    common_checks '{"nat":5}{"raw_nat":5}' 2
    check "per-run lines" has "ipv4 nat, result: 0, i = 1, nat: 5, raw_nat: 5 " "$out"
    check "accept wait ran out twice" [ "$(count "Accept connection from outside fail" "$out")" = 2 ]
    check "answer without ip leaves publicIp empty" grep -qE 'finalNat = 5,hintResult = 0,publicIp = $' "$out"
    check "no interface setting logged" bash -c "! grep -q specialNetcard '$out'"
    check "two queries, two requests" [ "$(grep -c '^get_addr' "$svc")/$(grep -c '^tcpconn' "$svc")" = 2/2 ]
    check "each request asked for the outcome" [ "$(count ' outcome=1' "$svc")" = 2 ]
    check "a service that reports none: the whole wait" bash -c "! grep -q 'no connection can come' '$out'"
    ;;
reported)
    # the service reports how its connect-back ended: "refused" ends the
    # accept wait at once, "connected" with nothing accepted (a middlebox
    # answered) waits as without a report; the codes and lines are the same
    drop_stun_b
    lab_topo_stun "$inet" || exit 1
    start_standin --addr-mode noip --no-connect --report refused
    run_natdetect NIC=
    common_checks '{"nat":5}{"raw_nat":5}' 2
    check "refused: the wait ended, twice" [ "$(count "ConnDetect outcome: no connection can come" "$out")" = 2 ]
    check "the reported outcome logged" has "NotifyConnectDetect port $(query_port) connect-back refused" "$out"
    check "accept wait line kept" [ "$(count "Accept connection from outside fail" "$out")" = 2 ]
    kill "$LAB_LAST_PID"; wait "$LAB_LAST_PID" 2>/dev/null
    : > "$svc"
    start_standin --addr-mode noip --no-connect --report connected
    run_natdetect NIC=
    common_checks '{"nat":5}{"raw_nat":5}' 2
    check "connected, nothing accepted: the whole wait" bash -c "! grep -q 'no connection can come' '$out'"
    check "accept wait ran out twice" [ "$(count "Accept connection from outside fail" "$out")" = 2 ]
    ;;
status403)
    # garbage address answer, connect-back refused with 403: hint 4, no wait
    lab_topo_stun "$inet" || exit 1
    start_standin --addr-mode garbage --conn-status 403
    run_natdetect NIC=eth0
    common_checks '{"nat":0}{"raw_nat":0}' 1
    check "per-run line" has "ipv4 nat, result: 4, i = 0, nat: 0, raw_nat: 0 " "$out"
    check "no port in the answer" has "getExtPortResult false" "$out"
    check "hint 4 line" has "ConnDetect status not 200 OK.Please check your local time!" "$out"
    check "one request, for the listen port" [ "$(conn_ports)" = "$(query_port) " ]
    check "no accept wait" bash -c "! grep -q 'Accept connection' '$out'"
    ;;
connfail)
    # the address query host does not resolve; the connect-back service closes
    # without answering, twice: hint 3
    lab_topo_stun "$inet" || exit 1
    start_standin --conn-status 0
    export NAT_ADDR_URL="http://$LAB_SVC_DEAD_NAME/get_addr"
    run_natdetect NIC=eth0 PORT=3333
    common_checks '{"nat":0}{"raw_nat":0}' 1
    check "per-run line" has "ipv4 nat, result: 3, i = 0, nat: 0, raw_nat: 0 " "$out"
    check "no address query made" bash -c "! grep -q '^get_addr' '$svc'"
    check "query failure logged" has "getExtPortResult false" "$out"
    check "request repeated once, listen port" [ "$(conn_ports)" = "3333 3333 " ]
    check "hint 3 line" has "ConnDetect http request fail.Please check your network!" "$out"
    ;;
lanpeer)
    # the connection comes from a LAN address: hint 6, nat stays raw; the
    # answer names another port, so the listen port is asked for first
    drop_stun_b
    lab_topo_stun "$inet" || exit 1
    start_standin --addr-mode shifted --connect-from "$LAB_SVC_LAN"
    run_natdetect NIC=eth0
    common_checks '{"nat":5}{"raw_nat":5}' 2
    check "per-run lines" has "ipv4 nat, result: 6, i = 1, nat: 5, raw_nat: 5 " "$out"
    check "hint 6 line twice" [ "$(count "Accept connection from lanip ${LAB_SVC_LAN}_" "$out")" = 2 ]
    p=$(query_port)
    check "listen port first, then the answer's port" [ "$(conn_ports | cut -d' ' -f1,2)" = "$p $((p + 1))" ]
    ;;
ipv6)
    # IPv6 mode: no STUN, ip6tables rule, a public IPv6 peer makes nat 0
    lab_topo_host_filter "$host"
    start_standin --connect-from "$LAB_V6_SVC"
    ND_ARGS=-6 run_natdetect NIC=
    common_checks '{"nat":0}{"raw_nat":6}' 1
    check "param line" has "param TIME=0, PORT=0, NIC=, ipv6=1" "$out"
    check "per-run line" has "ipv6 nat, result: 0, i = 0, nat: 0 " "$out"
    check "no STUN classification" bash -c "! grep -q 'local ip is' '$out'"
    check "ip6tables rule" has "[ip6tables -t filter -I INPUT -p tcp --dport $(query_port) -j ACCEPT" "$out"
    check "query over IPv6" grep -q "^get_addr peer=$LAB_V6_HOST " "$svc"
    check "connection accepted" has "Accept connection from outside ${LAB_V6_SVC}_" "$out"
    check "final line" has "finalNat = 0,hintResult = 0,publicIp = $LAB_V6_HOST" "$out"
    ;;
portbusy)
    # PORT=70000 is port 4464, already taken: both attempts retry, no request
    lab_topo_stun "$inet" || exit 1
    start_standin
    lab_bg "$host" "$LAB_DIR/holder.err" "$standin" --listen 0.0.0.0:4464
    lab_wait_tcp "$host" 0.0.0.0 4464 || exit 1
    run_natdetect NIC=eth0 PORT=70000 TIME=1612178903
    common_checks '{"nat":0}{"raw_nat":0}' 1
    check "param line" has "param TIME=1612178903, PORT=70000, NIC=eth0, ipv6=0" "$out"
    check "server time below the floor ignored" bash -c "! grep -q 'Init server time' '$out'"
    check "fixed port is the low 16 bits" has "specialListenPort 4464" "$out"
    check "both attempts failed to bind" [ "$(count "bind port 4464 fail,error = Address already in use" "$out")" = 2 ]
    check "the busy port named, each time" \
        [ "$(count "listen port 4464 is already in use on this host: natdetect tests a temporary listener" "$out")" = 2 ]
    check "no TCP rule inserted (only the STUN test's UDP rules)" bash -c "! grep -q -- '-I INPUT -p tcp' '$out'"
    check "no service request" [ ! -s "$svc" ]
    check "per-run line" has "ipv4 nat, result: 0, i = 0, nat: 0, raw_nat: 0 " "$out"
    ND_ARGS=--json run_natdetect NIC=eth0 PORT=4464
    check "json: busy port" json_fields 'o["listen_port"] == 4464' 'o["listen_port_busy"] is True' \
        'o["reachable"] is False' 'o["advice"][-1].startswith("TCP port 4464 was already in use on this host")'
    ;;
nonic)
    start_standin
    ip netns exec "$host" env -u NIC "$natdetect" > "$out" 2> "$LAB_DIR/err"
    rc=$?
    check "exit status 1" [ "$rc" = 1 ]
    check "exact output" [ "$(cat "$out")" = "$(printf 'version: %s\nenv NIC notfound' "$version")" ]
    check "no service request" [ ! -s "$svc" ]
    ;;
sigterm)
    # an address query service that never answers delays the run only by its
    # bounded reads; SIGTERM during the accept wait: exit 0, no answer, the
    # rule is removed
    start_waiting_run NIC=eth0 TIME=2000000000 "$natdetect"
    check "silent address service given up" has "getExtPortResult false" "$out"
    check "rule tagged with the server time" bash -c \
        "ip netns exec '$host' iptables -S INPUT | grep -qE 'zel_nat_20000000[0-9]{2}'"
    term_run
    check "exit status 0" [ "$rc" = 0 ]
    check "signal logged" has "receive SIG 15" "$out"
    check "no answer printed" bash -c "! grep -qF '{\"nat\"' '$out'"
    check "no tagged rule left" [ "$(lab_tagged_rules "$host")" = 0 ]
    ;;
sigterm_stun)
    # no STUN server answers, so the classification (on a thread of its own)
    # runs out its schedule with its two UDP rules in place; SIGTERM then,
    # while the run's thread waits for it: exit 0, every rule removed
    start_standin --no-connect
    ip netns exec "$host" env NIC=eth0 "$natdetect" > "$out" 2> "$LAB_DIR/err" &
    pid=$!
    for _ in $(seq 50); do [ "$(lab_tagged_rules "$host")" = 2 ] && break; sleep 0.1; done
    check "the STUN test's two UDP rules in place" [ "$(lab_tagged_rules "$host")" = 2 ]
    check "still classifying" bash -c "! grep -q 'local ip is' '$out'"
    term_run
    check "exit status 0" [ "$rc" = 0 ]
    check "signal logged" has "receive SIG 15" "$out"
    check "no answer printed" bash -c "! grep -qF '{\"nat\"' '$out'"
    check "no tagged rule left" [ "$(lab_tagged_rules "$host")" = 0 ]
    ;;
json)
    # --json on the reach setup: one JSON object on stdout and nothing else
    lab_topo_host_filter "$host"
    lab_topo_stun "$inet" || exit 1
    start_standin --connect-from "$LAB_SVC"
    # -i and -p stand for NIC and PORT; an unknown argument is named and ignored
    ND_ARGS="--json -i eth0 -p 3999 --bogus" run_natdetect -u NIC PORT=1234
    check "exit status 0" [ "$rc" = 0 ]
    check "the unknown argument named" has 'natdetect: unknown argument "--bogus" ignored' "$LAB_DIR/err"
    check "one line of output" [ "$(wc -l < "$out")" = 1 ]
    check "no tagged rule left" [ "$(lab_tagged_rules "$host")" = 0 ]
    check "signing key never shown" bash -c "! grep -qF '$KEY' '$out' '$LAB_DIR/err'"
    check "the object's fields" python3 - "$out" "$LAB_PUB_HOST" "$LAB_SVC" "$version" <<'PY'
import json, sys
o = json.load(open(sys.argv[1]))
want = {"version": sys.argv[4], "nat": 0, "raw_nat": 0, "nat_type": "open internet", "reachable": True,
        "hint": 0, "hint_text": "nothing noteworthy", "ipv6": False, "runs": 1, "local_ip": sys.argv[2],
        "public_ip": sys.argv[2], "external_port": 3999, "listen_port": 3999, "map_method": "none",
        "upnp_levels": 0, "mapped_port": 0, "connection_arrived": True, "connection_public": True,
        "connection_from": sys.argv[3], "listen_port_busy": False, "host_firewall": "opened"}
bad = {k: (o.get(k), v) for k, v in want.items() if o.get(k) != v}
# the host has a global IPv6 address: the IPv6 side's six fields beside
six = ["reachable", "public_ip", "hint", "listen_port", "connection_from", "host_firewall"]
ok = not bad and o["connection_from_port"] > 0 and 0 < o["duration_ms"] < 60000 and list(o["v6"]) == six
print(bad or "", file=sys.stderr)
sys.exit(0 if ok else 1)
PY
    check "connect-back reached the port" has "connect $LAB_PUB_HOST:3999 from $LAB_SVC result=ok" "$svc"
    ;;
json_unreach)
    # --json when nothing reaches the host: two runs, the second one answers;
    # a host without a global IPv6 address makes no IPv6 run beside them
    no_global_ipv6
    drop_stun_b
    lab_topo_stun "$inet" || exit 1
    start_standin --addr-mode noip --no-connect
    ND_ARGS="--json" run_natdetect NIC=
    check "exit status 0" [ "$rc" = 0 ]
    check "no tagged rule left" [ "$(lab_tagged_rules "$host")" = 0 ]
    check "the object's fields" python3 - "$out" <<'PY'
import json, sys
o = json.load(open(sys.argv[1]))
want = {"nat": 5, "raw_nat": 5, "nat_type": "no NAT, but a firewall drops unsolicited traffic",
        "reachable": False, "runs": 2, "public_ip": "", "connection_arrived": False,
        "connection_from": "", "connection_from_port": 0, "v6": None}
bad = {k: (o.get(k), v) for k, v in want.items() if o.get(k) != v}
print(bad or "", file=sys.stderr)
# an answer with a port but no address: the port counts, the address stays empty
sys.exit(0 if not bad and o["external_port"] == o["listen_port"] > 0 else 1)
PY
    check "two queries, two requests" [ "$(grep -c '^get_addr' "$svc")/$(grep -c '^tcpconn' "$svc")" = 2/2 ]
    check "the object names the second run's port" \
        grep -q "\"listen_port\":$(sed -n 's/^get_addr .* port=\([0-9]*\) .*/\1/p' "$svc" | tail -n1)," "$out"
    ;;
json_sigterm)
    # --json runs through the C interface, whose run hands a signal on to the
    # command after its clean-up: SIGTERM during the accept wait still ends
    # the command with status 0, no output and the rule removed (the IPv6
    # side's signal is nat_lab_dual_stack's)
    no_global_ipv6
    start_waiting_run NIC=eth0 "$natdetect" --json
    term_run
    check "exit status 0" [ "$rc" = 0 ]
    check "no output" [ ! -s "$out" ]
    check "no tagged rule left" [ "$(lab_tagged_rules "$host")" = 0 ]
    ;;
noroot)
    # an ordinary user: no CAP_NET_ADMIN, so no iptables command at all, said
    # once; the STUN test, the services and the connect-back work as for root
    lab_topo_stun "$inet" || exit 1
    start_standin --connect-from "$LAB_SVC"
    ip netns exec "$host" $unprivileged "$natdetect" --version > /dev/null 2>&1 ||
        { echo "skip: user 65534 cannot run $natdetect (a folder on its path is closed to others)"; exit 77; }
    ND_AS=$unprivileged run_natdetect NIC=eth0
    common_checks '{"nat":0}{"raw_nat":0}' 1
    check "said once" [ "$(count "firewall rules skipped: no CAP_NET_ADMIN (not root)" "$out")" = 1 ]
    check "no firewall command ran" bash -c "! grep -qE '\[ip6?tables |^line: ' '$out'"
    check "no iptables error" bash -c "! grep -qiE 'permission denied|must be root|iptables' '$LAB_DIR/err'"
    check "STUN classification as root's" has "local ip is $LAB_PUB_HOST,rawNat = 0" "$out"
    check "connection accepted" has "Accept connection from outside ${LAB_SVC}_" "$out"
    ND_AS=$unprivileged ND_ARGS=--summary run_natdetect NIC=eth0
    check "summary: host firewall unchanged" has "Host firewall:  unchanged" "$out"
    check "summary: what root adds" has "Advice: natdetect ran without root (no CAP_NET_ADMIN)" "$out"
    ND_AS=$unprivileged ND_ARGS=--json run_natdetect NIC=eth0
    check "json: right answer, firewall unchanged, root advised" json_fields \
        'o["nat"] == 0 and o["raw_nat"] == 0 and o["reachable"] is True' 'o["host_firewall"] == "unchanged"' \
        'o["advice"] == [a for a in o["advice"] if a.startswith("natdetect ran without root")] != []' \
        'o["v6"]["host_firewall"] == "unchanged"'
    ;;
unset_services)
    # the address query and connect-back URLs still the built-in placeholder
    # (a name under .invalid): said plainly, reachability not tested, one run;
    # a configured name that does not resolve keeps the specified two runs
    drop_stun_b
    lab_topo_stun "$inet" || exit 1
    unset_urls="-u NAT_ADDR_URL -u NAT_CONNECT_URL -u NAT_SIGN_KEY"
    # shellcheck disable=SC2086
    run_natdetect $unset_urls NIC=eth0
    common_checks '{"nat":5}{"raw_nat":5}' 1
    check "per-run line: hint 3" has "ipv4 nat, result: 3, i = 0, nat: 5, raw_nat: 5 " "$out"
    check "said plainly, once" [ "$(count "services not set up: NAT_ADDR_URL and NAT_CONNECT_URL still name the built-in placeholder natdetect-service.invalid, which never resolves; run a natdetect-server of your own (natdetect-server(8)) and set NAT_ADDR_URL, NAT_CONNECT_URL and NAT_SIGN_KEY; reachability is not tested" "$out")" = 1 ]
    check "the specified line, then what happened" bash -c "grep -A1 'GetHostByName natdetect-service.invalid timeout' '$out' |
        grep -q 'SyncHttpGet the name natdetect-service.invalid did not resolve (no time-out'"
    check "hint 3 line kept" has "ConnDetect http request fail.Please check your network!" "$out"
    # shellcheck disable=SC2086
    ND_ARGS=--json run_natdetect $unset_urls NIC=eth0
    check "json: one run, not tested, what to configure" json_fields 'o["runs"] == 1' 'o["reachable"] is None' \
        'o["hint"] == 3' 'o["v6"]["reachable"] is None' \
        'any(a.startswith("The address query and connect-back services are not set up") and "NAT_SIGN_KEY" in a and "natdetect-server(8)" in a for a in o["advice"])'
    # shellcheck disable=SC2086
    ND_ARGS=--summary run_natdetect $unset_urls NIC=eth0
    check "summary: not tested" has "Reachable:      not tested: the connect-back service is not set up" "$out"
    run_natdetect NIC=eth0 NAT_ADDR_URL="http://$LAB_SVC_DEAD_NAME/get_addr" \
        NAT_CONNECT_URL="http://$LAB_SVC_DEAD_NAME/tcpconn"
    common_checks '{"nat":5}{"raw_nat":5}' 2
    check "a configured name: no such line" bash -c "! grep -q 'services not set up' '$out'"
    ND_ARGS=--json run_natdetect NIC=eth0 NAT_CONNECT_URL="http://$LAB_SVC_DEAD_NAME/tcpconn"
    check "json: configured name, two runs, not reachable" json_fields 'o["runs"] == 2' 'o["reachable"] is False' \
        '"services are not set up" not in " ".join(o["advice"])'
    ;;
watch)
    # --every: a line per detection, "changed" on the first and when the
    # answer changes; the interval is at least 30 s; SIGTERM between two
    # detections ends the watch with status 0 and nothing left
    lab_topo_stun "$inet" || exit 1
    start_standin --connect-from "$LAB_SVC"
    ip netns exec "$host" env NIC=eth0 "$natdetect" --json --every 5 > "$out" 2> "$LAB_DIR/err" &
    pid=$!
    for _ in $(seq 150); do [ -s "$out" ] && break; sleep 0.1; done
    check "interval raised to 30" has "--every 5 is below the minimum: a detection every 30 seconds" "$LAB_DIR/err"
    check "first line: reachable, changed" json_fields 'o["reachable"] is True and o["changed"] is True'
    # the service stops connecting back and says so at once: the next
    # detection's answer differs
    kill "$LAB_LAST_PID"; wait "$LAB_LAST_PID" 2>/dev/null
    start_standin --addr-mode noip --no-connect --report refused
    check "no second line before 25 s" bash -c "sleep 24; [ \$(wc -l < '$out') = 1 ]"
    for _ in $(seq 300); do [ "$(wc -l < "$out")" -ge 2 ] && break; sleep 0.1; done
    check "second line: not reachable, changed" bash -c "tail -n1 '$out' > '$LAB_DIR/line2' &&
        python3 -c 'import json,sys; o=json.load(open(sys.argv[1])); sys.exit(0 if o[\"reachable\"] is False and o[\"changed\"] is True else 1)' '$LAB_DIR/line2'"
    check "every line whole JSON" python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' "$out"
    check "no tagged rule between detections" [ "$(lab_tagged_rules "$host")" = 0 ]
    term_run
    check "SIGTERM ends the watch with status 0" [ "$rc" = 0 ]
    check "two lines" [ "$(wc -l < "$out")" = 2 ]
    check "no tagged rule left" [ "$(lab_tagged_rules "$host")" = 0 ]
    ;;
watch_sigterm)
    # SIGTERM while a watch's detection waits for its connection: the rule is
    # removed, no line, status 0
    no_global_ipv6
    start_waiting_run NIC=eth0 "$natdetect" --json --every 30
    term_run
    check "exit status 0" [ "$rc" = 0 ]
    check "no output" [ ! -s "$out" ]
    check "no tagged rule left" [ "$(lab_tagged_rules "$host")" = 0 ]
    ;;
*)
    echo "unknown scenario $scenario"; exit 2 ;;
esac

if [ "$failures" != 0 ] || [ -n "${ND_SHOW:-}" ]; then
    echo "---- natdetect output"; cat "$out"; echo "---- stderr"; cat "$LAB_DIR/err"
    echo "---- service records"; cat "$svc"
    [ "$failures" != 0 ] && exit 1
fi
exit 0
