// The STUN codec against golden packets, and the encoder's exact bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stun/stun_codec.h"
#include "stun_packets.h"

using namespace stuntest;

namespace {

// One golden case: the raw datagram, whether stunParseMessage must accept it, the exact stderr
// lines, and an optional check. The check runs whether or not the parse was accepted, so it also
// pins down what a refused parse leaves in the message.
struct SGolden {
    const char* name;
    std::string bytes;
    bool accepted;
    // every line expected on stderr, in order; empty: nothing may be written
    std::vector<std::string> stderrLines;
    // May be nullptr; the test calls it only when set.
    std::function<void(const StunMessage&)> check;
};

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

const uint32_t kIp1 = 0xC0000201;  // 192.0.2.1
const uint32_t kIp2 = 0xC0000202;

// Builds an ERROR-CODE value: two zero bytes, class 4, number 20, then reasonLength bytes of 'r'.
// The value is 4 + reasonLength bytes long, so ErrorValue(255) gives the 259-byte case and
// ErrorValue(256) the 260-byte one.
std::string ErrorValue(size_t reasonLength) {
    return std::string{0, 0, 4, 20} + Repeat('r', reasonLength);
}

std::vector<SGolden> GoldenPackets() {
    // Twenty bytes: type 0x0101, a length of 0 and the 16-byte golden id. The "19 bytes" case cuts
    // it one short, and MAPPED-ADDRESS port 3478 at kIp1 below is reused by many cases.
    std::string header = Be16(0x0101) + Be16(0) + GoldenId();
    std::string mapped = Attr(MappedAddress, AddrValue(1, 3478, kIp1));
    return {
        {"empty binding response",
         header,
         true,
         {},
         [](const StunMessage& m) {
             EXPECT_EQ(m.messageType, BindResponseMsg);
             EXPECT_EQ(m.messageLength, 0);
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.transactionId.bytes), 16), GoldenId());
             EXPECT_FALSE(m.hasMappedAddress);
         }},
        {"19 bytes",
         header.substr(0, 19),
         false,
         {"Bad message"},
         [](const StunMessage& m) { EXPECT_EQ(m.transactionId.bytes[0], 0); }},
        {"header length 4 more than received",
         Be16(0x0101) + Be16(4) + GoldenId(),
         false,
         {"Message header length doesn't match message size: 4 - 20"},
         [](const StunMessage& m) {
             // Type, length and id are filled before the length check refuses the message, so the
             // id's first byte is the golden id's rather than the 0xAB fill.
             EXPECT_EQ(m.messageType, BindResponseMsg);
             EXPECT_EQ(m.messageLength, 4);
             EXPECT_EQ(m.transactionId.bytes[0], 0x10);
         }},
        {"mapped, source and changed address",
         Msg(BindResponseMsg, {mapped, Attr(SourceAddress, AddrValue(1, 3478, kIp2)),
                               Attr(ChangedAddress, AddrValue(1, 3479, kIp2))}),
         true,
         {},
         [](const StunMessage& m) {
             EXPECT_TRUE(m.hasMappedAddress);
             EXPECT_EQ(m.mappedAddress.family, IPv4Family);
             EXPECT_EQ(m.mappedAddress.address.port, 3478);
             EXPECT_EQ(m.mappedAddress.address.ip, kIp1);
             EXPECT_TRUE(m.hasSourceAddress);
             EXPECT_EQ(m.sourceAddress.address.ip, kIp2);
             EXPECT_TRUE(m.hasChangedAddress);
             EXPECT_EQ(m.changedAddress.address.port, 3479);
             EXPECT_EQ(m.changedAddress.address.ip, kIp2);
         }},
        {"coturn answer with SOFTWARE 0x8022",
         Msg(BindResponseMsg,
             {mapped, Attr(SourceAddress, AddrValue(1, 3478, kIp1)),
              Attr(ChangedAddress, AddrValue(1, 3479, kIp2)), Attr(0x8022, "Coturn-4.6.1 'Gorst'")}),
         true,
         {},
         [](const StunMessage& m) {
             EXPECT_TRUE(m.hasMappedAddress);
             EXPECT_TRUE(m.hasChangedAddress);
         }},
        {"response address, reflected from, secondary address",
         Msg(BindResponseMsg,
             {Attr(ResponseAddress, AddrValue(1, 1, 2)), Attr(ReflectedFrom, AddrValue(1, 3, 4)),
              Attr(SecondaryAddress, AddrValue(1, 5, 6))}),
         true,
         {},
         [](const StunMessage& m) {
             EXPECT_EQ(m.responseAddress.address.ip, 2u);
             EXPECT_EQ(m.reflectedFrom.address.port, 3);
             EXPECT_TRUE(m.hasSecondaryAddress);
             EXPECT_EQ(m.secondaryAddress.address.ip, 6u);
         }},
        {"mapped address of family 2",
         Msg(BindResponseMsg, {Attr(MappedAddress, AddrValue(2, 3478, kIp1))}),
         false,
         {"ipv6 not supported", "problem parsing MappedAddress"},
         [](const StunMessage& m) {
             // The flag is set and the address is zeroed before the family is refused. Port and ip
             // read 0 instead of the 0xAB fill.
             EXPECT_TRUE(m.hasMappedAddress);
             EXPECT_EQ(m.mappedAddress.family, 2);
             EXPECT_EQ(m.mappedAddress.address.port, 0);
             EXPECT_EQ(m.mappedAddress.address.ip, 0u);
         }},
        {"mapped address of family 2 with an IPv6 address (20 bytes)",
         Msg(BindResponseMsg, {Attr(MappedAddress, std::string{0, 2} + Be16(3478) + Repeat('\x20', 16))}),
         false,
         {"hdrLen wrong for Address", "problem parsing MappedAddress"},
         [](const StunMessage& m) { EXPECT_TRUE(m.hasMappedAddress); }},
        {"mapped address 0.0.0.0:0 parses (the NAT test does not count it)",
         Msg(BindResponseMsg, {Attr(MappedAddress, AddrValue(1, 0, 0))}),
         true,
         {},
         [](const StunMessage& m) {
             // The codec accepts an all-zero address; deciding whether it counts is left to the
             // NAT test.
             EXPECT_TRUE(m.hasMappedAddress);
             EXPECT_EQ(m.mappedAddress.address.ip, 0u);
         }},
        {"changed address of family 'A'",
         Msg(BindResponseMsg, {Attr(ChangedAddress, AddrValue('A', 1, 1))}),
         false,
         {"bad address family: A", "problem parsing ChangedAddress"},
         nullptr},
        {"secondary address of 4 bytes",
         Msg(BindResponseMsg, {Attr(SecondaryAddress, Be32(1))}),
         false,
         {"hdrLen wrong for Address", "problem parsing secondaryAddress"},
         nullptr},
        {"username of 252 bytes",
         Msg(BindRequestMsg, {Attr(Username, Repeat('u', 252))}),
         true,
         {},
         [](const StunMessage& m) {
             // 252 is a multiple of 4 and fits. The text is read back as a C string, so the parser
             // stores a terminator after the 252 bytes. The 256-byte case is refused as too large.
             EXPECT_EQ(m.username.length, 252);
             EXPECT_EQ(std::string(m.username.text), Repeat('u', 252));
         }},
        {"username of 256 bytes",
         Msg(BindRequestMsg, {Attr(Username, Repeat('u', 256))}),
         false,
         {"String is too large", "problem parsing Username"},
         nullptr},
        {"password of 6 bytes",
         Msg(BindRequestMsg, {Attr(Password, "secret")}),
         false,
         {"Bad length string 6", "problem parsing Password"},
         nullptr},
        {"server name",
         Msg(BindResponseMsg, {Attr(ServerName, "abcd")}),
         true,
         {},
         [](const StunMessage& m) { EXPECT_STREQ(m.serverName.text, "abcd"); }},
        {"optional 0x8001 skipped",
         Msg(BindResponseMsg, {Attr(0x8001, "zzzz"), mapped}),
         true,
         {},
         [](const StunMessage& m) { EXPECT_TRUE(m.hasMappedAddress); }},
        {"mandatory 0x0030 refused",
         Msg(BindResponseMsg, {mapped, Attr(0x0030, "zzzz")}),
         false,
         {},
         [](const StunMessage& m) { EXPECT_TRUE(m.hasMappedAddress); }},
        {"xor-mapped address held as sent",
         Msg(BindResponseMsg, {Attr(XorMappedAddress, AddrValue(1, 0x1234, 0xA1B2C3D4))}),
         true,
         {},
         [](const StunMessage& m) {
             // No XOR is undone: port 0x1234 and ip 0xA1B2C3D4 come back exactly as sent.
             EXPECT_EQ(m.xorMappedAddress.address.port, 0x1234);
             EXPECT_EQ(m.xorMappedAddress.address.ip, 0xA1B2C3D4u);
         }},
        {"xor-only with a value",
         Msg(BindResponseMsg, {Attr(XorOnly, "vvvv"), mapped}),
         true,
         {},
         [](const StunMessage& m) {
             // The 4-byte value only sets the flag and is skipped, so parsing reaches the
             // MAPPED-ADDRESS after it.
             EXPECT_TRUE(m.xorOnly);
             EXPECT_TRUE(m.hasMappedAddress);
         }},
        {"unknown attributes, 16 bytes",
         Msg(BindErrorResponseMsg, {Attr(UnknownAttribute, Be16(1) + Be16(2) + Be16(3) + Be16(4) + Be16(5) +
                                                               Be16(6) + Be16(7) + Be16(8))}),
         true,
         {},
         [](const StunMessage& m) {
             // Sixteen bytes hold eight 2-byte types, kept in order. The 6-byte case (three types)
             // is refused without writing anything to stderr.
             EXPECT_EQ(m.unknownAttributes.count, 8);
             EXPECT_EQ(m.unknownAttributes.types[0], 1);
             EXPECT_EQ(m.unknownAttributes.types[7], 8);
         }},
        {"unknown attributes, 6 bytes",
         Msg(BindErrorResponseMsg, {Attr(UnknownAttribute, Be16(1) + Be16(2) + Be16(3))}),
         false,
         {},
         nullptr},
        {"change request",
         Msg(BindRequestMsg, {Attr(ChangeRequest, Be32(6))}),
         true,
         {},
         [](const StunMessage& m) {
             // The 32-bit flags value is kept whole.
             EXPECT_TRUE(m.hasChangeRequest);
             EXPECT_EQ(m.changeRequest.flags, 6u);
         }},
        {"change request of 8 bytes",
         Msg(BindRequestMsg, {Attr(ChangeRequest, Be32(0) + Be32(4))}),
         false,
         {"hdr length = 8 expecting 4", "Incorrect size for ChangeRequest", "problem parsing ChangeRequest"},
         nullptr},
        {"error code 420 with reason",
         Msg(BindErrorResponseMsg, {Attr(ErrorCode, ErrorValue(4))}),
         true,
         {},
         [](const StunMessage& m) {
             // Class and number come from the third and fourth value bytes written by
             // ErrorValue(4); the 4-byte reason is stored NUL-terminated.
             EXPECT_EQ(m.errorCode.errorClass, 4);
             EXPECT_EQ(m.errorCode.errorNumber, 20);
             EXPECT_EQ(m.errorCode.reasonLength, 4);
             EXPECT_STREQ(m.errorCode.reason, "rrrr");
         }},
        {"error code of 3 bytes",
         Msg(BindErrorResponseMsg, {Attr(ErrorCode, std::string{0, 0, 4})}),
         false,
         {"head on Error too small", "problem parsing ErrorCode"},
         nullptr},
        {"error code of 259 bytes",
         Msg(BindErrorResponseMsg, {Attr(ErrorCode, ErrorValue(255))}),
         true,
         {},
         [](const StunMessage& m) {
             // 259 = 4 header bytes + 255 reason bytes, the largest accepted. reason[255] holds
             // the terminator. One more reason byte (260 and up) is refused.
             EXPECT_EQ(m.errorCode.reasonLength, 255);
             EXPECT_EQ(m.errorCode.reason[255], '\0');
         }},
        {"error code of 260 bytes",
         Msg(BindErrorResponseMsg, {Attr(ErrorCode, ErrorValue(256))}),
         false,
         {"head on Error too large", "problem parsing ErrorCode"},
         nullptr},
        {"error code of 261 bytes",
         Msg(BindErrorResponseMsg, {Attr(ErrorCode, ErrorValue(257))}),
         false,
         {"head on Error too large", "problem parsing ErrorCode"},
         nullptr},
        {"error code of 262 bytes",
         Msg(BindErrorResponseMsg, {Attr(ErrorCode, ErrorValue(258))}),
         false,
         {"head on Error too large", "problem parsing ErrorCode"},
         nullptr},
        {"integrity of 20 bytes",
         Msg(BindRequestMsg, {Attr(MessageIntegrity, Repeat('i', 20))}),
         true,
         {},
         [](const StunMessage& m) {
             // Compared as 20 raw bytes, since the digest is not a C string.
             EXPECT_EQ(std::string(m.messageIntegrity.digest, 20), Repeat('i', 20));
         }},
        {"integrity of 16 bytes",
         Msg(BindRequestMsg, {Attr(MessageIntegrity, Repeat('i', 16))}),
         false,
         {"MessageIntegrity must be 20 bytes", "problem parsing MessageIntegrity"},
         nullptr},
        {"attribute claims more than the message",
         Msg(BindResponseMsg, {Be16(MappedAddress) + Be16(16) + AddrValue(1, 1, 1)}),
         false,
         {"claims attribute is larger than size of message (attribute type=1)"},
         nullptr},
        {"attribute area ends in 1 byte",
         Msg(BindResponseMsg, {mapped, "\x80"}),
         false,
         {"attribute area ends in 1 bytes, too few for an attribute header"},
         [](const StunMessage& m) { EXPECT_TRUE(m.hasMappedAddress); }},
        // RFC 5389 servers pad every value to a multiple of 4 bytes
        {"SOFTWARE of 5 bytes padded to 8 before MAPPED-ADDRESS",
         Msg(BindResponseMsg, {Attr(0x8022, "abcde") + std::string(3, '\0'), mapped,
                               Attr(ChangedAddress, AddrValue(1, 3479, kIp2))}),
         true,
         {},
         [](const StunMessage& m) {
             // The SOFTWARE length says 5, and 3 zero bytes follow. The parser skips to the next
             // multiple of 4 (offset 8 in the attribute area) and finds MAPPED-ADDRESS there, then
             // CHANGED-ADDRESS.
             EXPECT_TRUE(m.hasMappedAddress);
             EXPECT_EQ(m.mappedAddress.address.ip, kIp1);
             EXPECT_EQ(m.changedAddress.address.port, 3479);
         }},
        {"error code with a 1-byte reason padded to 8",
         Msg(BindErrorResponseMsg, {Attr(ErrorCode, ErrorValue(1)) + std::string(3, '\0'), mapped}),
         true,
         {},
         [](const StunMessage& m) {
             // The value length is 5 (4 + one reason byte), and the 3 padding bytes are skipped
             // before MAPPED-ADDRESS.
             EXPECT_EQ(m.errorCode.reasonLength, 1);
             EXPECT_STREQ(m.errorCode.reason, "r");
             EXPECT_TRUE(m.hasMappedAddress);
         }},
        {"RFC 5389 answer: XOR-MAPPED-ADDRESS and padded SOFTWARE",
         Msg(BindResponseMsg, {Attr(XorMappedAddress, AddrValue(1, 0xA147, 0xE112A643)),
                               Attr(0x8022, "test vector") + std::string(1, '\0')}),
         true,
         {},
         [](const StunMessage& m) {
             // XOR-MAPPED-ADDRESS never sets hasMappedAddress. The 11-byte SOFTWARE value plus 1
             // padding byte ends exactly at the message end.
             EXPECT_FALSE(m.hasMappedAddress);
             EXPECT_EQ(m.xorMappedAddress.address.port, 0xA147);
         }},
        {"odd-length last value without padding",
         Msg(BindResponseMsg, {mapped, Attr(0x8022, "abcde")}),
         true,
         {},
         [](const StunMessage& m) { EXPECT_TRUE(m.hasMappedAddress); }},
        {"padding that does not fit the message",
         Msg(BindResponseMsg, {mapped, Attr(0x8022, "abcde") + std::string(2, '\0')}),
         false,
         {"attribute area ends in 2 bytes, too few for an attribute header"},
         [](const StunMessage& m) { EXPECT_TRUE(m.hasMappedAddress); }},
        {"padded value followed by a truncated attribute",
         Msg(BindResponseMsg, {Attr(0x8022, "abcde") + std::string(3, '\0'), Be16(MappedAddress) + Be16(8)}),
         false,
         {"claims attribute is larger than size of message (attribute type=1)"},
         nullptr},
        {"attribute area ends in 3 bytes",
         Msg(BindResponseMsg, {mapped, std::string(3, '\0')}),
         false,
         {"attribute area ends in 3 bytes, too few for an attribute header"},
         nullptr},
    };
}

