/*
 * Performs the external address query over a socket already bound to the listen port.
 * QueryExternalAddr resolves the URL's host, connects to its port 80, sends a GET carrying a token
 * made from key and path, and hands the socket to ReadAddrAnswer. ReadAddrAnswer receives
 * repeatedly and rescans everything gathered so far with ScanAddrAnswer, until a port key appears
 * or the tries run out. The port goes back through extPort, and the address into g_publicIp.
 */
#include "app/detect_addr_query.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/base_sock.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "http/connect.h"
#include "http/resolve.h"
#include "http/service_request.h"
#include "http/url.h"

namespace {

// With the 10 ms pause, 300 receives give the service about three seconds, plus the time the
// receives themselves take.
const int ANSWER_READS = 300;           // receives before the query gives up
const useconds_t ANSWER_PAUSE = 10000;  // between two receives
const int QUERY_CONNECT_MS = 5000;
const uint16_t QUERY_PORT = 80;
const int TOKEN_VALIDITY = 3600;

// The low 16 bits of the decimal number at text[pos..len): leading white space
// and a sign are accepted, reading stops at the first non-digit, no digits give 0.
uint16_t ParsePortNumber(std::string_view text, size_t pos) {
    while (pos < text.size() && isspace(static_cast<unsigned char>(text[pos]))) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // unsigned arithmetic wraps modulo 2^32, which keeps the low 16 bits exact
    uint32_t value = 0;
    while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos]))) {
        // "70000" gives 70000 & 0xFFFF = 4464. "-1" gives 0 - 1 = 0xFFFFFFFF, so 65535.
        value = value * 10u + static_cast<uint32_t>(text[pos] - '0');
        ++pos;
    }
    if (negative) {
        value = 0u - value;
    }
    return static_cast<uint16_t>(value & 0xFFFFu);
}

}  // namespace

SAddrAnswer ScanAddrAnswer(const char* text, size_t len) {
    SAddrAnswer answer;
    if (text == nullptr) {
        return answer;
    }
    std::string_view view(text, len);
    static const std::string_view portKey = "port\":";
    static const std::string_view ipKey = "ip\":\"";
    size_t at = view.find(portKey);
    // Without a port key the answer counts for nothing, even when it holds an address.
    if (at == std::string_view::npos) {
        return answer;
    }
    answer.hasPort = true;
    answer.port = ParsePortNumber(view, at + portKey.size());
    at = view.find("{\"");
    if (at != std::string_view::npos) {
        answer.hasJson = true;
        answer.jsonStart = at;
    }
    at = view.find(ipKey);
    if (at != std::string_view::npos) {
        size_t start = at + ipKey.size();
        size_t end = view.find('"', start);
        // An address whose closing quote has not arrived is taken up to the end of the bytes
        // received so far.
        if (end == std::string_view::npos) {
            end = view.size();
        }
        answer.hasIp = true;
        answer.ip.assign(view.substr(start, end - start));
    }
    return answer;
}

bool ReadAddrAnswer(int sock, uint16_t& extPort) {
    char buffer[ADDR_QUERY_BUF_SIZE];
    memset(buffer, 0, sizeof(buffer));
    size_t have = 0;
    for (int i = 0; i < ANSWER_READS && g_runStopSignal.load() == 0; ++i) {
        // one byte always stays zero behind what arrived
        ssize_t n = recv(sock, buffer + have, sizeof(buffer) - 1 - have, 0);
        if (n > 0) {
            have += static_cast<size_t>(n);
            // Rescanning from the start each time finds a key that was split across two receives.
            SAddrAnswer answer = ScanAddrAnswer(buffer, have);
            if (answer.hasPort) {
                extPort = answer.port;
                if (answer.hasJson) {
                    _OUTPUT(LOG_RESULT, "get_addr = %s\n", buffer + answer.jsonStart);
                }
                if (answer.hasIp) {
                    g_publicIp = answer.ip;
                }
                return true;
            }
        }
        // The pause also follows a receive that brought bytes but no port key.
        usleep(ANSWER_PAUSE);
    }
    return false;
}

bool QueryExternalAddr(int sock, const std::string& url, const std::string& key, uint16_t& extPort) {
    std::string host;
    std::string path;
    HttpParseUrl(url.c_str(), &host, nullptr, &path, nullptr);
    std::string serverText = GetHostByName(host.c_str(), g_useIpv6);
    USocketAddr server;
    if (!FormatStrToSocketAddr(serverText.c_str(), QUERY_PORT, &server)) {
        return false;
    }
    if (!AsynConnect(sock, &server.addr, QUERY_CONNECT_MS)) {
        return false;
    }
    // Set after the connect and before any receive, since ReadAddrAnswer expects a non-blocking
    // socket.
    SetNonBlock(sock);
    std::string token = CalcCommonToken(key.c_str(), path.c_str(), TOKEN_VALIDITY);
    char request[ADDR_QUERY_BUF_SIZE];
    memset(request, 0, sizeof(request));
    snprintf(request, sizeof(request), "GET %s?upt=%s HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\n\r\n",
             path.c_str(), token.c_str(), host.c_str());
    // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE. A failed send shows up only as
    // no answer within the receives.
    ssize_t sent = send(sock, request, strlen(request), MSG_NOSIGNAL);
    (void)sent;
    return ReadAddrAnswer(sock, extPort);
}
