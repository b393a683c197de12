#!/usr/bin/env bash
# The packages on a fresh Debian 12 machine, as root: builds them
# (scripts/package.sh), installs them with apt-get, uses the installed command,
# library, headers and server, then removes and purges them and checks that
# nothing is left. Meant for a throw-away machine or chroot:
#
#   ../shared/tools/fresh-debian scripts/package-test.sh
#
# Every detection and every server runs inside network namespaces made here
# (tests/lab/lib.sh), every NAT_* setting pointing into them; the stand-in
# services are the build tree's natdetect-standin (built in build/).
# Exit 0 when every check holds, 1 otherwise; a missing package, file, help
# text or tool is a failed check, never a skip.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
packages=(natdetect libnatdetect1 libnatdetect-dev natdetect-server)
export DEBIAN_FRONTEND=noninteractive

failures=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

echo "== building the packages and the stand-in services"
scripts/install-deps.sh || exit 1
scripts/install-deps.sh python3 || exit 1
scripts/package.sh || exit 1
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build build --target natdetect-standin -j"$(nproc)" >build/package-test-build.log 2>&1 || {
    tail -n 30 build/package-test-build.log; exit 1
}
standin=$root/build/tests/app/natdetect-standin

. "$root/tests/lab/lib.sh"
. "$root/tests/lab/topology.sh"
lab_init pkg
work=$LAB_DIR

