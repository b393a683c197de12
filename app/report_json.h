// The one JSON object of a run's findings: what "natdetect --json" prints and
// natdetect_run_json writes. Part of the library; the command links it in too.
#pragma once

#include <string>

#include "natdetect_c.h"

// text as a JSON string, quotes included: '"', '\\' and every byte below 0x20
// or above 0x7e are escaped, so the result is plain ASCII whatever text holds.
std::string JsonString(const char* text);

// What the object (and natdetect --summary) says beside the answering run's
// result.
struct SReportRuns {
    int nat = 6;                           // the final code the default output prints (negative as 6)
    int rawNat = 6;                        // the raw code it prints
    int runs = 0;                          // the number of runs made
    int fixedPort = 0;                     // the port the caller fixed (PORT), named in advice; 0: none
    const natdetect_result* v6 = nullptr;  // the IPv6 side's run; null: "v6" is null
};

// The findings of the answering run, and the IPv6 side's in "v6".
std::string ResultJson(const natdetect_result& result, const SReportRuns& runs);
