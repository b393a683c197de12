// The Prometheus text the metrics are written in, without sockets.
#include <gtest/gtest.h>

#include <string>

#include "server/metrics_text.h"

namespace {

// Two families are written in turn: a counter with and without labels, then a histogram whose
// bucket lines, sum and count come from the counts filled below.
TEST(MetricsText, NamesLabelsAndHistograms) {
    CMetricsText text;
    text.Family("things_total", METRIC_COUNTER, "Things seen.");
    text.Value(3, {{"kind", "plain"}, {"path", "a\"b\\c\nd"}});
    text.Value(0);
    SHistogramCounts counts;
    // Traced: 1 and 5 fall at or under 0.005 s, 6 under 0.010, 2000 under 2.000 and 2001 under
    // 3.000, so the cumulative lines read 2, 3, 3, ... 4, 5; 9000 lies past the last finite bound,
    // 5.000.
    for (int64_t ms : {1, 5, 6, 2000, 2001, 9000}) {
        const size_t bucket = HistogramBucketOf(ms);
        // An index at or past HISTOGRAM_BUCKETS has no finite bucket, so 9000 ms is counted in
        // none of them.
        if (bucket < HISTOGRAM_BUCKETS) {
            ++counts.m_buckets[bucket];
        }
        // The sum takes all six values: 13013 ms, written as 13.013 seconds.
        counts.m_sumMs += static_cast<uint64_t>(ms);
    }
    counts.m_count = 5;  // read while a sixth value was being counted into its bucket
    text.Family("wait_seconds", METRIC_HISTOGRAM, "Waits.");
    text.Histogram(counts, {{"outcome", "x"}});
    const std::string expected =
        "# HELP natdetect_server_things_total Things seen.\n"
        "# TYPE natdetect_server_things_total counter\n"
        "natdetect_server_things_total{kind=\"plain\",path=\"a\\\"b\\\\c\\nd\"} 3\n"
        "natdetect_server_things_total 0\n"
        "# HELP natdetect_server_wait_seconds Waits.\n"
        "# TYPE natdetect_server_wait_seconds histogram\n"
        "natdetect_server_wait_seconds_bucket{outcome=\"x\",le=\"0.005\"} 2\n"
        "natdetect_server_wait_seconds_bucket{outcome=\"x\",le=\"0.010\"} 3\n"
        "natdetect_server_wait_seconds_bucket{outcome=\"x\",le=\"0.025\"} 3\n"
        "natdetect_server_wait_seconds_bucket{outcome=\"x\",le=\"0.050\"} 3\n"
        "natdetect_server_wait_seconds_bucket{outcome=\"x\",le=\"0.100\"} 3\n"
        "natdetect_server_wait_seconds_bucket{outcome=\"x\",le=\"0.250\"} 3\n"
        "natdetect_server_wait_seconds_bucket{outcome=\"x\",le=\"0.500\"} 3\n"
        "natdetect_server_wait_seconds_bucket{outcome=\"x\",le=\"1.000\"} 3\n"
        "natdetect_server_wait_seconds_bucket{outcome=\"x\",le=\"2.000\"} 4\n"
        "natdetect_server_wait_seconds_bucket{outcome=\"x\",le=\"3.000\"} 5\n"
        "natdetect_server_wait_seconds_bucket{outcome=\"x\",le=\"5.000\"} 5\n"
        "natdetect_server_wait_seconds_bucket{outcome=\"x\",le=\"+Inf\"} 5\n"
        "natdetect_server_wait_seconds_sum{outcome=\"x\"} 13.013\n"
        "natdetect_server_wait_seconds_count{outcome=\"x\"} 5\n";
    EXPECT_EQ(expected, text.Text());
}

}  // namespace
