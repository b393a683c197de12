/*
 * Builds log lines and timestamps with fixed buffers and async-signal-safe calls only, for the
 * signal clean-up. CSafeText collects a message in its own array and cuts what does not fit.
 * SafeLogWrite puts a local timestamp in front, built from SafeUnixTime and the offset
 * CacheLocalTimeOffset stored earlier, keeps the line in a static buffer, and writes it to
 * standard output when g_logToStdout is set. AppendHandlerLog and ForgetHandlerLog empty that
 * buffer outside the handler. All state is file-static, so only one writer may run at a time.
 */
#include "app/signal_log.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "base/base_time.h"
#include "base/log.h"

namespace {

// seconds east of UTC, cached by CacheLocalTimeOffset
volatile long s_utcOffset = 0;

// SafeLogWrite's line, and the lines it kept: static, so that the clean-up
// needs little stack (it may run on a host's small alternate signal stack)
char s_line[SAFE_TEXT_SIZE + 64];
// Lines go in whole or not at all: once the buffer is full, later lines are written out but not
// kept.
char s_kept[HANDLER_LOG_SIZE];
volatile size_t s_keptLength = 0;

// Appends value with at least width digits (zero-padded) to out; the new end.
char* PutNumber(char* out, long long value, int width) {
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic gives the magnitude even for the most negative long long,
    // where signed negation would overflow.
    unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    // Pads only: 7 at width 2 gives "07", while a number wider than width stays whole.
    while (n < width) {
        digits[n++] = '0';
    }
    if (value < 0) {
        *out++ = '-';
    }
    while (n > 0) {
        *out++ = digits[--n];
    }
    return out;
}

// Days since 1970-01-01 to year, month (1..12) and day (proleptic Gregorian).
void CivilFromDays(long long days, long long* year, int* month, int* day) {
    // The epoch is shifted to 0000-03-01 so that the leap day ends the year; an era is 400 years
    // of 146097 days. Day 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, so 1970-01-01.
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long doe = days - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

// "%04d-%02d-%02d %02d:%02d:%02d.%.3d " into out; the new end.
char* PutTimestamp(char* out) {
    long long local = static_cast<long long>(static_cast<uint32_t>(SafeUnixTime())) + s_utcOffset;
    // Floor division for times before the epoch: local -1 gives days -1 and secs 86399, that is
    // 23:59:59.
    long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    long long secs = local - days * 86400;
    long long year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days, &year, &month, &day);
    struct timespec ts;
    // The milliseconds come from this separate clock reading, not from the one in SafeUnixTime.
    clock_gettime(CLOCK_REALTIME, &ts);
    out = PutNumber(out, year, 4);
    *out++ = '-';
    out = PutNumber(out, month, 2);
    *out++ = '-';
    out = PutNumber(out, day, 2);
    *out++ = ' ';
    out = PutNumber(out, secs / 3600, 2);
    *out++ = ':';
    out = PutNumber(out, secs / 60 % 60, 2);
    *out++ = ':';
    out = PutNumber(out, secs % 60, 2);
    *out++ = '.';
    out = PutNumber(out, ts.tv_nsec / 1000000, 3);
    *out++ = ' ';
    return out;
}

}  // namespace

CSafeText& CSafeText::Add(const char* text) {
    return Add(text, text != nullptr ? strlen(text) : 0);
}

CSafeText& CSafeText::Add(const char* text, size_t length) {
    // One byte stays free for the terminator: at length 2040, adding 20 bytes copies 7.
    size_t room = sizeof(m_text) - 1 - m_length;
    if (length > room) {
        length = room;
    }
    if (length > 0) {
        memcpy(m_text + m_length, text, length);
        m_length += length;
    }
    m_text[m_length] = '\0';
    return *this;
}

CSafeText& CSafeText::AddInt(long long value) {
    char digits[24];
    char* end = PutNumber(digits, value, 1);
    return Add(digits, static_cast<size_t>(end - digits));
}

void CacheLocalTimeOffset() {
    time_t now = time(nullptr);
    struct tm cal;
    memset(&cal, 0, sizeof(cal));
    // tm_gmtoff is in seconds east of UTC; if localtime_r fails, the earlier offset (0 at start)
    // stays.
    if (localtime_r(&now, &cal) != nullptr) {
        s_utcOffset = cal.tm_gmtoff;
    }
}

int64_t SafeUnixTime() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // With no server time set, the result is the plain system seconds; otherwise the millisecond
    // tick is moved by g_serverMsTime less g_localTimestamp.
    if (g_serverMsTime == 0) {
        return static_cast<int64_t>(ts.tv_sec);
    }
    // the same arithmetic as GetTickCount and GetUnixTime
    int64_t tick = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return (tick - g_localTimestamp + g_serverMsTime) / 1000;
}

void SafeLogWrite(const CSafeText& message) {
    // write may change errno, and the interrupted code may still read it.
    int savedErrno = errno;
    char* line = s_line;
    char* end = PutTimestamp(line);
    // s_line holds the 24-byte timestamp, a message of at most 2047 bytes and the newline.
    memcpy(end, message.Text(), message.Length());
    end += message.Length();
    if (message.Length() == 0 || message.Text()[message.Length() - 1] != '\n') {
        *end++ = '\n';
    }
    size_t length = static_cast<size_t>(end - line);
    size_t kept = s_keptLength;
    if (length <= sizeof(s_kept) - kept) {
        memcpy(s_kept + kept, line, length);
        s_keptLength = kept + length;
    }
    // With stdout logging off, p starts at end, so nothing is written. EINTR is retried, a short
    // write goes on from where it stopped, and an error or 0 ends the loop.
    const char* p = g_logToStdout ? line : end;
    while (p < end) {
        ssize_t n = write(STDOUT_FILENO, p, static_cast<size_t>(end - p));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        p += n;
    }
    errno = savedErrno;
}

void AppendHandlerLog(std::string& log) {
    log.append(s_kept, s_keptLength);
    s_keptLength = 0;
}

void ForgetHandlerLog() {
    s_keptLength = 0;
}
