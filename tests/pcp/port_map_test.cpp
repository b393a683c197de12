// The mapping procedure against the fake PCP / NAT-PMP server on loopback:
// which protocol ends up holding the port, what was sent, and the delete.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/detect_state.h"
#include "base/log.h"
#include "pcp/delete_in_handler.h"
#include "pcp/port_map.h"
#include "pcp/port_unmap.h"
#include "support/fake_pcp_server.h"

using ndtest::CFakePcpServer;
using ndtest::SFakePcpConfig;
using ndtest::SFakePcpRequest;

namespace {

const uint16_t kPort = 2345;
const uint32_t kLifetime = 60;

// Gateway addresses in network byte order, as inet_addr returns them.
std::vector<uint32_t> Loopback() {
    return {inet_addr("127.0.0.1")};
}

// Each int is truncated to one char, so 0xff and 0x9c become raw bytes.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

// The PCP request this host must send from 127.0.0.1 with the given nonce.
std::string PcpRequest(uint32_t lifetime, uint16_t suggested, const std::string& nonce) {
    std::string s = Bytes({2, 1, 0, 0});
    s += Bytes({static_cast<int>(lifetime >> 24), static_cast<int>((lifetime >> 16) & 0xff),
                static_cast<int>((lifetime >> 8) & 0xff), static_cast<int>(lifetime & 0xff)});
    s += std::string(10, '\0') + Bytes({0xff, 0xff, 127, 0, 0, 1});
    s += nonce;
    s += Bytes({6, 0, 0, 0, kPort >> 8, kPort & 0xff, suggested >> 8, suggested & 0xff});
    s += std::string(10, '\0') + Bytes({0xff, 0xff, 0, 0, 0, 0});
    return s;
}

TEST(PcpPortMap, WhoHoldsThePort) {
    using namespace ndtest;
    struct SCase {
        const char* name;
        EFakePcpMode pcp;
        EFakePcpMode natpmp;
        uint16_t assignPort;
        int method;  // EMapMethod of the result
        uint16_t externalPort;
        int pcpRequests;  // how many PCP and NAT-PMP mapping requests were sent
        int natpmpRequests;
    };
    // As the table expects, an unsupported-version answer switches to NAT-PMP after one PCP
    // request. Silence or an answer that is not ours makes PCP send twice before NAT-PMP, and a
    // PCP refusal ends the run without NAT-PMP. After an unsupported-version answer, NAT-PMP
    // answers that are not ours lead to three mapping requests.
    const SCase cases[] = {
        {"PCP server", kPcpAnswer, kPcpAnswer, 0, MAP_METHOD_PCP, kPort, 1, 0},
        {"PCP server grants another port", kPcpAnswer, kPcpAnswer, 40000, MAP_METHOD_PCP, 40000, 1, 0},
        {"NAT-PMP-only server", kPcpUnsuppVersion, kPcpAnswer, 0, MAP_METHOD_NATPMP, kPort, 1, 1},
        {"NAT-PMP-only server grants another port", kPcpUnsuppVersion, kPcpAnswer, 40001, MAP_METHOD_NATPMP,
         40001, 1, 1},
        {"PCP silent (sent again), NAT-PMP answers", kPcpSilent, kPcpAnswer, 0, MAP_METHOD_NATPMP, kPort, 2,
         1},
        {"PCP from a wrong source port, NAT-PMP answers", kPcpWrongSource, kPcpAnswer, 0, MAP_METHOD_NATPMP,
         kPort, 2, 1},
        {"PCP refuses: NAT-PMP not asked", kPcpError, kPcpAnswer, 0, MAP_METHOD_NONE, 0, 1, 0},
        {"PCP wrong nonce", kPcpWrongNonce, kPcpSilent, 0, MAP_METHOD_NONE, 0, 2, 2},
        {"PCP wrong source", kPcpWrongSource, kPcpSilent, 0, MAP_METHOD_NONE, 0, 2, 2},
        {"PCP short", kPcpShort, kPcpSilent, 0, MAP_METHOD_NONE, 0, 2, 2},
        {"NAT-PMP refuses", kPcpUnsuppVersion, kPcpError, 0, MAP_METHOD_NONE, 0, 1, 1},
        {"NAT-PMP wrong internal port", kPcpUnsuppVersion, kPcpWrongNonce, 0, MAP_METHOD_NONE, 0, 1, 3},
        {"NAT-PMP short", kPcpUnsuppVersion, kPcpShort, 0, MAP_METHOD_NONE, 0, 1, 3},
        {"NAT-PMP wrong source", kPcpUnsuppVersion, kPcpWrongSource, 0, MAP_METHOD_NONE, 0, 1, 3},
        {"both silent", kPcpSilent, kPcpSilent, 0, MAP_METHOD_NONE, 0, 2, 2},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        SFakePcpConfig config;
        config.pcpMode = c.pcp;
        config.natpmpMode = c.natpmp;
        config.assignPort = c.assignPort;
        CFakePcpServer fake(config);
        ASSERT_TRUE(fake.Start());
        SPortMapping mapping;
        // Arguments: gateway list, server port, internal port, requested lifetime, wait limit for
        // silence, and the mapping filled on success.
        bool mapped = MapPortByPcp(Loopback(), fake.Port(), kPort, kLifetime, PCP_SILENT_LIMIT_MS, mapping);
        // Stopping first means the counts read below are final.
        fake.Stop();
        EXPECT_EQ(mapped, c.method != MAP_METHOD_NONE);
        EXPECT_EQ(mapping.method, c.method);
        EXPECT_EQ(mapping.externalPort, c.externalPort);
        EXPECT_EQ(mapping.externalIp, mapped ? inet_addr("5.6.7.2") : 0u);
        EXPECT_EQ(fake.Count(kReqPcpMap), c.pcpRequests);
        EXPECT_EQ(fake.Count(kReqNatpmpMap), c.natpmpRequests);
        EXPECT_EQ(fake.Count(kReqUnknown), 0);
        // the external address is asked only after a NAT-PMP mapping
        EXPECT_EQ(fake.Count(kReqNatpmpAddress), c.method == MAP_METHOD_NATPMP ? 1 : 0);
    }
}

TEST(PcpPortMap, ExactRequestsAndPcpDelete) {
    SFakePcpConfig config;
    // The granted port 40000 differs from the 2345 asked, so the delete can be checked for
    // carrying the granted port.
    config.assignPort = 40000;
    CFakePcpServer fake(config);
    ASSERT_TRUE(fake.Start());
    SPortMapping mapping;
    ASSERT_TRUE(MapPortByPcp(Loopback(), fake.Port(), kPort, kLifetime, PCP_SILENT_LIMIT_MS, mapping));
    std::string nonce(reinterpret_cast<const char*>(mapping.nonce), PCP_NONCE_SIZE);
    EXPECT_NE(nonce, std::string(PCP_NONCE_SIZE, '\0'));
    EXPECT_EQ(mapping.clientIp, inet_addr("127.0.0.1"));
    EXPECT_EQ(mapping.lifetime, kLifetime);
    // A successful delete resets the mapping's method to MAP_METHOD_NONE.
    EXPECT_TRUE(DeletePortMapping(mapping));
    EXPECT_EQ(mapping.method, MAP_METHOD_NONE);
    fake.Stop();
    std::vector<SFakePcpRequest> requests = fake.Requests();
    // Exactly the mapping request and the delete; no retries.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, PcpRequest(kLifetime, kPort, nonce));
    // the delete: the same nonce, lifetime 0, the port the server granted
    EXPECT_EQ(requests[1].bytes, PcpRequest(0, 40000, nonce));
}

TEST(PcpPortMap, NoncesDifferBetweenMappings) {
    CFakePcpServer fake{SFakePcpConfig()};
    ASSERT_TRUE(fake.Start());
    SPortMapping first;
    SPortMapping second;
    ASSERT_TRUE(MapPortByPcp(Loopback(), fake.Port(), kPort, kLifetime, PCP_SILENT_LIMIT_MS, first));
    ASSERT_TRUE(MapPortByPcp(Loopback(), fake.Port(), kPort, kLifetime, PCP_SILENT_LIMIT_MS, second));
    // Two mappings against the same server must not reuse a nonce.
    EXPECT_NE(memcmp(first.nonce, second.nonce, PCP_NONCE_SIZE), 0);
}

TEST(PcpPortMap, ExactRequestsAndNatpmpDelete) {
    SFakePcpConfig config;
    config.pcpMode = ndtest::kPcpUnsuppVersion;
    CFakePcpServer fake(config);
    ASSERT_TRUE(fake.Start());
    SPortMapping mapping;
    ASSERT_TRUE(MapPortByPcp(Loopback(), fake.Port(), kPort, kLifetime, PCP_SILENT_LIMIT_MS, mapping));
    EXPECT_TRUE(DeletePortMapping(mapping));
    fake.Stop();
    std::vector<SFakePcpRequest> requests = fake.Requests();
    // Request 0 is the PCP attempt answered with unsupported version, 1 the NAT-PMP mapping, 2 the
    // address request, 3 the delete.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].bytes, Bytes({0, 2, 0, 0, 0x09, 0x29, 0x09, 0x29, 0, 0, 0, 60}));
    EXPECT_EQ(requests[2].bytes, Bytes({0, 0}));
    // Unlike the PCP delete, the NAT-PMP delete carries suggested port 0 as well as lifetime 0.
    EXPECT_EQ(requests[3].bytes, Bytes({0, 2, 0, 0, 0x09, 0x29, 0, 0, 0, 0, 0, 0}));
}

TEST(PcpPortMap, NothingListensOnTheGateway) {
    // a port nobody listens on: the kernel reports it unreachable, which ends
    // the wait at once; NAT-PMP, on the same port, is not asked
    uint16_t freePort = 0;
    {
        // The fake lives only inside this block; its port number is then used as one that nobody
        // listens on.
        CFakePcpServer fake{SFakePcpConfig()};
        ASSERT_TRUE(fake.Start());
        freePort = fake.Port();
    }
    SPortMapping mapping;
    bool answered = true;
    // Clearing the log limits the searches below to this call's messages.
    g_detailLog.clear();
    EXPECT_FALSE(
        MapPortByPcp(Loopback(), freePort, kPort, kLifetime, PCP_SILENT_LIMIT_MS, mapping, &answered));
    EXPECT_EQ(mapping.method, MAP_METHOD_NONE);
    EXPECT_FALSE(answered);
    std::string port = std::to_string(freePort);
    EXPECT_NE(g_detailLog.find("PcpMap 127.0.0.1:" + port + " port unreachable,nothing listens there"),
              std::string::npos)
        << g_detailLog;
    EXPECT_EQ(g_detailLog.find("NatPmpMap sendto"), std::string::npos) << g_detailLog;
    // An empty gateway list fails too.
    EXPECT_FALSE(MapPortByPcp({}, freePort, kPort, kLifetime, PCP_SILENT_LIMIT_MS, mapping));
}

// Whether a gateway answered at all: what a repeat of the run may rely on.
TEST(PcpPortMap, TellsWhetherAnyGatewayAnswered) {
    using namespace ndtest;
    struct SCase {
        const char* name;
        EFakePcpMode pcp;
        EFakePcpMode natpmp;
        bool answered;
    } cases[] = {
        {"both silent", kPcpSilent, kPcpSilent, false},
        {"only answers that are not ours", kPcpWrongNonce, kPcpWrongSource, false},
        {"PCP refuses the mapping", kPcpError, kPcpSilent, true},
        {"NAT-PMP refuses the mapping", kPcpSilent, kPcpError, true},
        {"PCP maps", kPcpAnswer, kPcpSilent, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        SFakePcpConfig config;
        config.pcpMode = c.pcp;
        config.natpmpMode = c.natpmp;
        CFakePcpServer fake(config);
        ASSERT_TRUE(fake.Start());
        SPortMapping mapping;
        // Starting from the opposite of the expected value shows that the call writes answered in
        // every case.
        bool answered = !c.answered;
        MapPortByPcp(Loopback(), fake.Port(), kPort, kLifetime, PCP_SILENT_LIMIT_MS, mapping, &answered);
        EXPECT_EQ(c.answered, answered);
        // The delete runs whatever the outcome, and its result is ignored.
        DeletePortMapping(mapping);
    }
}

TEST(PcpPortMap, SecondGatewayAnswers) {
    // the first gateway (127.0.0.2) has nobody at the port, the second does
    CFakePcpServer fake{SFakePcpConfig()};
    ASSERT_TRUE(fake.Start());
    SPortMapping mapping;
    ASSERT_TRUE(MapPortByPcp({inet_addr("127.0.0.2"), inet_addr("127.0.0.1")}, fake.Port(), kPort, kLifetime,
                             PCP_SILENT_LIMIT_MS, mapping));
    // The gateway that answered is the one recorded in the mapping.
    EXPECT_EQ(mapping.gatewayIp, inet_addr("127.0.0.1"));
    EXPECT_EQ(mapping.method, MAP_METHOD_PCP);
}

TEST(PcpPortMap, DeleteSentFromTheSignalHandler) {
    struct SCase {
        const char* name;
        ndtest::EFakePcpMode pcp;
    };
    const SCase cases[] = {{"PCP", ndtest::kPcpAnswer}, {"NAT-PMP", ndtest::kPcpUnsuppVersion}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        SFakePcpConfig config;
        config.pcpMode = c.pcp;
        CFakePcpServer fake(config);
        ASSERT_TRUE(fake.Start());
        SPortMapping mapping;
        ASSERT_TRUE(MapPortByPcp(Loopback(), fake.Port(), kPort, kLifetime, PCP_SILENT_LIMIT_MS, mapping));
        uint8_t expected[PCP_MAP_SIZE];
        // The expected bytes come from the same builder the handler path uses, so the comparison
        // checks what was sent, not the format.
        int length = BuildDeleteRequest(mapping, expected, sizeof(expected));
        ASSERT_GT(length, 0);
        // Snapshot taken after the mapping requests, so only the handler's send is counted.
        size_t before = fake.Requests().size();
        StoreMappingDelete(mapping);
        SendMappingDeleteInHandler();
        // cleared: nothing more is sent
        StoreMappingDelete(SPortMapping());
        // After the mapping is cleared with an empty one, a second handler call must send nothing.
        SendMappingDeleteInHandler();
        // Waits up to 100 polls of 10 ms, about one second, for the delete to reach the fake.
        for (int i = 0; i < 100 && fake.Requests().size() == before; ++i) {
            usleep(10000);
        }
        fake.Stop();
        std::vector<SFakePcpRequest> requests = fake.Requests();
        // Exactly one more request proves the send after clearing added nothing.
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().bytes,
                  std::string(reinterpret_cast<const char*>(expected), static_cast<size_t>(length)));
    }
}

}  // namespace
