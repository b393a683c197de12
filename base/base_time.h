// The clock: Unix time that a server time can correct, and wall-clock milliseconds.
#pragma once

#include <cstdint>

// Server time in milliseconds at the moment of correction; 0 = no correction.
extern int64_t g_serverMsTime;
// GetTickCount() at the moment of correction.
extern int64_t g_localTimestamp;

// Server times before this (2021-02-01 11:28:24 UTC) are ignored.
const int64_t MIN_SERVER_TIME = 1612178904;

// Milliseconds since the Unix epoch from the wall clock (gettimeofday).
int64_t GetTickCount();

// Seconds since the Unix epoch: the corrected clock, or time(NULL) when no
// correction is set or useLocal is true.
int64_t GetUnixTime(bool useLocal);

// Server times above this (2^32 - 1) are no seconds: a millisecond value or an
// overflow. They are ignored with a log line.
const int64_t MAX_SERVER_TIME = 4294967295LL;

// Corrects the clock to the given server time (Unix seconds) from now on;
// values below MIN_SERVER_TIME are ignored, values above MAX_SERVER_TIME too
// (logging "Ignore server time = %lld, not in seconds"). Logs
// "Init server time = %lld".
void SetServerMsTime(int64_t serverSeconds);
