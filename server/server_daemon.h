// The listeners: one HTTP daemon of the library per listen address, each with
// its own worker threads and connection limits, all serving the same context.
#pragma once

#include <microhttpd.h>

#include <vector>

#include "server/request_handler.h"
#include "server/server_options.h"

enum EStartResult { START_OK = 0, START_FAILED = 1, START_NO_LISTEN = 2 };

class CServerDaemons {
public:
    CServerDaemons() = default;
    ~CServerDaemons();
    CServerDaemons(const CServerDaemons&) = delete;
    CServerDaemons& operator=(const CServerDaemons&) = delete;

    // Binds every address of options.m_listen and starts its daemon; logs
    // "listening on ADDR port N" for each. START_OK, or (all stopped again)
    // START_NO_LISTEN when an address cannot be listened on (a bad setting:
    // not on this host, port taken or privileged), START_FAILED otherwise.
    int Start(const SServerOptions& options, SServiceContext* context);
    // Stops accepting, ends open connections and joins the worker threads.
    void Stop();

private:
    std::vector<MHD_Daemon*> m_daemons;
};
