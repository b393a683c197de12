/*
 * Keeps, per test, a ring of the transaction identifiers sent, and matches an incoming identifier
 * and sender to one test. The test number comes from the identifier's first byte, the whole
 * identifier must be in that test's ring, and the sender must be where that test's answer comes
 * from. stunClearSentIds must run before the first stunRememberSent.
 */
#include "stun/nat_answer.h"

#include <cstring>

namespace {

// All 16 bytes must match, so a datagram that shares only the test byte is not taken.
bool SameId(const UInt128& a, const UInt128& b) {
    return memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0;
}

bool FromExpectedSender(int testNum, const SStunAnswerSources& from, unsigned int srcIp,
                        unsigned short srcPort) {
    switch (testNum) {
        case StunTest1:
            return srcIp == from.server.ip && srcPort == from.server.port;
        case StunTest1Again:
            return srcIp == from.changedDest.ip && srcPort == from.changedDest.port;
        case StunTest1OtherPort:
            return srcIp == from.otherDest.ip && srcPort == from.otherDest.port;
        case StunTest2:
            // Test II asks the server to change IP, so any other IP and any port are accepted.
            return srcIp != from.server.ip;
        case StunTest3:
            // Test III changes only the port.
            return srcIp == from.server.ip && srcPort != from.server.port;
        case StunTestHairpin:
            // The hairpin answer comes back through our own NAT, so its source cannot be
            // predicted.
            return true;
        default:
            return false;
    }
}

}  // namespace

// The slots must stay below STUN_TEST_KINDS, since they index the per-test arrays.
int stunTestSlot(int testNum) {
    switch (testNum) {
        case StunTest1:
            return 0;
        case StunTest2:
            return 1;
        case StunTest3:
            return 2;
        case StunTest1Again:
            return 3;
        case StunTestHairpin:
            return 4;
        case StunTest1OtherPort:
            return 5;
        default:
            return -1;
    }
}

void stunClearSentIds(SStunSentIds& sent) {
    memset(&sent, 0, sizeof(sent));
}

void stunRememberSent(SStunSentIds& sent, int testNum, const UInt128& id) {
    int slot = stunTestSlot(testNum);
    // Unknown test numbers are ignored, and a repeated identifier is stored once, so repeats do
    // not push out older ones.
    if (slot < 0 || stunWasSent(sent, testNum, id)) {
        return;
    }
    // next is the write position and wraps at the limit, overwriting the oldest entry. Example:
    // after 17 distinct sends, count stays 16, next is 1, and entry 0 holds the 17th.
    sent.ids[slot][sent.next[slot]] = id;
    sent.next[slot] = (sent.next[slot] + 1) % STUN_SENT_ID_LIMIT;
    if (sent.count[slot] < STUN_SENT_ID_LIMIT) {
        ++sent.count[slot];
    }
}

bool stunWasSent(const SStunSentIds& sent, int testNum, const UInt128& id) {
    int slot = stunTestSlot(testNum);
    if (slot < 0) {
        return false;
    }
    // Only the first count entries are scanned, so after a clear nothing matches.
    for (int i = 0; i < sent.count[slot]; ++i) {
        if (SameId(sent.ids[slot][i], id)) {
            return true;
        }
    }
    return false;
}

int stunMatchAnswer(const SStunSentIds& sent, const SStunAnswerSources& from, const UInt128& id,
                    unsigned int srcIp, unsigned short srcPort) {
    // A first byte that is no test number gives slot -1, so stunWasSent returns false and the
    // result is 0.
    int testNum = id.bytes[0];
    if (!stunWasSent(sent, testNum, id)) {
        return 0;
    }
    return FromExpectedSender(testNum, from, srcIp, srcPort) ? testNum : 0;
}
