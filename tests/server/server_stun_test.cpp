// The real natdetect-server's STUN service on loopback (127.0.0.2 and
// 127.0.0.3, a client on 127.0.0.1): natdetect's own NAT test against it,
// every socket answering from the address it names, answers only to the
// source, the budget and the counts in the log, STUN beside the HTTP
// services, and the settings it refuses to start with.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "stun/nat_test.h"
#include "stun_service_util.h"

using namespace ndserver;
using namespace stunservice;

namespace {

const char kA[] = "127.0.0.2";
const char kB[] = "127.0.0.3";
const char kClient[] = "127.0.0.1";
const int kWaitMs = 2000;
// A shorter wait used wherever the test expects nothing to arrive, so each check for silence costs
// about 300 ms rather than the full two seconds.
const int kSilenceMs = 300;

// A UDP port that was free on every address a moment ago, other than avoid.
uint16_t FreeUdpPort(uint16_t avoid = 0) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        CUdpClient probe("0.0.0.0");
        const uint16_t port = probe.Port();
        if (port != avoid) {
            return port;
        }
    }
    // Twenty collisions in a row give 0, which SetUp rejects.
    return 0;
}

class ServerStunTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_port = FreeUdpPort();
        // The alternate port must differ from the main one, since the server refuses two equal
        // ports (see the "must differ" case below).
        m_altPort = FreeUdpPort(m_port);
        ASSERT_NE(0, m_port);
        ASSERT_NE(0, m_altPort);
    }
    std::vector<std::string> StunArgs(std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"--stun-address",  kA,
                                         "--stun-address",  kB,
                                         "--stun-port",     std::to_string(m_port),
                                         "--stun-alt-port", std::to_string(m_altPort)};
        // Extra options go after the four STUN pairs, so a test can add budget or metrics settings
        // without repeating them.
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // STUN alone: no listener, no key in the environment
    bool StartStunAlone(const std::vector<std::string>& more = {}) {
        return m_server.Start(StunArgs(more), {}, {});
    }
    // the server's address and port of socket index (bit 0 the other address, bit 1 the alternate port)
    const char* Address(int socket) const { return (socket & 1) ? kB : kA; }
    // Socket indices 0 to 3 map to A:port, B:port, A:alt and B:alt.
    uint16_t PortOf(int socket) const { return (socket & 2) ? m_altPort : m_port; }

    uint16_t m_port = 0;
    uint16_t m_altPort = 0;
    CServerProcess m_server;
};

TEST_F(ServerStunTest, StunAloneNeedsNoKeyAndNatdetectsTestReadsItAsOpen) {
    ASSERT_TRUE(StartStunAlone());
    EXPECT_NE(std::string::npos, m_server.Log().find("STUN alone (no HTTP listener, no signing key)"));
    EXPECT_NE(std::string::npos,
              m_server.Log().find("STUN answering on 127.0.0.2 and 127.0.0.3, UDP ports " +
                                  std::to_string(m_port) + " and " + std::to_string(m_altPort)));
    // the mapped address 127.0.0.1 is the host's own, and the answer from the
    // other address arrives: open internet, as with coturn on loopback
    StunAddress4 server = {m_port, 0x7F000002};
    bool preservePort = false;
    StunAddress4 source = {0, 0x7F000001};
    // Open internet is expected because the mapped address is a local one and the answer from the
    // other address gets through on loopback.
    EXPECT_EQ(NatTestOpen, stunNatType(server, false, &preservePort, nullptr, 0, &source));
    EXPECT_TRUE(preservePort);
    EXPECT_EQ(0x7F000001u, source.ip);
    EXPECT_EQ(0, m_server.Stop(SIGTERM));
    EXPECT_NE(std::string::npos, m_server.Log().find("STUN in the last 60 s: answered classic "))
        << m_server.Log();
}

