#!/usr/bin/env bash
# Runs one command inside a fresh, isolated network namespace and removes the
# namespace afterwards, whatever the command does.
#
#   netns_run.sh [--dead-end CIDR]... [--hosts NAME=ADDR]... -- CMD [ARGS...]
#
# The namespace has lo up, a resolv.conf naming 127.0.0.1 and, for each
# --dead-end, a veth pair kept inside it whose first end (nd0, nd1, ...) holds
# CIDR: addresses in that prefix are routed into the pair and go nowhere. The
# command sees the namespace's name in ND_NETNS. Exit status: the command's;
# 77 (skipped) when not root.
set -u
. "$(dirname "$0")/lib.sh"

dead_ends=()
hosts=()
while [ $# -gt 0 ]; do
    case "$1" in
        --dead-end) dead_ends+=("$2"); shift 2 ;;
        --hosts) hosts+=("$2"); shift 2 ;;
        --) shift; break ;;
        *) echo "netns_run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ $# -gt 0 ] || { echo "netns_run.sh: no command" >&2; exit 2; }

lab_init run
ns=$(lab_ns t) || exit 1
i=0
for cidr in "${dead_ends[@]}"; do
    lab_dead_end "$ns" "nd$i" "$cidr" || exit 1
    i=$((i + 1))
done
for h in "${hosts[@]}"; do
    lab_hosts "$ns" "${h%%=*}" "${h#*=}"
done
export ND_NETNS="$ns"
ip netns exec "$ns" "$@"
