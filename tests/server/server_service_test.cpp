// The real natdetect-server on loopback, driven over plain sockets the way the
// detector talks to it.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace {

using namespace ndserver;

// Environment entry giving each server the test key through NAT_SIGN_KEY.
const std::string KEY_ENV = std::string("NAT_SIGN_KEY=") + TEST_KEY;

// Scans a raw answer as the detector does: the number after "port\":" and the
// text between "ip\":\"" and the next quote.
bool ScanAddressAnswer(const std::string& raw, std::string& ip, unsigned& port) {
    // The markers are matched without their opening quote: 6 characters for port": and 5 for
    // ip":". The port is read from just past the colon, and strtoul stops at the closing brace.
    size_t p = raw.find("port\":");
    size_t i = raw.find("ip\":\"");
    if (p == std::string::npos || i == std::string::npos) {
        return false;
    }
    port = static_cast<unsigned>(strtoul(raw.c_str() + p + 6, nullptr, 10));
    size_t end = raw.find('"', i + 5);
    ip = raw.substr(i + 5, end - (i + 5));
    return true;
}

class ServerServiceTest : public ::testing::Test {
protected:
    // Starts the server with generous limits unless args say otherwise.
    bool Start(std::vector<std::string> args, const std::vector<std::string>& listen = {"127.0.0.1"}) {
        // Burst and rate 1000 go in front of the test's own arguments, so requests are not refused
        // as a flood. listen defaults to IPv4 loopback only.
        args.insert(args.begin(), {"--burst", "1000", "--rate", "1000"});
        return m_server.Start(args, {KEY_ENV}, listen);
    }
    unsigned Port() const { return m_server.Port(); }
    // Each call makes a new token signed for the path it is sent to.
    std::string AddrTarget() const { return "/get_addr?upt=" + FreshToken("/get_addr"); }
    std::string ConnTarget(const std::string& port) const {
        return "/tcpconn?http_port=" + port + "&upt=" + FreshToken("/tcpconn");
    }
    SHttpReply ConnectRequest(const std::string& port, const std::string& source = "") {
        return Exchange(
            Port(),
            "GET " + ConnTarget(port) + " HTTP/1.1\r\nHost: natdetect.test\r\nOvda-Uid: vorelia test\r\n\r\n",
            "127.0.0.1", source);
    }

    CServerProcess m_server;
};

// IPv6 is used only when a listener on ::1 can be made; the server then listens on both loopbacks,
// with IPv6 first.
TEST_F(ServerServiceTest, AddressAnswerOnKeptAliveConnection) {
    struct SFamily {
        const char* address;
    };
    const SFamily families[] = {{"127.0.0.1"}, {"::1"}};
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    unsigned unused = 0;
    int v6 = ListenOn("::1", unused);
    const bool haveIpv6 = v6 >= 0;
    close(probe);
    if (v6 >= 0) {
        close(v6);
    }
    std::vector<std::string> listen = {"127.0.0.1"};
    if (haveIpv6) {
        listen.insert(listen.begin(), "::1");
    }
    ASSERT_TRUE(Start({}, listen));
    for (const SFamily& family : families) {
        if (std::string(family.address) == "::1" && !haveIpv6) {
            continue;
        }
        SCOPED_TRACE(family.address);
        // m_server.Port(address) gives the port of the listener on that address.
        int fd = ConnectTo(family.address, m_server.Port(family.address));
        ASSERT_GE(fd, 0);
        // Two rounds on one connection check keep-alive: the second request is answered on the
        // same socket, which must stay open.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(SendAll(fd, GetRequest(AddrTarget())));
            SHttpReply reply = ReadReply(fd, 10000);
            ASSERT_TRUE(reply.m_complete) << reply.m_head;
            EXPECT_EQ(0u, reply.m_head.find("HTTP/1.1 200 OK\r\n")) << reply.m_head;
            EXPECT_NE(std::string::npos,
                      reply.m_head.find("Content-Length: " + std::to_string(reply.m_body.size()) + "\r\n"));
            EXPECT_NE(std::string::npos, reply.m_head.find("Content-Type: application/json"));
            // The body must be exactly the client's address and its own local port, which is the
            // source port the server sees.
            EXPECT_EQ("{\"ip\":\"" + std::string(family.address) +
                          "\",\"port\":" + std::to_string(LocalPort(fd)) + "}",
                      reply.m_body);
            std::string ip;
            unsigned port = 0;
            // Head and body are joined again so the scan works on the whole raw answer, as the
            // detector's does.
            ASSERT_TRUE(ScanAddressAnswer(reply.m_head + "\r\n" + reply.m_body, ip, port));
            EXPECT_EQ(family.address, ip);
            EXPECT_EQ(LocalPort(fd), port);
            EXPECT_FALSE(reply.m_closed);
        }
        close(fd);
    }
}

