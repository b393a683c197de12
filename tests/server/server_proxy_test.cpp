// natdetect-server behind a load balancer (--proxy-from) and its metrics
// (--metrics-listen), on loopback: 127.0.0.1 plays the trusted balancer,
// 127.0.0.2 a client that comes directly.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace {

using namespace ndserver;

// Environment entry handed to every server started here; the server takes its signing key from
// NAT_SIGN_KEY.
const std::string KEY_ENV = std::string("NAT_SIGN_KEY=") + TEST_KEY;
// Both are loopback addresses, so a test can bind either as its source. Start names only BALANCER
// in --proxy-from, so a header is believed from it and refused from DIRECT.
const char* const BALANCER = "127.0.0.1";
const char* const DIRECT = "127.0.0.2";

std::string V1(const std::string& family, const std::string& source, unsigned port) {
    const std::string destination = family == "TCP4" ? "198.51.100.1" : "2001:db8::1";
    return "PROXY " + family + " " + source + " " + destination + " " + std::to_string(port) + " 80\r\n";
}

std::string V2(const std::string& source, unsigned port) {
    const bool v6 = source.find(':') != std::string::npos;
    unsigned char address[16];
    inet_pton(v6 ? AF_INET6 : AF_INET, source.c_str(), address);
    const size_t size = v6 ? 16 : 4;
    std::string block(reinterpret_cast<char*>(address), size);
    block += std::string(size, '\x01');  // destination
    // The source port goes big-endian, then destination port 80 as the bytes 0 and 80. For port
    // 40003 the source bytes are 0x9C and 0x43.
    block += {static_cast<char>(port >> 8), static_cast<char>(port & 0xff), 0, 80};
    // The fixed twelve-byte v2 signature. It contains a NUL, so its length is given explicitly
    // instead of being found by the string constructor.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    // Version 2 with the PROXY command, then TCP over IPv4 (0x11) or over IPv6 (0x21), then the
    // 16-bit block length with a high byte of 0. That length is 12 for IPv4 (4+4+2+2) and 36 for
    // IPv6 (16+16+2+2).
    header += {'\x21', static_cast<char>(v6 ? 0x21 : 0x11), 0, static_cast<char>(block.size())};
    return header + block;
}

// A GET for /get_addr carrying a newly made token. Every case here sends it after its header.
std::string AddrRequest() {
    return GetRequest("/get_addr?upt=" + FreshToken("/get_addr"));
}

class ServerProxyTest : public ::testing::Test {
protected:
    // Prepends the balancer trust, a metrics listener on port 0 so the kernel picks the port, and
    // a rate and burst of 1000 so the many requests here are not limited. Returns false when the
    // server did not start or no metrics port became known.
    bool Start(std::vector<std::string> args) {
        args.insert(args.begin(), {"--proxy-from", BALANCER, "--metrics-listen", "127.0.0.1:0", "--rate",
                                   "1000", "--burst", "1000"});
        if (!m_server.Start(args, {KEY_ENV})) {
            return false;
        }
        m_metricsPort = m_server.MetricsPort();
        return m_metricsPort != 0;
    }
    // Sends bytes from source and reads one answer; closed: nothing came back
    SHttpReply Send(const std::string& bytes, const std::string& source = BALANCER) {
        return Exchange(m_server.Port(), bytes, "127.0.0.1", source);
    }
    // Samples keyed by the full series name with its labels, as the lookups below index them.
    std::map<std::string, double> Metrics() { return FetchMetrics(m_metricsPort); }

    CServerProcess m_server;
    // Set by Start; stays 0 until a metrics port is known.
    unsigned m_metricsPort = 0;
};

// Scans {"ip":"A","port":N}.
std::string AnsweredAddress(const SHttpReply& reply) {
    const size_t ip = reply.m_body.find("\"ip\":\"");
    const size_t port = reply.m_body.find("\"port\":");
    if (ip == std::string::npos || port == std::string::npos) {
        return "none";
    }
    const size_t end = reply.m_body.find('"', ip + 6);
    return reply.m_body.substr(ip + 6, end - ip - 6) + " " +
           std::to_string(atoi(reply.m_body.c_str() + port + 7));
}