echo "== installing"
check "apt-get install ./dist/*.deb" apt-get install -y -q ./dist/*.deb
for p in "${packages[@]}"; do
    check "$p installed" bash -c "dpkg-query -W -f='\${Status}' $p | grep -qx 'install ok installed'"
    dpkg -L "$p" 2>/dev/null >> "$work/files"
done
check "natdetect on PATH is the package's" [ "$(command -v natdetect)" = /usr/bin/natdetect ]
check "the command finds the library" bash -c "ldd /usr/bin/natdetect | grep -qE 'libnatdetect\.so\.1 => /(usr/)?lib/'"
check "system user _natdetect made" getent passwd _natdetect
check "key folder root only" [ "$(stat -c %a:%U /etc/natdetect 2>/dev/null)" = 700:root ]
check "no key made: the service stays off" [ ! -e /etc/natdetect/sign.key ]
flags=$(pkg-config --cflags --libs natdetect)
check "pkg-config --cflags --libs natdetect: $flags" grep -q -- "-lnatdetect" <<< "$flags"
for m in natdetect natdetect-server; do
    check "man $m" bash -c "MANWIDTH=80 man $m 2>&1 | grep -qi '^NAME'"
done

echo "== the command and the library in a lab (public host, coturn, stand-in services)"
KEY=0f1e2d3c4b5a69
lab_topo_inet && lab_topo_public_host && lab_topo_stun || exit 1
host=$LAB_HOST_NS
lab_topo_export "$KEY"
export NAT_STUN_FALLBACK_IP=$LAB_STUN_A
lab_bg "$LAB_INET_NS" "$work/standin.log" "$standin" --listen "$LAB_SVC" --listen "[$LAB_V6_SVC]:80" \
    --key "$KEY" --connect-from "$LAB_SVC"
lab_wait_tcp "$LAB_INET_NS" "$LAB_SVC" 80 || { cat "$work/standin.log"; exit 1; }

ip netns exec "$host" env NIC=eth0 natdetect > "$work/run.out" 2>&1
rc=$?
check "installed natdetect: exit 0" [ "$rc" = 0 ]
check "installed natdetect: reachable public host" [ "$(tail -c 22 "$work/run.out")" = '{"nat":0}{"raw_nat":0}' ]

ip netns exec "$host" env -u NIC natdetect --help > "$work/help.out" 2>&1
rc=$?
check "natdetect --help: exit 0" [ "$rc" = 0 ]
check "natdetect --help names every setting" bash -c \
    "for s in NIC PORT TIME NAT_STUN_SERVER NAT_STUN_FALLBACK NAT_ADDR_URL NAT_CONNECT_URL NAT_SIGN_KEY; do grep -q \$s '$work/help.out' || exit 1; done"
check "natdetect --help runs nothing" bash -c "! grep -qE 'env NIC notfound|^param TIME=|Build at ' '$work/help.out'"
# the package's version without its Debian revision
version=$(dpkg-query -W -f='${Version}' natdetect)
version=${version%-*}
check "natdetect --version: natdetect $version" bash -c \
    "[ \"\$(ip netns exec '$host' env -u NIC natdetect --version)\" = 'natdetect $version' ]"

check "the C example compiles against the installed library" bash -c \
    "cc -std=c99 -Wall -Werror examples/natdetect_example.c \$(pkg-config --cflags --libs natdetect) -o '$work/example'"
ip netns exec "$host" "$work/example" eth0 > "$work/example.out" 2>&1
rc=$?
check "the C example runs a detection: $(tail -n1 "$work/example.out" | head -c 200)" [ "$rc" = 0 ]
check "the C example finds the port reachable" bash -c "tail -n1 '$work/example.out' | grep -q 'reachable: yes$'"
check "C test compiles against the installed library" bash -c \
    "cc -std=c99 -pedantic -Wall -Werror tests/capi/capi_test.c \$(pkg-config --cflags --libs natdetect) -o '$work/capi_test'"
check "C test against the installed library" tests/capi/run_in_lab.sh "$standin" -- "$work/capi_test"
check "Python ctypes test against the installed library" tests/capi/run_in_lab.sh "$standin" -- \
    env -u NATDETECT_LIB python3 tests/capi/capi_ctypes_test.py

echo "== natdetect-server from the package (in a namespace of its own)"
srv=$(lab_ns srv) || exit 1
/usr/sbin/natdetect-server --help > "$work/server-help.out" 2>&1
rc=$?
check "natdetect-server --help: exit 0" [ "$rc" = 0 ]
check "natdetect-server --help names --key-file and NAT_SIGN_KEY_FILE" bash -c \
    "grep -q -- --key-file '$work/server-help.out' && grep -q NAT_SIGN_KEY_FILE '$work/server-help.out'"
ip netns exec "$srv" env -u NAT_SIGN_KEY -u NAT_SIGN_KEY_FILE timeout 10 \
    /usr/sbin/natdetect-server --listen 127.0.0.1 --port 0 > "$work/nokey.out" 2>&1
rc=$?
check "without a key: refuses with status 2" [ "$rc" = 2 ]
printf '%s\n' "$KEY" > "$work/sign.key"
chmod 600 "$work/sign.key"
lab_bg "$srv" "$work/server.log" /usr/sbin/natdetect-server --key-file "$work/sign.key" --listen 127.0.0.1 --port 0
spid=$LAB_LAST_PID
for _ in $(seq 50); do grep -q "listening on" "$work/server.log" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$work/server.log" | head -n1)
check "with a key: listens" [ -n "$port" ]
answer=$(ip netns exec "$srv" bash -c "exec 3<>/dev/tcp/127.0.0.1/${port:-1}; printf 'GET /get_addr HTTP/1.0\r\n\r\n' >&3; head -n1 <&3" 2>/dev/null)
check "with a key: refuses a request without token (${answer%$'\r'})" grep -q "^HTTP/1\.[01] 403" <<< "$answer"
check "key never logged" bash -c "! grep -qF '$KEY' '$work/server.log'"
kill -TERM "$spid"
# at most 10 s to stop; a server still running then is killed and the check fails
for _ in $(seq 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$spid" 2>/dev/null && kill -KILL "$spid"
wait "$spid"
rc=$?
check "SIGTERM: status 0" [ "$rc" = 0 ]

echo "== removing and purging"
check "apt-get remove" apt-get remove -y -q "${packages[@]}"
check "only the conffile left after remove" bash -c \
    "sort -u '$work/files' | while read -r f; do [ -f \"\$f\" ] || { [ -L \"\$f\" ] && [ ! -d \"\$f\" ]; } && echo \"\$f\"; done | grep -vx /etc/default/natdetect-server | grep . && exit 1 || exit 0"
# apt no longer knows packages installed from files once they are removed
check "dpkg --purge" dpkg --purge "${packages[@]}"
for p in "${packages[@]}"; do
    check "$p gone" bash -c "! dpkg-query -W -f='\${Status}' $p 2>/dev/null | grep -q installed"
done
check "no file of the packages left" bash -c \
    "sort -u '$work/files' | while read -r f; do [ -f \"\$f\" ] || { [ -L \"\$f\" ] && [ ! -d \"\$f\" ]; } && echo \"left: \$f\"; done | grep . && exit 1 || exit 0"
check "/etc/natdetect gone" [ ! -e /etc/natdetect ]
check "system user gone" bash -c "! getent passwd _natdetect && ! getent group _natdetect"

[ "$failures" = 0 ] && echo "package test: every check holds" || echo "package test: $failures check(s) failed"
[ "$failures" = 0 ]
