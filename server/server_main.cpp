// natdetect-server: the address query and connect-back services that
// natdetect's reachability test talks to. See server/README.md.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "natdetect_c.h"
#include "server/conn_guard.h"
#include "server/connect_back.h"
#include "server/metrics_daemon.h"
#include "server/metrics_text.h"
#include "server/net_counts.h"
#include "server/rate_limit.h"
#include "server/refusal_log.h"
#include "server/request_handler.h"
#include "server/server_daemon.h"
#include "server/server_log.h"
#include "server/server_clock.h"
#include "server/server_options.h"
#include "server/service_metrics.h"
#include "server/sign_key.h"
#include "server/stun/stun_counters.h"
#include "server/stun/stun_service.h"
#include "server/stun/stun_setup.h"

namespace {

// What /metrics reads.
struct SMetricsSources {
    // Each pointer is borrowed from a local of Serve and must stay valid while the metrics daemon
    // can call CollectMetrics.
    const CServiceMetrics* m_service = nullptr;
    CRefusalLog* m_refusals = nullptr;
    CConnGuard* m_guard = nullptr;
    const CConnectBack* m_connectBack = nullptr;
    const CServerDaemons* m_daemons = nullptr;
    CStunCounters* m_stun = nullptr;
};

// Passed to the metrics daemon with &sources as arg. It writes the service counters, then the
// refusals, then three gauges read at the moment of the call, then the STUN counters, and uses
// every pointer without a check.
void CollectMetrics(void* arg, CMetricsText& text) {
    const SMetricsSources& sources = *static_cast<const SMetricsSources*>(arg);
    sources.m_service->Write(text);
    sources.m_refusals->WriteMetrics(text);
    text.Family("open_connections", METRIC_GAUGE, "HTTP connections open now, on all listeners.");
    text.Value(sources.m_guard->OpenCount());
    text.Family("connect_backs_in_progress", METRIC_GAUGE, "Connect-backs queued or dialling now.");
    text.Value(sources.m_connectBack->Active());
    text.Family("proxy_header_waiting_connections", METRIC_GAUGE,
                "Connections accepted behind --proxy-from that have not yet sent their PROXY header (or "
                "first bytes).");
    text.Value(sources.m_daemons->WaitingForHeader());
    sources.m_stun->WriteMetrics(text);
}

// Every connection needs a descriptor: take all the process may have.
void RaiseDescriptorLimit() {
    struct rlimit limit;
    // Only the soft limit is raised, up to the hard one; if either call fails, the limit stays as
    // it was and nothing is logged.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Blocks the stop signals and SIGHUP in this thread and in every thread
// started later, so that only the wait in Serve receives them.
void BlockSignals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // New threads inherit the mask of the thread that creates them, so this must run before any
    // service thread starts, as main does.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A write to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
}

// The lines that count: HTTP refusals, then what STUN did.
void FlushCounts(CRefusalLog& refusals, CStunCounters& stunCounts, unsigned intervalSeconds) {
    refusals.Flush(intervalSeconds);
    stunCounts.Flush(intervalSeconds);
}

// Waits for SIGTERM or SIGINT, writing the counts every interval.
// SIGHUP ends nothing: the server has no files to reopen (it logs to
// standard error) and keeps serving.
int WaitForStop(const sigset_t& signals, CRefusalLog& refusals, CStunCounters& stunCounts,
                unsigned intervalSeconds) {
    // Deadlines step by a fixed interval from the first one rather than from the moment of a
    // flush, so flushing never shifts the schedule; after a long stall the loop flushes once per
    // missed interval before it waits again.
    int64_t nextFlushMs = MonotonicMs() + static_cast<int64_t>(intervalSeconds) * 1000;
    for (;;) {
        int64_t left = nextFlushMs - MonotonicMs();
        if (left <= 0) {
            FlushCounts(refusals, stunCounts, intervalSeconds);
            nextFlushMs += static_cast<int64_t>(intervalSeconds) * 1000;
            continue;
        }
        struct timespec wait;
        // For example, left = 2500 waits 2 s and 500000000 ns.
        wait.tv_sec = static_cast<time_t>(left / 1000);
        wait.tv_nsec = static_cast<long>(left % 1000) * 1000000;
        // Gives -1 on timeout or interruption, which counts as no signal; the loop then recomputes
        // the wait.
        int signalNumber = sigtimedwait(&signals, nullptr, &wait);
        if (signalNumber == SIGHUP) {
            ServerLog("signal %d (SIGHUP): nothing to reopen, still serving", signalNumber);
        } else if (signalNumber > 0) {
            return signalNumber;
        }
    }
}

// The same copy feeds CConnectBack and LogSettings, so the logged per-net limits are the ones in
// force.
SConnectLimits ConnectLimitsOf(const SServerOptions& o) {
    SConnectLimits limits;
    limits.m_maxActive = o.m_connectMax;
    limits.m_ratePerSecond = o.m_connectRate;
    limits.m_timeoutMs = o.m_connectTimeoutMs;
    limits.m_maxPerNet = o.m_connectMaxPerNet;
    limits.m_maxPer56 = o.m_connectMaxPer56;
    limits.m_maxPer48 = o.m_connectMaxPer48;
    limits.m_portsPerMinute = o.m_connectPorts;
    return limits;
}

void LogSettings(const SServerOptions& o, const std::string& keySource) {
    if (o.m_listen.empty()) {
        ServerLog("natdetect-server: STUN alone (no HTTP listener, no signing key)");
        return;
    }
    ServerLog("natdetect-server: signing key from %s; connect-back to private addresses %s",
              keySource.c_str(), o.m_allowPrivate ? "ALLOWED (test setting)" : "refused");
    if (!o.m_proxyFrom.empty()) {
        std::string ranges;
        for (const SAddressRange& range : o.m_proxyFrom) {
            // The first range gets no separator because ranges is still empty.
            ranges += (ranges.empty() ? "" : ", ") + AddressRangeText(range);
        }
        ServerLog("PROXY protocol headers trusted from %s (and required of them)", ranges.c_str());
    }
    // The per-/64, /56 and /48 figures are logged as ConnectNetLimits derives them, since the /56
    // and /48 options take 0 to mean a share of --connect-max.
    const SNetLimits connectPerNet = ConnectNetLimits(ConnectLimitsOf(o));
    ServerLog(
        "limits: %u req/s per source (burst %u, %u sources), %u conns per listener (%u per IP), %u per /24 "
        "or /64 over all listeners, %u bytes per conn, timeout %u s, %u requests and %u s per conn, "
        "%u threads, connect-backs %u at once (%u per /24 or /64, %u per /56, %u per /48), %u/s, %u ms each, "
        "%u ports per source and minute",
        o.m_rate, o.m_burst, o.m_rateTable, o.m_maxConns, o.m_maxConnsPerIp, o.m_maxConnsPerNet,
        o.m_connMemory, o.m_timeout, o.m_connRequests, o.m_connLifetime, o.m_threads, o.m_connectMax,
        connectPerNet.m_per64, connectPerNet.m_per56, connectPerNet.m_per48, o.m_connectRate,
        o.m_connectTimeoutMs, o.m_connectPorts);
}

// Every service object lives on this frame and the context only points at them, so each daemon is
// stopped before any return that follows its start. The result is the exit code: 0 after a signal,
// 2 when an address cannot be listened on, 1 for other start failures.
int Serve(const SServerOptions& options, const std::string& key, const sigset_t& signals) {
    CRefusalLog refusals;
    CServiceMetrics metrics;
    CStunCounters stunCounts;
    CStunService stun;
    // STUN starts first, and only when STUN addresses are given; if it fails, nothing of HTTP has
    // been started yet.
    if (!options.m_stunAddresses.empty()) {
        const int started = stun.Start(MakeStunSetup(options), stunCounts);
        if (started != START_OK) {
            return started == START_NO_LISTEN ? 2 : 1;
        }
    }
    CRateLimiter limiter(options.m_rateTable, options.m_rate, options.m_burst);
    CConnectBack connectBack(ConnectLimitsOf(options), &metrics);
    CConnGuard guard(options.m_timeout, options.m_connLifetime, options.m_connRequests, &refusals);
    CNetCounts connsPerNet(options.m_maxConnsPerNet);
    SServiceContext context;
    context.m_key = key;
    context.m_clockSkew = options.m_clockSkew;
    context.m_allowPrivate = options.m_allowPrivate;
    context.m_limiter = &limiter;
    context.m_connectBack = &connectBack;
    context.m_guard = &guard;
    context.m_connsPerNet = &connsPerNet;
    context.m_refusals = &refusals;
    context.m_metrics = &metrics;
    // Returns without stopping anything here; the locals are destroyed in reverse order of
    // construction.
    if (!connectBack.Start() || !guard.Start()) {
        return 1;
    }
    CServerDaemons daemons;
    int started = daemons.Start(options, &context);
    SMetricsSources sources = {&metrics, &refusals, &guard, &connectBack, &daemons, &stunCounts};
    CMetricsDaemon metricsDaemon;
    // The metrics listener starts only once every HTTP listener is up, and only with an address
    // from --metrics-listen; its result goes through the same mapping to 2 or 1.
    if (started == START_OK && !options.m_metricsAddress.empty()) {
        started =
            metricsDaemon.Start(options.m_metricsAddress, options.m_metricsPort, &CollectMetrics, &sources);
    }
    if (started != START_OK) {
        // Same order as the normal stop below, then the refusals counted so far are flushed with
        // an interval of 0.
        connectBack.EndAll();
        daemons.Stop();
        refusals.Flush(0);
        return started == START_NO_LISTEN ? 2 : 1;
    }
    // The main thread spends the whole service life here.
    int signalNumber = WaitForStop(signals, refusals, stunCounts, options.m_logInterval);
    ServerLog("signal %d: stopping", signalNumber);
    // Metrics stop first, so /metrics no longer reads the objects torn down next.
    metricsDaemon.Stop();
    // the connect-backs first: their end answers the requests that wait for an
    // outcome, whose connections must not be suspended when their daemon stops
    connectBack.EndAll();
    daemons.Stop();
    // STUN, the guard and the connect-back workers stop only after the HTTP daemons, which reach
    // the guard and the connect-backs through the context.
    stun.Stop();
    guard.Stop();
    connectBack.Stop();
    // The last counts cover the time since the previous flush.
    FlushCounts(refusals, stunCounts, options.m_logInterval);
    ServerLog("stopped");
    return 0;
}

}  // namespace

