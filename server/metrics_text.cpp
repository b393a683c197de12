/*
 * Builds the text exposition in one growing string. Family sets the full metric name and writes
 * its HELP and TYPE lines, then Value or Histogram append samples under that name through Sample,
 * so each family's Family call must come before its samples. LabelText renders label sets with
 * escaping, and durations kept in milliseconds are written as seconds with three decimals.
 */
#include "server/metrics_text.h"

#include <cstdio>

const char* const METRIC_PREFIX = "natdetect_server_";

// from a quick local answer to the 2 s of a reported dial and the 3 s default
const int64_t g_histogramBoundsMs[HISTOGRAM_BUCKETS] = {5, 10, 25, 50, 100, 250, 500, 1000, 2000, 3000, 5000};

namespace {

const char* const g_typeNames[] = {"counter", "gauge", "histogram"};

// Label values may hold anything but three characters, which are escaped.
void AppendEscaped(std::string& out, const char* value) {
    // A null value is written as an empty label value.
    for (const char* p = value; p != nullptr && *p != '\0'; ++p) {
        if (*p == '\\') {
            out += "\\\\";
        } else if (*p == '"') {
            out += "\\\"";
        } else if (*p == '\n') {
            out += "\\n";
        } else {
            out.push_back(*p);
        }
    }
}

// "a=\"x\",b=\"y\"" (without the braces)
std::string LabelText(std::initializer_list<SMetricLabel> labels) {
    std::string text;
    for (const SMetricLabel& label : labels) {
        // A comma goes before every label but the first.
        text += text.empty() ? "" : ",";
        text += label.m_name;
        text += "=\"";
        AppendEscaped(text, label.m_value);
        text += "\"";
    }
    return text;
}

std::string Decimal(uint64_t value) {
    return std::to_string(static_cast<unsigned long long>(value));
}

// milliseconds as seconds, exactly
std::string Seconds(uint64_t ms) {
    // Integer division keeps this exact: 2500 ms gives "2.500", 5 ms gives "0.005".
    char text[32];
    snprintf(text, sizeof(text), "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
             static_cast<unsigned long long>(ms % 1000));
    return text;
}

}  // namespace

// A value equal to a bound counts in that bound's bucket: 100 gives index 4, 101 gives 5, and
// anything above 5000 gives HISTOGRAM_BUCKETS; zero or negative values give 0.
size_t HistogramBucketOf(int64_t ms) {
    size_t bucket = 0;
    while (bucket < HISTOGRAM_BUCKETS && ms > g_histogramBoundsMs[bucket]) {
        ++bucket;
    }
    return bucket;
}

void CMetricsText::Family(const char* name, EMetricType type, const char* help) {
    // The name is kept so that every later Sample of this family reuses it.
    m_name = std::string(METRIC_PREFIX) + name;
    m_text += "# HELP " + m_name + " " + help + "\n";
    // type indexes g_typeNames, so it must be one of the three EMetricType values.
    m_text += "# TYPE " + m_name + " " + g_typeNames[type] + "\n";
}

void CMetricsText::Sample(const char* suffix, const std::string& labels, const char* value) {
    m_text += m_name;
    m_text += suffix;
    if (!labels.empty()) {
        m_text += "{" + labels + "}";
    }
    m_text += " ";
    m_text += value;
    m_text += "\n";
}

void CMetricsText::Value(uint64_t value, std::initializer_list<SMetricLabel> labels) {
    Sample("", LabelText(labels), Decimal(value).c_str());
}

void CMetricsText::Histogram(const SHistogramCounts& counts, std::initializer_list<SMetricLabel> labels) {
    const std::string base = LabelText(labels);
    // The le label follows the caller's labels, and lead adds the comma only when there are any.
    const std::string lead = base.empty() ? "" : base + ",";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < HISTOGRAM_BUCKETS; ++i) {
        // Buckets are summed as they are written: counts {1, 2, 0, …} give le="0.005" 1,
        // le="0.010" 3, le="0.025" 3.
        cumulative += counts.m_buckets[i];
        Sample("_bucket", lead + "le=\"" + Seconds(static_cast<uint64_t>(g_histogramBoundsMs[i])) + "\"",
               Decimal(cumulative).c_str());
    }
    // counted while being read: the whole is never less than its buckets
    const uint64_t all = counts.m_count > cumulative ? counts.m_count : cumulative;
    // The +Inf bucket and the count both use the adjusted total, so they always agree with each
    // other.
    Sample("_bucket", lead + "le=\"+Inf\"", Decimal(all).c_str());
    Sample("_sum", base, Seconds(counts.m_sumMs).c_str());
    Sample("_count", base, Decimal(all).c_str());
}
