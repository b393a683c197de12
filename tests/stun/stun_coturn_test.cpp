// stun() and GetNatType against a real classic STUN server: coturn on
// 127.0.0.1 and 127.0.0.2 inside this test's own namespace. Seen from there the
// host has no NAT: open internet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/detect_state.h"
#include "stun/stund.h"
#include "stun_test_util.h"
#include "support/test_support.h"

using namespace stuntest;

namespace {

// Checked with access(X_OK) in SetUp; when it is missing the test is skipped.
const char kTurnServer[] = "/usr/bin/turnserver";

// True once a Binding Request to 127.0.0.1:port gets a Binding Response.
bool Answers(uint16_t port) {
    // Sends a bare 20-byte Binding Request (type 0x0001, id of sixteen 0x5A bytes) and waits up to
    // 200 ms. Only a reply of at least 20 bytes with type 0x0101 and the same id counts. A socket
    // failure or a timeout gives false.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    timeval tv = {0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char req[20] = {0, 1, 0, 0};
    memset(req + 4, 0x5A, 16);
    sendto(fd, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    char buf[1024];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    close(fd);
    return n >= 20 && buf[0] == 0x01 && buf[1] == 0x01 && memcmp(buf + 4, req + 4, 16) == 0;
}

class StunCoturn : public testing::Test {
protected:
    // The environment is redirected before the coturn check, so even a skipped run never asks a
    // default server. The server is polled every 100 ms for up to 10 s, then asked once more so a
    // silent server fails the test.
    void SetUp() override {
        const char* ns = getenv("ND_NETNS");
        if (ns == nullptr || ns[0] == '\0') {
            GTEST_SKIP() << "needs its own network namespace: run through ctest (netns_run.sh)";
        }
        // no default server name may ever be looked up or asked
        setenv("NAT_STUN_SERVER", "127.0.0.1:80", 1);
        setenv("NAT_STUN_FALLBACK", "127.0.0.1:80", 1);
        if (access(kTurnServer, X_OK) != 0) {
            GTEST_SKIP() << "coturn is not installed (scripts/install-deps.sh)";
        }
        m_dir = ndtest::MakeTempDir("nd-stun-coturn");
        ASSERT_FALSE(m_dir.empty());
        // Returns 0 on failure. A pair is needed because Launch gives coturn m_port + 1 as its
        // alternate port.
        int port = FreePortPair();
        ASSERT_NE(port, 0);
        m_port = static_cast<uint16_t>(port);
        Launch();
        ASSERT_GT(m_pid, 0);
        auto start = std::chrono::steady_clock::now();
        while (!Answers(m_port) && MsSince(start) < 10000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(Answers(m_port)) << "coturn did not answer";
    }

    void TearDown() override {
        // The server is stopped first, and its log is printed only when the test failed; the temp
        // folder is removed either way.
        StopServer();
        unsetenv("NAT_STUN_SERVER");
        unsetenv("NAT_STUN_FALLBACK");
        if (HasFailure()) {
            PrintLog();
        }
        ndtest::RemoveTree(m_dir);
    }

    void Launch() {
        std::string port = std::to_string(m_port);
        std::string alt = std::to_string(m_port + 1);
        std::string pidFile = m_dir + "/turn.pid";
        std::string db = m_dir + "/turn.db";
        std::string log = m_dir + "/turn.log";
        // clang-format off
        std::vector<std::string> args = {
            kTurnServer, "-c", "/dev/null",
            "--listening-ip", "127.0.0.1", "--listening-ip", "127.0.0.2",
            "--listening-port", port, "--alt-listening-port", alt,
            "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
            "--log-file", "stdout", "--simple-log",
            "--pidfile", pidFile, "--db", db};
        // clang-format on
        std::vector<char*> argv;
        for (std::string& a : args) {
            // The pointers point into the strings in args, which outlive the fork and the execv.
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            // With "--log-file stdout", both coturn output streams go to turn.log, which PrintLog
            // reads. If execv fails, the child leaves with status 127.
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
            execv(kTurnServer, argv.data());
            _exit(127);
        }
    }

    // Ends the server we started, by its pid.
    void StopServer() {
        if (m_pid <= 0) {
            return;
        }
        // Polls up to 50 times 100 ms (5 s) after SIGTERM, then SIGKILL and a blocking wait. m_pid
        // set to 0 makes a second call do nothing.
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }

    void PrintLog() const {
        FILE* f = fopen((m_dir + "/turn.log").c_str(), "r");
        if (f == nullptr) {
            return;
        }
        char buf[4096];
        size_t n = fread(buf, 1, sizeof(buf), f);
        fclose(f);
        // Prints at most the first 4096 bytes of the log.
        fprintf(stderr, "coturn log (first %zu bytes):\n%.*s\n", n, static_cast<int>(n), buf);
    }

    std::string Name() const { return "127.0.0.1:" + std::to_string(m_port); }

    std::string m_dir;
    uint16_t m_port = 0;
    pid_t m_pid = 0;
};

}  // namespace

TEST_F(StunCoturn, ClassifiesThisHostAsOpenInternet) {
    std::string name = Name();
    // stun() takes a writable, NUL-terminated char buffer, so the name is copied into one.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    // open internet (0), hairpin request back (no 8), port kept (16)
    EXPECT_EQ(stun(buf.data(), 0), 16);

    setenv("NAT_STUN_SERVER", name.c_str(), 1);
    setenv("NAT_STUN_FALLBACK", name.c_str(), 1);
    // Set to -1 first, so the check proves that GetNatType itself wrote 0.
    g_NATtype = -1;
    EXPECT_EQ(GetNatType(), 0);
    EXPECT_EQ(g_NATtype, 0);
}
