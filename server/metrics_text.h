// The Prometheus text format (version 0.0.4) of natdetect-server's metrics,
// written into one string. Every name begins "natdetect_server_": callers give
// the rest. For example
//   # HELP natdetect_server_requests_total Requests answered, by path and outcome.
//   # TYPE natdetect_server_requests_total counter
//   natdetect_server_requests_total{path="/get_addr",outcome="served"} 12
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

// The start every metric name has.
extern const char* const METRIC_PREFIX;

enum EMetricType { METRIC_COUNTER = 0, METRIC_GAUGE = 1, METRIC_HISTOGRAM = 2 };

struct SMetricLabel {
    const char* m_name;
    const char* m_value;  // escaped as the format asks
};

// Bucket bounds of the duration histograms, in milliseconds.
const size_t HISTOGRAM_BUCKETS = 11;
extern const int64_t g_histogramBoundsMs[HISTOGRAM_BUCKETS];

// The count in each bucket (not cumulative: a value counts in the first bucket
// whose bound it does not exceed, or in none beyond the last), the number of
// values and their sum.
struct SHistogramCounts {
    uint64_t m_buckets[HISTOGRAM_BUCKETS] = {};
    uint64_t m_count = 0;
    uint64_t m_sumMs = 0;
};

// The bucket a value of ms milliseconds counts in; HISTOGRAM_BUCKETS beyond the last.
size_t HistogramBucketOf(int64_t ms);

class CMetricsText {
public:
    // Starts a family: METRIC_PREFIX + name, its type and its help text (one line).
    void Family(const char* name, EMetricType type, const char* help);
    // A sample of the current family.
    void Value(uint64_t value, std::initializer_list<SMetricLabel> labels = {});
    // The samples of a histogram of the current family (in seconds): its
    // cumulative buckets, sum and count.
    void Histogram(const SHistogramCounts& counts, std::initializer_list<SMetricLabel> labels = {});
    const std::string& Text() const { return m_text; }

private:
    void Sample(const char* suffix, const std::string& labels, const char* value);

    std::string m_name;
    std::string m_text;
};
