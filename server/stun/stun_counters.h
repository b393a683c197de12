// What the STUN service did: answers by kind and datagrams left unanswered by
// reason, counted since the start (for monitoring: Totals) and written as one
// log line per interval when there was anything, in the manner of the HTTP
// refusals, e.g.
//   "STUN in the last 60 s: answered classic 1830, RFC 5389 12; unanswered: budget used up 3532
//   (last 5.6.14.74)"
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "server/peer_address.h"
#include "server/stun/stun_answer.h"

class CMetricsText;

enum EStunRefusal {
    STUN_REFUSED_MALFORMED = 0,  // not a well-formed STUN message
    STUN_REFUSED_NOT_REQUEST,    // a response, an indication or another method
    STUN_REFUSED_SOURCE,         // a source never answered (broadcast, multicast, the server's own)
    STUN_REFUSED_BUDGET,         // the destination's answer budget is used up
    STUN_REFUSED_SEND,           // the answer could not be sent
    STUN_REFUSAL_KINDS
};

// Short texts of an answer kind and a refusal reason, e.g. "RFC 5389", "budget used up".
const char* StunAnswerText(int kind);
const char* StunRefusalText(int reason);

struct SStunCounts {
    uint64_t m_answers[STUN_ANSWER_KINDS] = {};
    uint64_t m_refusals[STUN_REFUSAL_KINDS] = {};
};

class CStunCounters {
public:
    void Answered(int kind);
    // One more datagram left unanswered; source may be null (none known).
    void Refused(int reason, const SPeerAddress* source);
    // Every count since the start.
    SStunCounts Totals();
    // The counts since the last call as one log line ("" when there were
    // none); intervalSeconds 0: no interval is named.
    std::string TakeLine(unsigned intervalSeconds);
    // Writes TakeLine's line to the log, if there is one.
    void Flush(unsigned intervalSeconds);
    // natdetect_server_stun_answers_total by kind and
    // natdetect_server_stun_refusals_total by reason, since the start.
    void WriteMetrics(CMetricsText& text);

private:
    std::mutex m_mutex;
    SStunCounts m_totals;                                        // guarded by m_mutex
    SStunCounts m_logged;                                        // m_totals at the last line; guarded
    char m_last[STUN_REFUSAL_KINDS][INET6_ADDRSTRLEN + 2] = {};  // guarded by m_mutex
};
