// The requester's address as the server observes it on the connection, and the
// decisions taken from it: private or public, rate-limit key, dial-back target.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

struct SPeerAddress {
    int m_family = 0;                    // AF_INET or AF_INET6; v4-mapped IPv6 is read as AF_INET
    unsigned char m_addr[16] = {};       // 4 bytes for AF_INET, 16 for AF_INET6
    uint16_t m_port = 0;                 // host byte order
    char m_text[INET6_ADDRSTRLEN] = {};  // numeric address without the port
};

// The source a request is counted under, in network order: the IPv4 address,
// or the first 64 bits (the /64) of an IPv6 address.
uint64_t PeerSourceBits(const SPeerAddress& peer);

// Reads an AF_INET or AF_INET6 socket address; false for other families.
bool ReadPeerAddress(const sockaddr* addr, SPeerAddress& peer);

// Loopback, private or link-local: 127/8, 10/8, 172.16/12, 192.168/16,
// 169.254/16, ::1, fe80::/10, fec0::/10 (site-local), fc00::/7, and the
// translated forms 64:ff9b::/96, 64:ff9b:1::/48 (NAT64) and 2002::/16 (6to4);
// v4-mapped addresses are already unmapped.
bool IsPrivatePeer(const SPeerAddress& peer);

// The requester's address at port, ready for connect: the only address a
// connect-back ever goes to.
socklen_t MakeDialTarget(const SPeerAddress& peer, uint16_t port, sockaddr_storage& target);

// The port of a connect-back request: 1..65535 in plain decimal digits.
bool ParseConnectPort(const char* text, uint16_t& port);
