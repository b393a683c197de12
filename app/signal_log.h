// Log lines and the clock for code that runs inside a signal handler: no
// allocation, no stdio, no locks; only async-signal-safe system calls.
#pragma once

#include <cstddef>
#include <cstdint>

// Room of one message built with CSafeText.
const size_t SAFE_TEXT_SIZE = 8192;

// A bounded text on the stack; what does not fit is cut.
class CSafeText {
public:
    CSafeText() : m_length(0) { m_text[0] = '\0'; }
    CSafeText& Add(const char* text);
    CSafeText& Add(const char* text, size_t length);
    CSafeText& AddInt(long long value);
    const char* Text() const { return m_text; }
    size_t Length() const { return m_length; }

private:
    char m_text[SAFE_TEXT_SIZE];
    size_t m_length;
};

// Remembers the local time zone's offset from UTC, so that log timestamps can
// be made later without localtime_r (which takes a lock). Call outside handlers.
void CacheLocalTimeOffset();

// GetUnixTime(false), computed from clock_gettime only.
int64_t SafeUnixTime();

// Writes the timestamp (as _OUTPUT does), message and a newline (unless the
// message ends in one) to standard output with one write(2).
void SafeLogWrite(const CSafeText& message);
