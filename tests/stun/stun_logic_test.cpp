// The NAT test's verdict as a truth table, and how answers are told from other
// datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/detect_state.h"
#include "stun/host_address.h"
#include "stun/mapped_address.h"
#include "stun/nat_answer.h"
#include "stun/nat_decision.h"

namespace {

struct SVerdictRow {
    // test I, behind NAT, test II, other server IP known, mapping same, test
    // III; '*' = either
    const char* pattern;
    NatTestResult expected;
};

const SVerdictRow kVerdicts[] = {
    {"0*****", NatTestBlocked},
    {"101***", NatTestOpen},
    {"100***", NatTestFirewalled},
    {"111***", NatTestFullCone},
    // behind NAT, test II unanswered, no server IP for test I(2): no type
    {"1100**", NatTestUnknown},
    {"110111", NatTestRestrictedCone},
    {"110110", NatTestPortRestrictedCone},
    {"11010*", NatTestSymmetric},
};

bool Matches(const char* pattern, int bits) {
    for (int i = 0; i < 6; ++i) {
        bool bit = ((bits >> (5 - i)) & 1) != 0;
        if (pattern[i] != '*' && (pattern[i] == '1') != bit) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Every one of the 64 combinations is covered by exactly one row.
TEST(StunDecision, TruthTable) {
    for (int bits = 0; bits < 64; ++bits) {
        SNatAnswers a;
        a.test1 = (bits & 32) != 0;
        a.behindNat = (bits & 16) != 0;
        a.test2 = (bits & 8) != 0;
        a.otherIpKnown = (bits & 4) != 0;
        a.mappingSame = (bits & 2) != 0;
        a.test3 = (bits & 1) != 0;
        int rows = 0;
        for (const SVerdictRow& row : kVerdicts) {
            if (Matches(row.pattern, bits)) {
                ++rows;
                EXPECT_EQ(stunDecideNatType(a), row.expected)
                    << "combination " << bits << " row " << row.pattern;
            }
        }
        EXPECT_EQ(rows, 1) << "combination " << bits;
    }
}

namespace {

const uint32_t kServerIp = 0x05060801;
const uint16_t kServerPort = 3478;
const uint32_t kOtherIp = 0x05060802;

UInt128 Id(int testNum, unsigned char fill) {
    UInt128 id;
    memset(id.bytes, fill, sizeof(id.bytes));
    id.bytes[0] = static_cast<unsigned char>(testNum);
    return id;
}

struct SMatchRow {
    const char* name;
    UInt128 id;
    uint32_t srcIp;
    uint16_t srcPort;
    int expected;
};

}  // namespace

TEST(StunAnswers, WholeIdentifierAndSenderMustFit) {
    SStunSentIds sent;
    stunClearSentIds(sent);
    for (int test : {StunTest1, StunTest2, StunTest3, StunTest1Again, StunTestHairpin}) {
        stunRememberSent(sent, test, Id(test, 0x42));
    }
    SStunAnswerSources from;
    from.server = {kServerPort, kServerIp};
    from.changedDest = {kServerPort, kOtherIp};
    UInt128 otherTail = Id(StunTest2, 0x42);
    otherTail.bytes[15] = 0x43;

    const SMatchRow rows[] = {
        {"test I from the server", Id(1, 0x42), kServerIp, kServerPort, StunTest1},
        {"test I from the server's other port", Id(1, 0x42), kServerIp, kServerPort + 1, 0},
        {"test I from the other IP", Id(1, 0x42), kOtherIp, kServerPort, 0},
        {"test I(2) from its destination", Id(10, 0x42), kOtherIp, kServerPort, StunTest1Again},
        {"test I(2) from the server", Id(10, 0x42), kServerIp, kServerPort, 0},
        {"test II from the other IP, any port", Id(2, 0x42), kOtherIp, 999, StunTest2},
        {"test II from the server itself", Id(2, 0x42), kServerIp, kServerPort, 0},
        {"test II from the server's IP, other port", Id(2, 0x42), kServerIp, kServerPort + 1, 0},
        {"test III from the server's other port", Id(3, 0x42), kServerIp, kServerPort + 1, StunTest3},
        {"test III from the server's own port", Id(3, 0x42), kServerIp, kServerPort, 0},
        {"test III from the other IP", Id(3, 0x42), kOtherIp, kServerPort + 1, 0},
        {"hairpin from anywhere", Id(11, 0x42), 0x0A000001, 5, StunTestHairpin},
        {"identifier tail never sent", otherTail, kOtherIp, kServerPort, 0},
        {"test I identifier with the test II number", Id(2, 0x11), kOtherIp, kServerPort, 0},
        {"number no test uses", Id(4, 0x42), kServerIp, kServerPort, 0},
        {"all zero", Id(0, 0), kServerIp, kServerPort, 0},
    };
    for (const SMatchRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(stunMatchAnswer(sent, from, row.id, row.srcIp, row.srcPort), row.expected);
    }
}

// A test's identifiers are kept up to the limit, repeats once, and the oldest
// is the one forgotten.
TEST(StunAnswers, RemembersABoundedSetPerTest) {
    SStunSentIds sent;
    stunClearSentIds(sent);
    for (int i = 0; i < 3; ++i) {
        stunRememberSent(sent, StunTest2, Id(StunTest2, 1));
    }
    EXPECT_EQ(sent.count[1], 1);
    EXPECT_FALSE(stunWasSent(sent, StunTest3, Id(StunTest2, 1)));
    for (int i = 2; i <= STUN_SENT_ID_LIMIT + 1; ++i) {
        stunRememberSent(sent, StunTest2, Id(StunTest2, static_cast<unsigned char>(i)));
    }
    EXPECT_EQ(sent.count[1], STUN_SENT_ID_LIMIT);
    EXPECT_FALSE(stunWasSent(sent, StunTest2, Id(StunTest2, 1)));
    EXPECT_TRUE(stunWasSent(sent, StunTest2, Id(StunTest2, 2)));
    EXPECT_TRUE(stunWasSent(sent, StunTest2, Id(StunTest2, STUN_SENT_ID_LIMIT + 1)));
    stunRememberSent(sent, 7, Id(7, 1));  // not a test number: ignored
    EXPECT_FALSE(stunWasSent(sent, 7, Id(7, 1)));
}

namespace {

StunAtrAddress4 Atr(uint8_t family, uint16_t port, uint32_t ip) {
    StunAtrAddress4 a;
    memset(&a, 0, sizeof(a));
    a.family = family;
    a.address.port = port;
    a.address.ip = ip;
    return a;
}

}  // namespace

// Which answers say where our request came from. The XOR row is the test
// vector of RFC 5769 (192.0.2.1:32853).
TEST(StunMappedAddress, UsableOnlyWithAnIpv4AddressAndPort) {
    struct SRow {
        const char* name;
        bool hasMapped;
        StunAtrAddress4 mapped;
        bool hasXor;
        StunAtrAddress4 xorMapped;
        bool usable;
        StunAddress4 expected;
    };
    const StunAtrAddress4 none = Atr(0, 0, 0);
    const SRow rows[] = {
        {"MAPPED-ADDRESS", true, Atr(1, 3478, 0xC0000201), false, none, true, {3478, 0xC0000201}},
        {"XOR-MAPPED-ADDRESS only", false, none, true, Atr(1, 0xA147, 0xE112A643), true, {32853, 0xC0000201}},
        {"MAPPED-ADDRESS wins over XOR", true, Atr(1, 5, 6), true, Atr(1, 0xA147, 0xE112A643), true, {5, 6}},
        {"unusable MAPPED-ADDRESS, usable XOR",
         true,
         Atr(1, 0, 0),
         true,
         Atr(1, 0xA147, 0xE112A643),
         true,
         {32853, 0xC0000201}},
        {"MAPPED-ADDRESS 0.0.0.0:0", true, Atr(1, 0, 0), false, none, false, {0, 0}},
        {"MAPPED-ADDRESS port 0", true, Atr(1, 0, 0xC0000201), false, none, false, {0, 0}},
        {"MAPPED-ADDRESS address 0", true, Atr(1, 3478, 0), false, none, false, {0, 0}},
        {"MAPPED-ADDRESS of family 2", true, Atr(2, 0, 0), false, none, false, {0, 0}},
        {"XOR that decodes to 0.0.0.0:0", false, none, true, Atr(1, 0x2112, 0x2112A442), false, {0, 0}},
        {"XOR of family 2", false, none, true, Atr(2, 0xA147, 0xE112A643), false, {0, 0}},
        {"neither", false, none, false, none, false, {0, 0}},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        StunMessage msg;
        memset(&msg, 0, sizeof(msg));
        msg.hasMappedAddress = row.hasMapped;
        msg.mappedAddress = row.mapped;
        msg.hasXorMappedAddress = row.hasXor;
        msg.xorMappedAddress = row.xorMapped;
        StunAddress4 out = {0, 0};
        EXPECT_EQ(stunUsableMappedAddress(msg, out), row.usable);
        EXPECT_EQ(out.port, row.expected.port);
        EXPECT_EQ(out.ip, row.expected.ip);
    }
}

TEST(StunMappedAddress, ChangedAddressNamesAnotherServerIp) {
    struct SRow {
        const char* name;
        bool present;
        StunAtrAddress4 changed;
        bool usable;
    };
    const SRow rows[] = {
        {"other IP", true, Atr(1, 3479, kOtherIp), true},
        {"absent", false, Atr(1, 3479, kOtherIp), false},
        {"zero", true, Atr(1, 3479, 0), false},
        {"the server's own IP", true, Atr(1, 3479, kServerIp), false},
        {"family 2", true, Atr(2, 3479, kOtherIp), false},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        StunMessage msg;
        memset(&msg, 0, sizeof(msg));
        msg.hasChangedAddress = row.present;
        msg.changedAddress = row.changed;
        unsigned int ip = 7;
        EXPECT_EQ(stunUsableChangedIp(msg, kServerIp, ip), row.usable);
        EXPECT_EQ(ip, row.usable ? kOtherIp : 7u);
    }
}

// The host's own addresses come from the interface list (only the asked
// interface's when one is asked for), never from a bind.
TEST(StunHostAddress, OnlyAddressesOfTheInterfaces) {
    struct SRow {
        const char* nic;
        unsigned int ip;
        bool own;
    };
    const SRow rows[] = {
        {"", 0x7F000001, true},  {"lo", 0x7F000001, true}, {"nd-no-such0", 0x7F000001, false},
        {"", 0x7F000002, false}, {"", 0, false},           {"", 0x05060702, false},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(std::string(row.nic) + " " + std::to_string(row.ip));
        g_specialNetcard = row.nic;
        EXPECT_EQ(stunIsHostAddress(row.ip), row.own);
    }
    g_specialNetcard.clear();
}
