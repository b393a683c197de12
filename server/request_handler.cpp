#include "server/request_handler.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "server/conn_guard.h"
#include "server/connect_back.h"
#include "server/net_counts.h"
#include "server/peer_address.h"
#include "server/rate_limit.h"
#include "server/refusal_log.h"
#include "server/server_clock.h"
#include "server/server_log.h"
#include "server/service_metrics.h"
#include "server/token_check.h"

const char* const ADDR_PATH = "/get_addr";
const char* const CONNECT_PATH = "/tcpconn";

namespace {
// Characters of a request value shown in the log; the token is cut to its start.
const size_t LOG_VALUE_CHARS = 48;
const size_t LOG_TOKEN_CHARS = 4;
const int NOT_REFUSED = -1;
// Request contexts: the library keeps one pointer for each request. A request
// whose head was seen and that is not yet handled points to g_headerSeen, one
// answered before the library parsed it to g_answeredEarly, and a connect-back
// request waiting for its outcome to its SDialWait.
int g_headerSeen;
int g_answeredEarly;

enum EWaitState { WAIT_QUEUED = 0, WAIT_SUSPENDED = 1, WAIT_DONE = 2 };

// A connect-back request waiting, its connection suspended, for the outcome of
// its connect-back. The dialer thread ends the wait; whoever of the two comes
// second (the handler suspending, the dialer ending) resumes the connection.
struct SDialWait {
    MHD_Connection* m_connection = nullptr;
    std::atomic<int> m_state{WAIT_QUEUED};
    std::atomic<int> m_outcome{DIAL_FAILED};
    std::atomic<int64_t> m_durationMs{0};
    bool m_last = false;  // the connection's last request: closed after the answer
};

bool IsDialWait(const void* requestContext) {
    return requestContext != nullptr && requestContext != &g_headerSeen && requestContext != &g_answeredEarly;
}

// The dialer's word on a waiting request (SDialReport callback).
void EndDialWait(void* arg, int outcome, int64_t durationMs) {
    SDialWait* wait = static_cast<SDialWait*>(arg);
    // the wait may be answered and freed as soon as it is done: read it first
    MHD_Connection* connection = wait->m_connection;
    wait->m_outcome = outcome;
    wait->m_durationMs = durationMs;
    if (wait->m_state.exchange(WAIT_DONE) == WAIT_SUSPENDED) {
        MHD_resume_connection(connection);
    }
}
const char EARLY_BAD_REQUEST[] =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain\r\n"
    "Content-Length: 24\r\n\r\ntoo many query arguments";
const char BAD_LENGTH[] =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain\r\n"
    "Content-Length: 19\r\n\r\nbad Content-Length\n";
const char BODY_TOO_LARGE[] =
    "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Type: text/plain\r\n"
    "Content-Length: 16\r\n\r\nno request body\n";

// Connections of this worker thread whose request line has been seen and
// whose head is not yet handled. The library answers a Content-Length it
// cannot read with its status and headers twice, and its report of the fault
// does not say which connection it is about: the answer is given here instead,
// once, on each of these connections whose own Content-Length the library
// cannot read, and on no other.
thread_local std::vector<MHD_Connection*> t_headsInProgress;

void HeadDone(MHD_Connection* connection) {
    std::vector<MHD_Connection*>& heads = t_headsInProgress;
    for (size_t i = 0; i < heads.size(); ++i) {
        if (heads[i] == connection) {
            heads[i] = heads.back();
            heads.pop_back();
            return;
        }
    }
}

// Writes a whole answer on the connection's socket and shuts it, so that
// nothing the library queues afterwards reaches the client.
void AnswerDirectly(MHD_Connection* connection, const char* answer, size_t length) {
    const MHD_ConnectionInfo* fdInfo = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (fdInfo != nullptr) {
        ssize_t sent = send(fdInfo->connect_fd, answer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;
        shutdown(fdInfo->connect_fd, SHUT_RDWR);
    }
}

// The requester of a connection, null when unknown.
const SPeerAddress* PeerOfConnection(MHD_Connection* connection, SPeerAddress& peer) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info != nullptr && ReadPeerAddress(info->client_addr, peer) ? &peer : nullptr;
}

void CountRequest(const SServiceContext& context, int pathKind, bool served) {
    if (context.m_metrics != nullptr) {
        context.m_metrics->CountRequest(pathKind, served);
    }
}

// Answers, on each head in progress of this thread whose Content-Length the
// library cannot read, what that value deserves; other connections are left alone.
void AnswerUnreadableLengths(const SServiceContext& context) {
    std::vector<MHD_Connection*>& heads = t_headsInProgress;
    for (size_t i = heads.size(); i-- > 0;) {
        MHD_Connection* connection = heads[i];
        const unsigned status = ContentLengthFault(
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH));
        if (status == 0) {
            continue;
        }
        heads[i] = heads.back();
        heads.pop_back();
        const bool tooLarge = status == MHD_HTTP_CONTENT_TOO_LARGE;
        SPeerAddress peer;
        context.m_refusals->Count(tooLarge ? REFUSED_BODY : REFUSED_BAD_REQUEST,
                                  PeerOfConnection(connection, peer));
        CountRequest(context, PATH_OTHER, false);  // its target is not known here
        if (tooLarge) {
            AnswerDirectly(connection, BODY_TOO_LARGE, sizeof(BODY_TOO_LARGE) - 1);
        } else {
            AnswerDirectly(connection, BAD_LENGTH, sizeof(BAD_LENGTH) - 1);
        }
    }
}