TEST_F(ServerServiceTest, TokensAreCheckedAsTheClientBuildsThem) {
    // A skew of 120 s accepts an expiry 60 s beyond the usual hour and refuses one 300 s beyond
    // it.
    ASSERT_TRUE(Start({"--clock-skew", "120"}));
    const int64_t now = time(nullptr);
    struct SCase {
        const char* name;
        std::string target;
        int status;
    };
    // replayed is sent four times in a row and must pass each time; reusing a token is never
    // refused on its own.
    const std::string replayed = FreshToken("/get_addr");
    const std::string good = MakeToken(TEST_KEY, "/get_addr", now + 3600);
    std::string wrongDigest = good;
    // Swapping the first character between a and b always changes the digest and keeps it
    // lower-case hex, so the refusal comes from the digest, not the format.
    wrongDigest[0] = wrongDigest[0] == 'a' ? 'b' : 'a';
    const SCase cases[] = {
        {"fresh", "/get_addr?upt=" + good, 200},
        {"same token again", "/get_addr?upt=" + replayed, 200},
        {"and a third time", "/get_addr?upt=" + replayed, 200},
        {"and a fourth", "/get_addr?upt=" + replayed, 200},
        {"within the skew", "/get_addr?upt=" + MakeToken(TEST_KEY, "/get_addr", now + 3600 + 60), 200},
        {"expired", "/get_addr?upt=" + MakeToken(TEST_KEY, "/get_addr", now - 5), 403},
        {"too far ahead", "/get_addr?upt=" + MakeToken(TEST_KEY, "/get_addr", now + 3600 + 300), 403},
        {"wrong digest", "/get_addr?upt=" + wrongDigest, 403},
        {"wrong key", "/get_addr?upt=" + MakeToken("0123456789abce", "/get_addr", now + 3600), 403},
        {"signed for /tcpconn", "/get_addr?upt=" + FreshToken("/tcpconn"), 403},
        {"no token", "/get_addr", 403},
        {"empty token", "/get_addr?upt=", 403},
        {"garbage", "/get_addr?upt=%00%ff%22", 403},
        {"connect-back with an address token", "/tcpconn?http_port=9&upt=" + replayed, 403},
    };
    // The refusals add up to the counts expected in the log. Malformed is 3: no token, empty and
    // garbage. Expired and too far ahead are 1 each. Wrong digest is 4: wrongDigest, the wrong
    // key, a /tcpconn token on /get_addr and an address token on /tcpconn.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        SHttpReply reply = Exchange(Port(), GetRequest(c.target));
        ASSERT_TRUE(reply.m_complete);
        EXPECT_EQ(c.status, reply.m_status) << reply.m_head << reply.m_body;
    }
    // served requests are logged with the start of their token, refusals
    // are counted per reason; no whole token is ever logged
    ASSERT_EQ(0, m_server.Stop(SIGTERM));
    std::string log = m_server.Log();
    EXPECT_NE(std::string::npos, log.find("127.0.0.1:")) << log;
    // A served request is logged with only the first four characters of its token, followed by
    // three dots.
    EXPECT_NE(std::string::npos, log.find(" GET /get_addr 200 upt=" + good.substr(0, 4) + "...")) << log;
    for (const char* counted :
         {"403 malformed token 3 (last 127.0.0.1)", "403 expired token 1 (last 127.0.0.1)",
          "403 token too far in the future 1 (last 127.0.0.1)", "403 wrong digest 4 (last 127.0.0.1)"}) {
        EXPECT_NE(std::string::npos, log.find(counted)) << counted << " in\n" << log;
    }
    EXPECT_EQ(std::string::npos, log.find(" 403 upt=")) << "refusals are counted, not logged one by one";
    EXPECT_EQ(std::string::npos, log.find(good));
    EXPECT_EQ(std::string::npos, log.find(wrongDigest));
}

