// The two services, as callbacks of the HTTP library:
//   GET /get_addr?upt=TOKEN                 -> 200 {"ip":"A.B.C.D","port":N}, the requester's
//                                              observed address and port
//   GET /tcpconn?http_port=N&upt=TOKEN      -> 200, then one connect-back to the requester's
//                                              observed address at port N
// 403: bad token, or a private requester asking for a connect-back (unless
// allowed); 400: bad port; 404: other paths; 405: other methods; 413: a request
// body (refused unread, connection closed); 429: the requester's rate, or the
// connect-back capacity, is used up.
#pragma once

#include <microhttpd.h>

#include <cstdarg>
#include <cstdint>
#include <string>

class CRateLimiter;
class CConnectBack;
class CConnGuard;

struct SServiceContext {
    std::string m_key;            // signing key; never logged
    int64_t m_clockSkew = 0;      // seconds beyond the token validity accepted
    bool m_allowPrivate = false;  // connect-backs to private requesters too
    CRateLimiter* m_limiter = nullptr;
    CConnectBack* m_connectBack = nullptr;
    CConnGuard* m_guard = nullptr;
};

// Access handler; cls is the SServiceContext.
MHD_Result HandleServiceRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* uploadData, size_t* uploadDataSize,
                                void** requestContext);

// Connection start and end; cls is the SServiceContext (feeds its CConnGuard).
void HandleConnectionNotice(void* cls, MHD_Connection* connection, void** socketContext,
                            MHD_ConnectionNotificationCode code);

// The library's own messages (malformed requests, limits) as log lines.
void LogLibraryMessage(void* cls, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
