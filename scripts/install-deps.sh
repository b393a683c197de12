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
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Debian's classic STUN server (stund, package stun-server) is a peer of the NAT
# lab. Installing its package would start a daemon on this machine's own
# addresses, so its binary is only unpacked into a fixed folder; the lab runs
# it inside its namespaces (tests/lab/nat/classic_servers.sh).
STUND_DIR=/opt/natdetect-lab/stun-server
if [ "$only" = 0 ] && [ ! -x "$STUND_DIR/usr/sbin/stund" ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "stund missing (run as root to unpack it into $STUND_DIR)" >&2
        exit 1
    fi
    tmp=$(mktemp -d)
    chmod 755 "$tmp"
    (cd "$tmp" && apt-get download stun-server)
    mkdir -p "$STUND_DIR"
    dpkg -x "$tmp"/stun-server_*.deb "$STUND_DIR"
    rm -rf "$tmp"
fi