// Exit codes: 0 for help, version or a stop by signal; 2 for bad options, a missing key or an
// address that cannot be listened on; 1 for other start failures.
int main(int argc, char** argv) {
    SServerOptions options;
    std::string error;
    int parsed = ParseServerOptions(argc, argv, options, error);
    if (parsed == OPTIONS_HELP) {
        fputs(ServerUsage().c_str(), stdout);
        return 0;
    }
    if (parsed == OPTIONS_VERSION) {
        printf("natdetect-server %s\n", NATDETECT_VERSION);
        return 0;
    }
    if (parsed != OPTIONS_OK) {
        fprintf(stderr, "natdetect-server: %s\n", error.c_str());
        return 2;
    }
    std::string key;
    std::string keySource;
    // STUN alone signs nothing: no key is read
    if (!options.m_listen.empty() &&
        !LoadSignKey(options.m_keyFile, options.m_allowDevKey, key, keySource, error)) {
        fprintf(stderr, "natdetect-server: %s\n", error.c_str());
        return 2;
    }
    sigset_t signals;
    // Done before Serve starts any thread, so that SIGTERM, SIGINT and SIGHUP reach only the
    // sigtimedwait in WaitForStop.
    BlockSignals(signals);
    RaiseDescriptorLimit();
    LogSettings(options, keySource);
    return Serve(options, key, signals);
}
