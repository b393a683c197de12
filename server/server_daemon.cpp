#include "server/server_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/server_log.h"

namespace {

const int LISTEN_BACKLOG = 1024;

}  // namespace

// IPv6 listeners take IPv6 only, so that "0.0.0.0" and "::" can be served side by side.
int OpenListenSocket(const std::string& address, unsigned port, unsigned& boundPort) {
    sockaddr_storage storage;
    memset(&storage, 0, sizeof(storage));
    socklen_t length = 0;
    int family = AF_INET;
    sockaddr_in* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
        family = AF_INET6;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        ServerLog("listen address %s is not numeric", address.c_str());
        return -1;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        ServerLog("socket for %s failed: %s", address.c_str(), strerror(errno));
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
        ServerLog("cannot listen on %s port %u: %s", address.c_str(), port, strerror(errno));
        close(fd);
        return -1;
    }
    length = sizeof(storage);
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    boundPort = ntohs(family == AF_INET ? in4->sin_port : in6->sin6_port);
    return fd;
}

namespace {

// A listening socket nobody can reach: a local socket with an abstract name
// the kernel picks. A daemon whose connections all come from a PROXY front
// gets it, as the library runs a thread pool only with a listening socket, and
// stops listening on it at once; -1 on failure.
int OpenPlaceholderSocket() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // the family alone: the kernel binds it to a fresh abstract name
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address.sun_family)) != 0 ||
        listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

MHD_Daemon* StartDaemon(int fd, bool ipv6, const SServerOptions& options, SServiceContext* context) {
    // The stop must reach every worker thread, also one that has all the
    // connections it may take and so no longer watches the listening socket,
    // whose shutdown would otherwise be its only wake-up, and a connection
    // added by a PROXY front must be seen at once: hence the channel. A
    // connect-back request that asks for its outcome waits suspended.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG | MHD_USE_ITC |
                     MHD_ALLOW_SUSPEND_RESUME;
    if (ipv6) {
        flags |= MHD_USE_IPv6;
    }
    return MHD_start_daemon(flags, 0, &AcceptConnection, context, &HandleServiceRequest, context,
                            MHD_OPTION_EXTERNAL_LOGGER, &LogLibraryMessage, context, MHD_OPTION_LISTEN_SOCKET,
                            fd, MHD_OPTION_THREAD_POOL_SIZE, options.m_threads, MHD_OPTION_CONNECTION_LIMIT,
                            options.m_maxConns, MHD_OPTION_PER_IP_CONNECTION_LIMIT, options.m_maxConnsPerIp,
                            MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(options.m_connMemory),
                            MHD_OPTION_CONNECTION_TIMEOUT, options.m_timeout, MHD_OPTION_NOTIFY_CONNECTION,
                            &HandleConnectionNotice, context, MHD_OPTION_URI_LOG_CALLBACK,
                            &ScreenRequestTarget, context, MHD_OPTION_NOTIFY_COMPLETED,
                            &HandleRequestCompleted, context, MHD_OPTION_END);
}

// A daemon fed by a PROXY front that accepts on fd (which it then owns).
MHD_Daemon* StartBehindFront(int fd, const SServerOptions& options, SServiceContext* context,
                             std::unique_ptr<CProxyFront>& front) {
    int placeholder = OpenPlaceholderSocket();
    MHD_Daemon* daemon = placeholder >= 0 ? StartDaemon(placeholder, false, options, context) : nullptr;
    if (daemon == nullptr) {
        if (placeholder >= 0) {
            close(placeholder);
        }
        close(fd);
        return nullptr;
    }
    close(MHD_quiesce_daemon(daemon));
    SProxyFrontSettings settings;
    settings.m_trusted = options.m_proxyFrom;
    settings.m_waitMs = options.m_timeout * 1000;
    settings.m_maxWaiting = options.m_maxConns;
    settings.m_maxPerNet = options.m_maxConnsPerNet;
    settings.m_refusals = context->m_refusals;
    front.reset(new CProxyFront(settings));
    if (!front->Start(fd, daemon)) {
        front.reset();  // its Stop has closed fd
        MHD_stop_daemon(daemon);
        return nullptr;
    }
    return daemon;
}

}  // namespace

CServerDaemons::~CServerDaemons() {
    Stop();
}

int CServerDaemons::Start(const SServerOptions& options, SServiceContext* context) {
    for (const std::string& address : options.m_listen) {
        unsigned boundPort = 0;
        int fd = OpenListenSocket(address, options.m_port, boundPort);
        if (fd < 0) {
            Stop();
            return START_NO_LISTEN;
        }
        MHD_Daemon* daemon = nullptr;
        std::unique_ptr<CProxyFront> front;
        if (options.m_proxyFrom.empty()) {
            daemon = StartDaemon(fd, address.find(':') != std::string::npos, options, context);
            if (daemon == nullptr) {
                close(fd);
            }
        } else {
            daemon = StartBehindFront(fd, options, context, front);
        }
        if (daemon == nullptr) {
            ServerLog("cannot start the HTTP daemon on %s port %u", address.c_str(), boundPort);
            Stop();
            return START_FAILED;
        }
        m_daemons.push_back(daemon);
        if (front) {
            m_fronts.push_back(std::move(front));
        }
        ServerLog("listening on %s port %u%s", address.c_str(), boundPort,
                  options.m_proxyFrom.empty() ? "" : " (PROXY headers from the trusted ranges)");
    }
    return START_OK;
}

void CServerDaemons::Stop() {
    // the fronts first: nothing is handed to a daemon that has stopped
    for (std::unique_ptr<CProxyFront>& front : m_fronts) {
        front->Stop();
    }
    m_fronts.clear();
    for (MHD_Daemon* daemon : m_daemons) {
        MHD_stop_daemon(daemon);
    }
    m_daemons.clear();
}

unsigned CServerDaemons::WaitingForHeader() const {
    unsigned waiting = 0;
    for (const std::unique_ptr<CProxyFront>& front : m_fronts) {
        waiting += front->Waiting();
    }
    return waiting;
}
