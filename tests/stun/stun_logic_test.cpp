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
#include "stun/nat_behaviour.h"
#include "stun/nat_decision.h"
#include "stun/nat_schedule.h"
#include "stun/nat_test.h"

namespace {

struct SVerdictRow {
    // test I, behind NAT, test II, other server IP known, mapping same, test
    // III; '*' = either
    const char* pattern;
    // The result stunDecideNatType must give for every combination the pattern matches.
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

// pattern: one character per bit, the highest first; '*' matches either
bool Matches(const char* pattern, int bits, int width) {
    // Character i is compared with bit width-1-i, so the first character belongs to the highest
    // bit. For example, pattern "10" with bits 2 (binary 10): i=0 reads bit 1, which is 1, and i=1
    // reads bit 0, which is 0, so the pattern matches.
    for (int i = 0; i < width; ++i) {
        bool bit = ((bits >> (width - 1 - i)) & 1) != 0;
        // Any character other than '*' and '1', including '0', requires a clear bit.
        if (pattern[i] != '*' && (pattern[i] == '1') != bit) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Every one of the 64 combinations is covered by exactly one row.
TEST(StunDecision, TruthTable) {
    // The masks 32 down to 1 follow the pattern's character order, so a row string reads left to
    // right in the same order as the fields set below.
    for (int bits = 0; bits < 64; ++bits) {
        SNatAnswers a = {};
        a.test1 = (bits & 32) != 0;
        a.behindNat = (bits & 16) != 0;
        a.test2 = (bits & 8) != 0;
        a.otherIpKnown = (bits & 4) != 0;
        a.mappingSame = (bits & 2) != 0;
        a.test3 = (bits & 1) != 0;
        // Counts the rows that match. An overlap gives 2 and a gap gives 0, and either one fails
        // the final expectation for this combination.
        int rows = 0;
        for (const SVerdictRow& row : kVerdicts) {
            if (Matches(row.pattern, bits, 6)) {
                ++rows;
                // Checked once for each matching row, so when rows overlap, each overlapping row
                // also reports its own result.
                EXPECT_EQ(stunDecideNatType(a), row.expected)
                    << "combination " << bits << " row " << row.pattern;
            }
        }
        EXPECT_EQ(rows, 1) << "combination " << bits;
    }
}

namespace {

// One row of the behaviour table: the answers that matter, '*' = either.
//   test I, behind NAT, other IP known, test I(2), I(2) same mapping,
//   test I(3), I(3) same as I(2), port preserved, test II, test III
// A row gives a mapping, a filtering or both (-1: no say).
struct SBehaviourRow {
    // Ten characters matched against the combination bits in the field order listed above.
    const char* pattern;
    // -1 means the row says nothing about mapping and is skipped when mapping rows are counted;
    // the same holds for filtering.
    int mapping;
    int filtering;
};

const SBehaviourRow kBehaviours[] = {
    {"0*********", STUN_MAPPING_UNKNOWN, STUN_FILTERING_UNKNOWN},
    // mapping
    {"10********", STUN_MAPPING_NO_NAT, -1},
    {"110*******", STUN_MAPPING_UNKNOWN, -1},
    {"1110******", STUN_MAPPING_UNKNOWN, -1},
    {"11111*****", STUN_MAPPING_ENDPOINT_INDEPENDENT, -1},
    {"111100****", STUN_MAPPING_UNKNOWN, -1},
    {"1111011***", STUN_MAPPING_ADDRESS_DEPENDENT, -1},
    {"1111010***", STUN_MAPPING_ADDRESS_AND_PORT_DEPENDENT, -1},
    // filtering, with or without NAT
    {"1*******1*", -1, STUN_FILTERING_ENDPOINT_INDEPENDENT},
    {"1*0*****0*", -1, STUN_FILTERING_UNKNOWN},
    {"1*1*****01", -1, STUN_FILTERING_ADDRESS_DEPENDENT},
    {"1*1*****00", -1, STUN_FILTERING_ADDRESS_AND_PORT_DEPENDENT},
};

}  // namespace

// Every combination of what a run may find gets exactly one mapping and one
// filtering row; nothing is measured without a test I answer or when the run
// failed.
TEST(StunBehaviour, TruthTable) {
    // Ten bits give 1024 combinations.
    const int width = 10;
    for (int bits = 0; bits < (1 << width); ++bits) {
        SNatAnswers a = {};
        a.test1 = (bits & 512) != 0;
        a.behindNat = (bits & 256) != 0;
        a.otherIpKnown = (bits & 128) != 0;
        a.test1Again = (bits & 64) != 0;
        a.mappingSame = (bits & 32) != 0;
        a.test1OtherPort = (bits & 16) != 0;
        a.mappingSameOtherPort = (bits & 8) != 0;
        a.portPreserved = (bits & 4) != 0;
        a.test2 = (bits & 2) != 0;
        a.test3 = (bits & 1) != 0;
        // Hairpin is tied to the opposite of port preservation so that both of its values occur
        // across the loop without a pattern character. The port and hairpin checks below compare
        // it directly.
        a.hairpin = (bits & 4) == 0;  // the one finding no pattern names
        // A fixed non-failure verdict is passed, so only the answers vary across the loop. The
        // failed verdict is checked separately at the end of each iteration.
        SNatBehaviour b = stunDecideBehaviour(NatTestPortRestrictedCone, a);
        int mappingRows = 0;
        int filteringRows = 0;
        for (const SBehaviourRow& row : kBehaviours) {
            if (!Matches(row.pattern, bits, width)) {
                continue;
            }
            // A row with -1 in one column counts only toward the other column.
            if (row.mapping >= 0) {
                ++mappingRows;
                EXPECT_EQ(b.mapping, row.mapping) << "combination " << bits << " row " << row.pattern;
            }
            if (row.filtering >= 0) {
                ++filteringRows;
                EXPECT_EQ(b.filtering, row.filtering) << "combination " << bits << " row " << row.pattern;
            }
        }
        EXPECT_EQ(mappingRows, 1) << "combination " << bits;
        EXPECT_EQ(filteringRows, 1) << "combination " << bits;
        int preserved =
            a.test1 ? (a.portPreserved ? STUN_MEASURED_YES : STUN_MEASURED_NO) : STUN_NOT_MEASURED;
        int hairpin = a.test1 ? (a.hairpin ? STUN_MEASURED_YES : STUN_MEASURED_NO) : STUN_NOT_MEASURED;
        EXPECT_EQ(b.portPreserved, preserved) << "combination " << bits;
        EXPECT_EQ(b.hairpin, hairpin) << "combination " << bits;

        // With NatTestFailed, the same answers must give nothing measured, whatever the bits say.
        SNatBehaviour failed = stunDecideBehaviour(NatTestFailed, a);
        EXPECT_EQ(failed.mapping, STUN_MAPPING_UNKNOWN);
        EXPECT_EQ(failed.filtering, STUN_FILTERING_UNKNOWN);
        EXPECT_EQ(failed.portPreserved, STUN_NOT_MEASURED);
        EXPECT_EQ(failed.hairpin, STUN_NOT_MEASURED);
    }
}

// Mapping and filtering words share their spellings. The filtering column here is fed mapping
// constants, so the filtering constants get their own checks after the loop.
TEST(StunBehaviour, Words) {
    // Out-of-range values (-1, 5, 1000) must read "unknown" in both word functions.
    const struct {
        int value;
        const char* mapping;
        const char* filtering;
    } rows[] = {
        {STUN_MAPPING_UNKNOWN, "unknown", "unknown"},
        {STUN_MAPPING_NO_NAT, "no-nat", "unknown"},
        {STUN_MAPPING_ENDPOINT_INDEPENDENT, "endpoint-independent", "endpoint-independent"},
        {STUN_MAPPING_ADDRESS_DEPENDENT, "address-dependent", "address-dependent"},
        {STUN_MAPPING_ADDRESS_AND_PORT_DEPENDENT, "address-and-port-dependent", "address-and-port-dependent"},
        {-1, "unknown", "unknown"},
        {5, "unknown", "unknown"},
        {1000, "unknown", "unknown"},
    };
    for (const auto& row : rows) {
        // Labels any failure with the value being converted.
        SCOPED_TRACE(row.value);
        EXPECT_STREQ(stunMappingWord(row.value), row.mapping);
        EXPECT_STREQ(stunFilteringWord(row.value), row.filtering);
    }
    EXPECT_STREQ(stunFilteringWord(STUN_FILTERING_ENDPOINT_INDEPENDENT), "endpoint-independent");
    EXPECT_STREQ(stunFilteringWord(STUN_FILTERING_ADDRESS_DEPENDENT), "address-dependent");
    EXPECT_STREQ(stunFilteringWord(STUN_FILTERING_ADDRESS_AND_PORT_DEPENDENT), "address-and-port-dependent");
}

namespace {

// The server's own address as the answer sources name it. kOtherIp below serves as the IP of both
// changedDest and otherDest.
const uint32_t kServerIp = 0x05060801;
const uint16_t kServerPort = 3478;
const uint32_t kOtherIp = 0x05060802;

// Builds a 16-byte identifier filled with fill, with byte 0 set to the test number. For example,
// Id(2, 0x42) is byte 0 = 2 followed by fifteen bytes of 0x42, so the same fill with different
// test numbers gives different identifiers.
UInt128 Id(int testNum, unsigned char fill) {
    UInt128 id;
    memset(id.bytes, fill, sizeof(id.bytes));
    id.bytes[0] = static_cast<unsigned char>(testNum);
    return id;
}

// expected is the test stunMatchAnswer must return, or 0 when the datagram must be treated as no
// answer.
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
    // Each remembered identifier carries its test's number in byte 0, and the rows below rebuild
    // those identifiers by number.
    for (int test : {StunTest1, StunTest2, StunTest3, StunTest1Again, StunTestHairpin, StunTest1OtherPort}) {
        stunRememberSent(sent, test, Id(test, 0x42));
    }
    SStunAnswerSources from;
    from.server = {kServerPort, kServerIp};
    from.changedDest = {kServerPort, kOtherIp};
    from.otherDest = {kServerPort + 1, kOtherIp};
    // Differs from the sent test II identifier only in its last byte, so a match on the leading
    // bytes alone would wrongly accept it.
    UInt128 otherTail = Id(StunTest2, 0x42);
    otherTail.bytes[15] = 0x43;

    const SMatchRow rows[] = {
        {"test I from the server", Id(1, 0x42), kServerIp, kServerPort, StunTest1},
        {"test I from the server's other port", Id(1, 0x42), kServerIp, kServerPort + 1, 0},
        {"test I from the other IP", Id(1, 0x42), kOtherIp, kServerPort, 0},
        {"test I(2) from its destination", Id(10, 0x42), kOtherIp, kServerPort, StunTest1Again},
        {"test I(2) from the server", Id(10, 0x42), kServerIp, kServerPort, 0},
        {"test I(2) from the other IP's other port", Id(10, 0x42), kOtherIp, kServerPort + 1, 0},
        {"test I(3) from its destination", Id(12, 0x42), kOtherIp, kServerPort + 1, StunTest1OtherPort},
        {"test I(3) from the other IP, server port", Id(12, 0x42), kOtherIp, kServerPort, 0},
        {"test I(3) from the server", Id(12, 0x42), kServerIp, kServerPort, 0},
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
    // Remembering the same identifier three times must leave a count of 1: repeats are stored
    // once. count[1] is the slot this test reads for StunTest2.
    for (int i = 0; i < 3; ++i) {
        stunRememberSent(sent, StunTest2, Id(StunTest2, 1));
    }
    EXPECT_EQ(sent.count[1], 1);
    // Identifiers are kept per test, so test II's identifier is unknown to test III.
    EXPECT_FALSE(stunWasSent(sent, StunTest3, Id(StunTest2, 1)));
    // Fills 2 to LIMIT+1 add LIMIT new identifiers after fill 1, one more than fits. The oldest,
    // fill 1, is forgotten, while fills 2 and LIMIT+1 remain.
    for (int i = 2; i <= STUN_SENT_ID_LIMIT + 1; ++i) {
        stunRememberSent(sent, StunTest2, Id(StunTest2, static_cast<unsigned char>(i)));
    }
    EXPECT_EQ(sent.count[1], STUN_SENT_ID_LIMIT);
    EXPECT_FALSE(stunWasSent(sent, StunTest2, Id(StunTest2, 1)));
    EXPECT_TRUE(stunWasSent(sent, StunTest2, Id(StunTest2, 2)));
    EXPECT_TRUE(stunWasSent(sent, StunTest2, Id(StunTest2, STUN_SENT_ID_LIMIT + 1)));
    // A number outside the test set is neither stored nor later found.
    stunRememberSent(sent, 7, Id(7, 1));  // not a test number: ignored
    EXPECT_FALSE(stunWasSent(sent, 7, Id(7, 1)));
}

namespace {

// The whole struct is zeroed first, so any field not set below reads 0.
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
    // A family-0 attribute, used wherever the matching has-flag is false.
    const StunAtrAddress4 none = Atr(0, 0, 0);
    // A usable MAPPED-ADDRESS wins. Otherwise a usable XOR-MAPPED-ADDRESS is used after decoding.
    // Either one needs family 1, a nonzero port and a nonzero IP. When neither is usable, the
    // result is false and out is {0,0}.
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
        // Zeroing the whole message keeps every flag other than the four set below false.
        memset(&msg, 0, sizeof(msg));
        msg.hasMappedAddress = row.hasMapped;
        msg.mappedAddress = row.mapped;
        msg.hasXorMappedAddress = row.hasXor;
        msg.xorMappedAddress = row.xorMapped;
        // Starting at {0,0} lets unusable rows pass whether out is left alone or zeroed.
        StunAddress4 out = {0, 0};
        EXPECT_EQ(stunUsableMappedAddress(msg, out), row.usable);
        EXPECT_EQ(out.port, row.expected.port);
        EXPECT_EQ(out.ip, row.expected.ip);
    }
}

// CHANGED-ADDRESS as test I(2) (its IP) and test I(3) (its IP and port) may use it.
TEST(StunMappedAddress, ChangedAddressNamesAnotherServerIpAndPort) {
    struct SRow {
        const char* name;
        bool present;
        StunAtrAddress4 changed;
        bool ipUsable;
        bool portUsable;
    };
    // The IP is usable only when the attribute is present, has family 1, is nonzero, is not the
    // server's own IP and lies below the multicast range, which refuses multicast and broadcast.
    // The port is usable when present, family 1, nonzero and not the server's own port, whatever
    // the IP is.
    const SRow rows[] = {
        {"other IP and port", true, Atr(1, kServerPort + 1, kOtherIp), true, true},
        {"absent", false, Atr(1, kServerPort + 1, kOtherIp), false, false},
        {"zero", true, Atr(1, 0, 0), false, false},
        {"address zero", true, Atr(1, kServerPort + 1, 0), false, true},
        {"port zero", true, Atr(1, 0, kOtherIp), true, false},
        {"the server's own IP", true, Atr(1, kServerPort + 1, kServerIp), false, true},
        {"the server's own port", true, Atr(1, kServerPort, kOtherIp), true, false},
        {"family 2", true, Atr(2, kServerPort + 1, kOtherIp), false, false},
        {"family 0 (a value that failed to parse)", true, Atr(0, 0, 0), false, false},
        {"multicast", true, Atr(1, kServerPort + 1, 0xE0000001), false, true},
        {"broadcast", true, Atr(1, kServerPort + 1, 0xFFFFFFFF), false, true},
        {"last unicast", true, Atr(1, kServerPort + 1, 0xDFFFFFFF), true, true},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        StunMessage msg;
        memset(&msg, 0, sizeof(msg));
        msg.hasChangedAddress = row.present;
        msg.changedAddress = row.changed;
        // Starts at 7 so that a refusal must leave it untouched.
        unsigned int ip = 7;
        EXPECT_EQ(stunUsableChangedIp(msg, kServerIp, ip), row.ipUsable);
        EXPECT_EQ(ip, row.ipUsable ? row.changed.address.ip : 7u);
        unsigned short port = 7;
        EXPECT_EQ(stunUsableChangedPort(msg, kServerPort, port), row.portUsable);
        EXPECT_EQ(port, row.portUsable ? row.changed.address.port : 7);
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
    // An empty name means any interface. The same address counts as the host's own through all
    // interfaces or through "lo", but not through an interface that does not exist. An address of
    // 0 is never the host's own.
    const SRow rows[] = {
        {"", 0x7F000001, true},  {"lo", 0x7F000001, true}, {"nd-no-such0", 0x7F000001, false},
        {"", 0x7F000002, false}, {"", 0, false},           {"", 0x05060702, false},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(std::string(row.nic) + " " + std::to_string(row.ip));
        // g_specialNetcard is global, so it is cleared after the loop to keep later tests free of
        // an interface limit.
        g_specialNetcard = row.nic;
        EXPECT_EQ(stunIsHostAddress(row.ip), row.own);
    }
    g_specialNetcard.clear();
}

// The waits between request cycles: the schedule's 1 ms and 300 ms until a
// round trip is known, then B = 3 round trips (at least 10 ms) doubling per
// cycle, never above 16 B nor 300 ms.
TEST(StunSchedule, WaitsScaleWithTheRoundTrip) {
    struct SRow {
        int rttMs;
        int waits[7];  // before cycles 1..7 (cycle counter 0..6)
    };
    // Cycle 0 always waits 1 ms. For rtt 4, B = 12, which doubles to 24, 48, 96 and 192, then
    // stays capped at 16 B = 192. For rtt 7, B = 21, and doubling reaches 336, which is cut to
    // 300. For rtt 0 or 1, 3 round trips fall below 10, so B = 10 and the cap is 160. An rtt of -1
    // (unknown) gives 300 after the first cycle.
    const SRow rows[] = {
        {-1, {1, 300, 300, 300, 300, 300, 300}},
        {0, {1, 10, 20, 40, 80, 160, 160}},
        {1, {1, 10, 20, 40, 80, 160, 160}},
        {4, {1, 12, 24, 48, 96, 192, 192}},
        {6, {1, 18, 36, 72, 144, 288, 288}},
        {7, {1, 21, 42, 84, 168, 300, 300}},
        {20, {1, 60, 120, 240, 300, 300, 300}},
        {99, {1, 297, 300, 300, 300, 300, 300}},
        {100, {1, 300, 300, 300, 300, 300, 300}},
        {300, {1, 300, 300, 300, 300, 300, 300}},
        {STUN_TEST_LIMIT_MS, {1, 300, 300, 300, 300, 300, 300}},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.rttMs);
        for (int cycle = 0; cycle < 7; ++cycle) {
            EXPECT_EQ(stunCycleWaitMs(cycle, row.rttMs), row.waits[cycle]) << "cycle " << cycle;
        }
    }
    // A cycle count this high must not overflow the doubling: the caps of 16 × 10 = 160 and 300
    // still hold.
    EXPECT_EQ(stunCycleWaitMs(40, 1), 160) << "no overflow however many cycles";
    EXPECT_EQ(stunCycleWaitMs(40, 100), 300);
}
