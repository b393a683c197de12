#!/usr/bin/env bash
# Checks the Debian packages made by scripts/package.sh, without installing
# them: every file where it belongs and nothing else, the dependencies, the
# library's SONAME and shlibs entry, no RPATH, the server's conffile and unit,
# manual pages that render cleanly, lintian without errors, and a C (and C++)
# program built against the packages unpacked into a staging folder.
#
#   tests/packaging/check_packages.sh [DIST]       (default: dist)
#
# Exit 0 when every check holds, 1 otherwise; a missing package, file, help
# text or tool (lintian, systemd-analyze, man) is a failed check, never a skip.
# Runs nothing that reaches the network and installs nothing.
set -u
cd "$(dirname "$0")/../.."
root=$PWD
dist=$(cd "${1:-dist}" && pwd) || exit 1
# the version as the build takes it (include/natdetect_c.h), and the packages' revision
upstream=$(sed -n 's/^#define NATDETECT_VERSION "\([0-9.]*\)"$/\1/p' include/natdetect_c.h)
version=$upstream-$(sed -n 's/^set(ND_PKG_REVISION \([0-9]*\))$/\1/p' packaging/Packaging.cmake)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d /tmp/nd-pkgcheck.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
deb() { echo "$dist/${1}_${version}_$arch.deb"; }

# Every file and link each package holds (directories aside).
expected_files() {
    cat <<ROWS
natdetect          /usr/bin/natdetect
natdetect          /usr/share/man/man1/natdetect.1.gz
natdetect          /usr/share/doc/natdetect/copyright
natdetect          /usr/share/doc/natdetect/changelog.Debian.gz
natdetect          /usr/share/doc/natdetect/README.md.gz
libnatdetect1      /usr/lib/$multiarch/libnatdetect.so.1
libnatdetect1      /usr/lib/$multiarch/libnatdetect.so.${version%-*}
libnatdetect1      /usr/share/doc/libnatdetect1/copyright
libnatdetect1      /usr/share/doc/libnatdetect1/changelog.Debian.gz
libnatdetect-dev   /usr/include/natdetect.h
libnatdetect-dev   /usr/include/natdetect_c.h
libnatdetect-dev   /usr/lib/$multiarch/libnatdetect.so
libnatdetect-dev   /usr/lib/$multiarch/pkgconfig/natdetect.pc
libnatdetect-dev   /usr/share/doc/libnatdetect-dev/copyright
libnatdetect-dev   /usr/share/doc/libnatdetect-dev/changelog.Debian.gz
natdetect-server   /usr/sbin/natdetect-server
natdetect-server   /usr/share/man/man8/natdetect-server.8.gz
natdetect-server   /lib/systemd/system/natdetect-server.service
natdetect-server   /etc/default/natdetect-server
natdetect-server   /usr/share/doc/natdetect-server/copyright
natdetect-server   /usr/share/doc/natdetect-server/changelog.Debian.gz
natdetect-server   /usr/share/doc/natdetect-server/README.md.gz
ROWS
}

# Dependencies each package must declare: a field of Depends, exactly when the
# row names a version, else with any version the build tools computed.
expected_depends() {
    cat <<ROWS
natdetect          libnatdetect1 (= $version)
natdetect          iptables
natdetect          traceroute
libnatdetect1      iptables
libnatdetect1      traceroute
libnatdetect1      libtinyxml2.6.2v5
libnatdetect1      libc6
libnatdetect-dev   libnatdetect1 (= $version)
natdetect-server   adduser
natdetect-server   libmicrohttpd12
natdetect-server   libc6
ROWS
}

# Lines the server's unit must hold.
expected_unit() {
    cat <<'ROWS'
After=network-online.target time-sync.target
ConditionPathExists=/etc/natdetect/sign.key
LoadCredential=sign.key:/etc/natdetect/sign.key
ExecStart=/usr/sbin/natdetect-server --key-file %d/sign.key $NATDETECT_SERVER_OPTS
User=_natdetect
RestartPreventExitStatus=2
WantedBy=multi-user.target
ROWS
}

