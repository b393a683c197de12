// The listeners: one HTTP daemon of the library per listen address, each with
// its own worker threads and connection limits, all serving the same context.
#pragma once

#include <microhttpd.h>

#include <vector>

#include "server/request_handler.h"
#include "server/server_options.h"

class CServerDaemons {
public:
    CServerDaemons() = default;
    ~CServerDaemons();
    CServerDaemons(const CServerDaemons&) = delete;
    CServerDaemons& operator=(const CServerDaemons&) = delete;

    // Binds every address of options.m_listen and starts its daemon; logs
    // "listening on ADDR port N" for each. false (all stopped again) when one fails.
    bool Start(const SServerOptions& options, SServiceContext* context);
    // Stops accepting, ends open connections and joins the worker threads.
    void Stop();

private:
    std::vector<MHD_Daemon*> m_daemons;
};
