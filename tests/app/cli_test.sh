#!/usr/bin/env bash
# The command's own options, each run with NIC unset: a build that ran a
# detection by mistake would stop at once ("env NIC notfound", status 1)
# instead of reaching out.
#
#   cli_test.sh NATDETECT VERSION      (VERSION: the project's, from the build)
set -u
natdetect=$1 version=$2
out=$(mktemp) || exit 1
err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
run() { env -u NIC "$natdetect" "$@" > "$out" 2> "$err"; rc=$?; }
has() { grep -qF -- "$1" "$out"; }
err_has() { grep -qF -- "$1" "$err"; }

# help: every setting, every code, the exit statuses; wins over other arguments
for args in "--help" "-6 --json --help" "--summary --help" "--version --help"; do
    # shellcheck disable=SC2086 # the arguments are split on purpose
    run $args
    check "[$args] status 0" [ "$rc" = 0 ]
    check "[$args] usage first" \
        [ "$(head -n1 "$out")" = "Usage: natdetect [-6] [-i IF] [-p PORT] [--json [--every SECONDS] | --summary]" ]
    check "[$args] nothing ran" bash -c "! grep -qE '^version: |env NIC notfound|RegisterSignals' '$out'"
done
run --help
for word in NIC PORT TIME NAT_STUN_SERVER NAT_STUN_FALLBACK NAT_STUN_FALLBACK_IP NAT_ADDR_URL \
    NAT_CONNECT_URL NAT_SIGN_KEY -6 -i -p --every --json --summary --help --version "Exit status:" \
    "port-restricted cone NAT" "CAP_NET_ADMIN" "listen_port_busy" "NIC=eth0" "not tested" \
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

# without NIC: the specified output, and on standard error what to set
for args in "" "--json" "--summary"; do
    # shellcheck disable=SC2086
    run $args
    check "[$args] without NIC: what to set on stderr" err_has "NIC=eth0 natdetect, or -i eth0), or NIC= for no binding"
done

# the default output is unchanged; an unknown argument still means nothing,
# but a warning on standard error names it
for args in "" "--verbose" "-h" "--port 4000" "-6 -x"; do
    # shellcheck disable=SC2086
    run $args
    check "[$args] default output kept" [ "$rc/$(cat "$out")" = "1/$(printf 'version: %s\nenv NIC notfound' "$version")" ]
    for word in $args; do
        [ "$word" = -6 ] && continue
        check "[$args] warning names $word" err_has "natdetect: unknown argument \"$word\" ignored"
    done
done
run --version -i
check "an option without its value: warned, the rest goes on" \
    [ "$rc/$(cat "$out")" = "0/natdetect $version" ] && check "warning for -i" err_has "natdetect: -i needs a value: ignored"
run --help "$(printf 'bad\033[2Jarg')"
check "an argument shown without its control bytes" err_has 'unknown argument "bad?[2Jarg" ignored'

# --every: watch mode implies --json; at least 30 seconds; not a number: no watch
run --every 60
check "--every implies --json" [ "$rc/$(cat "$out")" = '1/{"error":"env NIC notfound"}' ]
check "--every 60: no warning about it" bash -c "! grep -q -- '--every' '$err'"
run --summary --every 5
check "--every 5 raised to 30" err_has "natdetect: --every 5 is below the minimum: a detection every 30 seconds"
check "--every wins over --summary" [ "$(cat "$out")" = '{"error":"env NIC notfound"}' ]
run --summary --every 1m
check "--every 1m: named, no watch" err_has 'natdetect: --every needs a whole number of seconds, not "1m": no watch'
check "--every 1m: --summary stays" [ "$(cat "$out")" = 'env NIC notfound' ]

[ "$failures" = 0 ]
