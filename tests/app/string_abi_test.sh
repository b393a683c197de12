#!/usr/bin/env bash
# Callers of the headers, compiled only: a C++ caller built with the other
# std::string ABI cannot call an entry that takes a std::string& (it would link
# and then corrupt memory), but may call the others; natdetect_c.h is plain C99
# and also C++ without warnings.
#
#   string_abi_test.sh CXX CC INCLUDE_DIR
set -u
cxx=$1 cc=$2 inc=$3
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
failures=0

# compiles WANT LANG FLAGS CODE: WANT is ok or error
compiles() {
    local want=$1 lang=$2 flags=$3 code=$4 got=ok
    printf '%s\n' "$code" > "$dir/t.$lang"
    if [ "$lang" = c ]; then
        # shellcheck disable=SC2086
        $cc $flags -I"$inc" -c "$dir/t.c" -o "$dir/t.o" 2> "$dir/err" || got=error
    else
        # shellcheck disable=SC2086
        $cxx $flags -I"$inc" -c "$dir/t.cpp" -o "$dir/t.o" 2> "$dir/err" || got=error
    fi
    if [ "$got" = "$want" ]; then
        echo "ok   [$flags] $code"
    else
        echo "FAIL [$flags] $code: $got, wanted $want"; cat "$dir/err"; failures=$((failures + 1))
    fi
}

old="-std=c++17 -D_GLIBCXX_USE_CXX11_ABI=0"
new="-std=c++17 -D_GLIBCXX_USE_CXX11_ABI=1 -Wall -Wextra -Werror"
pre='#include "natdetect.h"
int f() { int n = 0, r = 0; std::string d; (void)d; (void)r; return'
compiles error cpp "$old" "$pre DetectNat(&n, d); }"
compiles error cpp "$old" "$pre DetectNat2(\"\", 0, &n, d); }"
compiles error cpp "$old" "$pre DetectNatIpv6(\"\", 0, &n, d); }"
compiles ok cpp "$old" "$pre DetectNat3(\"\", 0, &n, &r); }"
compiles ok cpp "$old" "$pre (InitServerMsTime(0), SetIptablesExpiredTime(300), SetRepeatRun(0), 0); }"
compiles ok cpp "$new" "$pre DetectNat(&n, d) + DetectNat2(\"\", 0, &n, d) + DetectNatIpv6(\"\", 0, &n, d); }"

capi='#include "natdetect_c.h"
int f(void) { struct natdetect_options o; struct natdetect_result r; natdetect_options_init(&o);
natdetect_result_init(&r); return natdetect_run(&o, &r); }'
compiles ok c "-std=c99 -pedantic -Wall -Wextra -Werror" "$capi"
compiles ok cpp "-std=c++11 -pedantic -Wall -Wextra -Werror" "$capi"
compiles ok cpp "$old -Wall -Werror" "$capi"

[ "$failures" = 0 ]
