// The STUN classification alone, for the NAT lab and the benchmarks: runs
// GetNatType with the NAT_STUN_* settings of the environment and prints the raw
// NAT code, then what g_stunReport holds, one finding a line:
//   raw_nat 3
//   mapping endpoint-independent
//   filtering address-and-port-dependent
//   port_preserved true          (true, false or null: not measured)
//   hairpin false
//   mapped 5.6.7.2:40000         ("mapped none" when no answer counted)
//   primary asked 1 resolved 1 ran 1 test1 1
//   fallback asked 0 resolved 0 ran 0 test1 0
#include <cstdio>

#include "stun/stund.h"

namespace {

const char* Measured(int value) {
    if (value == STUN_NOT_MEASURED) {
        return "null";
    }
    return value == STUN_MEASURED_YES ? "true" : "false";
}

void PrintServer(const char* role, const SStunServerReport& r) {
    printf("%s asked %d resolved %d ran %d test1 %d\n", role, r.asked, r.resolved, r.testRan,
           r.test1Answered);
}

}  // namespace

int main() {
    int code = GetNatType();
    const SStunReport& r = g_stunReport;
    printf("raw_nat %d\n", code);
    printf("mapping %s\n", stunMappingWord(r.behaviour.mapping));
    printf("filtering %s\n", stunFilteringWord(r.behaviour.filtering));
    printf("port_preserved %s\n", Measured(r.behaviour.portPreserved));
    printf("hairpin %s\n", Measured(r.behaviour.hairpin));
    if (r.mapped.ip == 0) {
        printf("mapped none\n");
    } else {
        printf("mapped %u.%u.%u.%u:%u\n", r.mapped.ip >> 24, (r.mapped.ip >> 16) & 0xFF,
               (r.mapped.ip >> 8) & 0xFF, r.mapped.ip & 0xFF, r.mapped.port);
    }
    PrintServer("primary", r.primary);
    PrintServer("fallback", r.fallback);
    return 0;
}
