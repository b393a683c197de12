// Splitting an absolute URL.
#pragma once

#include <string>

// Splits url into host, port (443 for "https://", else 80 unless given), path
// (from the first "/" after the host, up to "?") and query ("?" included). Any
// out-parameter may be null. false, with a log line, when there is no "://" or
// no "/" after the host.
bool HttpParseUrl(const char* url, std::string* host, unsigned short* port, std::string* path,
                  std::string* query);
