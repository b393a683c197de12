/*
 * Decides the fate of one datagram. CStunResponder holds a copy of the setup, a per-destination
 * rate limiter and the shared counters. Respond runs its checks in a fixed order, so each refusal
 * is counted once under its reason and only an answered request draws on a budget.
 */
#include "server/stun/stun_responder.h"

#include "server/stun/stun_request.h"
#include "server/stun/stun_source.h"

CStunResponder::CStunResponder(const SStunSetup& setup, CStunCounters& counters)
    : m_setup(setup), m_budget(setup.m_table, setup.m_rate, setup.m_burst, false), m_counters(counters) {}

bool CStunResponder::Respond(const unsigned char* data, size_t size, int family, int receivedOn,
                             const SPeerAddress& source, int64_t nowMs, SStunAnswer& answer) {
    const int wantFamily = family == STUN_FAMILY_V6 ? AF_INET6 : AF_INET;
    // The source is checked before the datagram is parsed. A family index outside the arrays fails
    // the bounds test here, before m_serves is indexed with it.
    if (family < 0 || family >= STUN_FAMILIES || !m_setup.m_serves[family] || receivedOn < 0 ||
        receivedOn >= STUN_SOCKET_COUNT || source.m_family != wantFamily ||
        !IsAnswerableSource(source, m_setup.m_never)) {
        m_counters.Refused(STUN_REFUSED_SOURCE, &source);
        return false;
    }
    SStunRequest request;
    const int read = ReadStunRequest(data, size, request);
    if (read != STUN_REQUEST_BINDING) {
        m_counters.Refused(read == STUN_REQUEST_OTHER ? STUN_REFUSED_NOT_REQUEST : STUN_REFUSED_MALFORMED,
                           &source);
        return false;
    }
    // Checked last, so malformed datagrams and refused sources never take from a destination's
    // budget.
    if (!m_budget.Allow(source, nowMs)) {
        m_counters.Refused(STUN_REFUSED_BUDGET, &source);
        return false;
    }
    BuildStunAnswer(request, m_setup.m_sockets[family], receivedOn, source, answer);
    m_counters.Answered(answer.m_kind);
    return true;
}