struct SAnswer {
    unsigned m_status;
    const char* m_body;  // static text, or the caller's buffer
    bool m_close;        // close the connection after the answer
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

// The start of a served request's log line: "ADDR:PORT METHOD PATH 200 upt=TOKE...".
void RequestNote(const SPeerAddress& peer, const SRequestParts& parts, char* note, size_t size) {
    const char* open = peer.m_family == AF_INET6 ? "[" : "";
    const char* shut = peer.m_family == AF_INET6 ? "]" : "";
    snprintf(note, size, "%s%s%s:%u %s %s 200 upt=%s", open, peer.m_text, shut, peer.m_port,
             ForLog(parts.m_method, 8).c_str(), ForLog(parts.m_path, LOG_VALUE_CHARS).c_str(),
             ForLog(parts.m_token, LOG_TOKEN_CHARS).c_str());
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
    }
    if (answer.m_status == MHD_HTTP_TOO_MANY_REQUESTS) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
    }
    if (answer.m_status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    MHD_Result result = MHD_queue_response(connection, answer.m_status, response);
    MHD_destroy_response(response);
    return result;
}

// Counts the refusal and answers it, closing the connection.
MHD_Result Refuse(const SServiceContext& context, MHD_Connection* connection, int reason,
                  const SPeerAddress* peer, int pathKind) {
    if (context.m_refusals != nullptr) {
        context.m_refusals->Count(reason, peer);
    }
    CountRequest(context, pathKind, false);
    char body[96];
    snprintf(body, sizeof(body), "%s\n", RefusalText(reason));
    return Send(connection, SAnswer{RefusalStatus(reason), body, true}, "text/plain");
}

// No service takes a body; one is refused before any of it is read.
bool AnnouncesBody(MHD_Connection* connection) {
    const char* coding =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return coding != nullptr || (length != nullptr && length[strspn(length, "0")] != '\0');
}

int TokenRefusal(int checked) {
    switch (checked) {
        case TOKEN_EXPIRED:
            return REFUSED_TOKEN_EXPIRED;
        case TOKEN_FUTURE:
            return REFUSED_TOKEN_FUTURE;
        case TOKEN_BAD_DIGEST:
            return REFUSED_TOKEN_DIGEST;
        default:
            return REFUSED_TOKEN_MALFORMED;
    }
}

int ConnectRefusal(int submitted) {
    switch (submitted) {
        case CONNECT_STOPPED:
            return REFUSED_STOPPING;
        case CONNECT_NET:
            return REFUSED_CONNECT_NET;
        case CONNECT_PORTS:
            return REFUSED_CONNECT_PORTS;
        case CONNECT_RATE:
            return REFUSED_CONNECT_RATE;
        default:
            return REFUSED_CONNECT_BUSY;
    }
}

