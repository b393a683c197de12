// Socket creation with interface binding, descriptor flags, and the timed
// connect against real listeners on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/base_sock.h"
#include "base/base_time.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "http/connect.h"

namespace {

const size_t kStampLength = 24;

// Log lines written while fn ran, timestamps removed.
template <typename Fn>
std::vector<std::string> LoggedLines(Fn fn) {
    // The buffer is cleared and stdout silenced so the result holds only this call's lines.
    // Splitting requires every logged line to end in '\n' and to start with a 24-character stamp.
    g_detailLog.clear();
    testing::internal::CaptureStdout();
    fn();
    testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < g_detailLog.size()) {
        size_t end = g_detailLog.find('\n', start);
        // The substring starts after the stamp and ends before the '\n'.
        lines.push_back(g_detailLog.substr(start + kStampLength, end - start - kStampLength));
        start = end + 1;
    }
    return lines;
}

// Reads the device the kernel has bound the socket to. It returns "" for an unbound socket and "?"
// when getsockopt fails.
std::string BoundDevice(int fd) {
    // The buffer holds one byte more than the IFNAMSIZ requested and is zeroed, so the name is
    // always terminated.
    char name[IFNAMSIZ + 1];
    memset(name, 0, sizeof(name));
    socklen_t length = IFNAMSIZ;
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length) != 0) {
        return "?";
    }
    return name;
}

// TearDown clears the interface name and the binding hook so neither leaks into later tests, then
// closes every descriptor passed to Keep.
class SockTest : public ::testing::Test {
protected:
    void TearDown() override {
        g_specialNetcard.clear();
        g_bindDeviceHook = nullptr;
        for (int fd : m_fds) {
            close(fd);
        }
    }
    // Negative descriptors are returned unchanged and are not tracked, so TearDown never closes
    // -1.
    int Keep(int fd) {
        if (fd >= 0) {
            m_fds.push_back(fd);
        }
        return fd;
    }
    std::vector<int> m_fds;
};

// what the seam saw of the last binding
std::string g_seenName;
socklen_t g_seenLength;
int g_seenCalls;

// Replaces the real device binding: it counts calls, copies exactly length bytes including any
// zero, and reports success.
int RecordBinding(int, const char* name, socklen_t length) {
    ++g_seenCalls;
    g_seenName.assign(name, length);
    g_seenLength = length;
    return 0;
}

// With no interface name set, QpSocket never calls the hook, logs nothing and leaves the socket
// unbound.
TEST_F(SockTest, NoInterfaceSetMeansNoBinding) {
    g_seenCalls = 0;
    g_bindDeviceHook = RecordBinding;
    std::vector<std::string> lines;
    int fd = -1;
    lines = LoggedLines([&] { fd = Keep(QpSocket(AF_INET, SOCK_DGRAM, 0, false)); });
    ASSERT_GE(fd, 0);
    EXPECT_EQ(g_seenCalls, 0);
    EXPECT_TRUE(lines.empty());
    g_bindDeviceHook = nullptr;
    EXPECT_EQ(BoundDevice(fd), "");
}

// No hook is installed here, so each socket goes through the real option and must really be bound
// to loopback, without a log line.
TEST_F(SockTest, BindsEverySocketToTheInterface) {
    g_specialNetcard = "lo";
    struct Kind {
        int family;
        int type;
    };
    for (Kind k : {Kind{AF_INET, SOCK_STREAM}, Kind{AF_INET, SOCK_DGRAM}, Kind{AF_INET6, SOCK_STREAM}}) {
        int fd = -1;
        std::vector<std::string> lines =
            LoggedLines([&] { fd = Keep(QpSocket(k.family, k.type, 0, false)); });
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(BoundDevice(fd), "lo");
    }
}

TEST_F(SockTest, MissingInterfaceLogsAndReturnsUnboundSocket) {
    g_specialNetcard = "nd-nosuch9";
    int fd = -1;
    std::vector<std::string> lines =
        LoggedLines([&] { fd = Keep(QpSocket(AF_INET, SOCK_STREAM, 0, false)); });
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lines.size(), 1u);
    // A missing interface produces one line with ENODEV, and the socket is still returned.
    EXPECT_EQ(lines[0], "QpSocket SO_BINDTODEVICE nd-nosuch9 error " + std::to_string(ENODEV));
    EXPECT_EQ(BoundDevice(fd), "");
    // still a usable socket
    sockaddr_in any;
    // Binding to loopback shows the socket stays usable after the failed device binding.
    memset(&any, 0, sizeof(any));
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
}

