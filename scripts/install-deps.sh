#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages (as root),
# and any further packages named on the command line; with --only first, just
# the packages named (scripts/package.sh).
set -euo pipefail
packages=(
    build-essential cmake pkg-config git
    libgtest-dev libgmock-dev libbenchmark-dev
    libtinyxml-dev libmicrohttpd-dev
    iproute2 iptables nftables traceroute procps psmisc time
    coturn miniupnpd miniupnpd-iptables miniupnpc natpmpc wrk stun-client
    liblua5.3-0 libopentracing-c-wrapper0
    python3
    dpkg-dev file lintian man-db systemd
)
only=0
if [ "${1:-}" = "--only" ]; then
    shift
    packages=()
    only=1
fi
# more packages a caller needs (scripts/fuzz.sh: clang and libFuzzer)
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "missing packages (run as root to install): ${missing[*]}" >&2
        exit 1
    fi
    # The daemons of packages installed here (coturn, miniupnpd) must not
    # start on this machine's own addresses: the tests run them inside their
    # namespaces. Until this script ends, a policy-rc.d refuses every start,
    # unless the machine has a policy of its own.
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
        trap 'rm -f "$policy"' EXIT
        printf '#!/bin/sh\n# scripts/install-deps.sh: no daemon starts while it installs\nexit 101\n' > "$policy"
        chmod 755 "$policy"
    fi
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Peers whose packages would start a daemon on this machine's own addresses
# when installed are only unpacked, each into a fixed folder, and run by the
# tests inside their namespaces (the libraries they need are installed above):
#   stun-server  Debian's classic STUN server stund (tests/lab/nat/classic_servers.sh)
#   haproxy      the load balancer in front of natdetect-server (tests/server/proxy_lab.sh)
#   prometheus   for its promtool, which checks the /metrics text (tests/server/proxy_lab.sh)
LAB_PEERS_DIR=/opt/natdetect-lab
unpack_peer() {  # unpack_peer PACKAGE BINARY (relative to the package's root)
    local package=$1 binary=$2 dir=$LAB_PEERS_DIR/$1 tmp
    [ -x "$dir/$binary" ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "$package missing (run as root to unpack it into $dir)" >&2
        exit 1
    fi
    tmp=$(mktemp -d)
    chmod 755 "$tmp"
    (cd "$tmp" && apt-get download "$package")
    mkdir -p "$dir"
    dpkg -x "$tmp/${package}"_*.deb "$dir"
    rm -rf "$tmp"
}
if [ "$only" = 0 ]; then
    unpack_peer stun-server usr/sbin/stund
    unpack_peer haproxy usr/sbin/haproxy
    unpack_peer prometheus usr/bin/promtool
fi
