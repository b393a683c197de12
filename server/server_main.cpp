// natdetect-server: the address query and connect-back services that
// natdetect's reachability test talks to. See server/README.md.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "server/conn_guard.h"
#include "server/connect_back.h"
#include "server/rate_limit.h"
#include "server/request_handler.h"
#include "server/server_daemon.h"
#include "server/server_log.h"
#include "server/server_options.h"
#include "server/sign_key.h"

namespace {

// Every connection needs a descriptor: take all the process may have.
void RaiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Blocks the stop signals in this thread and in every thread started later, so
// that only the sigwait below receives them.
void BlockStopSignals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void LogSettings(const SServerOptions& o, const std::string& keySource) {
    ServerLog("natdetect-server: signing key from %s; connect-back to private addresses %s",
              keySource.c_str(), o.m_allowPrivate ? "ALLOWED (test setting)" : "refused");
    ServerLog(
        "limits: %u req/s per source (burst %u, %u sources), %u conns per listener (%u per IP), "
        "%u bytes per conn, timeout %u s, %u threads, connect-backs %u at once and %u/s, %u ms each",
        o.m_rate, o.m_burst, o.m_rateTable, o.m_maxConns, o.m_maxConnsPerIp, o.m_connMemory, o.m_timeout,
        o.m_threads, o.m_connectMax, o.m_connectRate, o.m_connectTimeoutMs);
}

int Serve(const SServerOptions& options, const std::string& key, const sigset_t& stopSignals) {
    CRateLimiter limiter(options.m_rateTable, options.m_rate, options.m_burst);
    CConnectBack connectBack(options.m_connectMax, options.m_connectRate, options.m_connectTimeoutMs);
    CConnGuard guard(options.m_timeout);
    SServiceContext context;
    context.m_key = key;
    context.m_clockSkew = options.m_clockSkew;
    context.m_allowPrivate = options.m_allowPrivate;
    context.m_limiter = &limiter;
    context.m_connectBack = &connectBack;
    context.m_guard = &guard;
    if (!connectBack.Start() || !guard.Start()) {
        return 1;
    }
    CServerDaemons daemons;
    if (!daemons.Start(options, &context)) {
        return 1;
    }
    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    ServerLog("signal %d: stopping", signalNumber);
    daemons.Stop();
    guard.Stop();
    connectBack.Stop();
    ServerLog("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    SServerOptions options;
    std::string error;
    int parsed = ParseServerOptions(argc, argv, options, error);
    if (parsed == OPTIONS_HELP) {
        fputs(ServerUsage().c_str(), stdout);
        return 0;
    }
    if (parsed != OPTIONS_OK) {
        fprintf(stderr, "natdetect-server: %s\n", error.c_str());
        return 2;
    }
    std::string key;
    std::string keySource;
    if (!LoadSignKey(options.m_keyFile, key, keySource, error)) {
        fprintf(stderr, "natdetect-server: %s\n", error.c_str());
        return 2;
    }
    sigset_t stopSignals;
    BlockStopSignals(stopSignals);
    RaiseDescriptorLimit();
    LogSettings(options, keySource);
    return Serve(options, key, stopSignals);
}