TEST(ServerKeySource, KeyFileThenEnvironmentThenBuiltIn) {
    struct SCase {
        const char* name;
        bool keyFile;
        const char* envKey;
        std::string acceptedKey;
        std::string refusedKey;
    };
    const std::string fileKey = "f11e0000000001";
    const SCase cases[] = {
        {"built in, with --insecure-dev-key", false, nullptr, NATDETECT_SIGN_KEY_DEFAULT, TEST_KEY},
        {"environment", false, TEST_KEY, TEST_KEY, NATDETECT_SIGN_KEY_DEFAULT},
        {"key file over environment", true, TEST_KEY, fileKey, TEST_KEY},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CServerProcess server;
        std::vector<std::string> args = {"--insecure-dev-key"};  // an explicit key still wins
        if (c.keyFile) {
            // The key-file case replaces args entirely, dropping --insecure-dev-key, so the file
            // alone must supply the key while NAT_SIGN_KEY is also set.
            std::ofstream(server.Dir() + "/key") << fileKey << "\n";
            args = {"--key-file", server.Dir() + "/key"};
        }
        std::vector<std::string> env;
        if (c.envKey != nullptr) {
            env.push_back(std::string("NAT_SIGN_KEY=") + c.envKey);
        }
        ASSERT_TRUE(server.Start(args, env));
        // Each case shows which key won: a token signed with it is served, and one signed with the
        // losing key is refused.
        EXPECT_EQ(200, Exchange(server.Port(),
                                GetRequest("/get_addr?upt=" + FreshToken("/get_addr", c.acceptedKey)))
                           .m_status);
        EXPECT_EQ(
            403, Exchange(server.Port(), GetRequest("/get_addr?upt=" + FreshToken("/get_addr", c.refusedKey)))
                     .m_status);
        EXPECT_EQ(std::string::npos, server.Log().find(c.acceptedKey)) << "the key must never be logged";
    }
}

// Every bad key source or setting must make Run return 2 with a message on standard error; --help
// returns 0.
TEST(ServerKeySource, EndsAtOnceWithoutAUsableKeyOrSettings) {
    CServerProcess server;
    const std::string dir = server.Dir();
    const std::string key = TEST_KEY;
    struct SFile {
        const char* name;
        std::string content;
    };
    // Each file differs from exactly 14 lower-case hex digits followed by at most one newline. The
    // faults are a byte-order mark, NUL bytes, CRLF, two newlines, upper case, 13 or 15 digits,
    // and a trailing space.
    const SFile files[] = {
        {"empty", "\n"},
        {"words", "HELLO world\n"},
        {"bom", "\xef\xbb\xbf" + key + "\n"},
        {"nul", std::string(4096, '\0')},
        {"crlf", key + "\r\n"},
        {"two-newlines", key + "\n\n"},
        {"upper", "0123456789ABCD\n"},
        {"short", key.substr(1) + "\n"},
        {"long", key + "0\n"},
        {"blank-after", key + " \n"},
    };
    for (const SFile& f : files) {
        std::ofstream(dir + "/" + f.name, std::ios::binary) << f.content;
    }
    unsigned taken = 0;
    // A listener held open on taken makes the "port taken" case fail to bind.
    int takenFd = ListenOn("127.0.0.1", taken);
    ASSERT_GE(takenFd, 0);
    struct SCase {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        const char* says;  // part of the message on standard error
    };
    const std::vector<std::string> local = {"--listen", "127.0.0.1", "--port", "0"};
    // Prefixes a loopback listener on port 0, so cases meant to fail on the key or a flag do not
    // fail on binding first.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), local.begin(), local.end());
        return args;
    };
    std::vector<SCase> cases = {
        {"no key at all", with({}), {}, 2, "no signing key"},
        {"NAT_SIGN_KEY empty", with({}), {"NAT_SIGN_KEY="}, 2, "no signing key"},
        {"NAT_SIGN_KEY words", with({}), {"NAT_SIGN_KEY=HELLO world"}, 2, "14 lower-case hexadecimal"},
        {"NAT_SIGN_KEY upper case",
         with({}),
         {"NAT_SIGN_KEY=0123456789ABCD"},
         2,
         "14 lower-case hexadecimal"},
        {"NAT_SIGN_KEY too long", with({}), {"NAT_SIGN_KEY=0123456789abcde"}, 2, "14 lower-case hexadecimal"},
        {"missing key file", with({"--key-file", dir + "/none"}), {KEY_ENV}, 2, "cannot open key file"},
        {"unknown flag", with({"--frobnicate"}), {KEY_ENV}, 2, "unknown option"},
        {"fewer connections than threads",
         with({"--max-conns", "3", "--threads", "4"}),
         {KEY_ENV},
         2,
         "--max-conns"},
        {"address not on this host", {"--listen", "192.0.2.1", "--port", "0"}, {KEY_ENV}, 2, "cannot listen"},
        {"port taken",
         {"--listen", "127.0.0.1", "--port", std::to_string(taken)},
         {KEY_ENV},
         2,
         "cannot listen"},
        {"help", {"--help"}, {}, 0, ""},
    };
    // A bad key file is fatal even with --insecure-dev-key and a valid NAT_SIGN_KEY present; the
    // server falls back to neither.
    for (const SFile& f : files) {
        cases.push_back({f.name,
                         with({"--key-file", dir + "/" + f.name, "--insecure-dev-key"}),
                         {KEY_ENV},
                         2,
                         "14 lower-case hexadecimal"});
    }
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, server.Run(c.args, c.env));
        // For help, says is empty, and find of an empty string returns 0, so only the status is
        // really checked there.
        EXPECT_NE(std::string::npos, server.Log().find(c.says)) << server.Log();
    }
    close(takenFd);
}

