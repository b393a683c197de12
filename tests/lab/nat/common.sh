# shellcheck shell=bash
# Shared parts of the NAT lab scenarios: start-up, checks and the report.
# A scenario script sources this file, calls scenario_init with its
# arguments, builds its topology with home.sh (and the shared parts of
# topology.sh that home.sh sources) and checks with expect_*.
# It ends with scenario_end, which exits 0 when every check held, 1 when one
# failed (the logs of the lab are printed then), 77 when it cannot run.

. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../home.sh"

SC_FAILS=0
SC_NAME=""
NATDETECT=""
NATDETECT_SERVER=""

# scenario_init NAME [NATDETECT [SERVER]]: skips (77) when not root or when a
# binary that the scenario needs is missing; starts the lab's clean-up trap
scenario_init() {
    SC_NAME=$1
    NATDETECT=${2:-}
    NATDETECT_SERVER=${3:-}
    lab_require_root
    local b
    for b in turnserver miniupnpd upnpc iptables-legacy nft traceroute; do
        command -v "$b" > /dev/null || { echo "SKIP: $b is not installed" >&2; exit 77; }
    done
    lab_init "$SC_NAME"
    echo "== $SC_NAME (lab $LAB_ID)"
}

# scenario_need_binaries: the scenario runs natdetect and its server
scenario_need_binaries() {
    [ -x "$NATDETECT" ] || { echo "SKIP: natdetect not built ($NATDETECT)" >&2; exit 77; }
    [ -x "$NATDETECT_SERVER" ] || { echo "SKIP: natdetect-server not built ($NATDETECT_SERVER)" >&2; exit 77; }
}

sc_pass() { echo "  ok    $*"; }
sc_fail() { echo "  FAIL  $*"; SC_FAILS=$((SC_FAILS + 1)); }

# sc_check DESCRIPTION CMD...: a check that holds when CMD succeeds
sc_check() {
    local what=$1; shift
    if "$@"; then sc_pass "$what"; else sc_fail "$what"; fi
}

# scenario_up CMD...: bring a part of the lab up; a failure ends the scenario
scenario_up() {
    "$@" || { sc_fail "lab set-up: $*"; scenario_end; }
}

# detect NS TAG [ARGS...]: one natdetect run, output in $LAB_DIR/TAG.out,
# wall time in ms in DETECT_MS
detect() {
    local ns=$1 tag=$2; shift 2
    local t0 t1
    t0=$(date +%s%N)
    home_detect "$ns" "$LAB_DIR/$tag.out" "$NATDETECT" "$@"
    DETECT_RC=$?
    t1=$(date +%s%N)
    DETECT_MS=$(((t1 - t0) / 1000000))
    echo "  run   $tag: $(home_answer "$LAB_DIR/$tag.out") in ${DETECT_MS} ms (exit $DETECT_RC)"
}

# expect_answer TAG JSON: the run printed exactly this answer and exited 0
expect_answer() {
    local got
    got=$(home_answer "$LAB_DIR/$1.out")
    if [ "$DETECT_RC" = 0 ] && [ "$got" = "$2" ]; then
        sc_pass "$1 answers $2"
    else
        sc_fail "$1 answers '$got' (exit $DETECT_RC), expected $2"
        sed 's/^/        /' "$LAB_DIR/$1.out" | tail -n 60
    fi
}

# expect_log TAG TEXT: the run's output holds TEXT (fixed string)
expect_log() {
    if grep -qF -- "$2" "$LAB_DIR/$1.out"; then sc_pass "$1 logged '$2'"; else sc_fail "$1 did not log '$2'"; fi
}

# expect_no_log TAG TEXT
expect_no_log() {
    if grep -qF -- "$2" "$LAB_DIR/$1.out"; then sc_fail "$1 logged '$2'"; else sc_pass "$1 did not log '$2'"; fi
}

