#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages (as root).
# With package names as arguments it installs only those (scripts/package.sh).
set -euo pipefail
packages=(
    build-essential cmake pkg-config git
    libgtest-dev libgmock-dev libbenchmark-dev
    libtinyxml-dev libmicrohttpd-dev
    iproute2 iptables nftables traceroute procps psmisc time
    coturn miniupnpd miniupnpd-iptables miniupnpc wrk
    dpkg-dev file lintian man-db
)
if [ $# -gt 0 ]; then
    packages=("$@")
fi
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
