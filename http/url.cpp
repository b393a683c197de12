#include "http/url.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace {

// The decimal port after a colon, as atoi reads it, cut to 16 bits.
unsigned short ReadPort(const char* text) {
    // strtol stops at the first non-digit, so "8080/x" gives 8080, and larger values wrap modulo
    // 65536.
    return static_cast<unsigned short>(strtol(text, nullptr, 10));
}

}  // namespace

bool HttpParseUrl(const char* url, std::string* host, unsigned short* port, std::string* path,
                  std::string* query) {
    if (url == nullptr) {
        return false;
    }
    const char* scheme = strstr(url, "://");
    if (scheme == nullptr) {
        _OUTPUT(LOG_TRACE, "%s %s fail_1", "HttpParseUrl", url);
        return false;
    }
    unsigned short hostPort = (strncmp(url, "https://", 8) == 0) ? 443 : 80;
    const char* hostStart = scheme + 3;
    const char* slash = strchr(hostStart, '/');
    if (slash == nullptr) {
        _OUTPUT(LOG_TRACE, "%s %s fail_2", "HttpParseUrl", url);
        return false;
    }
    const char* colon = strchr(hostStart, ':');
    const char* hostEnd = slash;
    // A colon after the first slash belongs to the path, not to a port.
    if (colon != nullptr && colon < slash) {
        hostEnd = colon;
        hostPort = ReadPort(colon + 1);
    }
    if (host != nullptr) {
        host->assign(hostStart, static_cast<size_t>(hostEnd - hostStart));
    }
    if (port != nullptr) {
        *port = hostPort;
    }
    const char* mark = strchr(slash, '?');
    // Without a '?', query is left untouched and keeps whatever it held before.
    if (mark == nullptr) {
        if (path != nullptr) {
            path->assign(slash);
        }
        return true;
    }
    if (path != nullptr) {
        path->assign(slash, static_cast<size_t>(mark - slash));
    }
    if (query != nullptr) {
        query->assign(mark);
    }
    return true;
}