packages=$(expected_files | awk '{print $1}' | sort -u)

echo "== contents"
for p in $packages; do
    check "$p: package file present" [ -f "$(deb "$p")" ] || continue
    dpkg-deb -c "$(deb "$p")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\.||' | sort > "$work/$p.has"
    expected_files | awk -v p="$p" '$1 == p {print $2}' | sort > "$work/$p.want"
    check "$p: every expected file" bash -c "comm -13 '$work/$p.has' '$work/$p.want' | sed 's/^/  missing: /' | grep . >&2 && exit 1 || exit 0"
    check "$p: no stray file" bash -c "comm -23 '$work/$p.has' '$work/$p.want' | sed 's/^/  stray: /' | grep . >&2 && exit 1 || exit 0"
    dpkg-deb -x "$(deb "$p")" "$work/stage"
    dpkg-deb -e "$(deb "$p")" "$work/control-$p"
done

echo "== dependencies"
while read -r p dep; do
    depends=$(dpkg-deb -f "$(deb "$p")" Depends 2>/dev/null | sed 's/, /\n/g')
    case "$dep" in
        *"("*) check "$p depends on $dep" grep -qxF -- "$dep" <<< "$depends" ;;
        *) check "$p depends on $dep" grep -qE "^${dep//./\\.}( \\(|$)" <<< "$depends" ;;
    esac
done < <(expected_depends)

echo "== library, programs, server files"
lib=$work/stage/usr/lib/$multiarch/libnatdetect.so.1
check "SONAME libnatdetect.so.1" bash -c "objdump -p '$lib' | grep -qE 'SONAME +libnatdetect\.so\.1$'"
check "shlibs names libnatdetect1" grep -qxF "libnatdetect 1 libnatdetect1 (= $version)" "$work/control-libnatdetect1/shlibs"
check "ldconfig trigger" grep -qx "activate-noawait ldconfig" "$work/control-libnatdetect1/triggers"
for f in usr/bin/natdetect usr/sbin/natdetect-server usr/lib/$multiarch/libnatdetect.so.1; do
    check "$f: no RPATH or RUNPATH" bash -c "! objdump -p '$work/stage/$f' | grep -qE 'R(UN)?PATH'"
    check "$f: stripped" bash -c "! objdump -h '$work/stage/$f' | grep -q '\.debug_info'"
done
check "dev link points at the SONAME" [ "$(readlink "$work/stage/usr/lib/$multiarch/libnatdetect.so")" = libnatdetect.so.1 ]
check "server conffile" grep -qx /etc/default/natdetect-server "$work/control-natdetect-server/conffiles"
while IFS= read -r line; do
    check "unit: $line" grep -qxF -- "$line" "$work/stage/lib/systemd/system/natdetect-server.service"
done < <(expected_unit)
# the unit as systemd reads it (ExecStart pointed at the unpacked binary)
sed "s|/usr/sbin/natdetect-server|$work/stage/usr/sbin/natdetect-server|" \
    "$work/stage/lib/systemd/system/natdetect-server.service" > "$work/natdetect-server.service"
check "systemd-analyze installed" bash -c "command -v systemd-analyze >/dev/null"
check "systemd reads the unit without a complaint" bash -c \
    "systemd-analyze verify --man=no '$work/natdetect-server.service' 2>&1 | grep . >&2 && exit 1 || exit 0"
for s in postinst prerm postrm; do
    check "server $s is valid sh" sh -n "$work/control-natdetect-server/$s"
done
# the postinst with stand-ins first on PATH for every command that would
# change the machine: what it says about the key
mkdir -p "$work/standin-bin"
for c in getent adduser install deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\nexit 0\n' > "$work/standin-bin/$c"
    chmod 755 "$work/standin-bin/$c"
