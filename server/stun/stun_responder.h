// The STUN service's decision for one datagram, without sockets and with the
// time as an argument: read it, check its source and the answer budget of the
// destination, build the answer, count the outcome. The socket loop
// (CStunService) only receives, calls Respond and sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/peer_address.h"
#include "server/rate_limit.h"
#include "server/stun/stun_answer.h"
#include "server/stun/stun_counters.h"

// Families of sockets: an index into SStunSetup's arrays.
const int STUN_FAMILY_V4 = 0;
const int STUN_FAMILY_V6 = 1;
const int STUN_FAMILIES = 2;

struct SStunSetup {
    bool m_serves[STUN_FAMILIES] = {};  // the family has its four sockets
    SStunSockets m_sockets[STUN_FAMILIES];
    std::vector<SPeerAddress> m_never;  // never answered: the STUN addresses, broadcast addresses
    unsigned m_rate = 50;               // answers per second per destination, after
    unsigned m_burst = 200;             // a burst of this many
    unsigned m_table = 65536;           // destinations remembered
};

class CStunResponder {
public:
    // counters must outlive the responder.
    CStunResponder(const SStunSetup& setup, CStunCounters& counters);
    // The datagram of size bytes at data arrived at socket receivedOn of family
    // (STUN_FAMILY_*) from source at nowMs (monotonic). True when it gets an
    // answer: answer.m_size bytes of answer.m_bytes, to be sent to source from
    // socket answer.m_socket of the same family; it has then been counted
    // against source's budget (an IPv4 address, an IPv6 /64), whichever socket
    // sends it. False (counted by reason) for a malformed datagram, one that is
    // no Binding Request, a source never answered (IsAnswerableSource, or of
    // another family than the socket) or a destination over its budget.
    bool Respond(const unsigned char* data, size_t size, int family, int receivedOn,
                 const SPeerAddress& source, int64_t nowMs, SStunAnswer& answer);

private:
    SStunSetup m_setup;
    CRateLimiter m_budget;
    CStunCounters& m_counters;
};
