/*
 * Decides which sources the STUN service may answer, and collects the host's IPv4 broadcast
 * addresses for the never list. IsAnswerableSource refuses port 0, unknown families and the
 * special ranges found by IsSpecialV4 and IsSpecialV6. It then compares the address with each
 * entry of never through SameAddress.
 */
#include "server/stun/stun_source.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

namespace {

bool SameAddress(const SPeerAddress& a, const SPeerAddress& b) {
    // The byte count comes from a; a family mismatch fails the test before memcmp runs.
    const size_t bytes = a.m_family == AF_INET ? 4 : 16;
    return a.m_family == b.m_family && memcmp(a.m_addr, b.m_addr, bytes) == 0;
}

bool IsSpecialV4(const unsigned char* a) {
    static const unsigned char limitedBroadcast[4] = {255, 255, 255, 255};
    return a[0] == 0 || (a[0] & 0xF0) == 0xE0 || memcmp(a, limitedBroadcast, 4) == 0;
}

bool IsSpecialV6(const unsigned char* a) {
    static const unsigned char unspecified[16] = {};
    static const unsigned char v4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return a[0] == 0xFF || memcmp(a, unspecified, 16) == 0 || memcmp(a, v4Mapped, sizeof(v4Mapped)) == 0;
}

}  // namespace

bool IsAnswerableSource(const SPeerAddress& source, const std::vector<SPeerAddress>& never) {
    if (source.m_port == 0) {
        return false;
    }
    if (source.m_family == AF_INET ? IsSpecialV4(source.m_addr)
                                   : source.m_family != AF_INET6 || IsSpecialV6(source.m_addr)) {
        return false;
    }
    for (const SPeerAddress& address : never) {
        if (SameAddress(address, source)) {
            return false;
        }
    }
    return true;
}

bool AddBroadcastAddresses(std::vector<SPeerAddress>& list) {
    ifaddrs* first = nullptr;
    if (getifaddrs(&first) != 0) {
        return false;
    }
    for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
        SPeerAddress broadcast;
        // Only IPv4 entries that have a broadcast address are taken; they are appended without
        // removing duplicates.
        if ((entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_broadaddr != nullptr &&
            entry->ifa_broadaddr->sa_family == AF_INET && ReadPeerAddress(entry->ifa_broadaddr, broadcast)) {
            list.push_back(broadcast);
        }
    }
    freeifaddrs(first);
    return true;
}