// Splits on '\n' and drops the trailing empty piece: "a\nb\n" gives {"a","b"}, and empty text
// gives an empty vector, which is what accepted cases with no stderr expect.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Writes every golden packet into the folder named by ND_WRITE_STUN_CORPUS (used
// to seed the fuzz corpus).
void WriteCorpus(const std::vector<SGolden>& packets) {
    // Without the variable nothing is written.
    const char* dir = getenv("ND_WRITE_STUN_CORPUS");
    if (dir == nullptr) {
        return;
    }
    for (const SGolden& g : packets) {
        std::string name(g.name);
        // Every non-alphanumeric character becomes '_', so "19 bytes" is written as "19_bytes".
        for (char& c : name) {
            c = (isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
        }
        FILE* f = fopen((std::string(dir) + "/" + name).c_str(), "wb");
        // A failed ASSERT here returns only from WriteCorpus; the golden checks still run.
        ASSERT_NE(f, nullptr);
        fwrite(g.bytes.data(), 1, g.bytes.size(), f);
        fclose(f);
    }
}

}  // namespace

TEST(StunCodec, GoldenPackets) {
    std::vector<SGolden> packets = GoldenPackets();
    WriteCorpus(packets);
    for (const SGolden& g : packets) {
        // Names the failing case in every message from this iteration.
        SCOPED_TRACE(g.name);
        // an exact-size heap copy, so that a read past the datagram is caught
        std::vector<char> buf(g.bytes.begin(), g.bytes.end());
        StunMessage msg;
        // Fill with 0xAB so that any field the parser leaves untouched shows up. Checks such as ip
        // == 0 or id byte 0 == 0 then prove the parser wrote those fields.
        memset(&msg, 0xAB, sizeof(msg));
        // Only the parse call is captured, so its stderr can be compared line by line with
        // stderrLines.
        testing::internal::CaptureStderr();
        bool ok = stunParseMessage(buf.data(), static_cast<unsigned int>(buf.size()), msg, false);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, g.accepted);
        EXPECT_EQ(Lines(err), g.stderrLines);
        if (g.check) {
            g.check(msg);
        }
    }
}

