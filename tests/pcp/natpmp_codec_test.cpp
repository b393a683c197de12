// The NAT-PMP request bytes and the checks on its answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "pcp/map_verdict.h"
#include "pcp/natpmp_codec.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The suggested port is zeroed when the lifetime is 0, which yields the request form with bytes 6
// and 7 zero.
SNatpmpMapRequest Request(uint32_t lifetime) {
    SNatpmpMapRequest r;
    r.internalPort = 2345;
    r.suggestedPort = lifetime != 0 ? 2345 : 0;
    r.lifetime = lifetime;
    return r;
}

TEST(NatpmpCodec, RequestBytes) {
    uint8_t out[NATPMP_MAP_REQUEST_SIZE];
    ASSERT_EQ(NatpmpBuildMapRequest(Request(60), out, sizeof(out)), NATPMP_MAP_REQUEST_SIZE);
    // Layout: version 0, opcode 2, two reserved bytes, internal port 2345 as 0x09 0x29, suggested
    // port, then the lifetime as four big-endian bytes.
    EXPECT_EQ(Bytes(out, out + sizeof(out)), (Bytes{0, 2, 0, 0, 0x09, 0x29, 0x09, 0x29, 0, 0, 0, 60}));
    ASSERT_EQ(NatpmpBuildMapRequest(Request(0), out, sizeof(out)), NATPMP_MAP_REQUEST_SIZE);
    EXPECT_EQ(Bytes(out, out + sizeof(out)), (Bytes{0, 2, 0, 0, 0x09, 0x29, 0, 0, 0, 0, 0, 0}));
    // A buffer one byte too small makes the builder return 0.
    EXPECT_EQ(NatpmpBuildMapRequest(Request(60), out, sizeof(out) - 1), 0);
    ASSERT_EQ(NatpmpBuildAddressRequest(out, sizeof(out)), NATPMP_ADDRESS_REQUEST_SIZE);
    // The address request is version 0 and opcode 0; only those two bytes are compared.
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0, 0}));
}

