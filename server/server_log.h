// Log lines of the server: "YYYY-MM-DDThh:mm:ss.mmmZ <message>\n" (UTC) on
// standard error, each line written with one write call so that lines from the
// worker threads never interleave. The server keeps no log in memory.
#pragma once

#include <cstdarg>

// Longest line written; a longer message is cut.
const int SERVER_LOG_LINE_SIZE = 2048;

void ServerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ServerLogV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