TEST_F(ServerStunTest, EverySocketAnswersFromWhereItsAnswerSays) {
    ASSERT_TRUE(StartStunAlone());
    CUdpClient client(kClient);
    // Four sockets, four flag combinations and two formats give 32 request and answer round trips.
    for (int socket = 0; socket < 4; ++socket) {
        for (uint32_t flags : {0u, ChangePortFlag, ChangeIpFlag, ChangeIpFlag | ChangePortFlag}) {
            for (bool cookie : {false, true}) {
                SCOPED_TRACE(std::string(Address(socket)) + ":" + std::to_string(PortOf(socket)) + " flags " +
                             std::to_string(flags) + (cookie ? " RFC 5389" : " classic"));
                const std::string request = Request(cookie, Change(flags));
                ASSERT_TRUE(client.SendTo(Address(socket), PortOf(socket), request));
                const SReceived answer = client.Receive(kWaitMs);
                ASSERT_TRUE(answer.m_arrived);
                // A change-IP request flips bit 0 of the socket index and a change-port request
                // flips bit 1. For example, socket 2 (A:alt) with both flags gives 2^1^2 = 1,
                // which is B:port.
                const int sender =
                    socket ^ ((flags & ChangeIpFlag) ? 1 : 0) ^ ((flags & ChangePortFlag) ? 2 : 0);
                EXPECT_EQ(Address(sender), answer.m_from);
                EXPECT_EQ(PortOf(sender), answer.m_fromPort);
                const SReadAnswer a = ReadAnswer(answer.m_bytes);
                // Bytes 4 to 19 follow the type and length fields, so they hold the cookie and
                // identifier, or the classic 16-byte identifier, and the answer must echo them.
                EXPECT_EQ(request.substr(4, 16), a.m_id);
                // The origin attribute must name the socket the datagram actually came from,
                // whichever flags were set.
                EXPECT_EQ(AddressValue(answer.m_from.c_str(), answer.m_fromPort),
                          a.Value(cookie ? ResponseOrigin : SourceAddress));
                EXPECT_EQ(AddressValue(kClient, client.Port()), a.Value(MappedAddress));
                // The other address is always the opposite corner, socket^3, with the other
                // address and the other port whatever the flags ask for.
                EXPECT_EQ(AddressValue(Address(socket ^ 3), PortOf(socket ^ 3)),
                          a.Value(cookie ? OtherAddress : ChangedAddress));
            }
        }
    }
}

TEST_F(ServerStunTest, AnswersOnlyTheSource) {
    ASSERT_TRUE(StartStunAlone());
    CUdpClient client(kClient);
    CUdpClient elsewhere(kClient);
    // RESPONSE-ADDRESS naming another socket is never honoured
    ASSERT_TRUE(client.SendTo(
        kA, m_port,
        Request(false, Attr(ResponseAddress, AddressValue(kClient, elsewhere.Port())) + Change(0))));
    // elsewhere shares the client's address but has its own port, so only the source port decides
    // who gets the answer.
    EXPECT_TRUE(client.Receive(kWaitMs).m_arrived);
    EXPECT_FALSE(elsewhere.Receive(kSilenceMs).m_arrived);
    // RESPONSE-PORT (RFC 5780) is not understood: error 420 to the source
    ASSERT_TRUE(client.SendTo(kA, m_port, Request(true, Attr(0x0027, Be16(elsewhere.Port()) + Be16(0)))));
    const SReceived error = client.Receive(kWaitMs);
    ASSERT_TRUE(error.m_arrived);
    // 0x0111 is the Binding Error Response type, and it goes to client, not to the port named in
    // the attribute.
    EXPECT_EQ(0x0111, ReadAnswer(error.m_bytes).m_type);
    EXPECT_FALSE(elsewhere.Receive(kSilenceMs).m_arrived);
    // a request from the server's own address gets nothing
    CUdpClient own(kB);
    ASSERT_TRUE(own.SendTo(kA, m_port, Request(false, Change(0))));
    EXPECT_FALSE(own.Receive(kSilenceMs).m_arrived);
    EXPECT_EQ(0, m_server.Stop(SIGTERM));
    // The log counts the request from the server's own address as a refusal, naming the sender.
    EXPECT_NE(std::string::npos, m_server.Log().find("source never answered 1 (last 127.0.0.3)"))
        << m_server.Log();
}

TEST_F(ServerStunTest, BudgetAndMalformedDatagramsAreCountedNotAnswered) {
    ASSERT_TRUE(StartStunAlone({"--stun-burst", "3", "--stun-rate", "1"}));
    CUdpClient client(kClient);
    CUdpClient neighbour(kClient);  // the same address: the same budget
    // Cutting the request to 19 bytes leaves it shorter than a 20-byte STUN header; the log below
    // counts it as malformed, not answered.
    ASSERT_TRUE(client.SendTo(kA, m_port, Request(false, Change(0)).substr(0, 19)));
    EXPECT_FALSE(client.Receive(kSilenceMs).m_arrived);
    int answered = 0;
    for (int i = 0; i < 3; ++i) {
        // The three requests go to three different sockets, yet the log expects them all to draw
        // on one budget under 127.0.0.1.
        ASSERT_TRUE(client.SendTo(Address(i), PortOf(i), Request(false, Change(ChangeIpFlag))));
        answered += client.Receive(kWaitMs).m_arrived ? 1 : 0;
    }
    EXPECT_EQ(3, answered);
    for (int i = 0; i < 3; ++i) {
        // All three requests from neighbour are refused, so the log expects "budget used up 3".
        // One receive then stays silent.
        ASSERT_TRUE(neighbour.SendTo(kA, m_port, Request(true, Change(0))));
    }
    EXPECT_FALSE(neighbour.Receive(kSilenceMs).m_arrived) << "over the budget: silence";
    EXPECT_EQ(0, m_server.Stop(SIGTERM));
    EXPECT_NE(std::string::npos,
              m_server.Log().find("STUN in the last 60 s: answered classic 3; unanswered: malformed 1 (last "
                                  "127.0.0.1), budget used up 3 (last 127.0.0.1)"))
        << m_server.Log();
}