TEST(NatpmpCodec, MapAnswerChecks) {
    // success: internal 2345, external 40000, 60 s
    const Bytes good = {0, 130, 0, 0, 0, 0, 0x12, 0x34, 0x09, 0x29, 0x9c, 0x40, 0, 0, 0, 60};
    // In good, byte 1 is 130 (response bit 128 plus opcode 2), bytes 2-3 the result code, 4-7 the
    // epoch, 8-9 the internal port, 10-11 the external port 0x9c40 = 40000, and 12-15 the
    // lifetime. A resultCode of -1 is the value expected whenever the answer is rejected as not
    // ours.
    struct SCase {
        const char* name;
        Bytes answer;
        uint32_t lifetimeAsked;
        int verdict;
        int resultCode;
    };
    const SCase cases[] = {
        {"success", good, 60, MAP_ANSWER_SUCCESS, 0},
        {"longer than needed",
         [&] {
             Bytes a = good;
             // Extra bytes after the 16-byte success body are tolerated.
             a.resize(20, 0);
             return a;
         }(),
         60, MAP_ANSWER_SUCCESS, 0},
        {"refused, full length",
         [&] {
             Bytes a = good;
             // A full-length failure is reported as FAILED with its result code; the next case
             // shows that an 8-byte header alone is enough for a failure.
             a[3] = 2;
             return a;
         }(),
         60, MAP_ANSWER_FAILED, 2},
        {"out of resources, header only", {0, 130, 0, 4, 0, 0, 0x12, 0x34}, 60, MAP_ANSWER_FAILED, 4},
        {"error for another port",
         [&] {
             Bytes a = good;
             a[3] = 2;
             // A failure answer naming another internal port is rejected as not ours, not taken as
             // a refusal.
             a[9] ^= 1;
             return a;
         }(),
         60, MAP_ANSWER_NOT_OURS, -1},
        {"success without lifetime",
         [&] {
             Bytes a = good;
             // A zero lifetime answering a request for 60 s is a failure, though the result code
             // is 0.
             a[15] = 0;
             return a;
         }(),
         60, MAP_ANSWER_FAILED, 0},
        {"success without port",
         [&] {
             Bytes a = good;
             // A zero external port on success is likewise a failure; only a delete (lifetime
             // asked 0) may come back with port and lifetime both zero.
             a[10] = a[11] = 0;
             return a;
         }(),
         60, MAP_ANSWER_FAILED, 0},
        {"delete confirmed",
         {0, 130, 0, 0, 0, 0, 0x12, 0x34, 0x09, 0x29, 0, 0, 0, 0, 0, 0},
         0,
         MAP_ANSWER_SUCCESS,
         0},
        {"wrong internal port",
         [&] {
             Bytes a = good;
             a[9] ^= 1;
             return a;
         }(),
         60, MAP_ANSWER_NOT_OURS, -1},
        {"UDP answer",
         [&] {
             Bytes a = good;
             // 129 is the response to opcode 1, the UDP mapping, so it does not answer this TCP
             // request.
             a[1] = 129;
             return a;
         }(),
         60, MAP_ANSWER_NOT_OURS, -1},
        {"no response bit",
         [&] {
             Bytes a = good;
             a[1] = 2;
             return a;
         }(),
         60, MAP_ANSWER_NOT_OURS, -1},
        {"version 2",
         [&] {
             Bytes a = good;
             a[0] = 2;
             return a;
         }(),
         60, MAP_ANSWER_NOT_OURS, -1},
        {"success cut to 15 bytes",
         [&] {
             Bytes a = good;
             // A success needs all 16 bytes even though a failure is accepted at 8.
             a.resize(15);
             return a;
         }(),
         60, MAP_ANSWER_NOT_OURS, -1},
        {"seven bytes", {0, 130, 0, 2, 0, 0, 0}, 60, MAP_ANSWER_NOT_OURS, -1},
        {"empty", {}, 60, MAP_ANSWER_NOT_OURS, -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        SNatpmpMapAnswer parsed;
        EXPECT_EQ(NatpmpParseMapAnswer(c.answer.data(), c.answer.size(), Request(c.lifetimeAsked), parsed),
                  c.verdict);
        EXPECT_EQ(parsed.resultCode, c.resultCode);
    }
    // Repeats the good case to check the parsed fields, which the table does not cover.
    SNatpmpMapAnswer parsed;
    ASSERT_EQ(NatpmpParseMapAnswer(good.data(), good.size(), Request(60), parsed), MAP_ANSWER_SUCCESS);
    EXPECT_EQ(parsed.externalPort, 40000);
    EXPECT_EQ(parsed.lifetime, 60u);
}

TEST(NatpmpCodec, AddressAnswerChecks) {
    struct SCase {
        const char* name;
        Bytes answer;
        int verdict;
        const char* ip;
    };
    const SCase cases[] = {
        {"success", {0, 128, 0, 0, 0, 0, 0x12, 0x34, 5, 6, 7, 2}, MAP_ANSWER_SUCCESS, "5.6.7.2"},
        {"network failure", {0, 128, 0, 3, 0, 0, 0x12, 0x34}, MAP_ANSWER_FAILED, "0.0.0.0"},
        {"success cut short", {0, 128, 0, 0, 0, 0, 0x12, 0x34, 5, 6, 7}, MAP_ANSWER_NOT_OURS, "0.0.0.0"},
        {"mapping answer", {0, 130, 0, 0, 0, 0, 0x12, 0x34, 5, 6, 7, 2}, MAP_ANSWER_NOT_OURS, "0.0.0.0"},
        {"PCP version", {2, 128, 0, 0, 0, 0, 0x12, 0x34, 5, 6, 7, 2}, MAP_ANSWER_NOT_OURS, "0.0.0.0"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t ip = 99;
        EXPECT_EQ(NatpmpParseAddressAnswer(c.answer.data(), c.answer.size(), ip), c.verdict);
        EXPECT_EQ(ip, inet_addr(c.ip));
    }
}

}  // namespace
