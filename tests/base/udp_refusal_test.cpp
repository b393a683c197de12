// "Nothing listens there" on an unconnected UDP socket, with real sockets on
// loopback: the kernel's own "port unreachable" for a closed port, and ICMP
// messages forged through a raw socket (root only) from the destination and
// from another host, of the refusing and of another kind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/udp_refusal.h"
#include "support/test_support.h"

namespace {

sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(ip);
    address.sin_port = htons(port);
    return address;
}

// A UDP socket bound to ip and a port from the kernel; its port in port.
int BoundUdp(const char* ip, uint16_t& port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = Address(ip, 0);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot bind " << ip;
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A port of ip where nothing listens (bound a moment ago, closed again).
uint16_t ClosedPort(const char* ip) {
    uint16_t port = 0;
    close(BoundUdp(ip, port));
    return port;
}

// Waits up to a second for a report on fd's error queue.
bool ReportWaiting(int fd) {
    pollfd p = {fd, 0, 0};
    return poll(&p, 1, 1000) == 1 && (p.revents & POLLERR) != 0;
}

uint16_t Checksum(const std::string& bytes) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        sum +=
            static_cast<uint32_t>(static_cast<uint8_t>(bytes[i]) << 8 | static_cast<uint8_t>(bytes[i + 1]));
    }
    if (bytes.size() % 2 != 0) {
        sum += static_cast<uint32_t>(static_cast<uint8_t>(bytes.back()) << 8);
    }
    while ((sum >> 16) != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// An ICMP "destination unreachable" with code, sent from the address
// offender, about a datagram from `from` to `to`: what a host or a router on
// the way sends back.
bool ForgeUnreachable(const char* offender, uint8_t code, const sockaddr_in& from, const sockaddr_in& to) {
    iphdr inner;
    memset(&inner, 0, sizeof(inner));
    inner.version = 4;
    inner.ihl = 5;
    inner.ttl = 64;
    inner.protocol = IPPROTO_UDP;
    inner.tot_len = htons(sizeof(iphdr) + sizeof(udphdr) + 1);
    inner.saddr = from.sin_addr.s_addr;
    inner.daddr = to.sin_addr.s_addr;
    inner.check = htons(Checksum(std::string(reinterpret_cast<const char*>(&inner), sizeof(inner))));
    udphdr udp;
    memset(&udp, 0, sizeof(udp));
    udp.source = from.sin_port;
    udp.dest = to.sin_port;
    udp.len = htons(sizeof(udphdr) + 1);
    std::string message = {static_cast<char>(ICMP_DEST_UNREACH), static_cast<char>(code), 0, 0, 0, 0, 0, 0};
    message += std::string(reinterpret_cast<const char*>(&inner), sizeof(inner));
    message += std::string(reinterpret_cast<const char*>(&udp), sizeof(udp));
    uint16_t sum = htons(Checksum(message));
    memcpy(&message[2], &sum, sizeof(sum));
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    sockaddr_in source = Address(offender, 0);
    bool sent = raw >= 0 && bind(raw, reinterpret_cast<sockaddr*>(&source), sizeof(source)) == 0 &&
                sendto(raw, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                       sizeof(from)) == static_cast<ssize_t>(message.size());
    if (raw >= 0) {
        close(raw);
    }
    return sent;
}

TEST(UdpRefusal, ClosedPortIsReportedWithItsDestination) {
    uint16_t port = 0;
    int fd = BoundUdp("127.0.0.1", port);
    ASSERT_TRUE(ReportRefusals(fd));
    uint16_t closed = ClosedPort("127.0.0.1");
    sockaddr_in to = Address("127.0.0.1", closed);
    ASSERT_EQ(1, sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    ASSERT_TRUE(ReportWaiting(fd));
    std::vector<SUdpRefusal> refusals;
    EXPECT_EQ(1, TakeRefusals(fd, refusals));
    ASSERT_EQ(1u, refusals.size());
    EXPECT_EQ(inet_addr("127.0.0.1"), refusals[0].ip);
    EXPECT_EQ(closed, refusals[0].port);
    // the queue is empty and nothing is pending any more
    pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0));
    close(fd);
}

// The report waiting on the socket makes the kernel fail the next send (a
// plain sendto returns -1 and sends nothing); the reporting send takes the
// report and sends.
TEST(UdpRefusal, SendAfterAReportStillSends) {
    uint16_t port = 0;
    int fd = BoundUdp("127.0.0.1", port);
    ASSERT_TRUE(ReportRefusals(fd));
    uint16_t listening = 0;
    int listener = BoundUdp("127.0.0.1", listening);
    sockaddr_in closed = Address("127.0.0.1", ClosedPort("127.0.0.1"));
    sockaddr_in open = Address("127.0.0.1", listening);
    for (bool reporting : {false, true}) {
        SCOPED_TRACE(reporting ? "SendToReporting" : "sendto");
        ASSERT_EQ(1, sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&closed), sizeof(closed)));
        ASSERT_TRUE(ReportWaiting(fd));
        std::vector<SUdpRefusal> refusals;
        ssize_t sent = reporting ? SendToReporting(fd, "y", 1, open, refusals)
                                 : sendto(fd, "y", 1, 0, reinterpret_cast<sockaddr*>(&open), sizeof(open));
        EXPECT_EQ(reporting ? 1 : -1, sent);
        EXPECT_EQ(reporting ? 1u : 0u, refusals.size());
        char got = 0;
        EXPECT_EQ(reporting ? 1 : -1, recv(listener, &got, 1, MSG_DONTWAIT));
        TakeRefusals(fd, refusals);  // the plain send's report is still queued
    }
    close(listener);
    close(fd);
}

// Only the destination host itself saying "port unreachable" is a refusal:
// a router on the way, or another kind of unreachable, proves nothing about
// the port.
TEST(UdpRefusal, OnlyTheDestinationsPortUnreachableCounts) {
    if (!ndtest::IsRoot()) {
        GTEST_SKIP() << "forging ICMP needs a raw socket (root)";
    }
    struct SCase {
        const char* name;
        const char* offender;
        uint8_t code;
        bool refusal;
    } cases[] = {
        {"port unreachable from the destination", "127.0.0.3", ICMP_PORT_UNREACH, true},
        {"port unreachable from a router on the way", "127.0.0.2", ICMP_PORT_UNREACH, false},
        {"host unreachable from the destination", "127.0.0.3", ICMP_HOST_UNREACH, false},
    };
    // the destination listens, so the kernel itself sends no ICMP message
    uint16_t listening = 0;
    int listener = BoundUdp("127.0.0.3", listening);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t port = 0;
        int fd = BoundUdp("127.0.0.1", port);
        ASSERT_TRUE(ReportRefusals(fd));
        sockaddr_in from = Address("127.0.0.1", port);
        sockaddr_in to = Address("127.0.0.3", listening);
        ASSERT_EQ(1, sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
        ASSERT_TRUE(ForgeUnreachable(c.offender, c.code, from, to));
        ASSERT_TRUE(ReportWaiting(fd));
        std::vector<SUdpRefusal> refusals;
        EXPECT_EQ(1, TakeRefusals(fd, refusals));
        EXPECT_EQ(c.refusal ? 1u : 0u, refusals.size());
        close(fd);
    }
    close(listener);
}

}  // namespace
