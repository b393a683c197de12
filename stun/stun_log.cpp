/*
 * Formats into a zeroed stack buffer, caps the text at 1022 bytes so the newline always fits, and
 * writes the line to stderr with one fwrite and a flush; a formatting error or empty text writes
 * only the newline.
 */
#include "stun/stun_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void stunLog(const char* format, ...) {
    char line[STUN_LOG_LINE_SIZE];
    memset(line, 0, sizeof(line));
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    size_t used = 0;
    if (n > 0) {
        used = static_cast<size_t>(n) < sizeof(line) - 2 ? static_cast<size_t>(n) : sizeof(line) - 2;
    }
    line[used++] = '\n';
    fwrite(line, 1, used, stderr);
    fflush(stderr);
}
