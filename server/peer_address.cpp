/*
 * Turns a socket address into an SPeerAddress, unwrapping v4-mapped IPv6 into plain IPv4 so that a
 * requester is classed and counted the same way on either kind of listener. IsPrivatePeer classes
 * the address, MakeDialTarget rebuilds the only address a connect-back dials from the stored
 * bytes, ParseConnectPort checks the requested port, and PeerSourceBits packs the leading bytes
 * into the key that the rate and network counts use.
 */
#include "server/peer_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

bool IsPrivateV4(const unsigned char* a) {
    // The mask on the second byte accepts 16 through 31 after 172, which is the /12.
    return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
           (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

// Addresses that are not one home's own: loopback, link-local, site-local,
// unique local, and the translation prefixes whose real host is an IPv4 one
// behind a gateway (NAT64 64:ff9b::/96 and its local-use 64:ff9b:1::/48,
// 6to4 2002::/16): a connect-back there would reach the gateway's network.
bool IsPrivateV6(const unsigned char* a) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    static const unsigned char nat64Local[6] = {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01};
    // After 0xfe, the top bit of the second byte covers both the link-local and the site-local
    // /10; masking off the low bit of the first byte covers fc and fd.
    return memcmp(a, loopback, 16) == 0 || (a[0] == 0xfe && (a[1] & 0x80) == 0x80) || (a[0] & 0xfe) == 0xfc ||
           memcmp(a, nat64, sizeof(nat64)) == 0 || memcmp(a, nat64Local, sizeof(nat64Local)) == 0 ||
           (a[0] == 0x20 && a[1] == 0x02);
}

}  // namespace

bool ReadPeerAddress(const sockaddr* addr, SPeerAddress& peer) {
    // The reset comes first, so a false return never leaves bytes of an earlier peer behind.
    peer = SPeerAddress();
    if (addr == nullptr) {
        return false;
    }
    if (addr->sa_family == AF_INET) {
        const sockaddr_in* in4 = reinterpret_cast<const sockaddr_in*>(addr);
        peer.m_family = AF_INET;
        memcpy(peer.m_addr, &in4->sin_addr, 4);
        peer.m_port = ntohs(in4->sin_port);
    } else if (addr->sa_family == AF_INET6) {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        // Both forms share the port, so it is read before the mapped check; a mapped address keeps
        // its IPv4 in the last four bytes.
        peer.m_port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            peer.m_family = AF_INET;
            memcpy(peer.m_addr, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            peer.m_family = AF_INET6;
            memcpy(peer.m_addr, &in6->sin6_addr, 16);
        }
    } else {
        return false;
    }
    // A true result means the text form has been filled as well.
    return inet_ntop(peer.m_family, peer.m_addr, peer.m_text, sizeof(peer.m_text)) != nullptr;
}

bool IsPrivatePeer(const SPeerAddress& peer) {
    if (peer.m_family == AF_INET) {
        return IsPrivateV4(peer.m_addr);
    }
    if (peer.m_family == AF_INET6) {
        return IsPrivateV6(peer.m_addr);
    }
    // Any other family, including the default 0, counts as private.
    return true;
}

socklen_t MakeDialTarget(const SPeerAddress& peer, uint16_t port, sockaddr_storage& target) {
    // Zeroing leaves the IPv6 flow info, scope id and padding at 0.
    memset(&target, 0, sizeof(target));
    if (peer.m_family == AF_INET) {
        sockaddr_in* in4 = reinterpret_cast<sockaddr_in*>(&target);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        memcpy(&in4->sin_addr, peer.m_addr, 4);
        return sizeof(sockaddr_in);
    }
    if (peer.m_family == AF_INET6) {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&target);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        memcpy(&in6->sin6_addr, peer.m_addr, 16);
        return sizeof(sockaddr_in6);
    }
    // 0 means no target could be built.
    return 0;
}

bool ParseConnectPort(const char* text, uint16_t& port) {
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    unsigned value = 0;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        // A sixth character is refused before the multiply, so value stays below 100000; leading
        // zeros count toward the five, so "00080" passes and "000080" fails, as do signs and
        // spaces.
        if (text[i] < '0' || text[i] > '9' || i >= 5) {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    // This rejects port 0, whether written "0" or "00000", and 65536 through 99999.
    if (value == 0 || value > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

uint64_t PeerSourceBits(const SPeerAddress& peer) {
    const int bytes = peer.m_family == AF_INET ? 4 : 8;
    uint64_t bits = 0;
    for (int i = 0; i < bytes; ++i) {
        bits = (bits << 8) | peer.m_addr[i];
    }
    return bits;
}
