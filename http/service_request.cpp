/*
 * Builds signed requests for the detection services and sends the connect-back notification.
 * CalcCommonToken signs the URL's path with an expiry one hour ahead, and NotifyConnectDetect
 * appends the port, the token and, optionally, the outcome question to the URL. It then performs
 * one GET and maps the reply to a result code.
 */
#include "http/service_request.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/base_time.h"
#include "base/log.h"
#include "http/connect_back_outcome.h"
#include "http/http_get.h"
#include "http/md5.h"
#include "http/url.h"

namespace {

// validity of the connect-back token, seconds
const int NOTIFY_TOKEN_VALIDITY = 3600;
const int NOTIFY_TIMEOUT_MS = 10000;
// The whole request URL must fit in this room; snprintf cuts a longer one.
const int NOTIFY_URL_SIZE = 1024;
const char* const NOTIFY_HEADER = "Ovda-Uid: vorelia test\r\n";

}  // namespace

std::string CalcCommonToken(const char* key, const char* path, int validity) {
    std::string token;
    if (key == nullptr || path == nullptr) {
        return token;
    }
    // Holds the decimal expiry: at most 10 digits for a 32-bit value, plus the terminating zero.
    char expiry[20];
    uint32_t expiryValue = static_cast<uint32_t>(GetUnixTime(false)) + static_cast<uint32_t>(validity);
    snprintf(expiry, sizeof(expiry), "%u", expiryValue);
    // the key is part of the signed text only; it is never logged or sent
    std::string signedText = std::string(key) + "&" + expiry + "&" + path;
    std::string digest = CMD5Checksum::GetMD5(reinterpret_cast<unsigned char*>(&signedText[0]),
                                              static_cast<unsigned int>(signedText.size()));
    // Characters 12 to 19 of the 32-character digest. With a 10-digit expiry the token is 18
    // characters long.
    token = digest.substr(12, 8) + expiry;
    return token;
}

int NotifyConnectDetect(unsigned short port, const char* url, const char* key, int* dialOutcome) {
    _OUTPUT(LOG_TRACE, "%s %d\n", "NotifyConnectDetect", port);
    if (dialOutcome != nullptr) {
        *dialOutcome = DIAL_NOT_REPORTED;
    }
    if (url == nullptr) {
        return 1;
    }
    std::string path;
    // Only the path is signed; host, port and query do not enter the token.
    HttpParseUrl(url, nullptr, nullptr, &path, nullptr);
    std::string token = CalcCommonToken(key, path.c_str(), NOTIFY_TOKEN_VALIDITY);
    char request[NOTIFY_URL_SIZE];
    memset(request, 0, sizeof(request));
    // the question for the outcome comes after the token, which does not cover it
    const std::string ask = dialOutcome != nullptr
                                ? std::string("&") + DIAL_OUTCOME_NAME + "=" + DIAL_OUTCOME_ASK
                                : std::string();
    // Example: port 8080 gives url?http_port=8080&upt=<token>, followed by the outcome question
    // when one is asked.
    snprintf(request, sizeof(request), "%s?http_port=%d&upt=%s%s", url, port, token.c_str(), ask.c_str());

    std::string response;
    char* body = nullptr;
    int bodyLen = 0;
    std::vector<std::string> headers(1, NOTIFY_HEADER);
    int outcome = 0;
    if (!SyncHttpGet(request, response, &body, bodyLen, NOTIFY_TIMEOUT_MS, &headers)) {
        outcome = 1;
    } else if (response.find("200 OK") == std::string::npos) {
        outcome = 2;
    } else if (dialOutcome != nullptr) {
        *dialOutcome = ReadDialOutcome(body, bodyLen > 0 ? static_cast<size_t>(bodyLen) : 0);
        if (*dialOutcome != DIAL_NOT_REPORTED) {
            _OUTPUT(LOG_TRACE, "%s port %d connect-back %s\n", "NotifyConnectDetect", port,
                    DialOutcomeName(*dialOutcome));
        }
    }
    // Released on every path, because SyncHttpGet may allocate the body even when it fails.
    delete[] body;
    return outcome;
}
