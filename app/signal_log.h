// Log lines and the clock for code that runs inside a signal handler: no
// allocation, no stdio, no locks; only async-signal-safe system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Room of one message built with CSafeText: a firewall command (at most 1024
// bytes) or a listed rule with a few words around it. Kept small because the
// signal clean-up nests a few of them and may run on a host's alternate
// signal stack (Go gives a thread 32 KiB).
const size_t SAFE_TEXT_SIZE = 2048;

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
// message ends in one) to standard output with one write(2) when g_logToStdout
// is set, and keeps the line for AppendHandlerLog. Only the one signal
// clean-up in progress may call it (it writes static storage).
void SafeLogWrite(const CSafeText& message);

// The lines SafeLogWrite kept since the last call (whole lines, at most
// HANDLER_LOG_SIZE bytes), appended to log and then forgotten: a run that goes
// on after the clean-up adds them to its detail log. Call outside handlers.
const size_t HANDLER_LOG_SIZE = 16384;
void AppendHandlerLog(std::string& log);
// Forgets the lines kept so far (a clean-up after the last look of a run).
void ForgetHandlerLog();
