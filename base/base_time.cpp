/*
 * Keeps a Unix clock that a server time can correct: SetServerMsTime records the server
 * milliseconds and the wall-clock tick at that moment, and GetUnixTime adds the ticks elapsed
 * since then to that server value.
 */
#include "base/base_time.h"

#include <sys/time.h>

#include <ctime>

#include "base/log.h"

int64_t g_serverMsTime = 0;
int64_t g_localTimestamp = 0;

int64_t GetTickCount() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t GetUnixTime(bool useLocal) {
    if (g_serverMsTime == 0 || useLocal) {
        return static_cast<int64_t>(time(nullptr));
    }
    // For example, a correction to 1700000000 s followed 2500 ms later gives (2500 +
    // 1700000000000) / 1000 = 1700000002.
    return (GetTickCount() - g_localTimestamp + g_serverMsTime) / 1000;
}

void SetServerMsTime(int64_t serverSeconds) {
    if (serverSeconds < MIN_SERVER_TIME) {
        return;
    }
    if (serverSeconds > MAX_SERVER_TIME) {
        _OUTPUT(LOG_TRACE, "Ignore server time = %lld, not in seconds",
                static_cast<long long>(serverSeconds));
        return;
    }
    g_localTimestamp = GetTickCount();
    g_serverMsTime = serverSeconds * 1000;
    _OUTPUT(LOG_TRACE, "Init server time = %lld",
            static_cast<long long>(static_cast<uint32_t>(GetUnixTime(false))));
}
