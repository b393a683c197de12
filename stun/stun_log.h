// Diagnostics of the STUN classifier: one line each, straight to standard error.
#pragma once

// Formats one line (at most STUN_LOG_LINE_SIZE - 2 bytes of text), adds the
// newline and writes it to stderr at once. Text bytes are written as they are,
// zero bytes included.
void stunLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

const int STUN_LOG_LINE_SIZE = 1024;