// The connection's guard handle, null when there is none.
void* GuardHandle(const SServiceContext& context, MHD_Connection* connection) {
    if (context.m_guard == nullptr) {
        return nullptr;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? info->socket_context : nullptr;
}

// A connect-back request that asks for the outcome: the connect-back is
// queued and the connection suspended until it has ended (EndDialWait).
MHD_Result AwaitDial(const SServiceContext& context, MHD_Connection* connection, const SPeerAddress& peer,
                     uint16_t port, const char* note, void** requestContext, int64_t nowMs) {
    SDialWait* wait = new SDialWait;
    wait->m_connection = connection;
    SDialReport report;
    report.m_done = &EndDialWait;
    report.m_arg = wait;
    int submitted = context.m_connectBack->Submit(peer, port, note, nowMs, &report);
    if (submitted != CONNECT_QUEUED) {
        delete wait;
        return Refuse(context, connection, ConnectRefusal(submitted), &peer, PATH_CONNECT);
    }
    // the answer comes when the dial has ended: the deadline waits for it
    wait->m_last = context.m_guard != nullptr &&
                   context.m_guard->Served(GuardHandle(context, connection), nowMs + DIAL_REPORT_MS);
    *requestContext = wait;
    MHD_suspend_connection(connection);
    int queued = WAIT_QUEUED;
    if (!wait->m_state.compare_exchange_strong(queued, WAIT_SUSPENDED)) {
        MHD_resume_connection(connection);  // it ended before the connection was suspended
    }
    return MHD_YES;
}

// The answer to a request whose connect-back has ended.
MHD_Result AnswerDial(const SServiceContext& context, MHD_Connection* connection, const SDialWait& wait) {
    if (wait.m_state.load() != WAIT_DONE) {
        return MHD_YES;  // not yet: the dialer resumes the connection
    }
    char body[64];
    FormatDialOutcome(wait.m_outcome.load(), static_cast<long long>(wait.m_durationMs.load()), body,
                      sizeof(body));
    CountRequest(context, PATH_CONNECT, true);
    return Send(connection, SAnswer{MHD_HTTP_OK, body, wait.m_last}, "application/json");
}

// A request that passed every check: its answer, the connection's deadline renewed.
MHD_Result Serve(const SServiceContext& context, MHD_Connection* connection, const SPeerAddress& peer,
                 const SRequestParts& parts, int target, uint16_t port, void** requestContext,
                 int64_t nowMs) {
    char note[CONNECT_NOTE_SIZE];
    RequestNote(peer, parts, note, sizeof(note));
    if (target == REQUEST_CONNECT) {
        const char* ask = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, DIAL_OUTCOME_NAME);
        if (ask != nullptr && strcmp(ask, DIAL_OUTCOME_ASK) == 0) {
            return AwaitDial(context, connection, peer, port, note, requestContext, nowMs);
        }
        int submitted = context.m_connectBack->Submit(peer, port, note, nowMs);
        if (submitted != CONNECT_QUEUED) {
            return Refuse(context, connection, ConnectRefusal(submitted), &peer, PATH_CONNECT);
        }
    }
    const bool last =
        context.m_guard != nullptr && context.m_guard->Served(GuardHandle(context, connection), nowMs);
    CountRequest(context, target == REQUEST_CONNECT ? PATH_CONNECT : PATH_ADDR, true);
    if (target == REQUEST_CONNECT) {
        return Send(connection, SAnswer{MHD_HTTP_OK, "OK\n", last}, "text/plain");
    }
    char body[128];
    snprintf(body, sizeof(body), "{\"ip\":\"%s\",\"port\":%u}", peer.m_text, peer.m_port);
    ServerLog("%s", note);
    return Send(connection, SAnswer{MHD_HTTP_OK, body, last}, "application/json");
}

}  // namespace

