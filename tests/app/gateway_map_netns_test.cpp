// The run's mapping step (MapPortOnGateway) and the hint it leaves, inside a
// fresh network namespace (Search runs the route probe and follows nested
// NAT): the home gateway is a fake on loopback, given as the gateway to use,
// with a fake PCP / NAT-PMP server on its port 5351 or none; a second UPnP
// level, when the home gateway reports a private WAN address, is a fake on
// 10.0.0.1 (held by the namespace's dead-end link).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/detect_pcp.h"
#include "app/detect_run.h"
#include "base/detect_state.h"
#include "support/fake_igd.h"
#include "support/fake_pcp_server.h"
#include "support/test_support.h"

namespace {

using ndtest::CFakePcpServer;
using ndtest::FakeIgd;
using ndtest::FakeIgdOptions;
using ndtest::SFakePcpConfig;

FakeIgdOptions Gateway(const std::string& address, const std::string& externalIp, bool failAdd) {
    FakeIgdOptions options;
    options.address = address;
    options.externalIp = externalIp;
    options.failAdd = failAdd;
    options.services = {"urn:schemas-upnp-org:service:WANIPConnection:1"};
    return options;
}

TEST(MapPortOnGateway, HintOnlyWhenNoMethodMappedThePort) {
    // Search multicasts and runs traceroute: only ever inside the namespace made for it
    if (!ndtest::InTestNamespace()) {
        GTEST_SKIP() << "needs the namespace made by netns_run.sh";
    }
    struct Case {
        const char* name;
        bool twoLevels;  // the home gateway reports a private WAN address
        bool pcp;        // a PCP server maps the port at the home gateway
        int hint;
        int method;
        int levels;
    } cases[] = {
        {"UPnP fails at the second level, PCP maps", true, true, HINT_NONE, MAP_METHOD_PCP, 2},
        {"UPnP fails at the second level, nothing else", true, false, HINT_UPNP_LEVELS, MAP_METHOD_NONE, 2},
        {"UPnP fails at one level, PCP maps", false, true, HINT_NONE, MAP_METHOD_PCP, 1},
        {"UPnP fails at one level, nothing else", false, false, HINT_UPNP_NO_MAPPING, MAP_METHOD_NONE, 1},
    };
    uint16_t port = 40030;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_upnpLevels = 1;
        g_iLocalIP = inet_addr("192.168.1.10");
        g_runReport = SRunReport();
        // home: refuses the mapping itself at one level; passes it on at two
        FakeIgd home;
        ASSERT_TRUE(home.Start(Gateway("", c.twoLevels ? "10.0.0.5" : "5.6.7.2", !c.twoLevels)));
        FakeIgd outer;
        ASSERT_TRUE(outer.Start(Gateway("10.0.0.1", "5.6.7.2", true)));
        std::unique_ptr<CFakePcpServer> pcp;
        if (c.pcp) {
            SFakePcpConfig config;
            config.address = home.Address();
            config.port = 5351;
            pcp.reset(new CFakePcpServer(config));
            ASSERT_TRUE(pcp->Start());
        }
        g_specialGatewayIp = home.Ip();
        int hint = HINT_NONE;
        EXPECT_EQ(1, MapPortOnGateway(port, hint));
        EXPECT_EQ(c.levels, g_upnpLevels);
        EXPECT_EQ(c.hint, hint);
        EXPECT_EQ(c.method, g_runReport.mapMethod);
        DeleteRunMapping();
        g_specialGatewayIp = 0;
        ++port;
    }
}

}  // namespace
