// One mapping pass (DoUpnp) with the gateway given by the caller, against fake
// gateways on loopback: the traffic it sends, how it reads each kind of device,
// the sweep of stale mappings, the judgement of the wanted port, and gateways
// that misbehave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base_time.h"
#include "base/log.h"
#include "support/fake_igd.h"
#include "upnp/upnp.h"

namespace {

using ndtest::FakeIgd;
using ndtest::FakeIgdOptions;
using ndtest::FakeMapping;

const char* const kIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char* const kPpp1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const char* const kClient = "192.168.1.10";
const uint16_t kPort = 5000;

std::string Search(const char* st) {
    return std::string(
               "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
               "6\r\nST: ") +
           st + "\r\n\r\n";
}

// "GET" or the SOAP action of each HTTP request, in order.
std::vector<std::string> Actions(const FakeIgd& igd) {
    std::vector<std::string> actions;
    for (const std::string& request : igd.HttpRequests()) {
        size_t hash = request.find('#');
        if (request.compare(0, 4, "GET ") == 0) {
            actions.push_back("GET");
        } else if (hash != std::string::npos) {
            actions.push_back(request.substr(hash + 1, request.find('"', hash) - hash - 1));
        }
    }
    return actions;
}

FakeMapping Mapping(uint16_t port, const std::string& client, const std::string& description,
                    bool listed = true) {
    FakeMapping m;
    m.externalPort = port;
    m.internalPort = port;
    m.client = client;
    m.description = description;
    m.lease = 60;
    m.listed = listed;
    return m;
}

std::string Tagged(int64_t secondsAgo) {
    return "qptest_1.0.30_" + std::to_string(static_cast<uint32_t>(GetUnixTime(false) - secondsAgo));
}

int Pass(CUpnp& upnp, const std::vector<const FakeIgd*>& igds, bool forceRenew = false) {
    std::set<std::string> gateways;
    for (const FakeIgd* igd : igds) {
        gateways.insert(igd->Address());
    }
    upnp.m_internalPort = kPort;
    upnp.m_externalPort = kPort;
    upnp.m_forceRenew = forceRenew;
    return upnp.DoUpnp(inet_addr(kClient), &gateways);
}

std::vector<uint16_t> Ports(const std::vector<FakeMapping>& mappings) {
    std::vector<uint16_t> ports;
    for (const FakeMapping& m : mappings) {
        ports.push_back(m.externalPort);
    }
    return ports;
}

TEST(DoUpnp, MapsThePortWithTheExpectedTraffic) {
    FakeIgdOptions options;
    options.services = {kIp1};
    FakeIgd igd;
    ASSERT_TRUE(igd.Start(options));
    CUpnp upnp;
    g_detailLog.clear();
    ASSERT_EQ(0, Pass(upnp, {&igd}));

    EXPECT_EQ((std::vector<std::string>{Search(kPpp1), Search(kIp1)}), igd.SsdpRequests());
    EXPECT_EQ((std::vector<std::string>{"GET", "GetExternalIPAddress", "GetGenericPortMappingEntry",
                                        "GetSpecificPortMappingEntry", "AddPortMapping"}),
              Actions(igd));
    std::string hostPort = igd.Address() + ":" + std::to_string(igd.HttpPort());
    EXPECT_EQ("GET /rootDesc.xml HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n", igd.HttpRequests()[0]);
    auto mappings = igd.Mappings();
    ASSERT_EQ(1u, mappings.size());
    EXPECT_EQ(kPort, mappings[0].externalPort);
    EXPECT_EQ(kClient, mappings[0].client);
    EXPECT_EQ(inet_addr("5.6.7.2"), upnp.m_externalIp);
    EXPECT_EQ(inet_addr(kClient), upnp.m_localIp);
    EXPECT_NE(std::string::npos,
              g_detailLog.find(
                  "DoUpnp begin port = 5000,m_localIp = 192.168.1.10,gateway = " + igd.Address() + " \n"));
    EXPECT_NE(std::string::npos,
              g_detailLog.find("router ip = " + igd.Address() + ",external ip = 5.6.7.2\n"));
    EXPECT_NE(std::string::npos, g_detailLog.find("DoUpnp end result = 0,taketime = "));
}

TEST(DoUpnp, EachKindOfDevice) {
    struct Case {
        const char* name;
        const char* fixture;
        std::vector<std::string> services;
        FakeIgdOptions::LengthStyle style;
        const char* location;
        int result;
        const char* target;  // request target of the add
        const char* st;      // service type of the add
    } cases[] = {
        {"IGD v2", "igd_v2.xml", {kIp1}, FakeIgdOptions::kContentLength, "", 0, "/ctl/IPConn2", kIp1},
        {"PPP listed before IP, both announced",
         "igd_ppp_then_ip.xml",
         {kIp1, kPpp1},
         FakeIgdOptions::kContentLength,
         "",
         0,
         "/upnp/control/WANIPConn1",
         kPpp1},
        {"PPP only",
         "igd_ppp_only.xml",
         {kPpp1},
         FakeIgdOptions::kContentLength,
         "",
         0,
         "/upnp/control/WANPPPConn1",
         kPpp1},
        {"relative control URL under URLBase",
         "igd_relative_urlbase.xml",
         {kIp1},
         FakeIgdOptions::kContentLength,
         "",
         0,
         "/igd/upnp/control/WANIPConn1",
         kIp1},
        {"relative control URL, no URLBase",
         "igd_relative_no_urlbase.xml",
         {kIp1},
         FakeIgdOptions::kContentLength,
         "http://%s:%d/dev/desc.xml",
         0,
         "/dev/control/ip",
         kIp1},
        {"lower-case content-length",
         "igd_v1.xml",
         {kIp1},
         FakeIgdOptions::kLowerCaseLength,
         "",
         0,
         "/ctl/IPConn",
         kIp1},
        {"no Content-Length", "igd_v1.xml", {kIp1}, FakeIgdOptions::kNoLength, "", 0, "/ctl/IPConn", kIp1},
        {"mixed versions",
         "igd_mixed_versions.xml",
         {kIp1},
         FakeIgdOptions::kContentLength,
         "",
         1,
         nullptr,
         nullptr},
        {"no WAN connection service",
         "igd_no_wan_service.xml",
         {kIp1},
         FakeIgdOptions::kContentLength,
         "",
         1,
         nullptr,
         nullptr},
        {"description larger than the response buffer",
         nullptr,
         {kIp1},
         FakeIgdOptions::kContentLength,
         "",
         1,
         nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIgdOptions options;
        options.description = c.fixture != nullptr
                                  ? ndtest::ReadUpnpFixture(c.fixture)
                                  : "<!--" + std::string(9000, 'p') + "-->" + options.description;
        options.services = c.services;
        options.lengthStyle = c.style;
        options.location = c.location;
        options.holdOpenMs = c.style == FakeIgdOptions::kContentLength ? 0 : 3000;
        FakeIgd igd;
        ASSERT_TRUE(igd.Start(options));
        CUpnp upnp;
        EXPECT_EQ(c.result, Pass(upnp, {&igd}));
        auto adds = igd.SoapRequests("AddPortMapping");
        if (c.target == nullptr) {
            EXPECT_TRUE(adds.empty());
            continue;
        }
        ASSERT_EQ(1u, adds.size());
        EXPECT_EQ(0u, adds[0].find(std::string("POST ") + c.target + " HTTP/1.1\r\n"));
        EXPECT_NE(std::string::npos,
                  adds[0].find(std::string("SOAPACTION: \"") + c.st + "#AddPortMapping\""));
    }
}

TEST(DoUpnp, SweepDeletesOnlyStaleTaggedMappings) {
    FakeIgd igd;
    ASSERT_TRUE(igd.Start(FakeIgdOptions()));
    // the gateway closes the gap after each delete, so every deleted entry is
    // followed by one the sweep keeps
    igd.SetMappings({
        Mapping(7001, kClient, Tagged(60)),                   // stale: deleted
        Mapping(7002, kClient, Tagged(30)),                   // fresh: kept
        Mapping(7003, kClient, Tagged(-100)),                 // add time in the future: deleted
        Mapping(7004, "192.168.1.11", "Transmission"),        // not ours: kept
        Mapping(7005, "192.168.1.11", "qptest_1.0.30"),       // our tag without a time: deleted
        Mapping(7006, "192.168.1.11", "qpnet"),               // not a sweep candidate: kept
        Mapping(7007, "192.168.1.11", "qptest"),              // deleted
        Mapping(7008, "192.168.1.11", "qptestnounderscore"),  // kept
    });
    CUpnp upnp;
    ASSERT_EQ(0, Pass(upnp, {&igd}));
    EXPECT_EQ((std::vector<uint16_t>{7002, 7004, 7006, 7008, kPort}), Ports(igd.Mappings()));
    EXPECT_EQ(5u, igd.SoapRequests("GetGenericPortMappingEntry").size());
}

TEST(DoUpnp, EntryMovedIntoTheGapIsNotLookedAtAgain) {
    FakeIgd igd;
    ASSERT_TRUE(igd.Start(FakeIgdOptions()));
    igd.SetMappings({Mapping(7001, kClient, Tagged(120)), Mapping(7002, kClient, Tagged(90))});
    CUpnp upnp;
    ASSERT_EQ(0, Pass(upnp, {&igd}));
    EXPECT_EQ((std::vector<uint16_t>{7002, kPort}), Ports(igd.Mappings()));
}

TEST(DoUpnp, JudgingTheWantedPort) {
    struct Case {
        const char* name;
        FakeMapping existing;
        bool forceRenew;
        int result;
        bool deleted;  // a delete was sent for the wanted port
        bool added;
        const char* client;  // client at the wanted port afterwards
    } cases[] = {
        {"another client, foreign description", Mapping(kPort, "192.168.1.11", "Transmission"), false, 4,
         false, false, "192.168.1.11"},
        {"fresh tagged mapping of another client", Mapping(kPort, "192.168.1.11", Tagged(10)), false, 4,
         false, false, "192.168.1.11"},
        {"this client, foreign description", Mapping(kPort, kClient, "Transmission"), false, 0, true, true,
         kClient},
        {"fresh tagged mapping of this client", Mapping(kPort, kClient, Tagged(10)), false, 0, true, true,
         kClient},
        {"qpnet of another client", Mapping(kPort, "192.168.1.11", "qpnet"), false, 0, true, true, kClient},
        {"exactly our tag, unlisted, for this client", Mapping(kPort, kClient, "qptest_1.0.30", false), false,
         0, false, false, kClient},
        {"the same, renewal forced", Mapping(kPort, kClient, "qptest_1.0.30", false), true, 0, true, true,
         kClient},
        {"exactly our tag, unlisted, for another client",
         Mapping(kPort, "192.168.1.11", "qptest_1.0.30", false), false, 0, true, true, kClient},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIgd igd;
        ASSERT_TRUE(igd.Start(FakeIgdOptions()));
        igd.SetMappings({c.existing});
        CUpnp upnp;
        EXPECT_EQ(c.result, Pass(upnp, {&igd}, c.forceRenew));
        EXPECT_EQ(c.deleted, !igd.SoapRequests("DeletePortMapping").empty());
        EXPECT_EQ(c.added, !igd.SoapRequests("AddPortMapping").empty());
        auto mappings = igd.Mappings();
        ASSERT_EQ(1u, mappings.size());
        EXPECT_EQ(c.client, mappings[0].client);
        if (c.added) {
            EXPECT_EQ(0u, mappings[0].description.find("qptest_1.0.30_"));
        }
    }
}

TEST(DoUpnp, FailedAddGoesOnWithTheNextAnswer) {
    FakeIgdOptions options;
    options.description = ndtest::ReadUpnpFixture("igd_ppp_then_ip.xml");
    options.failAddFor = kPpp1;  // the first answer (PPP) fails, the IP answer succeeds
    FakeIgd igd;
    ASSERT_TRUE(igd.Start(options));
    CUpnp upnp;
    EXPECT_EQ(0, Pass(upnp, {&igd}));
    EXPECT_EQ(2u, igd.SoapRequests("AddPortMapping").size());
    EXPECT_EQ(1u, igd.Mappings().size());
}

TEST(DoUpnp, SameGatewayIsHandledOncePerServiceType) {
    FakeIgdOptions options;
    options.failAdd = true;
    FakeIgd igd;
    ASSERT_TRUE(igd.Start(options));
    CUpnp upnp;
    EXPECT_EQ(1, Pass(upnp, {&igd}));
    // two cycles of two searches, each answered; one description per service type
    EXPECT_EQ(4u, igd.SsdpRequests().size());
    std::vector<std::string> actions = Actions(igd);
    EXPECT_EQ(2, std::count(actions.begin(), actions.end(), "GET"));
    EXPECT_EQ(2, std::count(actions.begin(), actions.end(), "AddPortMapping"));
}

TEST(DoUpnp, AnswerNamingAThirdHostIsNotFollowed) {
    FakeIgd third;
    ASSERT_TRUE(third.Start(FakeIgdOptions()));
    FakeIgdOptions options;
    options.location = "http://" + third.Address() + ":" + std::to_string(third.HttpPort()) + "/rootDesc.xml";
    FakeIgd device;
    ASSERT_TRUE(device.Start(options));
    CUpnp upnp;
    EXPECT_EQ(1, Pass(upnp, {&device}));
    EXPECT_TRUE(third.HttpRequests().empty());
    EXPECT_TRUE(device.HttpRequests().empty());
}

TEST(DoUpnp, NoGatewayToSearch) {
    CUpnp upnp;
    std::set<std::string> none;
    g_detailLog.clear();
    EXPECT_EQ(3, upnp.DoUpnp(inet_addr(kClient), &none));
    EXPECT_NE(std::string::npos, g_detailLog.find("DoUpnp ip 192.168.1.10,no gateway\n"));
    EXPECT_NE(std::string::npos, g_detailLog.find("DoUpnp end result = 3,taketime = "));
}

TEST(DoUpnp, SweepStopsAtItsBound) {
    FakeIgdOptions options;
    options.answerEveryIndex = true;
    FakeIgd igd;
    ASSERT_TRUE(igd.Start(options));
    CUpnp upnp;
    EXPECT_EQ(0, Pass(upnp, {&igd}));
    EXPECT_EQ(static_cast<size_t>(UPNP_SWEEP_MAX_ENTRIES),
              igd.SoapRequests("GetGenericPortMappingEntry").size());
}

TEST(DoUpnp, GatewayThatNeverFallsSilentCannotHoldThePass) {
    FakeIgdOptions options;
    options.ssdpRepeatMs = 900;  // answers again every 0.9 s, forever
    options.failAdd = true;
    options.services = {kIp1};
    FakeIgd igd;
    ASSERT_TRUE(igd.Start(options));
    CUpnp upnp;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, Pass(upnp, {&igd}));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(seconds.count(), 40);            // generous: two cycles of a few seconds each
    EXPECT_EQ(4u, igd.SsdpRequests().size());  // the second cycle ran too
}

// Shapes of real routers: a description sent chunked, value tags with
// attributes, a router that keeps only permanent leases.
TEST(DoUpnp, RoutersAsFoundInTheField) {
    struct Case {
        const char* name;
        int chunk;
        bool attributes;
        bool permanentOnly;
        std::vector<FakeMapping> before;
        int result;
        std::vector<uint16_t> after;  // external ports mapped afterwards
        size_t adds;                  // AddPortMapping requests
        int lease;                    // lease of the mapping at kPort
    } cases[] = {
        {"chunked description", 64, false, false, {}, 0, {kPort}, 1, 60},
        {"chunked description in 7-byte chunks", 7, false, false, {}, 0, {kPort}, 1, 60},
        {"attributes: a stale tagged mapping is swept, the free port mapped",
         0,
         true,
         false,
         {Mapping(6000, kClient, Tagged(120))},
         0,
         {kPort},
         1,
         60},
        {"attributes: the port of another client is left alone",
         0,
         true,
         false,
         {Mapping(kPort, "192.168.1.99", "other-app")},
         4,
         {kPort},
         0,
         60},
        {"attributes: our own mapping, not listed by index, is kept",
         0,
         true,
         false,
         {Mapping(kPort, kClient, "qptest_1.0.30", false)},
         0,
         {kPort},
         0,
         60},
        {"only permanent leases: added again with lease 0", 0, false, true, {}, 0, {kPort}, 2, 0},
        {"all at once", 16, true, true, {Mapping(6000, kClient, Tagged(120))}, 0, {kPort}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIgdOptions options;
        options.services = {kIp1};
        options.descriptionChunk = c.chunk;
        options.valueAttributes = c.attributes;
        options.onlyPermanentLeases = c.permanentOnly;
        FakeIgd igd;
        ASSERT_TRUE(igd.Start(options));
        igd.SetMappings(c.before);
        CUpnp upnp;
        g_detailLog.clear();
        EXPECT_EQ(c.result, Pass(upnp, {&igd}));
        EXPECT_EQ(inet_addr("5.6.7.2"), upnp.m_externalIp);
        auto mappings = igd.Mappings();
        EXPECT_EQ(c.after, Ports(mappings));
        EXPECT_EQ(c.adds, igd.SoapRequests("AddPortMapping").size());
        if (!mappings.empty()) {
            EXPECT_EQ(c.lease, mappings[0].lease);
        }
        if (c.adds > 0 && !mappings.empty()) {
            // the mapping keeps its tagged description, so a later run's sweep finds it
            EXPECT_EQ(0u, mappings[0].description.find("qptest_1.0.30_"));
            EXPECT_EQ(kClient, mappings[0].client);
        }
        if (c.permanentOnly) {
            EXPECT_NE(
                std::string::npos,
                g_detailLog.find("AddPortMapping only permanent leases (725), adding again with lease 0"));
        }
    }
}

// Sets one of the client's limits (g_ssdpCycleLimitMs, g_upnpPassLimitMs) for
// a test and restores it when the test ends.
struct ScopedLimit {
    ScopedLimit(int& limit, int ms) : m_limit(limit), m_old(limit) { limit = ms; }
    ~ScopedLimit() { m_limit = m_old; }
    int& m_limit;
    int m_old;
};

// Two slow gateways that refuse the mapping answer first; a working one
// answers a little later. Handling the slow ones takes longer than a search
// cycle's cap: the working gateway's answers, queued meanwhile, are still
// handled, and the pass maps the port there.
TEST(DoUpnp, SlowFailingGatewaysAheadOfAWorkingOne) {
    ScopedLimit limit(g_ssdpCycleLimitMs, 1000);
    FakeIgdOptions slow;
    slow.failAdd = true;
    slow.answerDelayMs = 150;  // five exchanges: about 0.75 s per answer handled
    FakeIgd first;
    FakeIgd second;
    ASSERT_TRUE(first.Start(slow));
    ASSERT_TRUE(second.Start(slow));
    FakeIgdOptions working;
    working.ssdpDelayMs = 200;
    FakeIgd third;
    ASSERT_TRUE(third.Start(working));
    CUpnp upnp;
    EXPECT_EQ(0, Pass(upnp, {&first, &second, &third}));
    EXPECT_EQ(std::vector<uint16_t>{kPort}, Ports(third.Mappings()));
    EXPECT_EQ(1u, third.SoapRequests("AddPortMapping").size());
}

// A LAN device that answers every search with a few hundred datagrams (here
// the answer of a media renderer; searched like a gateway, as the LAN guesses
// may name any device) beside a working gateway that answers a little later:
// the flood must not keep the gateway's answer from being read.
TEST(DoUpnp, GatewayIsHeardThroughADeviceThatFloodsTheSearcher) {
    FakeIgd flood;
    ASSERT_TRUE(flood.Start(FakeIgdOptions::FloodingDevice(400)));
    FakeIgdOptions working;
    working.ssdpDelayMs = 100;  // routers wait a random time up to MX before answering
    FakeIgd router;
    ASSERT_TRUE(router.Start(working));
    CUpnp upnp;
    EXPECT_EQ(0, Pass(upnp, {&flood, &router}));
    EXPECT_EQ(std::vector<uint16_t>{kPort}, Ports(router.Mappings()));
}

// Another device that sends to the port a gateway is searched from (a scan,
// or a flood aimed at it) is kept out by the kernel: the pass never reads it.
TEST(DoUpnp, GatewaysSocketHearsThatGatewayAlone) {
    FakeIgdOptions refusing;
    refusing.failAdd = true;  // the pass goes on through both cycles
    refusing.services = {kIp1};
    FakeIgd router;
    ASSERT_TRUE(router.Start(refusing));
    std::thread intruder([&router] {
        for (int i = 0; i < 100 && router.SsdpSourcePorts().empty(); ++i) {
            usleep(10000);
        }
        std::vector<uint16_t> ports = router.SsdpSourcePorts();
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr("127.0.0.1");  // the pass searches from the loopback address
        to.sin_port = htons(ports.empty() ? 9 : ports[0]);
        // a well-formed answer naming the sender itself, which the pass would take
        std::string answer = "HTTP/1.1 200 OK\r\nST: " + std::string(kIp1) +
                             "\r\nLOCATION: http://127.0.0.1:9/rootDesc.xml\r\n\r\n";
        for (int i = 0; i < 20; ++i) {
            sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
        close(fd);
    });
    CUpnp upnp;
    g_detailLog.clear();
    EXPECT_EQ(1, Pass(upnp, {&router}));
    intruder.join();
    EXPECT_EQ(std::string::npos, g_detailLog.find("recvfrom 127.0.0.1 ="));
    EXPECT_NE(std::string::npos, g_detailLog.find("recvfrom " + router.Address() + " ="));
}

// A device that floods the searcher with answers naming descriptions of its
// own, each of which it serves so slowly that every exchange runs into its
// time limit: the pass ends at its own limit, not after all of them.
TEST(DoUpnp, PassEndsAtItsLimit) {
    ScopedLimit limit(g_upnpPassLimitMs, 1500);
    FakeIgdOptions slow;
    slow.services = {kIp1};
    slow.location = "http://%s:%d/desc%n.xml";
    slow.ssdpCopies = 5;
    slow.trickleMs = 50;
    FakeIgd device;
    ASSERT_TRUE(device.Start(slow));
    CUpnp upnp;
    g_detailLog.clear();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, Pass(upnp, {&device}));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(seconds.count(), 10);  // generous: the five slow exchanges alone take 20 s
    EXPECT_EQ(1u, device.HttpRequests().size());
    EXPECT_NE(std::string::npos, g_detailLog.find("DoUpnp pass limit of 1500 ms reached"));
}

}  // namespace
