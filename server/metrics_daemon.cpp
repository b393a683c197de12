/*
 * Serves the metrics HTTP endpoint through libmicrohttpd. Start opens the listening socket itself
 * and hands it to a daemon with its own polling thread. Handle answers each request by having the
 * collect callback fill a CMetricsText, which Answer copies into a response. Stop tears the daemon
 * down and the destructor calls it, so a daemon never started or already stopped is left alone.
 */
#include "server/metrics_daemon.h"

#include <unistd.h>

#include <cstring>

#include "server/metrics_text.h"
#include "server/server_daemon.h"
#include "server/server_log.h"

namespace {

const char* const METRICS_PATH = "/metrics";
const char* const METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
// a scraper or two, and someone looking by hand
const unsigned METRICS_CONNECTIONS = 16;
const unsigned METRICS_TIMEOUT_S = 10;

// The body is copied into the response (MHD_RESPMEM_MUST_COPY), so callers may pass temporaries;
// the response is released right after queuing because the queued connection keeps its own
// reference.
MHD_Result Answer(MHD_Connection* connection, unsigned status, const std::string& body, const char* type) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    // A 405 names the methods that are allowed, which are only GET and HEAD here.
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

}  // namespace

CMetricsDaemon::~CMetricsDaemon() {
    Stop();
}

int CMetricsDaemon::Start(const std::string& address, unsigned port, MetricsCollectFn collect, void* arg) {
    // The callback and its argument are set before the daemon starts, because Handle reads them on
    // the daemon's thread as soon as requests arrive.
    m_collect = collect;
    m_arg = arg;
    unsigned boundPort = 0;
    // boundPort receives the port actually listened on, so with port 0 the log lines show the
    // kernel's pick.
    int fd = OpenListenSocket(address, port, boundPort);
    if (fd < 0) {
        return START_NO_LISTEN;
    }
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG | MHD_USE_ITC;
    // A colon in the numeric address marks it as IPv6, and the daemon is told so.
    if (address.find(':') != std::string::npos) {
        flags |= MHD_USE_IPv6;
    }
    m_daemon =
        MHD_start_daemon(flags, 0, nullptr, nullptr, &CMetricsDaemon::Handle, this, MHD_OPTION_LISTEN_SOCKET,
                         fd, MHD_OPTION_CONNECTION_LIMIT, METRICS_CONNECTIONS, MHD_OPTION_CONNECTION_TIMEOUT,
                         METRICS_TIMEOUT_S, MHD_OPTION_END);
    if (m_daemon == nullptr) {
        ServerLog("cannot start the metrics daemon on %s port %u", address.c_str(), boundPort);
        // The daemon did not take the socket when it failed to start, so it is closed here.
        close(fd);
        return START_FAILED;
    }
    ServerLog("metrics on %s port %u", address.c_str(), boundPort);
    return START_OK;
}

void CMetricsDaemon::Stop() {
    if (m_daemon != nullptr) {
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
    }
}

MHD_Result CMetricsDaemon::Handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                  const char* /*version*/, const char* /*uploadData*/, size_t* uploadDataSize,
                                  void** requestContext) {
    // Only the address of this static is used, to mark that the first call for a request has been
    // seen; nothing is allocated per request, so there is nothing to free.
    static int s_headerSeen;
    if (*requestContext == nullptr) {
        *requestContext = &s_headerSeen;  // answered on the next call, keeping the connection alive
        return MHD_YES;
    }
    // Upload data is consumed by zeroing its size, and the answer is given on a later call whose
    // size is 0.
    if (*uploadDataSize != 0) {
        *uploadDataSize = 0;  // no body is wanted: it is dropped
        return MHD_YES;
    }
    const CMetricsDaemon& self = *static_cast<const CMetricsDaemon*>(cls);
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        return Answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "text/plain");
    }
    if (strcmp(url, METRICS_PATH) != 0) {
        return Answer(connection, MHD_HTTP_NOT_FOUND, "not found: the metrics are at /metrics\n",
                      "text/plain");
    }
    CMetricsText text;
    self.m_collect(self.m_arg, text);
    return Answer(connection, MHD_HTTP_OK, text.Text(), METRICS_CONTENT_TYPE);
}