TEST_F(SockTest, LongInterfaceNameIsCutTo39Characters) {
    const std::string name(60, 'n');
    g_specialNetcard = name;
    g_seenCalls = 0;
    g_bindDeviceHook = RecordBinding;
    ASSERT_GE(Keep(QpSocket(AF_INET, SOCK_DGRAM, 0, false)), 0);
    ASSERT_EQ(g_seenCalls, 1);
    // A 60-character name reaches the binding as 40 bytes: the first 39 characters and a zero.
    EXPECT_EQ(g_seenLength, 40u);
    EXPECT_EQ(g_seenName, std::string(39, 'n') + '\0');

    // the real option with such a name fails and is logged with the full name
    g_bindDeviceHook = nullptr;
    int fd = -1;
    std::vector<std::string> lines = LoggedLines([&] { fd = Keep(QpSocket(AF_INET, SOCK_DGRAM, 0, false)); });
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lines.size(), 1u);
    // rfind(..., 0) == 0 is a prefix test. The line shows the full 60-character name even though
    // the shorter copy was passed to the kernel.
    EXPECT_EQ(lines[0].rfind("QpSocket SO_BINDTODEVICE " + name + " error ", 0), 0u) << lines[0];
}

// socket() fails on family -7, but the binding is still tried on descriptor -1. It logs EBADF and
// QpSocket returns -1.
TEST_F(SockTest, FailedSocketStillTriesTheBindingAndReturnsMinusOne) {
    g_specialNetcard = "lo";
    int fd = 0;
    std::vector<std::string> lines = LoggedLines([&] { fd = QpSocket(-7, SOCK_STREAM, 0, false); });
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "QpSocket SO_BINDTODEVICE lo error " + std::to_string(EBADF));
}

// SetNonBlock reports success as a bool, while SetBlocking and SetNonblocking return 0 or -1. Each
// flips O_NONBLOCK in both directions.
TEST_F(SockTest, NonBlockingFlagHelpers) {
    int fd = Keep(QpSocket(AF_INET, SOCK_STREAM, 0, false));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SetNonBlock(fd));
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(SetBlocking(fd), 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(SetNonblocking(fd), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);

    // On a bad descriptor each helper fails, and NetGetLastError reports EBADF.
    EXPECT_FALSE(SetNonBlock(-1));
    EXPECT_EQ(NetGetLastError(), EBADF);
    EXPECT_EQ(SetNonblocking(-1), -1);
    EXPECT_EQ(SetBlocking(-1), -1);

    int closed = QpSocket(AF_INET, SOCK_STREAM, 0, false);
    ASSERT_GE(closed, 0);
    CloseSocket(closed);
    // fcntl failing on the old number shows CloseSocket really closed it.
    EXPECT_EQ(fcntl(closed, F_GETFL), -1);
}

