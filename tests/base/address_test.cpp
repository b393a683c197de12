// Address classification, address text conversion and socket address values.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/address.h"
#include "base/base_sock.h"

namespace {

// inet_addr returns the address in network byte order, the same form the integer overloads take.
unsigned int Ip(const char* text) {
    return inet_addr(text);
}

// The expected types are 3 for 192.168/16, 2 for 172.16/12, 1 for 10/8, and 0 otherwise. Loopback
// and link-local count as LAN but still have type 0, and the integer and text forms must agree on
// every case.
TEST(Address, IPv4Classification) {
    struct Case {
        const char* ip;
        bool lan;
        int lanType;
    };
    const Case cases[] = {
        {"192.168.1.1", true, 3},  {"192.168.255.255", true, 3}, {"192.169.0.1", false, 0},
        {"172.16.0.1", true, 2},   {"172.31.255.255", true, 2},  {"172.15.0.1", false, 0},
        {"172.32.0.1", false, 0},  {"10.1.2.3", true, 1},        {"10.0.0.0", true, 1},
        {"11.0.0.1", false, 0},    {"127.0.0.1", true, 0},       {"127.255.0.9", true, 0},
        {"169.254.1.1", true, 0},  {"169.253.1.1", false, 0},    {"100.64.0.1", false, 0},
        {"203.0.113.9", false, 0}, {"0.0.0.0", false, 0},        {"255.255.255.255", false, 0},
        {"1.192.168.1", false, 0},  // only the first two octets count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(IsLANIP(Ip(c.ip)), c.lan);
        EXPECT_EQ(IsLANIP(c.ip), c.lan);
        EXPECT_EQ(GetLanIpType(Ip(c.ip)), c.lanType);
    }
}

// 100.64.0.0/10 is public to IsLANIP, and the shared address space of
// carrier-grade NATs to its own test: its edges and its neighbours.
TEST(Address, SharedAddressSpace) {
    struct Case {
        const char* ip;
        bool shared;
    };
    const Case cases[] = {
        {"100.64.0.0", true},       {"100.64.0.2", true},      {"100.127.255.255", true},
        {"100.100.1.1", true},      {"100.63.255.255", false}, {"100.128.0.0", false},
        {"10.64.0.1", false},       {"192.168.1.1", false},    {"0.0.0.0", false},
        {"255.255.255.255", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(IsSharedAddressSpace(Ip(c.ip)), c.shared);
        // Each address in the shared block must also be public to IsLANIP.
        if (c.shared) {
            EXPECT_FALSE(IsLANIP(Ip(c.ip)));
        }
    }
}

TEST(Address, TextClassificationOfIPv6AndNonAddresses) {
    struct Case {
        const char* text;
        bool lan;
    };
    // "0::1" is the same address as "::1" but is not LAN, which shows that the text is matched by
    // its spelling and not by its parsed value. "fe81::1" pins that the link-local match is
    // narrower than fe80::/10. Zone suffixes, ports, prefixes without "::" and mapped IPv4
    // addresses are all rejected.
    const Case cases[] = {
        {"::1", true},
        {"FE80::1", true},
        {"fe80::abcd:1", true},
        {"fec0::7", true},
        {"fd00::1", true},
        {"fc00::2", true},
        {"FD12:3456::9", true},
        {"fe81::1", false},
        {"2001:db8::1", false},
        {"::ffff:192.168.1.1", false},
        {"0::1", false},
        {"::", false},
        {"", false},
        {"fd", false},
        {"fc00", false},
        {"localhost", false},
        {"192.168.1.300", false},
        {"10.1.2.3:80", false},
        {"fe80::1%eth0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsLANIP(c.text), c.lan);
    }
    EXPECT_FALSE(IsLANIP(static_cast<const char*>(nullptr)));
}

TEST(Address, IpInt2StrReadsTheBytesInMemoryOrder) {
    // The bytes 127, 0, 0, 1 are copied in memory order, so the expected text holds on hosts of
    // either byte order.
    const unsigned char loopback[4] = {127, 0, 0, 1};
    int value;
    memcpy(&value, loopback, sizeof(value));
    EXPECT_EQ(IpInt2Str(value), "127.0.0.1");
    EXPECT_EQ(IpInt2Str(static_cast<int>(Ip("255.255.255.255"))), "255.255.255.255");
    EXPECT_EQ(IpInt2Str(0), "0.0.0.0");
    EXPECT_EQ(IpInt2Str(static_cast<int>(Ip("203.0.113.9"))), "203.0.113.9");
}

TEST(Address, IpToStrOfBothFamiliesAndOthers) {
    USocketAddr v4;
    ASSERT_TRUE(FormatStrToSocketAddr("192.168.1.20", 80, &v4));
    EXPECT_EQ(IpToStr(&v4.addr), "192.168.1.20");

    USocketAddr v6;
    // IPv6 comes back in the compressed lower-case form, so "2001:DB8:0:0::1" reads back as
    // "2001:db8::1".
    ASSERT_TRUE(FormatStrToSocketAddr("2001:DB8:0:0::1", 443, &v6));
    EXPECT_EQ(IpToStr(&v6.addr), "2001:db8::1");

    USocketAddr none;
    // A fresh value has family 0; family 0, AF_UNIX and a null pointer all give an empty string.
    EXPECT_EQ(IpToStr(&none.addr), "");
    none.addr.sa_family = AF_UNIX;
    EXPECT_EQ(IpToStr(&none.addr), "");
    EXPECT_EQ(IpToStr(nullptr), "");
}

TEST(SocketAddr, GetIpType) {
    struct Case {
        const char* text;
        int family;
    };
    // Only a bare address is accepted: leading spaces, ports, brackets, zone ids and short or long
    // dotted forms all give 0.
    const Case cases[] = {
        {"192.168.1.20", AF_INET},
        {"0.0.0.0", AF_INET},
        {"::1", AF_INET6},
        {"2001:db8::1", AF_INET6},
        {"::ffff:1.2.3.4", AF_INET6},
        {"", 0},
        {"example", 0},
        {"1.2.3", 0},
        {"1.2.3.4.5", 0},
        {"256.1.1.1", 0},
        {" 1.2.3.4", 0},
        {"1.2.3.4:80", 0},
        {"[::1]", 0},
        {"fe80::1%lo", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GetIpType(c.text), c.family);
    }
    EXPECT_EQ(GetIpType(nullptr), 0);
}

TEST(SocketAddr, NewValueIsZero) {
    USocketAddr a;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&a);
    // 28 bytes is the size of sockaddr_in6; with family 0 the value is not IPv6, so Size reports
    // the 16 bytes of sockaddr_in.
    EXPECT_EQ(sizeof(a), 28u);
    for (size_t i = 0; i < sizeof(a); ++i) {
        EXPECT_EQ(bytes[i], 0) << i;
    }
    EXPECT_FALSE(a.IsIpv6());
    EXPECT_EQ(a.Size(), 16u);
    EXPECT_EQ(a.Port(), 0);
}

TEST(SocketAddr, FormatStrToSocketAddr) {
    struct Case {
        const char* text;
        uint16_t port;
        bool ok;
        int family;
        unsigned size;
    };
    // Size follows the family written: 28 for AF_INET6, otherwise 16, including after a failure,
    // which leaves the family at 0.
    const Case cases[] = {
        {"192.168.1.20", 80, true, AF_INET, 16}, {"2001:db8::1", 443, true, AF_INET6, 28},
        {"0.0.0.0", 65535, true, AF_INET, 16},   {"::", 1, true, AF_INET6, 28},
        {"example", 80, false, 0, 16},           {"", 80, false, 0, 16},
        {"192.168.1.20:80", 80, false, 0, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        USocketAddr out;
        // a stale family must be overwritten, also on failure
        out.addr.sa_family = AF_INET6;
        EXPECT_EQ(FormatStrToSocketAddr(c.text, c.port, &out), c.ok);
        EXPECT_EQ(out.addr.sa_family, c.family);
        EXPECT_EQ(out.Size(), c.size);
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(out.Port(), c.port);
        // The round trip through IpToStr must reproduce the input, so every successful input here
        // is already written in canonical form.
        EXPECT_EQ(IpToStr(&out.addr), std::string(c.text));
        if (c.family == AF_INET6) {
            EXPECT_EQ(out.addr6.sin6_flowinfo, 0u);
            EXPECT_EQ(out.addr6.sin6_scope_id, 0u);
        }
    }
    USocketAddr untouched;
    // A null text leaves the output untouched, and a null output is refused for a valid address.
    EXPECT_FALSE(FormatStrToSocketAddr(nullptr, 80, &untouched));
    EXPECT_EQ(untouched.addr.sa_family, 0);
    EXPECT_FALSE(FormatStrToSocketAddr("1.2.3.4", 80, nullptr));
}

}  // namespace
