// The /metrics listener: an HTTP daemon of its own (one thread, a few
// connections) on the address --metrics-listen names, apart from the service
// listeners, so that metrics are never served on the public addresses unless
// asked. GET or HEAD /metrics gets the Prometheus text format; other paths
// 404, other methods 405.
#pragma once

#include <microhttpd.h>

#include <string>

class CMetricsText;

// Writes every metric into text (on the daemon's thread).
typedef void (*MetricsCollectFn)(void* arg, CMetricsText& text);

class CMetricsDaemon {
public:
    CMetricsDaemon() = default;
    ~CMetricsDaemon();
    CMetricsDaemon(const CMetricsDaemon&) = delete;
    CMetricsDaemon& operator=(const CMetricsDaemon&) = delete;

    // Listens on address:port (numeric; port 0: the kernel's choice) and logs
    // "metrics on ADDR port N". An EStartResult (server_daemon.h).
    int Start(const std::string& address, unsigned port, MetricsCollectFn collect, void* arg);
    void Stop();

private:
    static MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char* version, const char* uploadData, size_t* uploadDataSize,
                             void** requestContext);

    MHD_Daemon* m_daemon = nullptr;
    MetricsCollectFn m_collect = nullptr;
    void* m_arg = nullptr;
};
