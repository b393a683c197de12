// The run's STUN classification and its gateway discovery side by side, inside
// a fresh network namespace (netns_run.sh): the host's LAN address is
// 192.168.50.1 on a dead-end link, and the run's gateway is a fake on loopback,
// given as the gateway to use. The fake STUN server holds every answer until
// that gateway has heard an M-SEARCH: a run that searched only after its
// classification would hear no answer in time and read no type (6 or 7). An
// ordering proof, not a stopwatch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/detect_state.h"
#include "natdetect.h"
#include "support/fake_igd.h"
#include "support/fake_stun_server.h"
#include "support/test_support.h"

namespace {

using ndtest::CFakeStunServer;
using ndtest::FakeIgd;
using ndtest::FakeIgdOptions;
using ndtest::SFakeStunConfig;

const int kNoStunAnswer = 6;

class RunOverlap : public ::testing::Test {
protected:
    void SetUp() override {
        // whole IPv4 runs search the LAN: only ever inside the namespace made for it
        if (!ndtest::InTestNamespace()) {
            GTEST_SKIP() << "needs the namespace made by netns_run.sh";
        }
        ASSERT_EQ(0, system("ip route replace default via 192.168.50.2 dev nd0"));
        ASSERT_TRUE(m_gateway.Start(FakeIgdOptions()));
        g_specialGatewayIp = m_gateway.Ip();
        // the services resolve nowhere: the run ends soon after its mapping step
        setenv("NAT_STUN_FALLBACK", "natdetect-nowhere.lab:3478", 1);
        setenv("NAT_STUN_FALLBACK_IP", "", 1);
        setenv("NAT_ADDR_URL", "http://natdetect-nowhere.lab/get_addr", 1);
        setenv("NAT_CONNECT_URL", "http://natdetect-nowhere.lab/tcpconn", 1);
    }

    void TearDown() override { g_specialGatewayIp = 0; }

    // One whole run against stun; its raw code, its detail log in detail.
    int RawNat(const CFakeStunServer& stun, std::string& detail) {
        setenv("NAT_STUN_SERVER", stun.Name().c_str(), 1);
        int nat = 0;
        DetectNat2(nullptr, 0, &nat, detail);
        return g_rawNat;
    }

    FakeIgd m_gateway;
};

TEST_F(RunOverlap, ClassificationAnswersWhileTheGatewayIsSearched) {
    SFakeStunConfig plain;
    CFakeStunServer reference(plain);
    ASSERT_TRUE(reference.Start());
    std::string referenceLog;
    int expected = RawNat(reference, referenceLog);
    reference.Stop();
    ASSERT_LT(expected, kNoStunAnswer) << referenceLog;

    SFakeStunConfig held;
    FakeIgd& gateway = m_gateway;
    size_t searchesBefore = gateway.SsdpRequests().size();
    held.holdUntil = [&gateway, searchesBefore] { return gateway.SsdpRequests().size() > searchesBefore; };
    CFakeStunServer stun(held);
    ASSERT_TRUE(stun.Start());
    std::string detail;
    EXPECT_EQ(expected, RawNat(stun, detail)) << detail;
    EXPECT_GT(stun.Count(ndtest::kReqTest1), 0);
    // the raw code's line, and the search's, whatever their order
    EXPECT_NE(std::string::npos, detail.find(",rawNat = " + std::to_string(expected))) << detail;
    EXPECT_NE(std::string::npos, detail.find("DoUpnp begin port = ")) << detail;
    stun.Stop();
}

}  // namespace
