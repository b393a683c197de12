#include "server/stun/stun_counters.h"

#include <cstdio>

#include "server/server_log.h"

namespace {

const char* const g_answerTexts[STUN_ANSWER_KINDS] = {"classic", "RFC 5389", "420 unknown attribute"};

const char* const g_refusalTexts[STUN_REFUSAL_KINDS] = {
    "malformed", "not a Binding Request", "source never answered", "budget used up", "send failed"};

// Appends "text count" for every kind counted since the last line, with
// ", " between them; last: the last source per kind (may be null).
void AppendCounts(std::string& out, const char* const* texts, const uint64_t* now, const uint64_t* before,
                  int kinds, char (*last)[INET6_ADDRSTRLEN + 2]) {
    char part[160];
    bool first = true;
    for (int k = 0; k < kinds; ++k) {
        const unsigned long long count = static_cast<unsigned long long>(now[k] - before[k]);
        if (count == 0) {
            continue;
        }
        if (last != nullptr && last[k][0] != '\0') {
            snprintf(part, sizeof(part), "%s%s %llu (last %s)", first ? "" : ", ", texts[k], count, last[k]);
        } else {
            snprintf(part, sizeof(part), "%s%s %llu", first ? "" : ", ", texts[k], count);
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
    return kind >= 0 && kind < STUN_ANSWER_KINDS ? g_answerTexts[kind] : "unknown";
}

const char* StunRefusalText(int reason) {
    return reason >= 0 && reason < STUN_REFUSAL_KINDS ? g_refusalTexts[reason] : "unknown";
}

void CStunCounters::Answered(int kind) {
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
        snprintf(m_last[reason], sizeof(m_last[reason]), "%s", source->m_text);
    }
}

SStunCounts CStunCounters::Totals() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_totals;
}

std::string CStunCounters::TakeLine(unsigned intervalSeconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool answered = AnyNew(m_totals.m_answers, m_logged.m_answers, STUN_ANSWER_KINDS);
    const bool refused = AnyNew(m_totals.m_refusals, m_logged.m_refusals, STUN_REFUSAL_KINDS);
    if (!answered && !refused) {
        return "";
    }
    std::string line = intervalSeconds == 0 ? "STUN so far: "
                                            : "STUN in the last " + std::to_string(intervalSeconds) + " s: ";
    if (answered) {
        line += "answered ";
        AppendCounts(line, g_answerTexts, m_totals.m_answers, m_logged.m_answers, STUN_ANSWER_KINDS, nullptr);
    }
    if (refused) {
        line += answered ? "; unanswered: " : "unanswered: ";
        AppendCounts(line, g_refusalTexts, m_totals.m_refusals, m_logged.m_refusals, STUN_REFUSAL_KINDS,
                     m_last);
    }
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
