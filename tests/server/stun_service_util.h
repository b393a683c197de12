// Helpers for the STUN service's tests: requests as byte strings, answers
// read back, and a UDP client on a real socket.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/base_sock.h"
#include "server/peer_address.h"
#include "stun/fingerprint.h"
#include "stun/mapped_address.h"
#include "stun/stun_codec.h"
#include "peer_text.h"
#include "stun/stun_packets.h"

namespace stunservice {

using namespace stuntest;
using ndserver::Peer;

// The address value of an attribute: family, port, address bytes.
inline std::string AddressValue(const char* text, uint16_t port) {
    const SPeerAddress peer = Peer(text, port);
    const bool v6 = peer.m_family == AF_INET6;
    return std::string{0, static_cast<char>(v6 ? IPv6Family : IPv4Family)} + Be16(port) +
           std::string(reinterpret_cast<const char*>(peer.m_addr), v6 ? 16 : 4);
}

// A Binding Request: classic (identifier GoldenId) or with the magic cookie
// (then the identifier of RFC 5769's samples).
inline std::string Request(bool cookie, const std::string& attrs, uint16_t type = BindRequestMsg) {
    const std::string id =
        cookie ? Be32(StunMagicCookie) + std::string("\xb7\xe7\xa7\x01\xbc\x34\xd6\x86\xfa\x87\xdf\xae", 12)
               : GoldenId();
    return Be16(type) + Be16(static_cast<uint16_t>(attrs.size())) + id + attrs;
}

inline std::string Change(uint32_t flags) {
    return Attr(ChangeRequest, Be32(flags));
}

// request with FINGERPRINT appended (value from the codec's CRC)
inline std::string WithFingerprint(std::string request) {
    request.resize(request.size() + STUN_FINGERPRINT_ATTR_SIZE);
    std::vector<char> buf(request.begin(), request.end());
    encodeAtrFingerprint(buf.data(), buf.data() + request.size() - STUN_FINGERPRINT_ATTR_SIZE);
    return std::string(buf.begin(), buf.end());
}

// An answer read back: type, identifier, attributes by type (the first of each).
struct SReadAnswer {
    uint16_t m_type = 0;
    std::string m_id;
    std::map<uint16_t, std::string> m_attrs;
    std::vector<uint16_t> m_order;
    // the value of type, "" when absent
    std::string Value(uint16_t type) const {
        auto it = m_attrs.find(type);
        return it == m_attrs.end() ? std::string() : it->second;
    }
};

inline SReadAnswer ReadAnswer(const std::string& bytes) {
    SReadAnswer out;
    EXPECT_GE(bytes.size(), 20u);
    out.m_type = static_cast<uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                       static_cast<unsigned char>(bytes[1]));
    const unsigned length =
        (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
    EXPECT_EQ(bytes.size(), length + 20u) << "header length";
    out.m_id = bytes.substr(4, 16);
    size_t at = 20;
    while (at + 4 <= bytes.size()) {
        const uint16_t type = static_cast<uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                                    static_cast<unsigned char>(bytes[at + 1]));
        const size_t len =
            (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
        EXPECT_EQ(0u, len % 4) << "every value a multiple of 4 bytes, type " << type;
        EXPECT_LE(at + 4 + len, bytes.size());
        out.m_attrs.emplace(type, bytes.substr(at + 4, len));
        out.m_order.push_back(type);
        at += 4 + ((len + 3) & ~size_t(3));
    }
    EXPECT_EQ(bytes.size(), at) << "attributes fill the answer";
    return out;
}

// A datagram that came back, with where it came from.
struct SReceived {
    bool m_arrived = false;
    std::string m_bytes;
    std::string m_from;  // numeric address
    uint16_t m_fromPort = 0;
};

// A UDP socket bound to one local address (any port), closed with the object.
class CUdpClient {
public:
    explicit CUdpClient(const char* address) {
        USocketAddr local;
        EXPECT_TRUE(FormatStrToSocketAddr(address, 0, &local)) << address;
        m_fd = socket(local.addr.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(m_fd, 0);
        EXPECT_EQ(0, bind(m_fd, &local.addr, local.Size())) << address << ": " << strerror(errno);
    }
    ~CUdpClient() { close(m_fd); }
    CUdpClient(const CUdpClient&) = delete;
    CUdpClient& operator=(const CUdpClient&) = delete;

    uint16_t Port() const {
        USocketAddr local;
        socklen_t length = sizeof(local);
        getsockname(m_fd, &local.addr, &length);
        return local.Port();
    }
    bool SendTo(const char* address, uint16_t port, const std::string& datagram) {
        USocketAddr to;
        EXPECT_TRUE(FormatStrToSocketAddr(address, port, &to)) << address;
        return sendto(m_fd, datagram.data(), datagram.size(), 0, &to.addr, to.Size()) ==
               static_cast<ssize_t>(datagram.size());
    }
    // The next datagram within timeoutMs.
    SReceived Receive(int timeoutMs) {
        SReceived out;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) {
            return out;
        }
        char buf[2048];
        USocketAddr from;
        socklen_t length = sizeof(from);
        const ssize_t n = recvfrom(m_fd, buf, sizeof(buf), 0, &from.addr, &length);
        SPeerAddress peer;
        if (n < 0 || !ReadPeerAddress(&from.addr, peer)) {
            return out;
        }
        out.m_arrived = true;
        out.m_bytes.assign(buf, static_cast<size_t>(n));
        out.m_from = peer.m_text;
        out.m_fromPort = peer.m_port;
        return out;
    }

private:
    int m_fd = -1;
};

}  // namespace stunservice
