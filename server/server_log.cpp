/*
 * Formats each log line in a stack buffer: a UTC timestamp with milliseconds, then the message,
 * then a newline. The line goes to standard error in one write. ServerLog only gathers its
 * variable arguments for ServerLogV, which does all the work.
 */
#include "server/server_log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

void ServerLogV(const char* format, va_list args) {
    char line[SERVER_LOG_LINE_SIZE];
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm cal;
    memset(&cal, 0, sizeof(cal));
    time_t seconds = tv.tv_sec;
    gmtime_r(&seconds, &cal);
    int used = snprintf(line, sizeof(line), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", cal.tm_year + 1900,
                        cal.tm_mon + 1, cal.tm_mday, cal.tm_hour, cal.tm_min, cal.tm_sec,
                        static_cast<int>(tv.tv_usec / 1000));
    if (used < 0) {
        return;
    }
    // room for the newline that ends every line
    const int room = static_cast<int>(sizeof(line)) - used - 1;
    // vsnprintf returns the length it wanted, not what it wrote. When the message is cut, used
    // stops at room - 1 (the last byte written is its terminator), so the newline added below
    // always fits.
    int n = vsnprintf(line + used, static_cast<size_t>(room), format, args);
    if (n > 0) {
        used += (n < room) ? n : room - 1;
    }
    while (used > 0 && line[used - 1] == '\n') {
        --used;
    }
    // one line, whatever the message holds
    for (int i = 0; i < used; ++i) {
        if (static_cast<unsigned char>(line[i]) < 0x20) {
            line[i] = ' ';
        }
    }
    line[used++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(used));
    (void)ignored;
}

void ServerLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ServerLogV(format, args);
    va_end(args);
}
