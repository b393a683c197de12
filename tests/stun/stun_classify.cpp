// The STUN classification alone, for the NAT lab: runs GetNatType with the
// NAT_STUN_* settings of the environment and prints the raw NAT code.
//   stun_classify   ->   "raw_nat N"
#include <cstdio>

#include "stun/stund.h"

int main() {
    int code = GetNatType();
    printf("raw_nat %d\n", code);
    return 0;
}