// A key file without a newline and one ending in exactly one newline are both accepted; two
// newlines are refused in the test above.
TEST(ServerKeySource, KeyFileMayEndWithOneNewline) {
    for (const char* ending : {"", "\n"}) {
        SCOPED_TRACE(std::string("ending \"") + (ending[0] == '\n' ? "\\n" : "") + "\"");
        CServerProcess server;
        std::ofstream(server.Dir() + "/key", std::ios::binary) << TEST_KEY << ending;
        ASSERT_TRUE(server.Start({"--key-file", server.Dir() + "/key"}));
        EXPECT_EQ(200,
                  Exchange(server.Port(), GetRequest("/get_addr?upt=" + FreshToken("/get_addr"))).m_status);
    }
}

TEST_F(ServerServiceTest, ConnectBackArrivesFromEphemeralPortWithoutData) {
    // --allow-private lets the server dial back the loopback requester at the listener's port.
    ASSERT_TRUE(Start({"--allow-private"}));
    unsigned port = 0;
    int listener = ListenOn("127.0.0.1", port);
    ASSERT_GE(listener, 0);
    SHttpReply reply = ConnectRequest(std::to_string(port));
    ASSERT_TRUE(reply.m_complete);
    EXPECT_EQ(0u, reply.m_head.find("HTTP/1.1 200 OK\r\n")) << reply.m_head;
    unsigned peerPort = 0;
    // peerPort receives the source port of the accepted connection.
    int conn = AcceptWithin(listener, 10000, &peerPort);
    ASSERT_GE(conn, 0) << "no connect-back arrived; log:\n" << m_server.Log();
    unsigned low = 0;
    unsigned high = 0;
    // A connect from an unbound socket takes its source port from the kernel's local port range,
    // so the dial's port must fall inside it.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    EXPECT_NE(Port(), peerPort) << "must not dial from its listening port";
    EXPECT_GE(peerPort, low);
    EXPECT_LE(peerPort, high);
    std::string received;
    // The server sends nothing on the connect-back and then closes it, so received must stay
    // empty.
    EXPECT_TRUE(WaitForClose(conn, 10000, &received)) << "the server should close the connection";
    EXPECT_EQ("", received);
    close(conn);
    // A second accept within 300 ms must fail: one request gives one dial.
    EXPECT_LT(AcceptWithin(listener, 300), 0) << "exactly one connection";
    close(listener);
    // The log line names the dialled address and port and the outcome.
    EXPECT_TRUE(m_server.WaitForLog("connect-back 127.0.0.1:" + std::to_string(port) + ": connected", 5000));
}

