#!/bin/sh
# The shared library's dynamic symbol table defines exactly the six functions
# of the detection interface.
lib=$1
want="DetectNat
DetectNat2
DetectNat3
DetectNatIpv6
InitServerMsTime
SetIptablesExpiredTime"
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$got" != "$want" ]; then
    echo "exports of $lib differ:"; echo "$got"
    exit 1
fi
echo "exports: $(echo $got)"
