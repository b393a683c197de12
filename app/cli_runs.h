// What natdetect's views (--json, --summary) say beside the answering run's
// result.
#pragma once

#include "natdetect_c.h"

struct SCliRuns {
    int nat = 6;                           // the final code the default output prints (negative as 6)
    int rawNat = 6;                        // the raw code it prints
    int runs = 0;                          // the number of runs made
    int fixedPort = 0;                     // PORT, when the user fixed the port (named in advice)
    const natdetect_result* v6 = nullptr;  // the IPv6 side's run; null: none (no global IPv6 address)
};
