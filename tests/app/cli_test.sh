#!/usr/bin/env bash
# The command's own options, each run with NIC unset: a build that ran a
# detection by mistake would stop at once ("env NIC notfound", status 1)
# instead of reaching out.
#
#   cli_test.sh NATDETECT VERSION      (VERSION: the project's, from the build)
set -u
natdetect=$1 version=$2
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
run() { env -u NIC "$natdetect" "$@" > "$out" 2>&1; rc=$?; }
has() { grep -qF -- "$1" "$out"; }

# help: every setting, every code, the exit statuses; wins over other arguments
for args in "--help" "-6 --json --help" "--summary --help" "--version --help"; do
    # shellcheck disable=SC2086 # the arguments are split on purpose
    run $args
    check "[$args] status 0" [ "$rc" = 0 ]
    check "[$args] usage first" [ "$(head -n1 "$out")" = "Usage: natdetect [-6] [--json | --summary]" ]
    check "[$args] nothing ran" bash -c "! grep -qE '^version: |env NIC notfound|RegisterSignals' '$out'"
done
run --help
for word in NIC PORT TIME NAT_STUN_SERVER NAT_STUN_FALLBACK NAT_STUN_FALLBACK_IP NAT_ADDR_URL \
    NAT_CONNECT_URL NAT_SIGN_KEY -6 --json --summary --help --version "Exit status:" "port-restricted cone NAT" \
    "address-and-port-dependent" "hole-punching" "udp_blocked" "16  The host's own firewall" \
    "7  the test failed or gave no type" "6  the connection came from a LAN address" "1  NIC is not set"; do
    check "help names $word" has "$word"
done

for args in "--version" "-6 --version --json" "--summary --version"; do
    # shellcheck disable=SC2086
    run $args
    check "[$args] version line only, status 0" [ "$rc/$(cat "$out")" = "0/natdetect $version" ]
done

# --json without NIC: one JSON object, status 1
run --json
check "json without NIC: status 1" [ "$rc" = 1 ]
check "json without NIC: error object" [ "$(cat "$out")" = '{"error":"env NIC notfound"}' ]
run --summary
check "summary without NIC: status 1" [ "$rc" = 1 ]
check "summary without NIC: the error alone" [ "$(cat "$out")" = 'env NIC notfound' ]
run --summary --json
check "--json wins over --summary" [ "$rc/$(cat "$out")" = '1/{"error":"env NIC notfound"}' ]

# the default output is unchanged; unknown arguments still mean nothing
for args in "" "--verbose" "-h"; do
    # shellcheck disable=SC2086
    run $args
    check "[$args] default output kept" [ "$rc/$(cat "$out")" = "1/$(printf 'version: %s\nenv NIC notfound' "$version")" ]
done

[ "$failures" = 0 ]
