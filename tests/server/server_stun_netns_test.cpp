// The STUN service on two addresses of each family at once, in a namespace of
// its own (lab/netns_run.sh gives it 2001:db8:8::10 and ::11 on a dead end):
// IPv6 answers come from the IPv6 sockets and name IPv6 addresses, IPv4 ones
// go on beside them, and the server's own IPv6 address is never answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "server_fixture.h"
#include "stun_service_util.h"
#include "support/test_support.h"

using namespace ndserver;
using namespace stunservice;

namespace {

const char kA6[] = "2001:db8:8::10";
const char kB6[] = "2001:db8:8::11";
const uint16_t kPort = 3478;
const uint16_t kAltPort = 3479;
const int kWaitMs = 2000;

class ServerStunNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // the two IPv6 addresses exist only inside the namespace made for it
        if (!ndtest::InTestNamespace()) {
            GTEST_SKIP() << "needs the namespace made by netns_run.sh";
        }
        ASSERT_TRUE(m_server.Start({"--stun-address", kA6, "--stun-address", "127.0.0.2", "--stun-address",
                                    kB6, "--stun-address", "127.0.0.3"},
                                   {}, {}));
    }
    CServerProcess m_server;
};

TEST_F(ServerStunNetnsTest, BothFamiliesOnTheirOwnSockets) {
    EXPECT_NE(std::string::npos,
              m_server.Log().find("STUN answering on 2001:db8:8::10 and 2001:db8:8::11, UDP "
                                  "ports 3478 and 3479"));
    CUdpClient client6("::1");
    const std::string request = Request(true, Change(ChangeIpFlag | ChangePortFlag));
    ASSERT_TRUE(client6.SendTo(kA6, kPort, request));
    SReceived answer = client6.Receive(kWaitMs);
    ASSERT_TRUE(answer.m_arrived);
    EXPECT_EQ(kB6, answer.m_from);
    EXPECT_EQ(kAltPort, answer.m_fromPort);
    SReadAnswer a = ReadAnswer(answer.m_bytes);
    EXPECT_EQ(AddressValue("::1", client6.Port()), a.Value(MappedAddress));
    EXPECT_EQ(AddressValue(kB6, kAltPort), a.Value(ResponseOrigin));
    EXPECT_EQ(AddressValue(kB6, kAltPort), a.Value(OtherAddress));
    // XOR-MAPPED-ADDRESS: port and address exclusive-or'd with cookie and identifier
    std::string xored = a.Value(XorMappedAddress);
    ASSERT_EQ(20u, xored.size());
    for (size_t i = 0; i < 16; ++i) {
        xored[4 + i] = static_cast<char>(xored[4 + i] ^ request[4 + i]);
    }
    xored[2] = static_cast<char>(xored[2] ^ request[4]);
    xored[3] = static_cast<char>(xored[3] ^ request[5]);
    EXPECT_EQ(AddressValue("::1", client6.Port()), xored);

    // classic over IPv6: MAPPED-ADDRESS of family 2
    ASSERT_TRUE(client6.SendTo(kB6, kAltPort, Request(false, Change(0))));
    answer = client6.Receive(kWaitMs);
    ASSERT_TRUE(answer.m_arrived);
    a = ReadAnswer(answer.m_bytes);
    EXPECT_EQ(AddressValue("::1", client6.Port()), a.Value(MappedAddress));
    EXPECT_EQ(AddressValue(kA6, kPort), a.Value(ChangedAddress));

    CUdpClient client4("127.0.0.1");
    ASSERT_TRUE(client4.SendTo("127.0.0.3", kPort, Request(false, Change(ChangeIpFlag))));
    answer = client4.Receive(kWaitMs);
    ASSERT_TRUE(answer.m_arrived);
    EXPECT_EQ("127.0.0.2", answer.m_from);
    EXPECT_EQ(kPort, answer.m_fromPort);

    CUdpClient own(kB6);
    ASSERT_TRUE(own.SendTo(kA6, kPort, Request(true, Change(0))));
    EXPECT_FALSE(own.Receive(300).m_arrived);
    EXPECT_EQ(0, m_server.Stop(SIGTERM));
    EXPECT_NE(std::string::npos, m_server.Log().find("source never answered 1 (last 2001:db8:8::11)"))
        << m_server.Log();
}

}  // namespace
