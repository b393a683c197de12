// Search, the walk out through nested NAT, inside a fresh network namespace
// (Search always runs the route probe): the first gateway is a fake on
// loopback given by the caller, the further levels are fakes on the ".1" of
// each inner router's private WAN network (10.0.0.1, 10.1.0.1, 10.2.0.1, held
// by the namespace's dead-end links). The probe finds no router here, so every
// further level is the ".1" guess.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/detect_state.h"
#include "base/log.h"
#include "support/fake_igd.h"
#include "support/test_support.h"
#include "upnp/upnp.h"

namespace {

using ndtest::FakeIgd;
using ndtest::FakeIgdOptions;

class NestedSearch : public ::testing::Test {
protected:
    void SetUp() override {
        // Search multicasts and runs traceroute: only ever inside the namespace made for it
        if (!ndtest::InTestNamespace()) {
            GTEST_SKIP() << "needs the namespace made by netns_run.sh";
        }
        g_upnpLevels = 7;
        g_finalRouterWanIp = inet_addr("9.9.9.9");
        g_iLocalIP = inet_addr("192.168.1.10");
    }
    // Starts a fake gateway on address (empty: loopback) reporting externalIp.
    FakeIgd& Gateway(const std::string& address, const std::string& externalIp, bool failAdd = false) {
        FakeIgdOptions options;
        options.address = address;
        options.externalIp = externalIp;
        options.failAdd = failAdd;
        options.services = {"urn:schemas-upnp-org:service:WANIPConnection:1"};
        m_gateways.push_back(std::make_unique<FakeIgd>());
        EXPECT_TRUE(m_gateways.back()->Start(options)) << address;
        return *m_gateways.back();
    }
    std::string Client(const FakeIgd& gateway) {
        auto mappings = gateway.Mappings();
        return mappings.empty() ? std::string() : mappings[0].client;
    }
    std::vector<std::unique_ptr<FakeIgd>> m_gateways;
};

TEST_F(NestedSearch, SecondLevelThroughTheGuessedGateway) {
    FakeIgd& home = Gateway("", "10.0.0.5");
    FakeIgd& outer = Gateway("10.0.0.1", "5.6.7.2");
    CUpnp upnp;
    EXPECT_EQ(0, upnp.Search(40020, 40020, home.Ip(), false));
    EXPECT_EQ("192.168.1.10", Client(home));
    EXPECT_EQ("10.0.0.5", Client(outer));
    EXPECT_EQ(1u, outer.SsdpRequests().size() / 2);  // one pass, ended by its first answer
    EXPECT_EQ(2, g_upnpLevels);
    EXPECT_EQ(inet_addr("5.6.7.2"), g_finalRouterWanIp);
}

TEST_F(NestedSearch, StopsAfterTheFourthLevel) {
    FakeIgd& home = Gateway("", "10.0.0.5");
    Gateway("10.0.0.1", "10.1.0.5");
    Gateway("10.1.0.1", "10.2.0.5");
    FakeIgd& fourth = Gateway("10.2.0.1", "10.3.0.5");
    CUpnp upnp;
    EXPECT_EQ(0, upnp.Search(40021, 40021, home.Ip(), false));
    EXPECT_EQ("10.2.0.5", Client(fourth));
    EXPECT_EQ(4, g_upnpLevels);
    EXPECT_EQ(inet_addr("10.3.0.5"), g_finalRouterWanIp);
}

TEST_F(NestedSearch, FailedFirstPassLeavesTheStateAlone) {
    FakeIgd& home = Gateway("", "10.0.0.5", true);
    FakeIgd& outer = Gateway("10.0.0.1", "5.6.7.2");
    CUpnp upnp;
    EXPECT_EQ(1, upnp.Search(40022, 40022, home.Ip(), false));
    EXPECT_TRUE(outer.SsdpRequests().empty());
    EXPECT_EQ(7, g_upnpLevels);
    EXPECT_EQ(inet_addr("9.9.9.9"), g_finalRouterWanIp);
}

TEST_F(NestedSearch, FailedOuterPassCountsTheLevel) {
    FakeIgd& home = Gateway("", "10.0.0.5");
    Gateway("10.0.0.1", "5.6.7.2", true);
    CUpnp upnp;
    EXPECT_EQ(1, upnp.Search(40023, 40023, home.Ip(), false));
    EXPECT_EQ(2, g_upnpLevels);
    EXPECT_EQ(inet_addr("9.9.9.9"), g_finalRouterWanIp);
}

}  // namespace
