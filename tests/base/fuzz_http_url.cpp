// Fuzz target for HttpParseUrl: any bytes, as a terminated string. When the
// URL splits, the pieces must be consistent with the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string url(reinterpret_cast<const char*>(data), size);
    g_detailLog.clear();
    std::string host;
    std::string path;
    std::string query;
    unsigned short port = 0;
    if (!HttpParseUrl(url.c_str(), &host, &port, &path, &query)) {
        return 0;
    }
    const char* text = url.c_str();  // stops at the first zero byte, as the parser does
    const char* hostStart = strstr(text, "://") + 3;
    if (path.empty() || path[0] != '/' || (!query.empty() && query[0] != '?')) {
        abort();
    }
    if (strncmp(hostStart, host.c_str(), host.size()) != 0 || host.find('/') != std::string::npos) {
        abort();
    }
    std::string tail = path + query;
    size_t length = strlen(text);
    if (tail.size() > length || strcmp(text + length - tail.size(), tail.c_str()) != 0) {
        abort();
    }
    return 0;
}