// A port nobody listens on (bound once, then let go).
unsigned ClosedPort() {
    unsigned port = 0;
    int fd = ListenOn("127.0.0.1", port);
    // Closing the listener leaves nothing on the port, so a dial there is refused.
    close(fd);
    return port;
}

// A request that asks for the outcome is answered when the dial has ended,
// with its name; the connection stays usable for the next request.
TEST_F(ServerServiceTest, ConnectBackOutcomeIsAnsweredWhenAsked) {
    ASSERT_TRUE(Start({"--allow-private"}));
    unsigned open = 0;
    int listener = ListenOn("127.0.0.1", open);
    ASSERT_GE(listener, 0);
    unsigned full = 0;
    // a listener whose queue is full drops the SYNs: the dial runs out of time
    int fullListener = ListenOn("127.0.0.1", full, 0);
    ASSERT_GE(fullListener, 0);
    // This pending connection is what fills the queue of 0. It stays open until the end, so the
    // server's dial to full runs into its time limit.
    int filler = ConnectTo("127.0.0.1", full);
    struct {
        const char* outcome;
        unsigned port;
        int minMs;  // the ms the answer reports at least
    } cases[] = {
        {"connected", open, 0},
        {"refused", ClosedPort(), 0},
        {"timed_out", full, 2000},
    };
    // All three dials are asked for over one kept-alive connection, one after another.
    int fd = ConnectTo("127.0.0.1", Port());
    ASSERT_GE(fd, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        // outcome=1 makes the reply wait for the dial and report its name and duration in ms; the
        // timed_out case must report at least 2000.
        ASSERT_TRUE(SendAll(fd, GetRequest(ConnTarget(std::to_string(c.port)) + "&outcome=1")));
        SHttpReply reply = ReadReply(fd, 10000);
        ASSERT_TRUE(reply.m_complete) << m_server.Log();
        EXPECT_EQ(200, reply.m_status);
        EXPECT_NE(std::string::npos, reply.m_head.find("Content-Type: application/json"));
        const std::string prefix = std::string("{\"outcome\":\"") + c.outcome + "\",\"ms\":";
        ASSERT_EQ(0u, reply.m_body.find(prefix)) << reply.m_body;
        // atoi reads the ms number right after the prefix, up to the first non-digit.
        EXPECT_GE(atoi(reply.m_body.c_str() + prefix.size()), c.minMs) << reply.m_body;
        EXPECT_EQ(std::string::npos, reply.m_head.find("Connection: close"));
    }
    // The connected dial waits in the listener's queue until it is accepted here, after the loop.
    int conn = AcceptWithin(listener, 1000);
    EXPECT_GE(conn, 0) << "the connected dial reached the listener";
    ASSERT_TRUE(SendAll(fd, GetRequest(AddrTarget())));
    EXPECT_EQ(200, ReadReply(fd, 10000).m_status) << "the connection serves on after a reported dial";
    for (int f : {fd, conn, filler, listener, fullListener}) {
        if (f >= 0) {
            close(f);
        }
    }
    // the dial itself is logged as every connect-back is
    EXPECT_TRUE(m_server.WaitForLog("no answer within 2000 ms", 1000)) << m_server.Log();
}

// Stopping while requests wait for their dial: each gets its answer ("failed")
// or its connection closed, and the server ends cleanly.
TEST(ServerStop, StopsWhileRequestsWaitForTheirDial) {
    CServerProcess server;
    ASSERT_TRUE(server.Start({"--allow-private", "--burst", "100"}, {KEY_ENV}));
    unsigned full = 0;
    int fullListener = ListenOn("127.0.0.1", full, 0);
    ASSERT_GE(fullListener, 0);
    // With the same full queue, all three dials hang, so their requests are still waiting when
    // SIGTERM arrives.
    int filler = ConnectTo("127.0.0.1", full);
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) {
        int fd = ConnectTo("127.0.0.1", server.Port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, GetRequest("/tcpconn?http_port=" + std::to_string(full) +
                                           "&upt=" + FreshToken("/tcpconn") + "&outcome=1")));
        waiting.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the dials are under way
    // Stop must still return 0 while dials are pending.
    EXPECT_EQ(0, server.Stop(SIGTERM)) << server.Log();
    for (int fd : waiting) {
        std::string received;
        EXPECT_TRUE(WaitForClose(fd, 5000, &received));
        // answered if its worker saw the wait end before the daemon stopped
        EXPECT_TRUE(received.empty() || received.find("\"outcome\":\"failed\"") != std::string::npos)
            << received;
        close(fd);
    }
    close(filler);
    close(fullListener);
}