// 28 bytes = 20 header + a CHANGE-REQUEST of 4 header and 4 value bytes. ChangeIpFlag is written
// as the 32-bit value 4.
TEST(StunCodec, EncodesTheNatTestRequestIn28Bytes) {
    StunMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.messageType = BindRequestMsg;
    memcpy(msg.transactionId.bytes, GoldenId().data(), 16);
    msg.hasChangeRequest = true;
    msg.changeRequest.flags = ChangeIpFlag;
    StunAtrString noKey;
    memset(&noKey, 0, sizeof(noKey));
    char buf[2048];
    ASSERT_EQ(stunEncodeMessage(msg, buf, sizeof(buf), noKey, false), 28u);
    EXPECT_EQ(std::string(buf, 28), Msg(BindRequestMsg, {Attr(ChangeRequest, Be32(4))}));

    // With a non-empty key the encoder appends MESSAGE-INTEGRITY: 4 + 20 bytes, so 28 + 24 = 52.
    // The 20 value bytes are the fixed text in the expectation, not a digest of the message.
    StunAtrString key;
    memset(&key, 0, sizeof(key));
    memcpy(key.text, "abcd", 4);
    key.length = 4;
    ASSERT_EQ(stunEncodeMessage(msg, buf, sizeof(buf), key, false), 52u);
    EXPECT_EQ(std::string(buf, 52), Msg(BindRequestMsg, {Attr(ChangeRequest, Be32(4)),
                                                         Attr(MessageIntegrity, "hmac-not-implemented")}));
}