int CheckServiceRequest(const std::string& key, int64_t skew, const SRequestParts& parts, int64_t now,
                        int& target, uint16_t& port) {
    target = 0;
    port = 0;
    if (parts.m_method == nullptr || parts.m_path == nullptr) {
        return REFUSED_BAD_REQUEST;
    }
    if (strcmp(parts.m_method, MHD_HTTP_METHOD_GET) != 0 &&
        strcmp(parts.m_method, MHD_HTTP_METHOD_HEAD) != 0) {
        return REFUSED_METHOD;
    }
    if (strcmp(parts.m_path, ADDR_PATH) == 0) {
        target = REQUEST_ADDR;
    } else if (strcmp(parts.m_path, CONNECT_PATH) == 0) {
        target = REQUEST_CONNECT;
    } else {
        return REFUSED_PATH;
    }
    int checked = CheckRequestToken(key, parts.m_path, parts.m_token, now, skew);
    if (checked != TOKEN_OK) {
        return TokenRefusal(checked);
    }
    if (target == REQUEST_CONNECT && !ParseConnectPort(parts.m_portText, port)) {
        return REFUSED_PORT;
    }
    return NOT_REFUSED;
}

MHD_Result HandleServiceRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* /*version*/, const char* /*uploadData*/, size_t* uploadDataSize,
                                void** requestContext) {
    // The first call only announces the request; answering then would make the
    // library close the connection instead of keeping it alive, which is just
    // what a request with a body gets: it is answered at once and never read.
    if (*requestContext == &g_answeredEarly) {
        return MHD_NO;  // answered already: the connection is closed
    }
    const SServiceContext& context = *static_cast<const SServiceContext*>(cls);
    if (IsDialWait(*requestContext)) {
        return AnswerDial(context, connection, *static_cast<const SDialWait*>(*requestContext));
    }
    const bool firstCall = *requestContext == nullptr;
    if (firstCall) {
        HeadDone(connection);
        *requestContext = &g_headerSeen;
        if (!AnnouncesBody(connection)) {
            return MHD_YES;
        }
    }
    if (*uploadDataSize != 0) {
        *uploadDataSize = 0;
        return MHD_YES;
    }
    const int64_t nowMs = MonotonicMs();
    SPeerAddress peer;
    const MHD_ConnectionInfo* addressInfo =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (addressInfo == nullptr || !ReadPeerAddress(addressInfo->client_addr, peer)) {
        return MHD_NO;
    }
    const int pathKind = PathKindOf(url);
    if (!context.m_limiter->Allow(peer, nowMs)) {
        return Refuse(context, connection, REFUSED_RATE, &peer, pathKind);
    }
    SRequestParts parts;
    parts.m_method = method;
    parts.m_path = url;
    parts.m_token = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "upt");
    parts.m_portText = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "http_port");
    int target = 0;
    uint16_t port = 0;
    int refusal = CheckServiceRequest(context.m_key, context.m_clockSkew, parts, WallSeconds(), target, port);
    if (firstCall && refusal != REFUSED_METHOD) {
        refusal = REFUSED_BODY;  // refused unread, whatever the path and token
    }
    if (refusal == NOT_REFUSED && target == REQUEST_CONNECT && !context.m_allowPrivate &&
        IsPrivatePeer(peer)) {
        refusal = REFUSED_PRIVATE;
    }
    if (refusal != NOT_REFUSED) {
        return Refuse(context, connection, refusal, &peer, pathKind);
    }
    return Serve(context, connection, peer, parts, target, port, requestContext, nowMs);
}

int PathKindOf(const char* target) {
    if (target == nullptr) {
        return PATH_OTHER;
    }
    const size_t length = strcspn(target, "?");
    if (length == strlen(ADDR_PATH) && strncmp(target, ADDR_PATH, length) == 0) {
        return PATH_ADDR;
    }
    if (length == strlen(CONNECT_PATH) && strncmp(target, CONNECT_PATH, length) == 0) {
        return PATH_CONNECT;
    }
    return PATH_OTHER;
}

void HandleRequestCompleted(void* /*cls*/, MHD_Connection* /*connection*/, void** requestContext,
                            MHD_RequestTerminationCode /*code*/) {
    if (IsDialWait(*requestContext)) {
        delete static_cast<SDialWait*>(*requestContext);
    }
    *requestContext = nullptr;
}

