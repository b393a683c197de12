#!/usr/bin/env bash
# Builds natdetect's Debian packages into dist/ (as root on Debian 12: it
# installs what the build needs first):
#
#   natdetect         the command            libnatdetect1     the shared library
#   libnatdetect-dev  headers, .so, .pc      natdetect-server  the server and its unit
#
# Install them with: apt install ./dist/*.deb
# The packaging build lives in build-pkg/ (PKG_BUILD_DIR; JOBS: parallelism):
# prefix /usr, no tests, Debian's hardening flags, no RPATH.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh --only build-essential cmake pkg-config libtinyxml-dev libmicrohttpd-dev dpkg-dev file
build=$root/${PKG_BUILD_DIR:-build-pkg}

# Debian's flags; -Wdate-time is left out: the run's "Build at" line names the
# build time on purpose
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
CPPFLAGS=${CPPFLAGS//-Wdate-time/}
echo "== configuring the packaging build ($build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DNATDETECT_BUILD_TESTS=OFF -DCMAKE_SKIP_INSTALL_RPATH=ON \
    -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" >/dev/null
echo "== building"
cmake --build "$build" -j"${JOBS:-$(nproc)}" >"$build/package-build.log" 2>&1 || {
    tail -n 30 "$build/package-build.log"; echo "package.sh: build failed (log: $build/package-build.log)" >&2; exit 1
}
echo "== making the packages"
rm -rf "$build/dist"
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || {
    cat "$build/cpack.log"; echo "package.sh: cpack failed" >&2; exit 1
}
mkdir -p dist
rm -f dist/*.deb
cp "$build"/dist/*.deb dist/
ls -l dist/*.deb
