// The listeners: one HTTP daemon of the library per listen address, each with
// its own worker threads and connection limits, all serving the same context.
#pragma once

#include <microhttpd.h>

#include <memory>
#include <vector>

#include "server/proxy_front.h"
#include "server/request_handler.h"
#include "server/server_options.h"

enum EStartResult { START_OK = 0, START_FAILED = 1, START_NO_LISTEN = 2 };

// A bound, listening TCP socket on the numeric address and port (0: the
// kernel's choice, boundPort gets the port), close-on-exec; -1 (logged) when
// it cannot be had. IPv6 sockets take IPv6 only.
int OpenListenSocket(const std::string& address, unsigned port, unsigned& boundPort);

class CServerDaemons {
public:
    CServerDaemons() = default;
    ~CServerDaemons();
    CServerDaemons(const CServerDaemons&) = delete;
    CServerDaemons& operator=(const CServerDaemons&) = delete;

    // Binds every address of options.m_listen and starts its daemon; logs
    // "listening on ADDR port N" for each. With options.m_proxyFrom, a PROXY
    // front (proxy_front.h) accepts each listener's connections and hands them
    // to its daemon. START_OK, or (all stopped again) START_NO_LISTEN when an
    // address cannot be listened on (a bad setting: not on this host, port
    // taken or privileged), START_FAILED otherwise.
    int Start(const SServerOptions& options, SServiceContext* context);
    // Stops accepting, ends open connections and joins the worker threads.
    void Stop();
    // Connections the PROXY fronts hold, waiting for their first bytes.
    unsigned WaitingForHeader() const;

private:
    std::vector<MHD_Daemon*> m_daemons;
    std::vector<std::unique_ptr<CProxyFront>> m_fronts;
};