// A TCP listener on a kernel-chosen loopback port.
struct Listener {
    int fd = -1;
    USocketAddr addr;
    // Binding to port 0 lets the kernel choose a port, and getsockname writes it back into addr.
    // The && chain stops at the first failing step.
    bool Open(const char* ip, int backlog) {
        FormatStrToSocketAddr(ip, 0, &addr);
        fd = socket(addr.addr.sa_family, SOCK_STREAM, 0);
        socklen_t length = addr.Size();
        return fd >= 0 && bind(fd, &addr.addr, length) == 0 && listen(fd, backlog) == 0 &&
               getsockname(fd, &addr.addr, &length) == 0;
    }
    // Closing the listener also frees its port, which ClosedPort relies on.
    ~Listener() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

class ConnectTest : public SockTest {
protected:
    // Uses plain socket() rather than QpSocket, so no interface binding is involved. Keep closes
    // the socket at TearDown.
    int NewSocket(int family, bool nonBlocking) {
        int fd = Keep(socket(family, SOCK_STREAM, 0));
        if (nonBlocking) {
            SetNonBlock(fd);
        }
        return fd;
    }
    // A port on which nothing listens: bound and closed again.
    USocketAddr ClosedPort() {
        // The listener closes when it leaves scope, so the returned address names a port with no
        // listener and connects to it are refused.
        Listener gone;
        EXPECT_TRUE(gone.Open("127.0.0.1", 1));
        USocketAddr addr = gone.addr;
        return addr;
    }
    // Fills the accept queue of a listener that never accepts, until a connect
    // no longer completes; later connects then time out.
    void FillBacklog(const Listener& full) {
        // Each connecting socket stays open in m_fds, so its queued connection keeps occupying the
        // queue. The first connect that does not complete within 300 ms proves the queue is full.
        for (int i = 0; i < 8; ++i) {
            int fd = NewSocket(AF_INET, false);
            USocketAddr addr = full.addr;
            bool done = false;
            LoggedLines([&] { done = AsynConnect(fd, &addr.addr, 300); });
            if (!done) {
                return;
            }
        }
        FAIL() << "the accept queue never filled";
    }
};

// One listener is opened per outcome: IPv4, IPv6, a full accept queue and a closed port. Each case
// runs from both a blocking and a non-blocking socket.
TEST_F(ConnectTest, OutcomesLogLinesAndFlagsRestored) {
    Listener v4;
    ASSERT_TRUE(v4.Open("127.0.0.1", 8));
    Listener v6;
    ASSERT_TRUE(v6.Open("::1", 8));
    Listener full;
    ASSERT_TRUE(full.Open("127.0.0.1", 0));
    FillBacklog(full);
    USocketAddr refused = ClosedPort();

    const std::string port4 = std::to_string(v4.addr.Port());
    const std::string refusedText = "AsynConnect 127.0.0.1_" + std::to_string(refused.Port());
    const std::string fullText = "AsynConnect 127.0.0.1_" + std::to_string(full.addr.Port());
    struct Case {
        const char* name;
        int family;
        USocketAddr addr;
        int timeoutMs;
        bool connected;
        std::string line;  // expected log line, or its beginning when it ends in '*'
    };
    // Successful connects log nothing. The mismatch case, an IPv6 socket aimed at an IPv4 address,
    // fails without a fixed errno, so only the prefix is checked.
    const Case cases[] = {
        {"IPv4 listener", AF_INET, v4.addr, 1000, true, ""},
        {"IPv6 listener", AF_INET6, v6.addr, 1000, true, ""},
        {"refused", AF_INET, refused, 1000, false,
         refusedText + " getsockopt error = " + std::to_string(ECONNREFUSED)},
        {"full backlog", AF_INET, full.addr, 300, false,
         fullText + " poll ret = 0,error = " + std::to_string(EINPROGRESS)},
        {"family mismatch", AF_INET6, v4.addr, 1000, false, "AsynConnect 127.0.0.1_" + port4 + " error = *"},
    };
    for (const Case& c : cases) {
        for (bool nonBlocking : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (nonBlocking ? ", non-blocking before" : ", blocking before"));
            int fd = NewSocket(c.family, nonBlocking);
            ASSERT_GE(fd, 0);
            int before = fcntl(fd, F_GETFL);
            USocketAddr addr = c.addr;
            // Starts at the opposite of the expected result, so a call that never assigns cannot
            // pass.
            bool connected = !c.connected;
            int64_t start = GetTickCount();
            std::vector<std::string> lines =
                LoggedLines([&] { connected = AsynConnect(fd, &addr.addr, c.timeoutMs); });
            int64_t took = GetTickCount() - start;
            EXPECT_EQ(connected, c.connected);
            EXPECT_EQ(fcntl(fd, F_GETFL), before);
            EXPECT_LT(took, 10000);
            if (c.line.empty()) {
                EXPECT_TRUE(lines.empty());
            } else if (c.line.back() == '*') {
                ASSERT_EQ(lines.size(), 1u);
                // Compares against the expected line minus its trailing '*'.
                EXPECT_EQ(lines[0].rfind(c.line.substr(0, c.line.size() - 1), 0), 0u) << lines[0];
            } else {
                EXPECT_EQ(lines, std::vector<std::string>{c.line});
            }
            if (c.connected) {
                // A sockaddr_in6 is large enough for either family. getpeername succeeding
                // confirms the socket is really connected.
                sockaddr_in6 peer;
                socklen_t length = sizeof(peer);
                EXPECT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
            }
        }
    }
}

// A zero or negative timeout is replaced by a wait of about 100 ms rather than failing at once.
// The 95 ms floor allows for tick granularity.
TEST_F(ConnectTest, ZeroTimeoutWaitsAboutOneHundredMilliseconds) {
    Listener full;
    ASSERT_TRUE(full.Open("127.0.0.1", 0));
    FillBacklog(full);
    for (int timeoutMs : {0, -5}) {
        SCOPED_TRACE(timeoutMs);
        int fd = NewSocket(AF_INET, false);
        USocketAddr addr = full.addr;
        int64_t start = GetTickCount();
        bool connected = true;
        LoggedLines([&] { connected = AsynConnect(fd, &addr.addr, timeoutMs); });
        int64_t took = GetTickCount() - start;
        EXPECT_FALSE(connected);
        EXPECT_GE(took, 95);
        EXPECT_LT(took, 3000);
    }
}

// An invalid descriptor fails at the first fcntl with EBADF, before any connect is tried, and logs
// only that one line.
TEST_F(ConnectTest, UnreadableDescriptorFailsAtOnce) {
    USocketAddr addr;
    FormatStrToSocketAddr("127.0.0.1", 9, &addr);
    bool connected = true;
    std::vector<std::string> lines = LoggedLines([&] { connected = AsynConnect(-1, &addr.addr, 1000); });
    EXPECT_FALSE(connected);
    EXPECT_EQ(lines, std::vector<std::string>{"AsynConnect F_GETFL error = " + std::to_string(EBADF)});
}

}  // namespace
