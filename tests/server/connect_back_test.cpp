// The connect-back dialer itself, dialling loopback: what its limits take and
// record, at the times the test gives it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/base_sock.h"
#include "peer_text.h"
#include "server/connect_back.h"
#include "server/peer_address.h"
#include "server/server_clock.h"

namespace {

using ndserver::Peer;

// A port of address where nothing listens: a connect-back there is refused at once.
uint16_t ClosedPort(const char* address) {
    USocketAddr local;
    EXPECT_TRUE(FormatStrToSocketAddr(address, 0, &local));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    socklen_t length = local.Size();
    EXPECT_EQ(0, bind(fd, &local.addr, length));
    EXPECT_EQ(0, getsockname(fd, &local.addr, &length));
    close(fd);
    return static_cast<uint16_t>(local.Port());
}

TEST(ConnectBack, ARequestRefusedByTheOverallRateRecordsNoPortOfItsSource) {
    SConnectLimits limits;
    limits.m_ratePerSecond = 1;
    limits.m_portsPerMinute = 1;
    CConnectBack dialer(limits);
    ASSERT_TRUE(dialer.Start());
    const SPeerAddress first = Peer("127.0.0.2");
    const SPeerAddress second = Peer("127.0.1.2");
    const uint16_t port = ClosedPort("127.0.1.2");
    const uint16_t otherPort = ClosedPort("127.0.1.2");
    const int64_t t = MonotonicMs();
    EXPECT_EQ(CONNECT_QUEUED, dialer.Submit(first, port, nullptr, t));
    EXPECT_EQ(CONNECT_RATE, dialer.Submit(second, port, nullptr, t)) << "the rate of this second is used up";
    EXPECT_EQ(CONNECT_QUEUED, dialer.Submit(second, otherPort, nullptr, t + 1000))
        << "the refused request took nothing of the source's one port a minute";
    EXPECT_EQ(CONNECT_PORTS, dialer.Submit(second, port, nullptr, t + 2000)) << "the one made did";
    dialer.Stop();
}

}  // namespace
