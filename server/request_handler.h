// The two services, as callbacks of the HTTP library:
//   GET /get_addr?upt=TOKEN                 -> 200 {"ip":"A.B.C.D","port":N}, the requester's
//                                              observed address and port
//   GET /tcpconn?http_port=N&upt=TOKEN      -> 200, then one connect-back to the requester's
//                                              observed address at port N
//   GET /tcpconn?http_port=N&upt=TOKEN&outcome=1
//                                           -> the same connect-back, for at most 2 s; then 200
//                                              {"outcome":"connected","ms":N} (or refused,
//                                              timed_out, failed): the connection waits meanwhile
// 403: bad token, or a private requester asking for a connect-back (unless
// allowed); 400: bad port; 404: other paths; 405: other methods; 413: a request
// body (refused unread); 429: the requester's rate, or the connect-back
// capacity, is used up. Every refusal closes the connection, and only a served
// request gives the connection more time.
#pragma once

#include <microhttpd.h>

#include <cstdarg>
#include <cstdint>
#include <string>

class CRateLimiter;
class CConnectBack;
class CConnGuard;
class CNetCounts;
class CRefusalLog;
class CServiceMetrics;

extern const char* const ADDR_PATH;     // "/get_addr"
extern const char* const CONNECT_PATH;  // "/tcpconn"

struct SServiceContext {
    std::string m_key;            // signing key; never logged
    int64_t m_clockSkew = 0;      // seconds beyond the token validity accepted
    bool m_allowPrivate = false;  // connect-backs to private requesters too
    CRateLimiter* m_limiter = nullptr;
    CConnectBack* m_connectBack = nullptr;
    CConnGuard* m_guard = nullptr;
    CNetCounts* m_connsPerNet = nullptr;  // open connections per network
    CRefusalLog* m_refusals = nullptr;
    CServiceMetrics* m_metrics = nullptr;  // may be null
};

enum ERequestTarget { REQUEST_ADDR = 1, REQUEST_CONNECT = 2 };

// The parts of a request the services look at.
struct SRequestParts {
    const char* m_method = nullptr;
    const char* m_path = nullptr;      // without the query
    const char* m_token = nullptr;     // "upt", null when absent
    const char* m_portText = nullptr;  // "http_port", null when absent
};

// Checks method, path, token and (for a connect-back) port of a request at
// Unix time now, with no connection or daemon needed. Returns -1 when the
// request may be served, with target (ERequestTarget) and port set; otherwise
// the reason of its refusal (ERefusal).
int CheckServiceRequest(const std::string& key, int64_t skew, const SRequestParts& parts, int64_t now,
                        int& target, uint16_t& port);

// The EPathKind of a request target (its query is not looked at).
int PathKindOf(const char* target);

// Access handler; cls is the SServiceContext.
MHD_Result HandleServiceRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* uploadData, size_t* uploadDataSize,
                                void** requestContext);

// Most query arguments a request may carry (the detector sends one or two).
const unsigned MAX_QUERY_ARGUMENTS = 16;

// True when the request target carries more query arguments than any client
// of the services sends.
bool HasTooManyArguments(const char* uri);

// Called with each request's target before the library splits its query: a
// request with too many arguments is answered 400 at once and its connection
// closed (the library would otherwise run out of connection memory on them
// and leave the client without an answer). cls is the SServiceContext.
void* ScreenRequestTarget(void* cls, const char* uri, MHD_Connection* connection);

// A request has ended (answered, or its connection closed): frees what its
// handling kept. cls is the SServiceContext.
void HandleRequestCompleted(void* cls, MHD_Connection* connection, void** requestContext,
                            MHD_RequestTerminationCode code);

// Accept policy: refuses a connection whose network holds all the connections
// it may (cls is the SServiceContext).
MHD_Result AcceptConnection(void* cls, const sockaddr* addr, socklen_t length);

// Connection start and end; cls is the SServiceContext (feeds its CConnGuard
// and the connection counts per network).
void HandleConnectionNotice(void* cls, MHD_Connection* connection, void** socketContext,
                            MHD_ConnectionNotificationCode code);

// The library's own messages (malformed requests, limits), counted with the
// refusals; cls is the SServiceContext, or null to write them as log lines. A
// report of a Content-Length the library cannot read is answered here, once,
// on the connections whose own Content-Length that is (the library's own
// answer repeats its status and headers).
void LogLibraryMessage(void* cls, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// What the library makes of a Content-Length value: 0 when it can read it (or
// value is null), else the status it refuses it with: 413 for a number beyond
// 64 bits, 400 for anything but decimal digits.
unsigned ContentLengthFault(const char* value);
