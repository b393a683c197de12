// Watch mode (natdetect --json --every SECONDS): a detection every SECONDS,
// one JSON line each, with "changed" when the answer differs from the
// previous line's.
#pragma once

#include <cstdint>
#include <string>

#include "app/report_json.h"
#include "natdetect_c.h"

// The answer a line is compared by: nat and raw_nat as printed, hint,
// public_ip, reachable (true, false or null), and the IPv6 side's reachable
// and public_ip (or none).
std::string WatchAnswer(const natdetect_result& result, const SReportRuns& runs);

// The monotonic clock in milliseconds.
int64_t WatchClockMs();

// Sleeps until the monotonic clock reaches untilMs (a signal that the
// command handles ends the process meanwhile).
void WatchSleepUntil(int64_t untilMs);

// Prints line and a newline and flushes them with SIGINT, SIGTERM and SIGQUIT
// held back, so that a signal never cuts a line short.
void WatchPrintLine(const std::string& line);
