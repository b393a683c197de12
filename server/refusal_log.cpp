/*
 * Counts refused requests and connections by reason, both for a periodic log line and for metrics.
 * g_reasons is read by reason number and gives each reason its HTTP status, log text and metric
 * label. Count and CountLibrary add to two arrays under one mutex. m_counts is reported and
 * cleared by TakeLine each interval, together with the last peer. m_totals is never reset and
 * feeds WriteMetrics.
 */
#include "server/refusal_log.h"

#include <cstdio>
#include <cstring>

#include "server/metrics_text.h"
#include "server/server_log.h"

namespace {

struct SReason {
    unsigned m_status;
    const char* m_text;
    const char* m_label;  // the reason in metrics
};

// Status 0 marks a connection closed without any HTTP answer; its log entry then carries no code.
const SReason g_reasons[REFUSED_KINDS] = {
    {429, "rate limit", "rate_limit"},
    {405, "method not allowed", "method"},
    {413, "request body", "body"},
    {404, "not found", "path"},
    {403, "malformed token", "token_malformed"},
    {403, "expired token", "token_expired"},
    {403, "token too far in the future", "token_future"},
    {403, "wrong digest", "token_digest"},
    {400, "bad request", "bad_request"},
    {400, "bad http_port", "port"},
    {403, "private requester", "private"},
    {429, "connect-backs at their limit", "connect_busy"},
    {429, "connect-back rate used up", "connect_rate"},
    {429, "connect-backs to the network at their limit", "connect_net"},
    {429, "connect-back ports of the source used up", "connect_ports"},
    {503, "stopping", "stopping"},
    {0, "connections over the network's limit", "conn_net"},
    {0, "connections cut (request not whole in time)", "conn_cut"},
    {0, "library reports", "library"},
    {0, "PROXY headers from an untrusted address", "proxy_untrusted"},
    {0, "malformed PROXY headers", "proxy_malformed"},
    {0, "connections from a trusted address without a PROXY header", "proxy_missing"},
    {0, "connections over the limit of those awaiting their first bytes", "proxy_busy"},
    {0, "accepts failed (no descriptor or memory left)", "accept_failed"},
};

// Longest library text kept: enough to recognise it, never a whole page.
const size_t LIBRARY_TEXT_CHARS = 100;

}  // namespace

// Reasons outside the table give 0 and 'unknown' rather than reading past it.
unsigned RefusalStatus(int reason) {
    return reason >= 0 && reason < REFUSED_KINDS ? g_reasons[reason].m_status : 0;
}

const char* RefusalText(int reason) {
    return reason >= 0 && reason < REFUSED_KINDS ? g_reasons[reason].m_text : "unknown";
}

void CRefusalLog::Count(int reason, const SPeerAddress* peer) {
    // Negative reasons, which callers pass for closes not counted, and unknown ones are ignored.
    if (reason < 0 || reason >= REFUSED_KINDS) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts[reason];
    ++m_totals[reason];
    // Without a peer, as for a failed accept, the interval's last peer is kept. snprintf cuts a
    // long text to fit the buffer.
    if (peer != nullptr) {
        snprintf(m_last[reason], sizeof(m_last[reason]), "%s", peer->m_text);
    }
}

void CRefusalLog::CountLibrary(const char* text) {
    std::string kept;
    // one line, printable, cut before any markup
    for (size_t i = 0; text != nullptr && text[i] != '\0' && kept.size() < LIBRARY_TEXT_CHARS; ++i) {
        const char c = text[i];
        if (c == '<') {
            break;
        }
        kept.push_back((c >= 0x20 && c < 0x7f) ? c : ' ');
    }
    while (!kept.empty() && kept.back() == ' ') {
        kept.pop_back();
    }
    // The text is cleaned before the lock is taken, so the locked part only stores it.
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts[REFUSED_LIBRARY];
    ++m_totals[REFUSED_LIBRARY];
    m_lastLibrary = kept;
}

std::string CRefusalLog::TakeLine(unsigned intervalSeconds) {
    std::string line;
    std::lock_guard<std::mutex> lock(m_mutex);
    char part[256];
    for (int reason = 0; reason < REFUSED_KINDS; ++reason) {
        if (m_counts[reason] == 0) {
            continue;
        }
        const SReason& r = g_reasons[reason];
        char code[16] = "";
        if (r.m_status != 0) {
            snprintf(code, sizeof(code), "%u ", r.m_status);
        }
        if (reason == REFUSED_LIBRARY) {
            // The library text follows 'last:' with a colon, and it stays until the next library
            // report rather than being cleared per interval.
            snprintf(part, sizeof(part), "%s%s %llu (last: %s)", code, r.m_text,
                     static_cast<unsigned long long>(m_counts[reason]), m_lastLibrary.c_str());
        } else if (m_last[reason][0] != '\0') {
            snprintf(part, sizeof(part), "%s%s %llu (last %s)", code, r.m_text,
                     static_cast<unsigned long long>(m_counts[reason]), m_last[reason]);
        } else {
            snprintf(part, sizeof(part), "%s%s %llu", code, r.m_text,
                     static_cast<unsigned long long>(m_counts[reason]));
        }
        line += line.empty() ? "" : ", ";
        line += part;
        // Counts and last peers are cleared only here; the totals stay for metrics.
        m_counts[reason] = 0;
        m_last[reason][0] = '\0';
    }
    if (line.empty()) {
        return line;
    }
    // Example: two rate-limit refusals and one cut connection in 60 s give 'refused in the last 60
    // s: 429 rate limit 2 (last …), connections cut (request not whole in time) 1'.
    if (intervalSeconds == 0) {
        return "refused so far: " + line;
    }
    return "refused in the last " + std::to_string(intervalSeconds) + " s: " + line;
}

// An interval without refusals writes nothing to the log.
void CRefusalLog::Flush(unsigned intervalSeconds) {
    std::string line = TakeLine(intervalSeconds);
    if (!line.empty()) {
        ServerLog("%s", line.c_str());
    }
}

void CRefusalLog::WriteMetrics(CMetricsText& text) {
    // The totals are copied under the lock and written after it, so formatting does not hold up
    // counting. Every reason is written, zeros included.
    uint64_t totals[REFUSED_KINDS];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int reason = 0; reason < REFUSED_KINDS; ++reason) {
            totals[reason] = m_totals[reason];
        }
    }
    text.Family("refusals_total", METRIC_COUNTER,
                "Requests and connections refused or closed unserved, by reason (all of them, also those "
                "not answered).");
    for (int reason = 0; reason < REFUSED_KINDS; ++reason) {
        text.Value(totals[reason], {{"reason", g_reasons[reason].m_label}});
    }
}
