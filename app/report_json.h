// The one JSON object of a run's findings: what "natdetect --json" prints and
// natdetect_run_json writes. Part of the library; the command links it in too.
#pragma once

#include <string>

#include "natdetect_c.h"

// text as a JSON string, quotes included: '"', '\\' and every byte below 0x20
// or above 0x7e are escaped, so the result is plain ASCII whatever text holds.
std::string JsonString(const char* text);

// The findings of the answering run. nat and rawNat are the codes the default
// output prints (a negative code as 6); runs is the number of runs made.
std::string ResultJson(const natdetect_result& result, int nat, int rawNat, int runs);