bool HasTooManyArguments(const char* uri) {
    const char* query = uri != nullptr ? strchr(uri, '?') : nullptr;
    if (query == nullptr) {
        return false;
    }
    unsigned arguments = 1;
    for (const char* p = query + 1; *p != '\0'; ++p) {
        if (*p == '&' && ++arguments > MAX_QUERY_ARGUMENTS) {
            return true;
        }
    }
    return false;
}

void* ScreenRequestTarget(void* cls, const char* uri, MHD_Connection* connection) {
    if (!HasTooManyArguments(uri)) {
        t_headsInProgress.push_back(connection);
        return nullptr;
    }
    const SServiceContext& context = *static_cast<const SServiceContext*>(cls);
    SPeerAddress peer;
    if (context.m_refusals != nullptr) {
        context.m_refusals->Count(REFUSED_BAD_REQUEST, PeerOfConnection(connection, peer));
    }
    CountRequest(context, PathKindOf(uri), false);
    // the library has not answered anything on this request yet
    AnswerDirectly(connection, EARLY_BAD_REQUEST, sizeof(EARLY_BAD_REQUEST) - 1);
    return &g_answeredEarly;
}

MHD_Result AcceptConnection(void* cls, const sockaddr* addr, socklen_t /*length*/) {
    const SServiceContext& context = *static_cast<const SServiceContext*>(cls);
    SPeerAddress peer;
    if (!ReadPeerAddress(addr, peer)) {
        return MHD_NO;
    }
    if (context.m_connsPerNet != nullptr && context.m_connsPerNet->Full(peer)) {
        if (context.m_refusals != nullptr) {
            context.m_refusals->Count(REFUSED_CONN_NET, &peer);
        }
        return MHD_NO;
    }
    return MHD_YES;
}

void HandleConnectionNotice(void* cls, MHD_Connection* connection, void** socketContext,
                            MHD_ConnectionNotificationCode code) {
    const SServiceContext& context = *static_cast<const SServiceContext*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        HeadDone(connection);  // never left behind: the heads in progress are looked into
    }
    CConnGuard* guard = context.m_guard;
    if (guard == nullptr) {
        return;
    }
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* fdInfo =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* addressInfo =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        SPeerAddress peer;
        if (fdInfo == nullptr || addressInfo == nullptr || !ReadPeerAddress(addressInfo->client_addr, peer)) {
            *socketContext = nullptr;
            return;
        }
        void* handle = guard->Open(fdInfo->connect_fd, peer, MonotonicMs());
        *socketContext = handle;
        if (context.m_connsPerNet == nullptr) {
            return;
        }
        // the accept policy looked first; here the place is taken for real
        if (context.m_connsPerNet->Acquire(peer)) {
            guard->SetCounted(handle, true);
        } else {
            if (context.m_refusals != nullptr) {
                context.m_refusals->Count(REFUSED_CONN_NET, &peer);
            }
            guard->Cut(handle);
        }
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        void* handle = *socketContext;
        if (handle != nullptr && context.m_connsPerNet != nullptr && guard->Counted(handle)) {
            context.m_connsPerNet->Release(*guard->PeerOf(handle));
        }
        guard->Close(handle);
        *socketContext = nullptr;
    }
}

void LogLibraryMessage(void* cls, const char* format, va_list args) {
    const SServiceContext* context = static_cast<const SServiceContext*>(cls);
    if (context == nullptr || context->m_refusals == nullptr) {
        ServerLogV(format, args);
        return;
    }
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    context->m_refusals->CountLibrary(text);
    if (strstr(text, "Content-Length") != nullptr) {
        AnswerUnreadableLengths(*context);
    }
}

unsigned ContentLengthFault(const char* value) {
    if (value == nullptr) {
        return 0;
    }
    // as the library reads it: decimal digits only, within 64 bits; a run of
    // digits beyond 64 bits is too large, anything else malformed
    uint64_t length = 0;
    size_t i = 0;
    for (; value[i] >= '0' && value[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(value[i] - '0');
        if (length > (UINT64_MAX - digit) / 10) {
            return MHD_HTTP_CONTENT_TOO_LARGE;
        }
        length = length * 10 + digit;
    }
    return i == 0 || value[i] != '\0' ? MHD_HTTP_BAD_REQUEST : 0;
}
