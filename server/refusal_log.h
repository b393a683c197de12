// Refused requests and connections are not logged one by one (a flood would
// fill the disk): they are counted per reason, and one line every interval
// gives the counts with the last address seen for each reason, e.g.
//   "refused in the last 60 s: 404 not found 120 (last 5.6.7.2), 429 rate limit 3 (last 5.6.7.9)"
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "server/peer_address.h"

class CMetricsText;

enum ERefusal {
    REFUSED_RATE = 0,         // 429 the source is over its request rate
    REFUSED_METHOD,           // 405
    REFUSED_BODY,             // 413 a request with a body
    REFUSED_PATH,             // 404
    REFUSED_TOKEN_MALFORMED,  // 403
    REFUSED_TOKEN_EXPIRED,    // 403
    REFUSED_TOKEN_FUTURE,     // 403
    REFUSED_TOKEN_DIGEST,     // 403
    REFUSED_BAD_REQUEST,      // 400 a request the services cannot read
    REFUSED_PORT,             // 400 bad http_port
    REFUSED_PRIVATE,          // 403 connect-back to a private requester
    REFUSED_CONNECT_BUSY,     // 429 connect-backs at their limit
    REFUSED_CONNECT_RATE,     // 429 connect-back rate over all sources used up
    REFUSED_CONNECT_NET,      // 429 connect-backs to the requester's network at their limit
    REFUSED_CONNECT_PORTS,    // 429 the source's distinct ports this minute used up
    REFUSED_STOPPING,         // 503
    REFUSED_CONN_NET,         // a connection over its network's limit, closed at once
    REFUSED_CONN_CUT,         // a connection whose request did not arrive in time, cut
    REFUSED_LIBRARY,          // reports of the HTTP library (malformed requests, its limits)
    REFUSED_PROXY_UNTRUSTED,  // a PROXY header from an address not trusted to send one, closed
    REFUSED_PROXY_MALFORMED,  // a malformed PROXY header, closed
    REFUSED_PROXY_MISSING,    // a connection from a trusted address without a PROXY header, closed
    REFUSED_PROXY_BUSY,       // a connection over the limit of those awaiting their first bytes, closed
    REFUSED_ACCEPT_FAILED,    // a connection the PROXY front could not accept (no descriptor or memory)
    REFUSED_KINDS
};

// Status and short text of a reason, e.g. 404 and "not found" (status 0: no answer was sent).
unsigned RefusalStatus(int reason);
const char* RefusalText(int reason);

class CRefusalLog {
public:
    // One more refusal; peer may be null (no address known).
    void Count(int reason, const SPeerAddress* peer);
    // A report of the HTTP library: counted, its last text kept (one line, cut short).
    void CountLibrary(const char* text);
    // The counts since the last call as one log line ("" when there were none),
    // and starts counting afresh; intervalSeconds 0: no interval is named.
    std::string TakeLine(unsigned intervalSeconds);
    // Writes TakeLine's line to the log, if there is one.
    void Flush(unsigned intervalSeconds);
    // natdetect_server_refusals_total by reason, counted since the start.
    void WriteMetrics(CMetricsText& text);

private:
    std::mutex m_mutex;
    uint64_t m_counts[REFUSED_KINDS] = {};                  // guarded by m_mutex; since the last line
    uint64_t m_totals[REFUSED_KINDS] = {};                  // guarded by m_mutex; since the start
    char m_last[REFUSED_KINDS][INET6_ADDRSTRLEN + 2] = {};  // guarded by m_mutex
    std::string m_lastLibrary;                              // guarded by m_mutex
};
