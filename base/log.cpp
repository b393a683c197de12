/*
 * Formats log lines with a local-time prefix taken from the corrected clock. Under one mutex, it
 * appends them to the in-memory detail log and, when enabled, writes them to standard output.
 */
#include "base/log.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/base_time.h"

int g_logLevel = 0;
std::string g_detailLog;
bool g_logToStdout = true;

namespace {
// the STUN classification logs on a thread of its own beside the run's
std::mutex s_logMutex;
}  // namespace

void GetCurTime(char* buffer, uint8_t mode) {
    if (buffer == nullptr || mode > 1) {
        return;
    }
    // The seconds come from the corrected clock, cut to 32 bits. The milliseconds below come from
    // the raw wall clock, so the two parts need not agree.
    time_t seconds = static_cast<time_t>(static_cast<uint32_t>(GetUnixTime(false)));
    struct tm cal;
    memset(&cal, 0, sizeof(cal));
    localtime_r(&seconds, &cal);
    if (mode == 0) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        // The caller's buffer must hold 100 bytes. Mode 0 ends with a space so that the message
        // follows directly.
        snprintf(buffer, 100, "%04d-%02d-%02d %02d:%02d:%02d.%.3d ", cal.tm_year + 1900, cal.tm_mon + 1,
                 cal.tm_mday, cal.tm_hour, cal.tm_min, cal.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    } else {
        snprintf(buffer, 100, "%04d-%02d-%02d-%02d-%02d-%02d", cal.tm_year + 1900, cal.tm_mon + 1,
                 cal.tm_mday, cal.tm_hour, cal.tm_min, cal.tm_sec);
    }
}

void _OUTPUT(_LOG_LEVEL level, const char* format, ...) {
    if (level < g_logLevel || format == nullptr) {
        return;
    }
    char line[LOG_LINE_SIZE];
    memset(line, 0, sizeof(line));
    GetCurTime(line, 0);
    size_t used = strlen(line);
    // leave room for the added newline and the terminating zero
    size_t room = sizeof(line) - used - 1;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line + used, room, format, args);
    va_end(args);
    if (n > 0) {
        // When vsnprintf truncates, n is the full length, so used advances only by room - 1. That
        // leaves the zero vsnprintf wrote, and the newline still fits in the last byte before the
        // final zero.
        used += (static_cast<size_t>(n) < room) ? static_cast<size_t>(n) : room - 1;
    }
    if (used == 0 || line[used - 1] != '\n') {
        line[used++] = '\n';
        line[used] = '\0';
    }
    std::lock_guard<std::mutex> lock(s_logMutex);
    g_detailLog.append(line, used);
    if (g_logToStdout) {
        fwrite(line, 1, used, stdout);
        fflush(stdout);
    }
}

void AppendDetailLog(const std::string& text) {
    std::lock_guard<std::mutex> lock(s_logMutex);
    g_detailLog += text;
}
