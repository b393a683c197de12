// The one JSON object that "natdetect --json" prints.
#pragma once

#include <string>

#include "app/cli_runs.h"
#include "natdetect_c.h"

// text as a JSON string, quotes included: '"', '\\' and every byte below 0x20
// or above 0x7e are escaped, so the result is plain ASCII whatever text holds.
std::string JsonString(const char* text);

// The findings of the answering run, and the IPv6 side's in "v6".
std::string ResultJson(const natdetect_result& result, const SCliRuns& runs);
