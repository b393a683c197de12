// The PROXY protocol header reader and the trusted address ranges, without
// sockets: one table of headers as a balancer sends them, their starts and
// their faults.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/address_range.h"
#include "server/peer_address.h"
#include "server/proxy_header.h"

namespace {

// The length is given because the signature holds a NUL byte; without it the string would stop
// after four bytes.
const std::string V2_SIGNATURE("\r\n\r\n\0\r\nQUIT\n", 12);
// Placed behind several headers so that a whole header's expected length shows the reader stops at
// the header's end and leaves the request bytes unread.
const std::string REQUEST = "GET /get_addr?upt=x HTTP/1.1\r\n\r\n";

// A v2 header: signature, version and command byte, family byte, the block
// (addresses, ports, TLVs) with its length before it.
std::string V2(unsigned char versionCommand, unsigned char family, const std::string& block) {
    // The fixed part is 16 bytes: 12 of signature, the version and command byte, the family byte
    // and a two-byte length; with a 12-byte TCP4 block the header is 28 bytes.
    std::string header = V2_SIGNATURE;
    header.push_back(static_cast<char>(versionCommand));
    header.push_back(static_cast<char>(family));
    // The block length goes high byte first: a 12-byte block gives 0x00 then 0x0C.
    header.push_back(static_cast<char>(block.size() >> 8));
    header.push_back(static_cast<char>(block.size() & 0xff));
    return header + block;
}

// Address bytes in network order, 4 for AF_INET and 16 otherwise.
std::string Bytes(int family, const char* text) {
    unsigned char bytes[16];
    inet_pton(family, text, bytes);
    return std::string(reinterpret_cast<char*>(bytes), family == AF_INET ? 4 : 16);
}

// Two bytes, high byte first: 40001 gives 0x9C then 0x41.
std::string Port(unsigned port) {
    return std::string(1, static_cast<char>(port >> 8)) + std::string(1, static_cast<char>(port & 0xff));
}

// Source address, a fixed destination address, source port, then destination port 80: 4+4+2+2 = 12
// bytes.
std::string Tcp4Block(const char* source, unsigned sourcePort) {
    return Bytes(AF_INET, source) + Bytes(AF_INET, "198.51.100.1") + Port(sourcePort) + Port(80);
}

// The same order for IPv6: 16+16+2+2 = 36 bytes, so its v2 header is 16+36 = 52.
std::string Tcp6Block(const char* source, unsigned sourcePort) {
    return Bytes(AF_INET6, source) + Bytes(AF_INET6, "2001:db8::1") + Port(sourcePort) + Port(80);
}

// "ADDR:PORT" (IPv6 in brackets) of a header's source, "-" without one.
std::string SourceText(const SProxyHeader& header) {
    if (!header.m_hasSource) {
        return "-";
    }
    SPeerAddress peer;
    // A source the peer reader refuses shows as ?, which no expected text holds, so such a case
    // fails.
    if (!ReadPeerAddress(reinterpret_cast<const sockaddr*>(&header.m_source), peer)) {
        return "?";
    }
    const std::string address =
        peer.m_family == AF_INET6 ? "[" + std::string(peer.m_text) + "]" : peer.m_text;
    return address + ":" + std::to_string(peer.m_port);
}

TEST(ProxyHeader, HeadersTheirStartsAndTheirFaults) {
    const std::string tcp4 = "PROXY TCP4 203.0.113.7 198.51.100.1 40001 80\r\n";
    // 14 bytes of PROXY UNKNOWN and its space, 91 of x, then CRLF; the cases show 106 such bytes
    // without an end still wait, while 107 without an end and 108 with one are refused.
    const std::string unknownLongest = "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n";  // 107 bytes
    // Whole v2 lengths follow from V2 as 16 plus the block: 12 plus a 6-byte TLV gives 34. LOCAL
    // and UNSPEC name no source even with addresses in the block. The over-limit case sends only
    // the 16 fixed bytes, whose length field already makes the header one byte past
    // PROXY_HEADER_MAX, so it is refused before any block arrives. A v2 block shorter than its
    // family's addresses (8 of 12, 35 of 36) is refused, not waited on.
    struct {
        const char* name;
        std::string bytes;
        int result;
        size_t length;       // of a whole header
        const char* source;  // of a whole header
    } cases[] = {
        // what balancers send, with the request behind it
        {"v1 TCP4", tcp4 + REQUEST, PROXY_DONE, tcp4.size(), "203.0.113.7:40001"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 40001 80\r\n" + REQUEST, PROXY_DONE, 45,
         "[2001:db8::7]:40001"},
        {"v1 port 0 and 65535", "PROXY TCP4 203.0.113.7 198.51.100.1 0 65535\r\n", PROXY_DONE, 45,
         "203.0.113.7:0"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n" + REQUEST, PROXY_DONE, 15, "-"},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:f::1 ffff:f::2 1 2\r\n", PROXY_DONE, 39, "-"},
        {"v1 at its longest", unknownLongest, PROXY_DONE, 107, "-"},
        {"v2 TCP4", V2(0x21, 0x11, Tcp4Block("203.0.113.7", 40001)) + REQUEST, PROXY_DONE, 28,
         "203.0.113.7:40001"},
        {"v2 TCP6", V2(0x21, 0x21, Tcp6Block("2001:db8::7", 40001)), PROXY_DONE, 52, "[2001:db8::7]:40001"},
        {"v2 TCP6 v4-mapped", V2(0x21, 0x21, Tcp6Block("::ffff:203.0.113.7", 5)), PROXY_DONE, 52,
         "203.0.113.7:5"},
        {"v2 with TLVs",
         V2(0x21, 0x11,
            Tcp4Block("203.0.113.7", 1) + std::string("\x04\x00\x03"
                                                      "abc",
                                                      6)),
         PROXY_DONE, 34, "203.0.113.7:1"},
        {"v2 LOCAL (a health check)", V2(0x20, 0x00, "") + REQUEST, PROXY_DONE, 16, "-"},
        {"v2 LOCAL with addresses", V2(0x20, 0x11, Tcp4Block("203.0.113.7", 1)), PROXY_DONE, 28, "-"},
        {"v2 UNSPEC", V2(0x21, 0x00, ""), PROXY_DONE, 16, "-"},
        {"v2 at its longest",
         V2(0x21, 0x11, Tcp4Block("203.0.113.7", 1) + std::string(PROXY_HEADER_MAX - 28, '\0')), PROXY_DONE,
         PROXY_HEADER_MAX, "203.0.113.7:1"},
        // starts: wait for more
        {"one byte", "P", PROXY_MORE, 0, nullptr},
        {"v1 word", "PROXY", PROXY_MORE, 0, nullptr},
        {"v1 without its end", tcp4.substr(0, tcp4.size() - 1), PROXY_MORE, 0, nullptr},
        {"v1 106 bytes, no end yet", unknownLongest.substr(0, 106), PROXY_MORE, 0, nullptr},
        {"v2 signature begun", V2_SIGNATURE.substr(0, 5), PROXY_MORE, 0, nullptr},
        {"v2 fixed part begun", V2(0x21, 0x11, Tcp4Block("203.0.113.7", 1)).substr(0, 15), PROXY_MORE, 0,
         nullptr},
        {"v2 addresses begun", V2(0x21, 0x11, Tcp4Block("203.0.113.7", 1)).substr(0, 27), PROXY_MORE, 0,
         nullptr},
        // not a header: a client's own bytes
        {"a request", REQUEST, PROXY_NONE, 0, nullptr},
        {"POST", "POST / HTTP/1.1\r\n", PROXY_NONE, 0, nullptr},
        {"PROXY as a method", "PROXYX / HTTP/1.1\r\n", PROXY_NONE, 0, nullptr},
        {"an empty line first", "\r\nGET / HTTP/1.1\r\n", PROXY_NONE, 0, nullptr},
        {"TLS", std::string("\x16\x03\x01\x02\x00", 5), PROXY_NONE, 0, nullptr},
        // malformed
        {"v1 too long", unknownLongest.substr(0, 105) + "x\r\n", PROXY_BAD, 0, nullptr},
        {"v1 107 bytes without an end", std::string("PROXY ") + std::string(101, 'x'), PROXY_BAD, 0, nullptr},
        {"v1 port above 65535", "PROXY TCP4 203.0.113.7 198.51.100.1 65536 80\r\n", PROXY_BAD, 0, nullptr},
        {"v1 port with a leading zero", "PROXY TCP4 203.0.113.7 198.51.100.1 040001 80\r\n", PROXY_BAD, 0,
         nullptr},
        {"v1 signed port", "PROXY TCP4 203.0.113.7 198.51.100.1 +4 80\r\n", PROXY_BAD, 0, nullptr},
        {"v1 field missing", "PROXY TCP4 203.0.113.7 198.51.100.1 40001\r\n", PROXY_BAD, 0, nullptr},
        {"v1 field too many", "PROXY TCP4 203.0.113.7 198.51.100.1 1 2 3\r\n", PROXY_BAD, 0, nullptr},
        {"v1 two spaces", "PROXY TCP4  203.0.113.7 198.51.100.1 1 2\r\n", PROXY_BAD, 0, nullptr},
        {"v1 TCP4 with IPv6", "PROXY TCP4 2001:db8::7 2001:db8::1 1 2\r\n", PROXY_BAD, 0, nullptr},
        {"v1 name for an address", "PROXY TCP4 localhost 198.51.100.1 1 2\r\n", PROXY_BAD, 0, nullptr},
        {"v1 unknown protocol", "PROXY UDP4 203.0.113.7 198.51.100.1 1 2\r\n", PROXY_BAD, 0, nullptr},
        {"v1 empty", "PROXY \r\n", PROXY_BAD, 0, nullptr},
        {"v1 LF alone", "PROXY UNKNOWN\n", PROXY_BAD, 0, nullptr},
        {"v1 control byte", std::string("PROXY UNKNOWN\0\r\n", 16), PROXY_BAD, 0, nullptr},
        {"v2 version 1", V2(0x11, 0x11, Tcp4Block("203.0.113.7", 1)), PROXY_BAD, 0, nullptr},
        {"v2 command 2", V2(0x22, 0x11, Tcp4Block("203.0.113.7", 1)), PROXY_BAD, 0, nullptr},
        {"v2 UDP", V2(0x21, 0x12, Tcp4Block("203.0.113.7", 1)), PROXY_BAD, 0, nullptr},
        {"v2 local socket", V2(0x21, 0x31, std::string(216, 'a')), PROXY_BAD, 0, nullptr},
        {"v2 TCP4 cut short", V2(0x21, 0x11, Tcp4Block("203.0.113.7", 1).substr(0, 8)), PROXY_BAD, 0,
         nullptr},
        {"v2 TCP6 cut short", V2(0x21, 0x21, Tcp6Block("2001:db8::7", 1).substr(0, 35)), PROXY_BAD, 0,
         nullptr},
        {"v2 longer than the limit", V2(0x21, 0x11, std::string(PROXY_HEADER_MAX - 15, '\0')).substr(0, 16),
         PROXY_BAD, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SProxyHeader header;
        const int result =
            ReadProxyHeader(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), header);
        EXPECT_EQ(c.result, result);
        // Any result but PROXY_DONE leaves the header empty: no length and no source.
        if (c.result != PROXY_DONE) {
            EXPECT_EQ(0u, header.m_length);
            EXPECT_FALSE(header.m_hasSource);
            continue;
        }
        EXPECT_EQ(c.length, header.m_length);
        // The version is judged from the first five bytes: PROXY means v1, anything else v2.
        EXPECT_EQ(c.bytes.compare(0, 5, "PROXY") == 0 ? 1 : 2, header.m_version);
        EXPECT_EQ(c.source, SourceText(header));
        // a whole header reads alike with nothing behind it, and no shorter
        // start of it reads as whole
        const unsigned char* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
        // Only m_length bytes are given here, so a header whose reading needed any byte past its
        // end would not come out whole.
        EXPECT_EQ(PROXY_DONE, ReadProxyHeader(data, header.m_length, header));
        // ASSERT stops the test at the first prefix that is not PROXY_MORE, naming its size,
        // instead of reporting every shorter prefix after it.
        for (size_t size = 1; size < c.length; ++size) {
            ASSERT_EQ(PROXY_MORE, ReadProxyHeader(data, size, header)) << size;
        }
    }
}

TEST(AddressRange, RangesAndWhatTheyHold) {
    struct {
        const char* range;
        const char* text;  // as read back; nullptr: refused
        const char* inside;
        const char* outside;
    } cases[] = {
        {"10.0.0.0/8", "10.0.0.0/8", "10.255.1.2", "11.0.0.1"},
        {"10.1.2.3/8", "10.0.0.0/8", "10.9.9.9", "9.255.255.255"},
        {"192.0.2.7", "192.0.2.7/32", "192.0.2.7", "192.0.2.8"},
        {"192.0.2.7/31", "192.0.2.6/31", "192.0.2.6", "192.0.2.8"},
        {"0.0.0.0/0", "0.0.0.0/0", "203.0.113.1", "2001:db8::1"},
        {"2001:db8::/32", "2001:db8::/32", "2001:db8:ffff::1", "2001:db9::1"},
        {"2001:db8::5", "2001:db8::5/128", "2001:db8::5", "2001:db8::6"},
        {"fd00::/7", "fc00::/7", "fdff::1", "fe00::1"},
        {"::ffff:10.0.0.0/104", "10.0.0.0/8", "10.2.3.4", "::ffff:11.0.0.1"},
        {"::ffff:10.0.0.0/96", "0.0.0.0/0", "10.2.3.4", "2001:db8::1"},
        {"10.0.0.0/33", nullptr, nullptr, nullptr},
        {"10.0.0.0/08", nullptr, nullptr, nullptr},
        {"10.0.0.0/", nullptr, nullptr, nullptr},
        {"10.0.0.0/-1", nullptr, nullptr, nullptr},
        {"/8", nullptr, nullptr, nullptr},
        {"::/129", nullptr, nullptr, nullptr},
        {"lb.example", nullptr, nullptr, nullptr},
        {"10.0.0", nullptr, nullptr, nullptr},
        {"", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        SAddressRange range;
        // A parse result other than the expected one stops the test, since a refused range has no
        // text or contents to check.
        ASSERT_EQ(c.text != nullptr, ParseAddressRange(c.range, range));
        if (c.text == nullptr) {
            continue;
        }
        EXPECT_EQ(c.text, AddressRangeText(range));
        for (const auto& probe : {std::make_pair(c.inside, true), std::make_pair(c.outside, false)}) {
            // Zeroed so the port and every unused byte of the probe are 0.
            sockaddr_storage storage = {};
            if (strchr(probe.first, ':') != nullptr) {
                sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
                in6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, probe.first, &in6->sin6_addr);
            } else {
                sockaddr_in* in4 = reinterpret_cast<sockaddr_in*>(&storage);
                in4->sin_family = AF_INET;
                inet_pton(AF_INET, probe.first, &in4->sin_addr);
            }
            SPeerAddress peer;
            ASSERT_TRUE(ReadPeerAddress(reinterpret_cast<const sockaddr*>(&storage), peer));
            EXPECT_EQ(probe.second, InAddressRange(range, peer)) << probe.first;
        }
    }
}

}  // namespace
