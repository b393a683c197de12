#!/usr/bin/env bash
# Builds natdetect and explains how to run it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
echo "built: build/app/natdetect (run as root: NIC= build/app/natdetect)"
