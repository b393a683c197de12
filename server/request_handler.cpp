#include "server/request_handler.h"

#include <cstdio>
#include <cstring>

#include "server/conn_guard.h"
#include "server/connect_back.h"
#include "server/peer_address.h"
#include "server/rate_limit.h"
#include "server/server_clock.h"
#include "server/server_log.h"
#include "server/token_check.h"

namespace {

const char* const ADDR_PATH = "/get_addr";
const char* const CONNECT_PATH = "/tcpconn";
// Characters of a request value shown in the log; the token is cut to its start.
const size_t LOG_VALUE_CHARS = 48;
const size_t LOG_TOKEN_CHARS = 4;

struct SAnswer {
    unsigned m_status;
    const char* m_body;  // static text, or the caller's buffer
    bool m_close;        // ask the client to go away (rate limits)
    const char* m_note;  // reason for the log line
};

// Printable, bounded copy of a value taken from the request.
std::string ForLog(const char* text, size_t limit) {
    std::string out;
    if (text == nullptr) {
        return "-";
    }
    for (size_t i = 0; text[i] != '\0' && i < limit; ++i) {
        const char c = text[i];
        out.push_back((c > 0x20 && c < 0x7f) ? c : '?');
    }
    if (strlen(text) > limit) {
        out += "...";
    }
    return out;
}

void LogRequest(const SPeerAddress& peer, const char* method, const char* url, const char* token,
                const SAnswer& answer) {
    const char* open = peer.m_family == AF_INET6 ? "[" : "";
    const char* shut = peer.m_family == AF_INET6 ? "]" : "";
    ServerLog("%s%s%s:%u %s %s %u upt=%s%s%s", open, peer.m_text, shut, peer.m_port,
              ForLog(method, 8).c_str(), ForLog(url, LOG_VALUE_CHARS).c_str(), answer.m_status,
              ForLog(token, LOG_TOKEN_CHARS).c_str(), answer.m_note[0] != '\0' ? " " : "", answer.m_note);
}

MHD_Result Send(MHD_Connection* connection, const SAnswer& answer, const char* contentType) {
    const size_t length = strlen(answer.m_body);
    MHD_Response* response =
        MHD_create_response_from_buffer(length, const_cast<char*>(answer.m_body), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    if (answer.m_close) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        if (answer.m_status == MHD_HTTP_TOO_MANY_REQUESTS) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
        }
    }
    if (answer.m_status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    MHD_Result result = MHD_queue_response(connection, answer.m_status, response);
    MHD_destroy_response(response);
    return result;
}

SAnswer Refusal(unsigned status, const char* body, const char* note) {
    return SAnswer{status, body, false, note};
}

// No service takes a body; one is refused before any of it is read.
bool AnnouncesBody(MHD_Connection* connection) {
    const char* coding =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return coding != nullptr || (length != nullptr && length[strspn(length, "0")] != '\0');
}

SAnswer AnswerAddress(const SPeerAddress& peer, char* body, size_t size) {
    snprintf(body, size, "{\"ip\":\"%s\",\"port\":%u}", peer.m_text, peer.m_port);
    return SAnswer{MHD_HTTP_OK, body, false, ""};
}

SAnswer AnswerConnect(const SServiceContext& context, MHD_Connection* connection, const SPeerAddress& peer) {
    uint16_t port = 0;
    const char* portText = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "http_port");
    if (!ParseConnectPort(portText, port)) {
        return Refusal(MHD_HTTP_BAD_REQUEST, "bad http_port\n", "bad http_port");
    }
    if (!context.m_allowPrivate && IsPrivatePeer(peer)) {
        return Refusal(MHD_HTTP_FORBIDDEN, "no connect-back to a private address\n", "private requester");
    }
    sockaddr_storage target;
    socklen_t length = MakeDialTarget(peer, port, target);
    int submitted = context.m_connectBack->Submit(target, length, MonotonicMs());
    if (submitted == CONNECT_QUEUED) {
        return SAnswer{MHD_HTTP_OK, "OK\n", false, ""};
    }
    if (submitted == CONNECT_STOPPED) {
        return Refusal(MHD_HTTP_SERVICE_UNAVAILABLE, "shutting down\n", "dialer stopped");
    }
    SAnswer busy{MHD_HTTP_TOO_MANY_REQUESTS, "too many connect-backs\n", true,
                 submitted == CONNECT_BUSY ? "connect-backs at their limit" : "connect-back rate used up"};
    return busy;
}

}  // namespace

MHD_Result HandleServiceRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* /*version*/, const char* /*uploadData*/, size_t* uploadDataSize,
                                void** requestContext) {
    // The first call only announces the request; answering then would make the
    // library close the connection instead of keeping it alive, which is just
    // what a request with a body gets: it is answered at once and never read.
    static int s_headerSeen;
    const bool firstCall = *requestContext == nullptr;
    if (firstCall) {
        *requestContext = &s_headerSeen;
        if (!AnnouncesBody(connection)) {
            return MHD_YES;
        }
    }
    if (*uploadDataSize != 0) {
        *uploadDataSize = 0;
        return MHD_YES;
    }
    const SServiceContext& context = *static_cast<const SServiceContext*>(cls);
    const int64_t nowMs = MonotonicMs();
    const MHD_ConnectionInfo* socketInfo =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (socketInfo != nullptr && context.m_guard != nullptr) {
        context.m_guard->Renew(socketInfo->socket_context, nowMs);
    }
    SPeerAddress peer;
    const MHD_ConnectionInfo* addressInfo =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (addressInfo == nullptr || !ReadPeerAddress(addressInfo->client_addr, peer)) {
        return MHD_NO;
    }
    const char* token = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "upt");
    char body[128];
    SAnswer answer{0, "", false, ""};
    const bool isAddr = strcmp(url, ADDR_PATH) == 0;
    const bool isConnect = strcmp(url, CONNECT_PATH) == 0;
    if (!context.m_limiter->Allow(peer, nowMs)) {
        answer = SAnswer{MHD_HTTP_TOO_MANY_REQUESTS, "too many requests\n", true, "rate limit"};
    } else if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        answer = Refusal(MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "");
    } else if (firstCall) {
        answer = SAnswer{MHD_HTTP_CONTENT_TOO_LARGE, "no request body\n", true, "request body"};
    } else if (!isAddr && !isConnect) {
        answer = Refusal(MHD_HTTP_NOT_FOUND, "not found\n", "");
    } else {
        int checked = CheckRequestToken(context.m_key, url, token, WallSeconds(), context.m_clockSkew);
        if (checked != TOKEN_OK) {
            answer = Refusal(MHD_HTTP_FORBIDDEN, "bad token\n", TokenResultText(checked));
        } else if (isAddr) {
            answer = AnswerAddress(peer, body, sizeof(body));
        } else {
            answer = AnswerConnect(context, connection, peer);
        }
    }
    LogRequest(peer, method, url, token, answer);
    return Send(connection, answer,
                answer.m_status == MHD_HTTP_OK && isAddr ? "application/json" : "text/plain");
}

void HandleConnectionNotice(void* cls, MHD_Connection* connection, void** socketContext,
                            MHD_ConnectionNotificationCode code) {
    CConnGuard* guard = static_cast<SServiceContext*>(cls)->m_guard;
    if (guard == nullptr) {
        return;
    }
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        *socketContext = info != nullptr ? guard->Open(info->connect_fd, MonotonicMs()) : nullptr;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        guard->Close(*socketContext);
        *socketContext = nullptr;
    }
}

void LogLibraryMessage(void* /*cls*/, const char* format, va_list args) {
    ServerLogV(format, args);
}
