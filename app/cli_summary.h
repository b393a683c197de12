// The few lines that "natdetect --summary" prints for a person: the same
// findings as --json, in words.
#pragma once

#include <string>

#include "app/report_json.h"
#include "natdetect_c.h"

std::string ResultSummary(const natdetect_result& result, const SReportRuns& runs);