// Fields are set in reverse of the encoder's order. The expected bytes list them in the encoder's
// fixed order, so any reordering in the encoder fails here.
TEST(StunCodec, EncodesEveryAttributeInTableOrder) {
    StunMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.messageType = BindResponseMsg;
    memcpy(msg.transactionId.bytes, GoldenId().data(), 16);
    msg.hasSecondaryAddress = true;  // set in reverse, written in table order
    msg.secondaryAddress.address = {9, 9};
    msg.hasServerName = true;
    memcpy(msg.serverName.text, "srv1", 4);
    msg.serverName.length = 4;
    msg.xorOnly = true;
    msg.hasXorMappedAddress = true;
    msg.xorMappedAddress.address = {8, 8};
    msg.hasReflectedFrom = true;
    msg.reflectedFrom.address = {7, 7};
    msg.hasUnknownAttributes = true;
    msg.unknownAttributes.count = 2;
    msg.unknownAttributes.types[0] = 0x30;
    msg.unknownAttributes.types[1] = 0x31;
    msg.hasErrorCode = true;
    msg.errorCode.errorClass = 4;
    msg.errorCode.errorNumber = 1;
    memcpy(msg.errorCode.reason, "no", 2);
    msg.errorCode.reasonLength = 2;
    msg.hasMessageIntegrity = true;  // not used: only the key adds integrity
    msg.hasPassword = true;
    memcpy(msg.password.text, "pass", 4);
    msg.password.length = 4;
    msg.hasUsername = true;
    memcpy(msg.username.text, "user", 4);
    msg.username.length = 4;
    msg.hasChangedAddress = true;
    msg.changedAddress.address = {5, 5};
    msg.hasSourceAddress = true;
    msg.sourceAddress.address = {4, 4};
    msg.hasChangeRequest = true;
    msg.changeRequest.flags = 2;
    msg.hasResponseAddress = true;
    msg.responseAddress.address = {2, 2};
    msg.hasMappedAddress = true;
    // The reserved byte is copied out as the first value byte, while the family is written as 1
    // whatever is stored.
    msg.mappedAddress.reserved = 0x5A;
    msg.mappedAddress.family = IPv6Family;  // always written as family 1
    msg.mappedAddress.address = {1, 1};
    StunAtrString noKey;
    memset(&noKey, 0, sizeof(noKey));
    char buf[2048];
    unsigned int size = stunEncodeMessage(msg, buf, sizeof(buf), noKey, false);
    // ERROR-CODE with reason "no" is 6 bytes and is written unpadded, so UNKNOWN-ATTRIBUTES starts
    // 2 bytes past a multiple of 4. XorOnly is written with an empty value.
    std::string expected =
        Msg(BindResponseMsg,
            {Attr(MappedAddress, std::string{0x5A, 1} + Be16(1) + Be32(1)),
             Attr(ResponseAddress, AddrValue(1, 2, 2)), Attr(ChangeRequest, Be32(2)),
             Attr(SourceAddress, AddrValue(1, 4, 4)), Attr(ChangedAddress, AddrValue(1, 5, 5)),
             Attr(Username, "user"), Attr(Password, "pass"), Attr(ErrorCode, std::string{0, 0, 4, 1} + "no"),
             Attr(UnknownAttribute, Be16(0x30) + Be16(0x31)), Attr(ReflectedFrom, AddrValue(1, 7, 7)),
             Attr(XorMappedAddress, AddrValue(1, 8, 8)), Attr(XorOnly, ""), Attr(ServerName, "srv1"),
             Attr(SecondaryAddress, AddrValue(1, 9, 9))});
    EXPECT_EQ(std::string(buf, size), expected);
}