// Every header form must make the server report the client named in the header, not the balancer's
// 127.0.0.1. A connection without a header from an untrusted source is answered with its own
// address.
TEST_F(ServerProxyTest, TheHeadersClientIsAnsweredAndTheDirectClientItself) {
    ASSERT_TRUE(Start({}));
    struct {
        const char* name;
        std::string header;
        const char* answer;
    } cases[] = {
        {"v1 TCP4", V1("TCP4", "203.0.113.7", 40001), "203.0.113.7 40001"},
        {"v1 TCP6", V1("TCP6", "2001:db8:20::2", 40002), "2001:db8:20::2 40002"},
        {"v2 TCP4", V2("203.0.113.8", 40003), "203.0.113.8 40003"},
        {"v2 TCP6", V2("2001:db8:20::3", 40004), "2001:db8:20::3 40004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // the header alone first, the request after it; then both at once
        int fd = ConnectTo("127.0.0.1", m_server.Port(), BALANCER);
        ASSERT_GE(fd, 0);
        // Splitting after three bytes, with pauses, hands the server a partial header that it must
        // hold until the rest arrives.
        ASSERT_TRUE(SendAll(fd, c.header.substr(0, 3)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(SendAll(fd, c.header.substr(3)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(SendAll(fd, AddrRequest()));
        EXPECT_EQ(c.answer, AnsweredAddress(ReadReply(fd, 10000)));
        // the next request on the connection is the same client's
        ASSERT_TRUE(SendAll(fd, AddrRequest()));
        EXPECT_EQ(c.answer, AnsweredAddress(ReadReply(fd, 10000)));
        close(fd);
        // Here the header and the request go out in one send, so the server must separate them
        // within the same read.
        EXPECT_EQ(c.answer, AnsweredAddress(Send(c.header + AddrRequest())));
    }
    SHttpReply direct = Send(AddrRequest(), DIRECT);
    // find returning 0 means the answer starts with that address. The port after it is the direct
    // client's ephemeral one, so it is not compared.
    EXPECT_EQ(0u, AnsweredAddress(direct).find("127.0.0.2 ")) << direct.m_body;
    // a header naming no client (a balancer's health check) leaves the balancer's own
    EXPECT_EQ(0u, AnsweredAddress(Send("PROXY UNKNOWN\r\n" + AddrRequest())).find("127.0.0.1 "));
    // A v2 header with the LOCAL command (0x20) and an empty address block. Like UNKNOWN, it names
    // no client, so the balancer's own address is answered.
    std::string local("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);
    EXPECT_EQ(0u, AnsweredAddress(Send(local + AddrRequest())).find("127.0.0.1 "));
}

// Each way of breaking the proxy rules must end with the connection closed, no byte sent back, and
// exactly one more refusal under its reason. A one-second timeout makes the silent and half-header
// cases end well within the wait of 5000.
TEST_F(ServerProxyTest, WhatIsNotAllowedIsClosedWithoutAnAnswer) {
    ASSERT_TRUE(Start({"--timeout", "1"}));
    struct {
        const char* name;
        std::string bytes;
        const char* source;
        const char* reason;  // counted under
    } cases[] = {
        {"trusted without a header", AddrRequest(), BALANCER, "proxy_missing"},
        {"trusted with a malformed header",
         "PROXY TCP4 203.0.113.7 198.51.100.1 040001 80\r\n" + AddrRequest(), BALANCER, "proxy_malformed"},
        {"trusted with a header too long", "PROXY UNKNOWN " + std::string(200, 'x') + "\r\n", BALANCER,
         "proxy_malformed"},
        {"trusted, silent", "", BALANCER, "conn_cut"},
        {"trusted, a header begun", "PROXY TCP4 203.0.113.7", BALANCER, "conn_cut"},
        {"v1 from elsewhere", V1("TCP4", "203.0.113.7", 40001) + AddrRequest(), DIRECT, "proxy_untrusted"},
        {"v2 from elsewhere", V2("203.0.113.7", 40001) + AddrRequest(), DIRECT, "proxy_untrusted"},
        {"malformed from elsewhere", "PROXY nonsense\r\n" + AddrRequest(), DIRECT, "proxy_untrusted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // operator[] yields 0 for a series not yet exported, so a reason that appears for the
        // first time still compares as growth from 0 to 1.
        const double before =
            Metrics()["natdetect_server_refusals_total{reason=\"" + std::string(c.reason) + "\"}"];
        int fd = ConnectTo("127.0.0.1", m_server.Port(), c.source);
        ASSERT_GE(fd, 0);
        // The silent case sends nothing; SendAll is not called for it.
        ASSERT_TRUE(c.bytes.empty() || SendAll(fd, c.bytes));
        std::string received;
        EXPECT_TRUE(WaitForClose(fd, 5000, &received));
        EXPECT_EQ("", received);
        close(fd);
        EXPECT_EQ(before + 1,
                  Metrics()["natdetect_server_refusals_total{reason=\"" + std::string(c.reason) + "\"}"]);
    }
    // After every refusal, a direct client without a header is still served.
    EXPECT_EQ(200, Send(AddrRequest(), DIRECT).m_status) << "a direct client is served as before";
}

TEST_F(ServerProxyTest, LimitsAndTheConnectBackCountTheClient) {
    // --allow-private lets the connect-back below dial a loopback client. --max-conns-per-ip 2 is
    // the cap per header client that is checked further down.
    ASSERT_TRUE(Start({"--allow-private", "--max-conns-per-ip", "2"}));
    // the request rate: one client behind the balancer uses its burst up, the
    // next one is served (the burst is the fixture's 1000: use a server of its own)
    CServerProcess small;
    ASSERT_TRUE(small.Start({"--proxy-from", BALANCER, "--rate", "1", "--burst", "3"}, {KEY_ENV}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(200, Exchange(small.Port(), V1("TCP4", "203.0.113.7", 1000 + i) + AddrRequest()).m_status);
    }
    EXPECT_EQ(429, Exchange(small.Port(), V1("TCP4", "203.0.113.7", 1004) + AddrRequest()).m_status);
    EXPECT_EQ(200, Exchange(small.Port(), V1("TCP4", "203.0.113.9", 1005) + AddrRequest()).m_status);

    // connections per address: two of one client are held, its third is
    // closed; another client behind the same balancer still gets in
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        // Each held connection sends only its header and no request, so it stays open and counts
        // against 203.0.113.7.
        held.push_back(ConnectTo("127.0.0.1", m_server.Port(), BALANCER));
        ASSERT_TRUE(SendAll(held.back(), V1("TCP4", "203.0.113.7", 2000 + i)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // handed to the daemon
    SHttpReply third = Send(V1("TCP4", "203.0.113.7", 2002) + AddrRequest());
    EXPECT_FALSE(third.m_complete);
    EXPECT_EQ(200, Send(V1("TCP4", "203.0.113.8", 2003) + AddrRequest()).m_status);
    for (int fd : held) {
        close(fd);
    }

    // the connect-back dials the header's client, at the port asked
    unsigned port = 0;
    int client = ListenOn("127.0.0.3", port);
    ASSERT_GE(client, 0);
    // The server dials the query's http_port, not the header's source port 3000. outcome=1 makes
    // the reply report how the dial ended.
    SHttpReply asked =
        Send(V2("127.0.0.3", 3000) + GetRequest("/tcpconn?http_port=" + std::to_string(port) +
                                                "&upt=" + FreshToken("/tcpconn") + "&outcome=1"));
    EXPECT_EQ(0u, asked.m_body.find("{\"outcome\":\"connected\"")) << asked.m_body;
    int conn = AcceptWithin(client, 5000);
    EXPECT_GE(conn, 0);
    if (conn >= 0) {
        close(conn);
    }
    close(client);
}

TEST_F(ServerProxyTest, MetricsCountWhatHappensAndStayOffThePublicListener) {
    ASSERT_TRUE(Start({"--allow-private"}));
    // Counters are judged by their growth between two scrapes, not by absolute values.
    std::map<std::string, double> before = Metrics();
    EXPECT_EQ(200, Send(AddrRequest(), DIRECT).m_status);
    // A malformed token refuses /get_addr and counts under token_malformed.
    EXPECT_EQ(403, Send(GetRequest("/get_addr?upt=bad"), DIRECT).m_status);
    // An unknown path is counted under path "other" as refused, with the reason path.
    EXPECT_EQ(404, Send(GetRequest("/metrics"), DIRECT).m_status) << "no metrics on the service listener";
    unsigned closed = 0;
    // Binding and then closing leaves no listener on that port of 127.0.0.2. The connect-back
    // there is refused, while the /tcpconn request itself is served.
    close(ListenOn("127.0.0.2", closed));
    SHttpReply refused = Send(GetRequest("/tcpconn?http_port=" + std::to_string(closed) +
                                         "&upt=" + FreshToken("/tcpconn") + "&outcome=1"),
                              DIRECT);
    EXPECT_EQ(0u, refused.m_body.find("{\"outcome\":\"refused\"")) << refused.m_body;
    std::map<std::string, double> after = Metrics();
    const struct {
        const char* name;
        double grew;
    } expected[] = {
        {"natdetect_server_requests_total{path=\"/get_addr\",outcome=\"served\"}", 1},
        {"natdetect_server_requests_total{path=\"/get_addr\",outcome=\"refused\"}", 1},
        {"natdetect_server_requests_total{path=\"other\",outcome=\"refused\"}", 1},
        {"natdetect_server_requests_total{path=\"/tcpconn\",outcome=\"served\"}", 1},
        {"natdetect_server_refusals_total{reason=\"token_malformed\"}", 1},
        {"natdetect_server_refusals_total{reason=\"path\"}", 1},
        {"natdetect_server_connect_backs_total{outcome=\"refused\"}", 1},
        {"natdetect_server_connect_back_duration_seconds_count{outcome=\"refused\"}", 1},
        {"natdetect_server_connect_back_duration_seconds_bucket{outcome=\"refused\",le=\"+Inf\"}", 1},
        {"natdetect_server_connect_backs_total{outcome=\"connected\"}", 0},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(1u, after.count(e.name));
        // before[e.name] is 0 for a series absent from the first scrape, so a series that appears
        // only now counts as growth from 0.
        EXPECT_EQ(e.grew, after[e.name] - before[e.name]);
    }
    EXPECT_EQ(1u, after.count("natdetect_server_open_connections"));
    EXPECT_EQ(1u, after.count("natdetect_server_connect_backs_in_progress"));
    // Every exported series must carry the natdetect_server_ prefix.
    for (const auto& sample : after) {
        EXPECT_EQ(0u, sample.first.find("natdetect_server_")) << sample.first;
    }
    // the metrics listener serves nothing else
    EXPECT_EQ(404, Exchange(m_metricsPort, GetRequest("/get_addr?upt=" + FreshToken("/get_addr"))).m_status);
    // A known path with another method gets 405 rather than 404.
    EXPECT_EQ(405, Exchange(m_metricsPort, "DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n").m_status);
}

// Without --metrics-listen the log never mentions metrics. An address the host lacks makes Run end
// with status 2, as other bad settings do in the service tests.
TEST(ServerMetrics, OffUnlessAsked) {
    CServerProcess server;
    ASSERT_TRUE(server.Start({}, {KEY_ENV}));
    EXPECT_EQ(std::string::npos, server.Log().find("metrics on"));
    // asked for an address the host does not have: a bad setting (status 2)
    CServerProcess bad;
    EXPECT_EQ(2, bad.Run({"--listen", "127.0.0.1", "--port", "0", "--metrics-listen", "192.0.2.1:9464"},
                         {KEY_ENV}));
}

}  // namespace
