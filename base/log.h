// Logging: one timestamped line per call, written to standard output (unless
// a caller of the C interface turned that off) and appended to the detail log
// of the current detection run.
#pragma once

#include <cstdint>
#include <string>

// Line levels in use: routine trace and most errors, network transfer errors and
// time-outs, results of a detection run.
enum _LOG_LEVEL { LOG_TRACE = 0, LOG_NETERR = 4, LOG_RESULT = 5 };

// Threshold: a line is written only when its level is at least this (0: all).
extern int g_logLevel;
// Every line written during the current run, newline included.
extern std::string g_detailLog;
// Whether log lines also go to standard output: true for the command and the
// C++ entries; a run of the C interface writes there only when asked.
extern bool g_logToStdout;

// Size of the line buffer; a longer message is cut so that the line, its newline
// and a terminating zero fit.
const int LOG_LINE_SIZE = 10240;

// Writes "YYYY-MM-DD hh:mm:ss.mmm <message>\n" to g_detailLog and, when
// g_logToStdout is set, to stdout (flushed at once, so a signal handler that
// ends the process loses no line). Lines of the run's threads take turns: each
// goes out whole. Not for signal handlers (they write with write(2)).
void _OUTPUT(_LOG_LEVEL level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends text (whole lines) to g_detailLog, in turn with _OUTPUT.
void AppendDetailLog(const std::string& text);

// Mode 0: the log timestamp "%04d-%02d-%02d %02d:%02d:%02d.%.3d " (corrected
// seconds, local milliseconds). Mode 1: "%04d-%02d-%02d-%02d-%02d-%02d".
// Other modes leave the buffer as it was. Writes at most 100 bytes.
void GetCurTime(char* buffer, uint8_t mode);