done
PATH="$work/standin-bin:$PATH" sh "$work/control-natdetect-server/postinst" configure > "$work/postinst.out" 2>&1
rc=$?
check "server postinst configure: status 0" [ "$rc" = 0 ]
if [ -s /etc/natdetect/sign.key ]; then
    check "server postinst: no key message when a key exists" bash -c "! grep -q 'signing key' '$work/postinst.out'"
else
    check "server postinst: without a key, says how to make one and when the service starts" bash -c \
        "grep -qF 'no signing key yet' '$work/postinst.out' && grep -qF '/etc/natdetect/sign.key)' '$work/postinst.out' &&
         grep -qF 'systemctl start natdetect-server' '$work/postinst.out'"
fi
for m in usr/share/man/man1/natdetect.1.gz usr/share/man/man8/natdetect-server.8.gz; do
    check "$m renders without warnings" bash -c \
        "LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l '$work/stage/$m' 2>&1 >/dev/null | grep . >&2 && exit 1 || exit 0"
done

echo "== the packaged programs (--help and --version only: they run nothing)"
stage_run() { env -u NIC LD_LIBRARY_PATH="$work/stage/usr/lib/$multiarch" "$@"; }
check "natdetect --version: natdetect $upstream" \
    [ "$(stage_run "$work/stage/usr/bin/natdetect" --version 2>&1)" = "natdetect $upstream" ]
stage_run "$work/stage/usr/bin/natdetect" --help > "$work/help.out" 2>&1
rc=$?
# the usage line's options are the command's own (cli_test.sh holds them);
# here it only has to come first
usage_first() { case "$2" in "$1 "*) [ "$3" = 0 ];; *) false;; esac; }
check "natdetect --help: status 0, usage first" \
    usage_first "Usage: natdetect" "$(head -n1 "$work/help.out")" "$rc"
stage_run "$work/stage/usr/sbin/natdetect-server" --help > "$work/server-help.out" 2>&1
rc=$?
check "natdetect-server --help: status 0, usage first" \
    usage_first "Usage: natdetect-server" "$(head -n1 "$work/server-help.out")" "$rc"
check "natdetect-server --version: natdetect-server $upstream" \
    [ "$(stage_run "$work/stage/usr/sbin/natdetect-server" --version 2>&1)" = "natdetect-server $upstream" ]

echo "== lintian"
# a lintian that is missing or breaks down prints no E: line either: its status
# must be 0 too
lintian --fail-on error --no-tag-display-limit "$dist"/*_"$version"_"$arch".deb > "$work/lintian.out" 2>&1
rc=$?
grep -E '^[EW]: ' "$work/lintian.out" | sed 's/^/   /'
check "lintian installed" bash -c "command -v lintian >/dev/null"
check "lintian: status 0 ($rc)" [ "$rc" = 0 ]
check "lintian: no errors" bash -c "! grep -q '^E: ' '$work/lintian.out'"

echo "== building against the unpacked packages"
export PKG_CONFIG_PATH=$work/stage/usr/lib/$multiarch/pkgconfig
flags=$(pkg-config --cflags --libs natdetect)
check "pkg-config points into the packages: $flags" grep -q -- "-L$work/stage/usr/lib/$multiarch" <<< "$flags"
cat > "$work/uses_header.cpp" <<'CPP'
#include <natdetect.h>
int main() { SetIptablesExpiredTime(300); return 0; }
CPP
# linked, not run: a run would be a detection
check "C++ program links against libnatdetect.so" bash -c \
    "c++ -std=c++17 '$work/uses_header.cpp' $flags -o '$work/uses_header'"
check "natdetect_c.h is C99" bash -c \
    "echo '#include <natdetect_c.h>' | cc -std=c99 -pedantic -Wall -Wextra -Werror -x c -c - $flags -o /dev/null"
check "the C example builds" bash -c \
    "cc -Wall -Werror '$root/examples/natdetect_example.c' $flags -o '$work/natdetect_example'"

[ "$failures" = 0 ] && echo "packages: every check holds" || echo "packages: $failures check(s) failed"
[ "$failures" = 0 ]