TEST_F(ServerServiceTest, ConnectBackGoesOnlyToTheRequestersAddress) {
    ASSERT_TRUE(Start({"--allow-private"}));
    unsigned port = 0;
    int asked = ListenOn("127.0.0.2", port);
    ASSERT_GE(asked, 0);
    int other = ListenOn("127.0.0.1", port);
    if (other < 0) {
        close(asked);
        GTEST_SKIP() << "port " << port << " is taken on 127.0.0.1";
    }
    // whatever else the query names, the requester's own address is dialled
    SHttpReply reply =
        Exchange(Port(), GetRequest(ConnTarget(std::to_string(port)) + "&ip=127.0.0.1&host=127.0.0.1"),
                 "127.0.0.1", "127.0.0.2");
    EXPECT_EQ(200, reply.m_status);
    int conn = AcceptWithin(asked, 10000);
    EXPECT_GE(conn, 0);
    EXPECT_LT(AcceptWithin(other, 500), 0);
    if (conn >= 0) {
        close(conn);
    }
    close(asked);
    close(other);
}

TEST_F(ServerServiceTest, ConnectBackRefusesPrivateRequestersByDefault) {
    // Started without --allow-private and without the generous limits. The loopback requester is
    // private, so it gets 403 and no dial is made.
    ASSERT_TRUE(m_server.Start({}, {KEY_ENV}));
    unsigned port = 0;
    int listener = ListenOn("127.0.0.1", port);
    ASSERT_GE(listener, 0);
    SHttpReply reply = ConnectRequest(std::to_string(port));
    EXPECT_EQ(403, reply.m_status);
    EXPECT_EQ(std::string::npos, reply.m_head.find("200 OK"));
    EXPECT_LT(AcceptWithin(listener, 1000), 0);
    close(listener);
}

TEST_F(ServerServiceTest, ConnectBackPortMustBeValid) {
    ASSERT_TRUE(Start({"--allow-private"}));
    // 8%200 percent-decodes to "8 0", so it is refused whether or not the query is decoded.
    for (const char* port : {"0", "70000", "65536", "abc", "", "-1", "+80", "8%200"}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(400, ConnectRequest(port).m_status);
    }
    // A request without http_port is a bad request as well.
    EXPECT_EQ(400, Exchange(Port(), GetRequest("/tcpconn?upt=" + FreshToken("/tcpconn"))).m_status);
    // No refused port may lead to a dial, so no connect-back line for a 127 address may appear in
    // the log.
    EXPECT_EQ(std::string::npos, m_server.Log().find("connect-back 127"));
}

