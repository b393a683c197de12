#!/usr/bin/env bash
# Runs a test of the C interface inside a network namespace of its own, with
# the address query and connect-back services on [::1]:80 of that namespace.
#
#   run_in_lab.sh SERVICE -- CMD [ARGS...]
#
# SERVICE is the build tree's natdetect-standin or an installed
# natdetect-server (told apart by name). CMD gets the services through
# ND_LAB_ADDR_URL, ND_LAB_CONNECT_URL and ND_LAB_KEY (ND_LAB_HOST names ::1
# for services of its own); every NAT_* variable
# points at a name that resolves nowhere (wrong key, no STUN fallback address),
# so a run reaches the services only when the caller hands these over itself.
# Exit status: CMD's; 77 (skipped) when not root.
set -u
service=$1
[ "${2:-}" = "--" ] || { echo "usage: run_in_lab.sh SERVICE -- CMD [ARGS...]" >&2; exit 2; }
shift 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lab/lib.sh"

KEY=0f1e2d3c4b5a69
SVC=natdetect-svc.lab
DEAD=natdetect-nowhere.lab

lab_init capi
ns=$(lab_ns t) || exit 1
lab_hosts "$ns" "$SVC" ::1
case "$(basename "$service")" in
natdetect-server*)
    printf '%s\n' "$KEY" > "$LAB_DIR/key"
    chmod 600 "$LAB_DIR/key"
    lab_bg "$ns" "$LAB_DIR/service.log" "$service" --listen ::1 --key-file "$LAB_DIR/key" --allow-private ;;
*)
    lab_bg "$ns" "$LAB_DIR/service.log" "$service" --listen "[::1]:80" --key "$KEY" ;;
esac
lab_wait_tcp "$ns" "[::1]" 80 || { echo "service did not start:"; cat "$LAB_DIR/service.log"; exit 1; }

ip netns exec "$ns" env \
    NAT_STUN_SERVER="$DEAD:3478" NAT_STUN_FALLBACK="$DEAD:3478" NAT_STUN_FALLBACK_IP= \
    NAT_ADDR_URL="http://$DEAD/get_addr" NAT_CONNECT_URL="http://$DEAD/tcpconn" NAT_SIGN_KEY=00000000000000 \
    ND_LAB_ADDR_URL="http://$SVC/get_addr" ND_LAB_CONNECT_URL="http://$SVC/tcpconn" ND_LAB_KEY="$KEY" \
    ND_LAB_HOST="$SVC" \
    "$@"
rc=$?
[ "$rc" = 0 ] || { echo "---- service log"; cat "$LAB_DIR/service.log"; }
exit "$rc"
