/*
 * Keeps lock-free counts of answered requests, by path kind and outcome, and of ended
 * connect-backs, by outcome, with a histogram of their durations. It writes these counts as metric
 * families. Worker threads call CountRequest and the dialer calls CountDial at any time. Write
 * only reads, with a separate relaxed load per counter, so each series is exact but the counters
 * are not one consistent snapshot.
 */
#include "server/service_metrics.h"

#include "server/request_handler.h"

namespace {

// Maps a path kind to its label. PATH_OTHER and any value outside the enum both become "other", so
// the set of labels stays fixed.
const char* PathLabel(int kind) {
    if (kind == PATH_ADDR) {
        return ADDR_PATH;
    }
    return kind == PATH_CONNECT ? CONNECT_PATH : "other";
}

}  // namespace

// Every atomic is stored as 0 explicitly, so each series starts from zero.
CServiceMetrics::CServiceMetrics() {
    for (auto& path : m_requests) {
        for (auto& count : path) {
            count = 0;
        }
    }
    for (int outcome = 0; outcome < DIAL_KINDS; ++outcome) {
        for (auto& count : m_dialBuckets[outcome]) {
            count = 0;
        }
        m_dialCount[outcome] = 0;
        m_dialSumMs[outcome] = 0;
    }
}

void CServiceMetrics::CountRequest(int pathKind, bool served) {
    // Out-of-range kinds are dropped without being counted. Index 1 holds served, index 0 refused.
    if (pathKind >= 0 && pathKind < PATH_KINDS) {
        m_requests[pathKind][served ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
    }
}

void CServiceMetrics::CountDial(int outcome, int64_t durationMs) {
    if (outcome < 0 || outcome >= DIAL_KINDS) {
        return;
    }
    // A negative duration counts as 0 ms.
    const int64_t ms = durationMs > 0 ? durationMs : 0;
    const size_t bucket = HistogramBucketOf(ms);
    // A bucket index beyond the table skips the bucket, but the duration still goes into the sum
    // and the count.
    if (bucket < HISTOGRAM_BUCKETS) {
        m_dialBuckets[outcome][bucket].fetch_add(1, std::memory_order_relaxed);
    }
    m_dialSumMs[outcome].fetch_add(static_cast<uint64_t>(ms), std::memory_order_relaxed);
    m_dialCount[outcome].fetch_add(1, std::memory_order_relaxed);
}

void CServiceMetrics::Write(CMetricsText& text) const {
    text.Family("requests_total", METRIC_COUNTER, "Requests answered, by path and outcome (served: 200).");
    for (int kind = 0; kind < PATH_KINDS; ++kind) {
        text.Value(m_requests[kind][1].load(), {{"path", PathLabel(kind)}, {"outcome", "served"}});
        text.Value(m_requests[kind][0].load(), {{"path", PathLabel(kind)}, {"outcome", "refused"}});
    }
    text.Family("connect_backs_total", METRIC_COUNTER, "Connect-backs ended, by outcome.");
    for (int outcome = 0; outcome < DIAL_KINDS; ++outcome) {
        text.Value(m_dialCount[outcome].load(), {{"outcome", DialOutcomeName(outcome)}});
    }
    text.Family("connect_back_duration_seconds", METRIC_HISTOGRAM,
                "How long connect-backs took until they ended, by outcome.");
    for (int outcome = 0; outcome < DIAL_KINDS; ++outcome) {
        SHistogramCounts counts;
        for (size_t i = 0; i < HISTOGRAM_BUCKETS; ++i) {
            counts.m_buckets[i] = m_dialBuckets[outcome][i].load();
        }
        counts.m_sumMs = m_dialSumMs[outcome].load();
        counts.m_count = m_dialCount[outcome].load();
        text.Histogram(counts, {{"outcome", DialOutcomeName(outcome)}});
    }
}