TEST_F(ServerStunTest, AnswersAndRefusalsAreInTheMetrics) {
    // Port 0 lets the server choose, and MetricsPort reads back the port it got; 0 means the
    // listener did not come up.
    ASSERT_TRUE(StartStunAlone({"--metrics-listen", "127.0.0.1:0"}));
    const unsigned metrics = m_server.MetricsPort();
    ASSERT_NE(0u, metrics) << m_server.Log();
    CUdpClient client(kClient);
    ASSERT_TRUE(client.SendTo(kA, m_port, Request(false, Change(0))));
    EXPECT_TRUE(client.Receive(kWaitMs).m_arrived);
    ASSERT_TRUE(client.SendTo(kA, m_port, Request(true, Change(0))));
    EXPECT_TRUE(client.Receive(kWaitMs).m_arrived);
    // A truncated request to the other address shows up as one malformed refusal.
    ASSERT_TRUE(client.SendTo(kB, m_port, Request(false, Change(0)).substr(0, 19)));
    EXPECT_FALSE(client.Receive(kSilenceMs).m_arrived);
    std::map<std::string, double> samples = FetchMetrics(metrics);
    EXPECT_EQ(1, samples["natdetect_server_stun_answers_total{kind=\"classic\"}"]);
    EXPECT_EQ(1, samples["natdetect_server_stun_answers_total{kind=\"rfc5389\"}"]);
    // operator[] adds a 0 entry for a missing series, so this also passes when the series is
    // absent.
    EXPECT_EQ(0, samples["natdetect_server_stun_answers_total{kind=\"unknown_attribute\"}"]);
    EXPECT_EQ(1, samples["natdetect_server_stun_refusals_total{reason=\"malformed\"}"]);
    // count is used instead of operator[], so this checks that the budget series is exported even
    // when no request has been refused for the budget.
    EXPECT_EQ(1u, samples.count("natdetect_server_stun_refusals_total{reason=\"budget\"}"));
}

TEST_F(ServerStunTest, StunBesideTheHttpServices) {
    // With a signing key in the environment, the HTTP listener starts along with STUN rather than
    // STUN running alone.
    ASSERT_TRUE(m_server.Start(StunArgs(), {std::string("NAT_SIGN_KEY=") + TEST_KEY}));
    EXPECT_NE(std::string::npos, m_server.Log().find("STUN answering on 127.0.0.2 and 127.0.0.3"));
    EXPECT_EQ(200,
              Exchange(m_server.Port(), GetRequest("/get_addr?upt=" + FreshToken("/get_addr"))).m_status);
    CUdpClient client(kClient);
    ASSERT_TRUE(client.SendTo(kB, m_altPort, Request(true, Change(0))));
    EXPECT_TRUE(client.Receive(kWaitMs).m_arrived);
}

TEST_F(ServerStunTest, RefusesToStartWithStunItCannotServe) {
    CUdpClient taken(kB);  // holds a port on the second address
    const std::string takenPort = std::to_string(taken.Port());
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* logged;
    } cases[] = {
        {"one address", {"--stun-address", kA}, "two addresses of one family"},
        {"an address not on this host",
         {"--stun-address", "192.0.2.1", "--stun-address", "192.0.2.2"},
         "STUN: cannot bind 192.0.2.1"},
        {"a port taken on the other address",
         {"--stun-address", kA, "--stun-address", kB, "--stun-port", takenPort},
         "STUN: cannot bind 127.0.0.3"},
        {"the same port twice",
         {"--stun-address", kA, "--stun-address", kB, "--stun-port", "5000", "--stun-alt-port", "5000"},
         "must differ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CServerProcess server;
        // Each refused configuration must end the server with exit code 2 and log the reason given
        // in logged.
        EXPECT_EQ(2, server.Run(c.args));
        EXPECT_NE(std::string::npos, server.Log().find(c.logged)) << server.Log();
    }
}

}  // namespace
