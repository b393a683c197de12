// Counters of the services for /metrics: requests by path and outcome, and the
// connect-backs by outcome with their durations. Lock-free, as every worker
// thread and the dialer count at once; counters only grow.
#pragma once

#include <atomic>
#include <cstdint>

#include "http/connect_back_outcome.h"
#include "server/metrics_text.h"

// What a request asked for, as far as metrics tell them apart (a path the
// services do not know is "other", so that no request can make new series).
enum EPathKind { PATH_ADDR = 0, PATH_CONNECT = 1, PATH_OTHER = 2, PATH_KINDS = 3 };

class CServiceMetrics {
public:
    CServiceMetrics();
    CServiceMetrics(const CServiceMetrics&) = delete;
    CServiceMetrics& operator=(const CServiceMetrics&) = delete;

    // One request answered: served (200) or refused.
    void CountRequest(int pathKind, bool served);
    // One connect-back ended (an EDialOutcome) after durationMs.
    void CountDial(int outcome, int64_t durationMs);
    // natdetect_server_requests_total, _connect_backs_total and
    // _connect_back_duration_seconds.
    void Write(CMetricsText& text) const;

private:
    std::atomic<uint64_t> m_requests[PATH_KINDS][2];
    std::atomic<uint64_t> m_dialBuckets[DIAL_KINDS][HISTOGRAM_BUCKETS];
    std::atomic<uint64_t> m_dialCount[DIAL_KINDS];
    std::atomic<uint64_t> m_dialSumMs[DIAL_KINDS];
};