// Lengths beyond a field are cut to the field; nothing past it is read.
TEST(StunCodec, EncoderCutsOverlongFieldsAndNeedsARoomyBuffer) {
    StunMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.hasUsername = true;
    memset(msg.username.text, 'u', sizeof(msg.username.text));
    // 300 is cut to the 256 bytes the text field holds, as the length field checked below shows.
    msg.username.length = 300;
    msg.hasErrorCode = true;
    memset(msg.errorCode.reason, 'r', sizeof(msg.errorCode.reason));
    // 0xFFFF is cut to 256 reason bytes, giving a 260-byte value.
    msg.errorCode.reasonLength = 0xFFFF;
    msg.hasUnknownAttributes = true;
    // 40 is cut to 8 types, a 16-byte value.
    msg.unknownAttributes.count = 40;
    StunAtrString noKey;
    memset(&noKey, 0, sizeof(noKey));
    std::vector<char> buf(STUN_MAX_ENCODED_SIZE);
    unsigned int size =
        stunEncodeMessage(msg, buf.data(), static_cast<unsigned int>(buf.size()), noKey, false);
    // 20 header + (4 + 256) username + (4 + 4 + 256) error code + (4 + 16) unknown attributes =
    // 564 bytes.
    ASSERT_EQ(size, 20u + (4 + 256) + (4 + 4 + 256) + (4 + 16));
    std::string out(buf.data(), size);
    // Each attribute header sits where the previous one ends: 20, then 20 + 260 = 280, then 280 +
    // 264 = 544.
    EXPECT_EQ(out.substr(20, 4), Be16(Username) + Be16(256));
    EXPECT_EQ(out.substr(280, 4), Be16(ErrorCode) + Be16(260));
    EXPECT_EQ(out.substr(544, 4), Be16(UnknownAttribute) + Be16(16));

    // A buffer one byte under STUN_MAX_ENCODED_SIZE gets 0, even though this message needs only
    // 564 bytes.
    EXPECT_EQ(stunEncodeMessage(msg, buf.data(), STUN_MAX_ENCODED_SIZE - 1, noKey, false), 0u);
}
