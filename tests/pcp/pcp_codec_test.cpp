// The PCP MAP request bytes and the checks on its answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcp/map_verdict.h"
#include "pcp/pcp_codec.h"

namespace {

typedef std::vector<uint8_t> Bytes;

SPcpMapRequest Request(uint32_t lifetime) {
    SPcpMapRequest r;
    r.clientIp = inet_addr("192.168.7.20");
    r.internalPort = 2345;
    r.suggestedPort = 2345;
    r.lifetime = lifetime;
    for (int i = 0; i < PCP_NONCE_SIZE; ++i) {
        r.nonce[i] = static_cast<uint8_t>(0xa0 + i);
    }
    return r;
}

// A success answer to Request(): port 40000 on 5.6.7.2 for 120 s.
Bytes GoodAnswer() {
    Bytes a = {2, 0x81, 0, 0, 0, 0, 0, 120, 0, 0, 0x12, 0x34};
    a.resize(24, 0);
    for (int i = 0; i < PCP_NONCE_SIZE; ++i) {
        a.push_back(static_cast<uint8_t>(0xa0 + i));
    }
    Bytes tail = {6, 0, 0, 0, 0x09, 0x29, 0x9c, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 5, 6, 7, 2};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

TEST(PcpCodec, MapRequestBytes) {
    uint8_t out[PCP_MAP_SIZE];
    // 8 header bytes, 12 bytes of IPv4-mapped client address, 12 of nonce, 8 of protocol and ports
    // and 16 of external address make the 60 bytes listed below.
    ASSERT_EQ(PcpBuildMapRequest(Request(60), out, sizeof(out)), PCP_MAP_SIZE);
    const Bytes expected = {
        2,    1,    0,    0,    0,    0,    0,    60,  // version, MAP, lifetime 60
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0xff, 0xff,
        192,  168,  7,    20,                                                    // client ::ffff:192.168.7.20
        0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab,  // nonce
        6,    0,    0,    0,    0x09, 0x29, 0x09, 0x29,  // TCP, internal and suggested 2345
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0xff, 0xff,
        0,    0,    0,    0};  // no preferred external address
    EXPECT_EQ(Bytes(out, out + PCP_MAP_SIZE), expected);
    // One byte short of PCP_MAP_SIZE yields 0.
    EXPECT_EQ(PcpBuildMapRequest(Request(60), out, PCP_MAP_SIZE - 1), 0);
}

TEST(PcpCodec, AnswerChecks) {
    struct SCase {
        const char* name;
        // Captureless lambdas convert to this function pointer, so each case edits a fresh copy of
        // GoodAnswer.
        void (*change)(Bytes&);
        uint32_t lifetimeAsked;
        int verdict;
        int resultCode;
    };
    // Offsets edited below follow GoodAnswer: 35 is the last nonce byte, 36 the protocol, 41 the
    // low internal-port byte and 42-43 the external port. A length outside 24 to 1100 bytes or not
    // a multiple of 4 is rejected. A zero lifetime counts as success only when 0 was asked.
    const SCase cases[] = {
        {"success", [](Bytes&) {}, 60, MAP_ANSWER_SUCCESS, 0},
        {"options after the body",
         [](Bytes& a) {
             // Option bytes after the 60-byte body do not stop a success from being accepted.
             a.insert(a.end(), {0x80, 0, 0, 0});
         },
         60, MAP_ANSWER_SUCCESS, 0},
        {"not authorized", [](Bytes& a) { a[3] = 2; }, 60, MAP_ANSWER_FAILED, 2},
        {"no resources", [](Bytes& a) { a[3] = 8; }, 60, MAP_ANSWER_FAILED, 8},
        {"success without lifetime", [](Bytes& a) { a[7] = 0; }, 60, MAP_ANSWER_FAILED, 0},
        {"success without port", [](Bytes& a) { a[42] = a[43] = 0; }, 60, MAP_ANSWER_FAILED, 0},
        {"delete confirmed", [](Bytes& a) { a[7] = 0; }, 0, MAP_ANSWER_SUCCESS, 0},
        {"wrong nonce", [](Bytes& a) { a[35] ^= 1; }, 60, MAP_ANSWER_NOT_OURS, -1},
        {"wrong protocol (UDP)", [](Bytes& a) { a[36] = 17; }, 60, MAP_ANSWER_NOT_OURS, -1},
        {"wrong internal port", [](Bytes& a) { a[41] ^= 1; }, 60, MAP_ANSWER_NOT_OURS, -1},
        {"no response bit", [](Bytes& a) { a[1] = 1; }, 60, MAP_ANSWER_NOT_OURS, -1},
        {"other opcode (PEER)", [](Bytes& a) { a[1] = 0x82; }, 60, MAP_ANSWER_NOT_OURS, -1},
        {"version 1", [](Bytes& a) { a[0] = 1; }, 60, MAP_ANSWER_NOT_OURS, -1},
        {"short by 4", [](Bytes& a) { a.resize(56); }, 60, MAP_ANSWER_NOT_OURS, -1},
        {"header only", [](Bytes& a) { a.resize(24); }, 60, MAP_ANSWER_NOT_OURS, -1},
        {"not a multiple of 4", [](Bytes& a) { a.push_back(0); }, 60, MAP_ANSWER_NOT_OURS, -1},
        {"longer than 1100", [](Bytes& a) { a.resize(1104, 0); }, 60, MAP_ANSWER_NOT_OURS, -1},
        {"PCP unsupported version", [](Bytes& a) { a[3] = 1; }, 60, MAP_ANSWER_UNSUPP_VERSION, 1},
        {"PCP v1 server, unsupported version",
         [](Bytes& a) {
             // Result code 1 is reported as unsupported version even from a version-1 header of 24
             // bytes; a NAT-PMP-format header with result 1 counts the same, while any other
             // NAT-PMP error is not ours.
             a[0] = 1;
             a[3] = 1;
             a.resize(24);
         },
         60, MAP_ANSWER_UNSUPP_VERSION, 1},
        {"NAT-PMP unsupported version", [](Bytes& a) { a = {0, 0x81, 0, 1, 0, 0, 0x12, 0x34}; }, 60,
         MAP_ANSWER_UNSUPP_VERSION, 1},
        {"NAT-PMP other error", [](Bytes& a) { a = {0, 0x81, 0, 3, 0, 0, 0x12, 0x34}; }, 60,
         MAP_ANSWER_NOT_OURS, -1},
        {"three bytes",
         [](Bytes& a) {
             // Three bytes are too short for any header.
             a = {0, 0x81, 0};
         },
         60, MAP_ANSWER_NOT_OURS, -1},
        {"empty", [](Bytes& a) { a.clear(); }, 60, MAP_ANSWER_NOT_OURS, -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes answer = GoodAnswer();
        c.change(answer);
        SPcpMapAnswer parsed;
        // Each case asks with its own lifetime, so "delete confirmed" pairs a zero answer with a
        // zero request.
        EXPECT_EQ(PcpParseMapAnswer(answer.data(), answer.size(), Request(c.lifetimeAsked), parsed),
                  c.verdict);
        EXPECT_EQ(parsed.resultCode, c.resultCode);
    }
}

TEST(PcpCodec, AnswerFields) {
    Bytes answer = GoodAnswer();
    SPcpMapAnswer parsed;
    ASSERT_EQ(PcpParseMapAnswer(answer.data(), answer.size(), Request(60), parsed), MAP_ANSWER_SUCCESS);
    // The lifetime comes from the answer (120), not from the 60 s asked.
    EXPECT_EQ(parsed.lifetime, 120u);
    EXPECT_EQ(parsed.externalPort, 40000);
    EXPECT_EQ(parsed.externalIp, inet_addr("5.6.7.2"));
    // an external address that is not IPv4-mapped is not taken for one
    answer[54] = 0;
    ASSERT_EQ(PcpParseMapAnswer(answer.data(), answer.size(), Request(60), parsed), MAP_ANSWER_SUCCESS);
    EXPECT_EQ(parsed.externalIp, 0u);
}

}  // namespace
