#!/bin/sh
# The shared library's dynamic symbol table defines exactly the seven functions
# of the detection interface and the functions of the C interface.
lib=$1
want="DetectNat
DetectNat2
DetectNat3
DetectNatIpv6
InitServerMsTime
SetIptablesExpiredTime
SetRepeatRun
natdetect_abi_version
natdetect_advice_text
natdetect_filtering_text
natdetect_hint_text
natdetect_host_firewall_text
natdetect_map_method_text
natdetect_mapping_text
natdetect_nat_text
natdetect_options_init_size
natdetect_p2p_text
natdetect_result_init_size
natdetect_run
natdetect_run_json
natdetect_struct_size
natdetect_unset_services
natdetect_version"
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | LC_ALL=C sort)
if [ "$got" != "$want" ]; then
    echo "exports of $lib differ:"; echo "$got"
    exit 1
fi
echo "exports: $(echo $got)"
