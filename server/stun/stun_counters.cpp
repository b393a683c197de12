/*
 * Counts STUN answers by kind and unanswered datagrams by reason, under one mutex. It reports them
 * two ways: as lifetime totals for the metrics, and as a periodic log line of what changed since
 * the previous line. m_totals only grows. TakeLine compares it with m_logged, the totals at the
 * last line, then copies it over and clears the last-source texts, so each line covers one
 * interval. Totals and WriteMetrics read m_totals and leave m_logged untouched.
 */
#include "server/stun/stun_counters.h"

#include <cstdio>

#include "server/metrics_text.h"
#include "server/server_log.h"

namespace {

// A kind's text in the log line and its label in the metrics.
struct SCountName {
    const char* m_text;
    const char* m_label;
};

// Indexed by answer kind, so the entries must stay in the order of EStunAnswerKind.
const SCountName g_answerNames[STUN_ANSWER_KINDS] = {
    {"classic", "classic"}, {"RFC 5389", "rfc5389"}, {"420 unknown attribute", "unknown_attribute"}};

// One entry per refusal reason, at that reason's index.
const SCountName g_refusalNames[STUN_REFUSAL_KINDS] = {{"malformed", "malformed"},
                                                       {"not a Binding Request", "not_request"},
                                                       {"source never answered", "source"},
                                                       {"budget used up", "budget"},
                                                       {"send failed", "send_failed"}};

// Appends "text count" for every kind counted since the last line, with
// ", " between them; last: the last source per kind (may be null).
void AppendCounts(std::string& out, const SCountName* names, const uint64_t* now, const uint64_t* before,
                  int kinds, char (*last)[INET6_ADDRSTRLEN + 2]) {
    // A part longer than the buffer is cut short by snprintf; it does not overrun the buffer.
    char part[160];
    bool first = true;
    for (int k = 0; k < kinds; ++k) {
        // Counters only grow, so now minus before is the count since the last line. Kinds with
        // none are left out.
        const unsigned long long count = static_cast<unsigned long long>(now[k] - before[k]);
        if (count == 0) {
            continue;
        }
        // An empty text means no source was recorded for this kind since the last line.
        if (last != nullptr && last[k][0] != '\0') {
            snprintf(part, sizeof(part), "%s%s %llu (last %s)", first ? "" : ", ", names[k].m_text, count,
                     last[k]);
        } else {
            snprintf(part, sizeof(part), "%s%s %llu", first ? "" : ", ", names[k].m_text, count);
        }
        out += part;
        first = false;
    }
}

bool AnyNew(const uint64_t* now, const uint64_t* before, int kinds) {
    for (int k = 0; k < kinds; ++k) {
        if (now[k] != before[k]) {
            return true;
        }
    }
    return false;
}

}  // namespace

const char* StunAnswerText(int kind) {
    return kind >= 0 && kind < STUN_ANSWER_KINDS ? g_answerNames[kind].m_text : "unknown";
}

const char* StunRefusalText(int reason) {
    return reason >= 0 && reason < STUN_REFUSAL_KINDS ? g_refusalNames[reason].m_text : "unknown";
}

void CStunCounters::Answered(int kind) {
    // Kinds outside the table are ignored, not counted.
    if (kind < 0 || kind >= STUN_ANSWER_KINDS) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_totals.m_answers[kind];
}

void CStunCounters::Refused(int reason, const SPeerAddress* source) {
    if (reason < 0 || reason >= STUN_REFUSAL_KINDS) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_totals.m_refusals[reason];
    if (source != nullptr) {
        // Only the latest source per reason is kept. Its text is copied, so the caller's address
        // need not outlive the call.
        snprintf(m_last[reason], sizeof(m_last[reason]), "%s", source->m_text);
    }
}

SStunCounts CStunCounters::Totals() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returned by value, so the caller works on a copy taken under the lock.
    return m_totals;
}

std::string CStunCounters::TakeLine(unsigned intervalSeconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool answered = AnyNew(m_totals.m_answers, m_logged.m_answers, STUN_ANSWER_KINDS);
    const bool refused = AnyNew(m_totals.m_refusals, m_logged.m_refusals, STUN_REFUSAL_KINDS);
    // An interval with nothing new gives an empty string, which Flush does not log.
    if (!answered && !refused) {
        return "";
    }
    // An interval of 0 words the line as a running total. Example with 60: 5 classic answers and 2
    // budget refusals give "STUN in the last 60 s: answered classic 5; unanswered: budget used up
    // 2". The last recorded source follows in parentheses.
    std::string line = intervalSeconds == 0 ? "STUN so far: "
                                            : "STUN in the last " + std::to_string(intervalSeconds) + " s: ";
    if (answered) {
        line += "answered ";
        AppendCounts(line, g_answerNames, m_totals.m_answers, m_logged.m_answers, STUN_ANSWER_KINDS, nullptr);
    }
    if (refused) {
        line += answered ? "; unanswered: " : "unanswered: ";
        AppendCounts(line, g_refusalNames, m_totals.m_refusals, m_logged.m_refusals, STUN_REFUSAL_KINDS,
                     m_last);
    }
    // Only here does m_logged move forward, so the next line starts from these totals.
    m_logged = m_totals;
    for (auto& last : m_last) {
        last[0] = '\0';
    }
    return line;
}

void CStunCounters::Flush(unsigned intervalSeconds) {
    std::string line = TakeLine(intervalSeconds);
    if (!line.empty()) {
        ServerLog("%s", line.c_str());
    }
}

void CStunCounters::WriteMetrics(CMetricsText& text) {
    // Takes one locked copy, so both families come from the same moment.
    const SStunCounts totals = Totals();
    text.Family("stun_answers_total", METRIC_COUNTER, "STUN answers sent, by kind.");
    for (int kind = 0; kind < STUN_ANSWER_KINDS; ++kind) {
        text.Value(totals.m_answers[kind], {{"kind", g_answerNames[kind].m_label}});
    }
    text.Family("stun_refusals_total", METRIC_COUNTER, "STUN datagrams left unanswered, by reason.");
    for (int reason = 0; reason < STUN_REFUSAL_KINDS; ++reason) {
        text.Value(totals.m_refusals[reason], {{"reason", g_refusalNames[reason].m_label}});
    }
}