TEST_F(ServerServiceTest, ConnectBacksAreBoundedInNumberAndRate) {
    struct SCase {
        const char* name;
        std::vector<std::string> args;
        bool stallFirst;  // the first connect-back hangs until its time limit
    };
    const SCase cases[] = {
        {"one at a time", {"--connect-max", "1", "--connect-timeout-ms", "3000"}, true},
        {"one per second overall", {"--connect-rate", "1"}, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CServerProcess server;
        std::vector<std::string> args = {"--allow-private", "--burst", "100"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(server.Start(args, {KEY_ENV}));
        unsigned port = 0;
        // a listener whose queue is full drops the SYN: the connect hangs
        int listener = ListenOn("127.0.0.1", port, 0);
        ASSERT_GE(listener, 0);
        std::vector<int> fillers;
        if (c.stallFirst) {
            fillers.push_back(ConnectTo("127.0.0.1", port));  // backlog 0 holds one
        }
        auto ask = [&]() {
            return Exchange(server.Port(), GetRequest("/tcpconn?http_port=" + std::to_string(port) +
                                                      "&upt=" + FreshToken("/tcpconn")))
                .m_status;
        };
        // The first connect-back takes the only place (connect-max 1) or the single token of the
        // second (connect-rate 1). A second request made at once gets 429 and a closed connection.
        EXPECT_EQ(200, ask());
        SHttpReply second = Exchange(server.Port(), GetRequest("/tcpconn?http_port=" + std::to_string(port) +
                                                               "&upt=" + FreshToken("/tcpconn")));
        EXPECT_EQ(429, second.m_status);
        EXPECT_NE(std::string::npos, second.m_head.find("Connection: close"));
        if (c.stallFirst) {
            // The stalled dial ends at its 3000 ms limit, which frees its place for the next
            // request.
            EXPECT_TRUE(server.WaitForLog("no answer within 3000 ms", 10000)) << server.Log();
            EXPECT_EQ(200, ask()) << "the place is free again after the time limit";
        }
        for (int fd : fillers) {
            if (fd >= 0) {
                close(fd);
            }
        }
        close(listener);
        EXPECT_EQ(0, server.Stop(SIGTERM));
    }
}

TEST_F(ServerServiceTest, BadRequestsNeverGetAnAnswer200) {
    // With --conn-memory 8192, a 64 KiB header line and 2000 header lines both go far past that
    // size.
    ASSERT_TRUE(Start({"--conn-memory", "8192"}));
    struct SCase {
        const char* name;
        std::string request;
        int status;  // 0: an error answer (4xx, 505) or a closed connection will do
    };
    const SCase cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n", 0},
        {"request line without target", "GET\r\n\r\n", 0},
        {"unknown version", "GET /get_addr HTTP/7.3\r\nHost: x\r\n\r\n", 0},
        {"oversized header",
         "GET " + AddrTarget() + " HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(64 * 1024, 'a') +
             "\r\n\r\n",
         0},
        {"very many headers",
         "GET " + AddrTarget() + " HTTP/1.1\r\nHost: x\r\n" +
             [] {
                 std::string lines;
                 for (int i = 0; i < 2000; ++i) {
                     lines += "X-" + std::to_string(i) + ": y\r\n";
                 }
                 return lines;
             }() +
             "\r\n",
         0},
        {"unknown path", GetRequest("/admin?upt=" + FreshToken("/admin")), 404},
        {"other method", "POST " + AddrTarget() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = ConnectTo("127.0.0.1", Port());
        ASSERT_GE(fd, 0);
        SendAll(fd, c.request);  // the server may hang up before it has read everything
        SHttpReply reply = ReadReply(fd, 10000);
        close(fd);
        // A status of 0 accepts either a complete answer between 400 and 505 or a closed
        // connection; a 200 is never accepted.
        if (c.status != 0) {
            EXPECT_EQ(c.status, reply.m_status);
        } else if (reply.m_complete) {
            EXPECT_GE(reply.m_status, 400) << reply.m_head;
            EXPECT_LE(reply.m_status, 505) << reply.m_head;
        } else {
            EXPECT_TRUE(reply.m_closed) << "neither an answer nor a closed connection";
        }
    }
    EXPECT_EQ(200, Exchange(Port(), GetRequest(AddrTarget())).m_status) << "still serving";
}

TEST_F(ServerServiceTest, RequestBodiesAreRefusedUnreadAndOtherMethodsNamed) {
    ASSERT_TRUE(Start({}));
    struct SCase {
        const char* name;
        std::string request;  // the head, and whatever of a body is sent
        int status;
        const char* header;  // a header line the answer must carry
        bool closes;         // the server must then hang up
    };
    const std::string head = "GET " + AddrTarget() + " HTTP/1.1\r\nHost: x\r\n";
    // Any body is refused with 413 and a close, even one announced at 200000000 bytes and never
    // sent, so the answer must not wait for the body. Content-Length 0 counts as no body and is
    // served.
    const SCase cases[] = {
        {"small body", head + "Content-Length: 5\r\n\r\nhello", 413, "Connection: close", true},
        {"huge body announced, none sent", head + "Content-Length: 200000000\r\n\r\n", 413,
         "Connection: close", true},
        {"chunked body", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 413, "Connection: close",
         true},
        {"other method", "POST " + AddrTarget() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
         "Allow: GET, HEAD", false},
        {"empty body is no body", head + "Content-Length: 0\r\n\r\n", 200, "Content-Length: ", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = ConnectTo("127.0.0.1", Port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, c.request));
        SHttpReply reply = ReadReply(fd, 10000);
        EXPECT_EQ(c.status, reply.m_status) << reply.m_head;
        EXPECT_NE(std::string::npos, reply.m_head.find(c.header)) << reply.m_head;
        if (c.closes) {
            // ReadReply may already have seen the close; otherwise the server must close
            // afterwards.
            EXPECT_TRUE(reply.m_closed || WaitForClose(fd, 5000));
        }
        close(fd);
    }
}

TEST_F(ServerServiceTest, SlowAndSilentClientsAreCutOff) {
    // The timeout of 2 bounds the whole request, not the gap between bytes: one byte a second
    // keeps every gap under 2 s, yet the connection must still be cut off.
    ASSERT_TRUE(Start({"--timeout", "2"}));
    struct SCase {
        const char* name;
        bool trickle;  // one byte a second; otherwise send nothing
    };
    const std::string request = GetRequest(AddrTarget());
    for (const SCase& c : {SCase{"one byte a second", true}, SCase{"silent", false}}) {
        SCOPED_TRACE(c.name);
        int fd = ConnectTo("127.0.0.1", Port());
        ASSERT_GE(fd, 0);
        const auto start = std::chrono::steady_clock::now();
        bool closed = false;
        std::string received;
        // At most 30 rounds of sending one byte and waiting for a close. The request is longer
        // than 30 bytes, so it is never completed.
        for (size_t i = 0; i < 30 && !closed; ++i) {
            if (c.trickle && !SendAll(fd, request.substr(i, 1))) {
                closed = true;
                break;
            }
            closed = WaitForClose(fd, 1000, &received);
        }
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                .count();
        close(fd);
        EXPECT_TRUE(closed) << "still open after " << seconds << " s";
        EXPECT_LE(seconds, 15);
        EXPECT_EQ(std::string::npos, received.find("200 OK"));
    }
    EXPECT_EQ(200, Exchange(Port(), GetRequest(AddrTarget())).m_status) << "still serving";
}

TEST_F(ServerServiceTest, FloodFromOneSourceGets429) {
    // Rate 1 and burst 5 without the generous limits: the first five requests use up the burst,
    // and later ones gain one token a second.
    ASSERT_TRUE(m_server.Start({"--rate", "1", "--burst", "5"}, {KEY_ENV}));
    int ok = 0;
    int limited = 0;
    for (int i = 0; i < 20; ++i) {
        int status = Exchange(Port(), GetRequest(AddrTarget())).m_status;
        ok += status == 200;
        limited += status == 429;
    }
    EXPECT_GE(ok, 5);
    EXPECT_LE(ok, 8) << "burst 5 plus at most a few refilled tokens";
    EXPECT_EQ(20, ok + limited);
    // a limited requester is told to go away, and its connection is closed
    int fd = ConnectTo("127.0.0.1", Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, GetRequest(AddrTarget())));
    SHttpReply last = ReadReply(fd, 10000);
    EXPECT_EQ(429, last.m_status);
    EXPECT_NE(std::string::npos, last.m_head.find("Connection: close"));
    EXPECT_TRUE(WaitForClose(fd, 5000));
    close(fd);
    // another source is not held back by the first one's flood
    EXPECT_EQ(200, Exchange(Port(), GetRequest(AddrTarget()), "127.0.0.1", "127.0.0.3").m_status);
}

TEST(ServerStop, StopSignalsEndItCleanly) {
    // Both SIGTERM and SIGINT must give exit status 0 and a "stopped" line in the log.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        CServerProcess server;
        ASSERT_TRUE(server.Start({}, {KEY_ENV}));
        // an idle kept-alive connection must not hold up the stop
        int idle = ConnectTo("127.0.0.1", server.Port());
        ASSERT_GE(idle, 0);
        ASSERT_TRUE(SendAll(idle, GetRequest("/get_addr?upt=" + FreshToken("/get_addr"))));
        EXPECT_EQ(200, ReadReply(idle, 10000).m_status);
        EXPECT_EQ(0, server.Stop(sig)) << server.Log();
        EXPECT_NE(std::string::npos, server.Log().find("stopped"));
        // The server closes the idle connection as it stops.
        EXPECT_TRUE(WaitForClose(idle, 5000));
        close(idle);
    }
}

}  // namespace
