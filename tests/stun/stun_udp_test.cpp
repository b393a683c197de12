// The STUN transport over real loopback sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "stun/udp.h"

namespace {

const unsigned int kLoopback = 0x7F000001;

// Counts the entries of /proc/self/fd, which include "." and ".." and the directory's own
// descriptor, so only the difference between two calls means anything; the tests use it to check
// that a failed openPort leaves no socket open.
int OpenFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr) {
        ++n;
    }
    if (d != nullptr) {
        closedir(d);
    }
    return n;
}

// Returns the locally bound port in host order and, when ip is given, the bound IPv4 address in
// host order, so both compare directly with kLoopback and the values openPort takes.
unsigned short LocalPort(int fd, unsigned int* ip = nullptr) {
    sockaddr_in a;
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (ip != nullptr) {
        *ip = ntohl(a.sin_addr.s_addr);
    }
    return ntohs(a.sin_port);
}

sockaddr_in LoopbackAddr(unsigned short port) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(kLoopback);
    return a;
}

}  // namespace

TEST(StunUdp, OpenPort) {
    int fd = openPort(0, kLoopback, false);
    ASSERT_NE(fd, INVALID_SOCKET);
    // Seeded with a non-zero value so that the zero expectation below passes only if LocalPort
    // writes the bound address.
    unsigned int boundIp = 1;
    unsigned short port = LocalPort(fd, &boundIp);
    EXPECT_EQ(boundIp, 0u) << "127.0.0.1 binds to all addresses";

    // Descriptor count before the two failing opens; each of them must close the socket it
    // created, so the count afterwards has to match.
    int before = OpenFds();
    testing::internal::CaptureStderr();
    // fd still holds this port, so binding it again fails and is reported on stderr with the port
    // number.
    EXPECT_EQ(openPort(port, 0, false), INVALID_SOCKET);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Port " + std::to_string(port) + " for receiving UDP is in use\n");
    EXPECT_EQ(OpenFds(), before);

    // 192.0.2.1 is none of ours: the bind fails at once, nothing is sent
    testing::internal::CaptureStderr();
    EXPECT_EQ(openPort(0, 0xC0000201, false), INVALID_SOCKET);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(OpenFds(), before);
    EXPECT_EQ(closesocket(fd), 0);
}

TEST(StunUdp, ReceiveSizes) {
    int rx = openPort(0, 0, false);
    int tx = openPort(0, 0, false);
    ASSERT_NE(rx, INVALID_SOCKET);
    ASSERT_NE(tx, INVALID_SOCKET);
    unsigned short rxPort = LocalPort(rx);
    unsigned short txPort = LocalPort(tx);
    // One row per datagram size: whether getMessage succeeds, what *len holds afterwards, whether
    // the sender's address and port are written, and the exact stderr text.
    struct SRow {
        int size;
        bool ok;
        int len;  // *len afterwards
        bool senderStored;
        const char* err;
    };
    // With a 2048-byte buffer, up to 2046 bytes succeed, leaving room for a terminating NUL; 2047
    // fails with *len 2047; 3000 is cut to 2048 and fails; an empty datagram fails, leaves the
    // sender fields at 0 and prints a message.
    const SRow rows[] = {
        {1, true, 1, true, ""},
        {2046, true, 2046, true, ""},
        {2047, false, 2047, true, ""},
        {3000, false, 2048, true, ""},
        {0, false, 0, false, "socket closed? zero len\n"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.size);
        // One byte longer than the datagram, so the size 0 row still has a valid data pointer.
        std::vector<char> out(static_cast<size_t>(row.size) + 1, 'd');
        sockaddr_in to = LoopbackAddr(rxPort);
        ASSERT_EQ(sendto(tx, out.data(), static_cast<size_t>(row.size), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                  row.size);
        // Filled with 'x' so that the check below sees the NUL that a successful getMessage writes
        // just after the data.
        std::vector<char> buf(2048, 'x');
        int len = static_cast<int>(buf.size());
        unsigned int srcIp = 0;
        unsigned short srcPort = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(getMessage(rx, buf.data(), &len, &srcIp, &srcPort, false), row.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
        EXPECT_EQ(len, row.len);
        EXPECT_EQ(srcPort, row.senderStored ? txPort : 0);
        EXPECT_EQ(srcIp, row.senderStored ? kLoopback : 0u);
        if (row.ok) {
            // This index is within buf because a successful row has len at most 2046.
            EXPECT_EQ(buf[static_cast<size_t>(len)], '\0');
        }
    }
    closesocket(rx);
    closesocket(tx);
}

TEST(StunUdp, SendAndItsFailures) {
    int rx = openPort(0, 0, false);
    int tx = openPort(0, 0, false);
    ASSERT_NE(rx, INVALID_SOCKET);
    char data[] = "ping";
    // sendMessage takes the destination address and port in host order, as openPort does.
    EXPECT_TRUE(sendMessage(tx, data, 4, kLoopback, LocalPort(rx), false));
    char buf[64];
    int len = sizeof(buf);
    unsigned int ip = 0;
    unsigned short port = 0;
    EXPECT_TRUE(getMessage(rx, buf, &len, &ip, &port, false));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "ping");

    testing::internal::CaptureStderr();
    // A zero-length send counts as a failure and prints its own message.
    EXPECT_FALSE(sendMessage(tx, data, 0, kLoopback, LocalPort(rx), false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no data sent in send\n");

    closesocket(tx);
    testing::internal::CaptureStderr();
    // After closing tx, -1 is passed, so send fails with errno 9 (EBADF), whose text appears in
    // the printed message.
    EXPECT_FALSE(sendMessage(-1, data, 4, kLoopback, LocalPort(rx), false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "err 9 Bad file descriptor in send\n");

    int pipeFds[2];
    // A pipe's read end is a valid descriptor but not a socket, so getMessage fails on that check
    // and sets *len to -1.
    ASSERT_EQ(pipe(pipeFds), 0);
    len = sizeof(buf);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(getMessage(pipeFds[0], buf, &len, &ip, &port, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error fd not a socket\n");
    EXPECT_EQ(len, -1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    closesocket(rx);
}