# expect_no_tagged_rules NS: the run left no zel_nat_ rule behind
expect_no_tagged_rules() {
    local n
    n=$(lab_tagged_rules "$1")
    if [ "$n" = 0 ]; then sc_pass "no tagged firewall rule left in ${1#"$LAB_ID"-}"; else
        sc_fail "$n tagged firewall rule(s) left in ${1#"$LAB_ID"-}"
        ip netns exec "$1" iptables -S INPUT | sed 's/^/        /'
    fi
}

# json_field TAG PATH: the value at PATH (fields joined by dots, e.g. v6.reachable)
# of the JSON object the run printed last (natdetect --json: the last line
# that starts with "{"; standard error, also in the file, may hold other
# lines), as JSON text; empty when there is none or it has no such field
json_field() {
    python3 - "$LAB_DIR/$1.out" "$2" <<'PY' 2>/dev/null
import json, sys
try:
    lines = [l for l in open(sys.argv[1]).read().split("\n") if l.startswith("{")]
    value = json.loads(lines[-1])
    for name in sys.argv[2].split("."):
        value = value[name]
    print(json.dumps(value))
except Exception:
    pass
PY
}

# expect_json TAG PATH VALUE: the field holds VALUE (JSON text: "word", true, 3)
expect_json() {
    local got
    got=$(json_field "$1" "$2")
    if [ "$got" = "$3" ]; then sc_pass "$1: $2 = $3"; else
        sc_fail "$1: $2 = '${got}', expected $3"
        sed 's/^/        /' "$LAB_DIR/$1.out" | tail -n 5
    fi
}

# expect_json_has TAG PATH TEXT: the field's JSON text holds TEXT (fixed string)
expect_json_has() {
    local got
    got=$(json_field "$1" "$2")
    if [[ "$got" == *"$3"* ]]; then sc_pass "$1: $2 holds '$3'"; else
        sc_fail "$1: $2 = '${got}', should hold '$3'"
    fi
}

# upnp_mappings NS: the router's port mappings as lines "PROTO EXT ADDR:PORT 'DESC'"
upnp_mappings() {
    home_upnp_list "$1" | awk '$1 ~ /^[0-9]+$/ && ($2 == "TCP" || $2 == "UDP") {
        split($3, a, "->"); print $2, a[1], a[2], $4 }'
}

# mapping_for NS ADDR: the external port of the natdetect mapping ("qptest"
# in its description) to ADDR; empty when there is none
mapping_for() {
    upnp_mappings "$1" | awk -v addr="$2" '$4 ~ /qptest/ && $1 == "TCP" && index($3, addr ":") == 1 { print $2 }'
}

# server_log: the server's log so far
server_log() { cat "$LAB_DIR/server.log" 2>/dev/null; }

# expect_server_tokens N_ADDR N_CONN: the server accepted at least N_ADDR
# address queries and N_CONN connect-back requests with valid tokens, and
# refused none (refusals are counted in a line a second, home_server's interval)
expect_server_tokens() {
    local addr conn bad
    sleep 1.2
    addr=$(server_log | grep -c ' GET /get_addr 200 upt=')
    conn=$(server_log | grep -c ' GET /tcpconn 200 upt=')
    bad=$(server_log | grep 'refused in the last' | grep -c ' 403 ')
    if [ "$addr" -ge "$1" ] && [ "$conn" -ge "$2" ] && [ "$bad" = 0 ]; then
        sc_pass "server saw $addr address queries and $conn connect-back requests, all tokens valid"
    else
        sc_fail "server saw $addr address queries, $conn connect-back requests with valid tokens, $bad refused (expected >= $1, >= $2, 0)"
        server_log | tail -n 20 | sed 's/^/        /'
    fi
}

# scenario_end: report and exit (prints the lab's logs on failure)
scenario_end() {
    local f
    if [ "$SC_FAILS" -gt 0 ]; then
        echo "== $SC_NAME: $SC_FAILS check(s) failed; lab logs:"
        for f in "$LAB_DIR"/*.log; do
            [ -s "$f" ] || continue
            echo "---- ${f##*/}"
            tail -n 40 "$f"
        done
        exit 1
    fi
    echo "== $SC_NAME: all checks held"
    exit 0
}
