// The exported interface in-process, inside a fresh network namespace (run by
// netns_run.sh with natdetect-svc.lab naming ::1): IPv6 runs against the
// stand-in services on loopback port 80. A connection from ::1 is a LAN peer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "natdetect.h"
#include "standin_service.h"

namespace {

const char* const KEY = "0f1e2d3c4b5a69";

int CountPrefix(const std::vector<std::string>& records, const std::string& prefix) {
    int n = 0;
    for (const std::string& r : records) {
        n += r.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The runs' services: the stand-in on [::1]:80 under the lab's name.
void UseLabServices() {
    setenv("NAT_ADDR_URL", "http://natdetect-svc.lab/get_addr", 1);
    setenv("NAT_CONNECT_URL", "http://natdetect-svc.lab/tcpconn", 1);
    setenv("NAT_SIGN_KEY", KEY, 1);
}

SStandinOptions LabServiceOptions() {
    SStandinOptions options;
    options.listen = {"[::1]:80"};
    options.key = KEY;
    return options;
}

// Settings given once stay for every later run of the process; the detail log
// holds exactly the lines of the last run.
TEST(DetectApi, RunsKeepTheirSettings) {
    UseLabServices();
    setenv("NAT_STUN_SERVER", "127.0.0.1:3478", 1);
    setenv("NAT_STUN_FALLBACK", "127.0.0.1:3478", 1);
    SStandinOptions options = LabServiceOptions();
    CStandinService service(options);
    ASSERT_TRUE(service.Open());
    service.Start();

    int nat = 42;
    std::string detail;
    EXPECT_EQ(6, DetectNatIpv6("lo", 3456, &nat, detail));
    EXPECT_EQ(-1, nat);
    // "YYYY-MM-DD hh:mm:ss.mmm " then the run's first line
    EXPECT_EQ("Build at", detail.substr(24, 8));
    EXPECT_FALSE(Has(detail, "specialNetcard")) << "logged before the run began";
    EXPECT_FALSE(Has(detail, "local ip is")) << "no STUN in IPv6 mode";
    EXPECT_TRUE(Has(detail, "Accept connection from lanip ::1_"));
    EXPECT_TRUE(Has(detail, "finalNat = -1,hintResult = 6,publicIp = ::1"));
    EXPECT_EQ('\n', detail.back());

    // a plain run: still IPv6, still port 3456
    std::string detail2;
    EXPECT_EQ(6, DetectNat(&nat, detail2));
    EXPECT_EQ(-1, nat);
    EXPECT_EQ(detail2.find("Build at"), detail2.rfind("Build at")) << "only this run's lines";

    // no interface, no port: the earlier ones are kept; raw code -1 in IPv6 mode
    int raw = 9;
    EXPECT_EQ(6, DetectNat3(nullptr, 0, &nat, &raw));
    EXPECT_EQ(-1, raw);

    service.Stop();
    std::vector<std::string> records = service.Records();
    EXPECT_EQ(3, CountPrefix(records, "get_addr peer=::1 port=3456 token=ok"));
    EXPECT_EQ(3, CountPrefix(records, "tcpconn peer=::1 http_port=3456 token=ok uid=ok"));
}

// The program may close the connect-back connection before the service does;
// its end of that connection then lingers in TIME_WAIT on the listen port. The
// next run with the same fixed port must still bind it.
TEST(DetectApi, FixedPortServesAgainAfterTheProgramClosedFirst) {
    UseLabServices();
    SStandinOptions options = LabServiceOptions();
    options.holdConnectBack = true;
    CStandinService service(options);
    ASSERT_TRUE(service.Open());
    service.Start();

    for (int run = 0; run < 2; ++run) {
        int nat = 42;
        std::string detail;
        EXPECT_EQ(6, DetectNatIpv6("lo", 3457, &nat, detail)) << "run " << run;
        EXPECT_FALSE(Has(detail, "bind port 3457 fail")) << "run " << run << ":\n" << detail;
    }

    service.Stop();
    std::vector<std::string> records = service.Records();
    EXPECT_EQ(2, CountPrefix(records, "get_addr peer=::1 port=3457 token=ok"));
    EXPECT_EQ(2, CountPrefix(records, "connect ::1:3457 from - result=ok"));
}

// In IPv6 mode the listening socket takes IPv6 only: an IPv4 connection from
// the LAN (it would show as ::ffff:127.0.0.1, which no LAN test recognises) must
// not make the final code 0.
TEST(DetectApi, Ipv6ListenerRefusesIpv4Connections) {
    UseLabServices();
    SStandinOptions options = LabServiceOptions();
    options.connectTo = "127.0.0.1";
    CStandinService service(options);
    ASSERT_TRUE(service.Open());
    service.Start();

    int nat = 42;
    std::string detail;
    DetectNatIpv6("lo", 3458, &nat, detail);
    EXPECT_EQ(-1, nat) << detail;
    EXPECT_FALSE(Has(detail, "finally nat change to 0")) << detail;
    EXPECT_TRUE(Has(detail, "Accept connection from outside fail")) << detail;

    service.Stop();
    EXPECT_EQ(1, CountPrefix(service.Records(), "tcpconn peer=::1 http_port=3458 token=ok uid=ok"));
}

// A run that inserts no rule (its port is taken) removes none either: the
// undo of the earlier run's rule, which that run already ran, is not run again.
TEST(DetectApi, RunWithoutARuleRunsNoEarlierUndo) {
    UseLabServices();
    SStandinOptions options = LabServiceOptions();
    CStandinService service(options);
    ASSERT_TRUE(service.Open());
    service.Start();

    int nat = 42;
    std::string first;
    EXPECT_EQ(6, DetectNatIpv6("lo", 3459, &nat, first));
    EXPECT_TRUE(Has(first, "[ip6tables -t filter -D INPUT -p tcp --dport 3459 ")) << first;

    // the port held without SO_REUSEPORT: both attempts fail to bind
    int holder = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(3459);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(holder, 1));
    std::string second;
    DetectNatIpv6("lo", 3459, &nat, second);
    close(holder);
    EXPECT_TRUE(Has(second, "bind port 3459 fail")) << second;
    EXPECT_FALSE(Has(second, " -D INPUT ")) << second;
    service.Stop();
}

}  // namespace
