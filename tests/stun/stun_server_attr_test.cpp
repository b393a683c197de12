// The attributes a STUN server writes (address attributes of both families,
// XOR-MAPPED-ADDRESS, FINGERPRINT) against the sample messages of RFC 5769,
// and FINGERPRINT against zlib's CRC-32 (computed with Python's zlib).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "stun/address_attr.h"
#include "stun/fingerprint.h"
#include "stun/stun_codec.h"

namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string Unhex(const char* text) {
    std::string out;
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    }
    return out;
}

// RFC 5769 2.2 and 2.3: magic cookie and transaction identifier of the
// sample responses; the mapped address is 192.0.2.1 or
// 2001:db8:1234:5678:11:2233:4455:6677, port 32853.
const char kCookieAndId[] = "2112a442b7e7a701bc34d686fa87dfae";
// RFC 5769 2.2, the whole IPv4 sample response (its FINGERPRINT is c07d4c96)
const char kSampleResponse[] =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96";

struct SAddressCase {
    const char* name;
    int family;
    const char* address;
    bool xored;
    uint16_t type;
    const char* expected;
};

TEST(StunServerAttributes, AddressAttributesOfBothFamilies) {
    const SAddressCase cases[] = {
        {"XOR-MAPPED-ADDRESS IPv4 (RFC 5769 2.2)", AF_INET, "192.0.2.1", true, XorMappedAddress,
         "002000080001a147e112a643"},
        {"XOR-MAPPED-ADDRESS IPv6 (RFC 5769 2.3)", AF_INET6, "2001:db8:1234:5678:11:2233:4455:6677", true,
         XorMappedAddress, "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"},
        {"MAPPED-ADDRESS IPv4", AF_INET, "192.0.2.1", false, MappedAddress, "0001000800018055c0000201"},
        {"OTHER-ADDRESS IPv6", AF_INET6, "2001:db8:1234:5678:11:2233:4455:6677", false, OtherAddress,
         "802c00140002805520010db8123456780011223344556677"},
    };
    const std::string cookieAndId = Unhex(kCookieAndId);
    for (const SAddressCase& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char address[16];
        ASSERT_EQ(1, inet_pton(c.family, c.address, address));
        const uint8_t family = c.family == AF_INET6 ? IPv6Family : IPv4Family;
        char buf[64];
        const char* end =
            c.xored ? encodeAtrXorAddress(buf, c.type, family, 32853, address,
                                          reinterpret_cast<const unsigned char*>(cookieAndId.data()))
                    : encodeAtrAddress(buf, c.type, family, 32853, address);
        const std::string written(buf, static_cast<size_t>(end - buf));
        EXPECT_EQ(std::string(c.expected).size() / 2, stunAddressAttrSize(family));
        EXPECT_EQ(c.expected, Hex(written));
    }
}

TEST(StunServerAttributes, FingerprintIsZlibsCrc32ExclusiveOrStun) {
    const std::string sample = Unhex(kSampleResponse);
    ASSERT_EQ(80u, sample.size());
    EXPECT_EQ(0xc07d4c96u, stunFingerprint(sample.data(), 72));

    // a request with CHANGE-REQUEST 6 gets FINGERPRINT appended: the header
    // length grows by 8 before the CRC is taken (value from Python's zlib)
    char msg[64];
    const std::string head = Unhex("000100082112a442b7e7a701bc34d686fa87dfae0003000400000006");
    memcpy(msg, head.data(), head.size());
    const char* end = encodeAtrFingerprint(msg, msg + head.size());
    EXPECT_EQ("000100102112a442b7e7a701bc34d686fa87dfae000300040000000680280004ece90f05",
              Hex(std::string(msg, static_cast<size_t>(end - msg))));
}

}  // namespace
