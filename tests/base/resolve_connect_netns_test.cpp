// Name lookups against the namespace's own hosts file (every other lookup
// fails at once there) and a connect whose route leads nowhere. Runs inside the
// namespace made by netns_run.sh; see the test's NETNS_ARGS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>

#include "base/base_sock.h"
#include "base/base_time.h"
#include "base/log.h"
#include "http/connect.h"
#include "http/resolve.h"

namespace {

// Every expectation depends on the namespace's hosts file and dead-end route, so each test is
// skipped unless ND_NETNS is set.
class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (getenv("ND_NETNS") == nullptr) {
            GTEST_SKIP() << "needs the namespace made by netns_run.sh (hosts file, dead-end route)";
        }
        g_detailLog.clear();
    }
};

// A ":port" suffix is dropped before the lookup. A success logs error code 0 with "(null)" as the
// message, the name looked up, the address, the family flag and the elapsed milliseconds.
TEST_F(NetnsTest, GetHostByNameLooksUpTheNameWithoutPort) {
    struct Case {
        const char* name;
        bool ipv6;
        const char* ip;
        const char* dm;  // the name as looked up
    };
    const Case cases[] = {
        {"natdetect-a.lab:8080", false, "10.77.0.5", "natdetect-a.lab"},
        {"natdetect-a.lab", true, "fd77::5", "natdetect-a.lab"},
        {"localhost", false, "127.0.0.1", "localhost"},
        {"localhost:80", true, "::1", "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_detailLog.clear();
        // Stdout is captured only to keep the run quiet. The assertions read g_detailLog instead.
        testing::internal::CaptureStdout();
        std::string ip = GetHostByName(c.name, c.ipv6);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ip, c.ip);
        std::string expected = std::string("getaddrinfo error = 0\\(null\\),dm = ") + c.dm + ",ip = " + c.ip +
                               ",ipv6 = " + (c.ipv6 ? "1" : "0") + ",taketime \\d+ ms\n";
        // substr(24) removes the stamp. The parentheses around null are escaped because they are
        // regex metacharacters.
        EXPECT_TRUE(std::regex_match(g_detailLog.substr(24), std::regex(expected))) << g_detailLog;
    }
}

// A failure returns an empty address and logs the resolver's nonzero code and its message text. A
// name with only an IPv4 entry fails when IPv6 is asked for.
TEST_F(NetnsTest, GetHostByNameFailureIsLoggedWithTheResolverCode) {
    struct Case {
        const char* name;
        bool ipv6;
        const char* dm;
    };
    const Case cases[] = {
        {"nd-nosuch.lab", false, "nd-nosuch.lab"},
        {"natdetect-v4only.lab:1", true, "natdetect-v4only.lab"},
        {"::1", false, ""},  // an IPv6 literal is cut at its first colon
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_detailLog.clear();
        testing::internal::CaptureStdout();
        std::string ip = GetHostByName(c.name, c.ipv6);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ip, "");
        std::smatch m;
        std::string line = g_detailLog.substr(24);
        std::string pattern = std::string("getaddrinfo error = (-?\\d+)\\(([^)]*)\\),dm = ") + c.dm +
                              ",ip = ,ipv6 = " + (c.ipv6 ? "1" : "0") + ",taketime \\d+ ms\n";
        ASSERT_TRUE(std::regex_match(line, m, std::regex(pattern))) << line;
        // Code 0 or the "null" message would mean the failure was logged as a success.
        EXPECT_NE(m[1], "0");
        EXPECT_NE(m[2], "null");
    }
}

// Timeout 0 on a blocking socket still waits at least about 100 ms. The 400 ms case starts from a
// non-blocking socket. Both must fail by timing out inside poll and leave the descriptor flags as
// they were.
TEST_F(NetnsTest, ConnectIntoADeadEndTimesOutAndRestoresTheFlags) {
    struct Case {
        int timeoutMs;
        bool nonBlocking;
        int minMs;
    };
    const Case cases[] = {{0, false, 95}, {400, true, 395}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        int fd = QpSocket(AF_INET, SOCK_STREAM, 0, false);
        ASSERT_GE(fd, 0);
        if (c.nonBlocking) {
            SetNonBlock(fd);
        }
        // Flags are read after SetNonBlock, so the restored state is checked for both starting
        // modes.
        int before = fcntl(fd, F_GETFL);
        USocketAddr addr;
        ASSERT_TRUE(FormatStrToSocketAddr("198.51.100.7", 80, &addr));
        g_detailLog.clear();
        testing::internal::CaptureStdout();
        int64_t start = GetTickCount();
        bool connected = AsynConnect(fd, &addr.addr, c.timeoutMs);
        int64_t took = GetTickCount() - start;
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(connected);
        EXPECT_GE(took, c.minMs);
        EXPECT_LT(took, 5000);
        EXPECT_EQ(fcntl(fd, F_GETFL), before);
        // poll returning 0 means the wait timed out, and the recorded error stays EINPROGRESS from
        // the pending connect.
        EXPECT_EQ(g_detailLog.substr(24),
                  "AsynConnect 198.51.100.7_80 poll ret = 0,error = " + std::to_string(EINPROGRESS) + "\n");
        CloseSocket(fd);
    }
}

}  // namespace
