// The NAT type test over loopback against the fake STUN server. Every mapping
// the server reports here is the host's own loopback address, so the hairpin
// request comes back to the test itself and nothing leaves the machine; the
// verdicts behind NAT (a foreign mapping) are in stun_nat_netns_test.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "stun/nat_test.h"
#include "stun/udp.h"
#include "stun_test_util.h"
#include "support/fake_stun_server.h"

using ndtest::CFakeStunServer;
using ndtest::SFakeStunConfig;
using ndtest::SFakeStunRequest;
using namespace stuntest;

namespace {

SFakeStunConfig DropAll() {
    SFakeStunConfig c;
    for (int k = 0; k < ndtest::kReqKinds; ++k) {
        c.mode[k] = ndtest::kAnswerDrop;
    }
    return c;
}

// The bytes of a NAT test request: type 1, length 8, the test number in the
// first identifier byte, CHANGE-REQUEST with flags.
void ExpectRequest(const SFakeStunRequest& r, int testNum, int flags) {
    ASSERT_EQ(r.bytes.size(), 28u);
    EXPECT_EQ(r.bytes.substr(0, 4), std::string("\x00\x01\x00\x08", 4));
    EXPECT_EQ(static_cast<unsigned char>(r.bytes[4]), testNum);
    EXPECT_EQ(r.bytes.substr(20), std::string("\x00\x03\x00\x04\x00\x00\x00", 7) + static_cast<char>(flags));
}

}  // namespace

TEST(StunNatType, NoAnswerSendsSevenCyclesOfTestsOneTwoThree) {
    CFakeStunServer server(DropAll());
    ASSERT_TRUE(server.Start());
    int port = FreePortPair();
    ASSERT_NE(port, 0);
    StunAddress4 addr = Server(server.Port());
    bool preserve = true;
    bool hairpin = true;
    StunAddress4 source = {4321, 0};
    EXPECT_EQ(stunNatType(addr, false, &preserve, &hairpin, port, &source), NatTestBlocked);
    EXPECT_TRUE(preserve) << "untouched";
    EXPECT_FALSE(hairpin);
    EXPECT_EQ(source.port, 4321) << "untouched";
    server.Stop();

    auto requests = server.Requests();
    EXPECT_EQ(requests.size(), 21u);
    EXPECT_EQ(server.Count(ndtest::kReqTest1), 7);
    EXPECT_EQ(server.Count(ndtest::kReqChangeIp), 7);
    EXPECT_EQ(server.Count(ndtest::kReqChangePort), 7);
    for (const SFakeStunRequest& r : requests) {
        EXPECT_EQ(r.srcIp, 0x7F000001u);
        EXPECT_EQ(r.socketIndex, 0) << "every request goes to the server address";
        if (r.kind == ndtest::kReqTest1) {
            EXPECT_EQ(r.srcPort, port);
            ExpectRequest(r, 1, 0);
        } else if (r.kind == ndtest::kReqChangeIp) {
            EXPECT_EQ(r.srcPort, port + 1);
            ExpectRequest(r, 2, 4);
        } else {
            EXPECT_EQ(r.srcPort, port + 1);
            ExpectRequest(r, 3, 2);
        }
    }
}

TEST(StunNatType, AnsweredByAnHonestServerOnLoopbackIsOpen) {
    CFakeStunServer server{SFakeStunConfig()};
    ASSERT_TRUE(server.Start());
    int port = FreePortPair();
    ASSERT_NE(port, 0);
    StunAddress4 addr = Server(server.Port());
    bool preserve = false;
    bool hairpin = false;
    StunAddress4 source = {0, 0};
    EXPECT_EQ(stunNatType(addr, false, &preserve, &hairpin, port, &source), NatTestOpen);
    EXPECT_TRUE(preserve);
    EXPECT_TRUE(hairpin) << "the hairpin request to our own mapped address came back";
    EXPECT_EQ(source.ip, 0x7F000001u);
    EXPECT_EQ(source.port, port);
    server.Stop();

    // one of each: every test answered at its first try
    EXPECT_EQ(server.Count(ndtest::kReqTest1), 1);
    EXPECT_EQ(server.Count(ndtest::kReqChangeIp), 1);
    EXPECT_EQ(server.Count(ndtest::kReqChangePort), 1);
    ASSERT_EQ(server.Count(ndtest::kReqTest1Again), 1);
    for (const SFakeStunRequest& r : server.Requests()) {
        if (r.kind == ndtest::kReqTest1Again) {
            EXPECT_EQ(r.socketIndex, 2) << "to the changed IP, on the server's own port";
            EXPECT_EQ(r.srcPort, port);
            ExpectRequest(r, 10, 0);
        }
    }
}

// The first test I answer starts the count of seven cycles again; unanswered
// tests go out in every cycle.
TEST(StunNatType, FirstAnswerRestartsTheSchedule) {
    SFakeStunConfig config = DropAll();
    config.mode[ndtest::kReqTest1] = ndtest::kAnswerNormal;
    CFakeStunServer server(config);
    ASSERT_TRUE(server.Start());
    int port = FreePortPair();
    ASSERT_NE(port, 0);
    StunAddress4 addr = Server(server.Port());
    bool hairpin = false;
    EXPECT_EQ(stunNatType(addr, false, nullptr, &hairpin, port, nullptr), NatTestFirewalled);
    EXPECT_TRUE(hairpin);
    server.Stop();
    EXPECT_EQ(server.Count(ndtest::kReqTest1), 1);
    EXPECT_EQ(server.Count(ndtest::kReqChangeIp), 8);
    EXPECT_EQ(server.Count(ndtest::kReqChangePort), 8);
    EXPECT_EQ(server.Count(ndtest::kReqTest1Again), 7);
}

namespace {

struct SBehaviour {
    const char* name;
    ndtest::EStunReqKind kind;  // the answers that misbehave
    ndtest::EStunAnswerMode mode;
    bool ignoreChangeRequest;
    int expected;
    bool hairpin;
    ndtest::EStunMappedShape shape = ndtest::kMappedClassic;
    int dropFirst = 0;  // the first tries of each kind the server ignores
    int delayMs = 0;    // how late every answer leaves
};

void PrintTo(const SBehaviour& b, std::ostream* os) {
    *os << b.name;
}

class StunNatBehaviour : public testing::TestWithParam<SBehaviour> {};

}  // namespace

TEST_P(StunNatBehaviour, Verdict) {
    const SBehaviour& b = GetParam();
    SFakeStunConfig config;
    config.mode[b.kind] = b.mode;
    config.ignoreChangeRequest = b.ignoreChangeRequest;
    config.mappedShape = b.shape;
    config.dropFirst = b.dropFirst;
    config.delayMs = b.delayMs;
    CFakeStunServer server(config);
    ASSERT_TRUE(server.Start());
    int port = FreePortPair();
    ASSERT_NE(port, 0);
    StunAddress4 addr = Server(server.Port());
    bool hairpin = false;
    EXPECT_EQ(stunNatType(addr, false, nullptr, &hairpin, port, nullptr), b.expected);
    EXPECT_EQ(hairpin, b.hairpin);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, StunNatBehaviour,
    testing::Values(SBehaviour{"ChangeIpDropped", ndtest::kReqChangeIp, ndtest::kAnswerDrop, false,
                               NatTestFirewalled, true},
                    // a server that answers test II from its own address must not make
                    // the host look open
                    SBehaviour{"ChangeRequestIgnored", ndtest::kReqTest1, ndtest::kAnswerNormal, true,
                               NatTestFirewalled, true},
                    // answers to test I that do not count
                    SBehaviour{"Test1AnswerOf19Bytes", ndtest::kReqTest1, ndtest::kAnswerShort, false,
                               NatTestBlocked, false},
                    SBehaviour{"Test1AnswerOversized", ndtest::kReqTest1, ndtest::kAnswerOversized, false,
                               NatTestBlocked, false},
                    SBehaviour{"Test1AnswerWithForeignIdTail", ndtest::kReqTest1, ndtest::kAnswerWrongIdTail,
                               false, NatTestBlocked, false},
                    SBehaviour{"Test1AnswerFromOtherPort", ndtest::kReqTest1, ndtest::kAnswerFromOtherPort,
                               false, NatTestBlocked, false},
                    // a test I answer counts only with a usable mapped address: the one
                    // whose length is wrong brings none
                    SBehaviour{"Test1AnswerWithBadLength", ndtest::kReqTest1, ndtest::kAnswerBadLength, false,
                               NatTestBlocked, false},
                    SBehaviour{"MappedAddressZero", ndtest::kReqTest1, ndtest::kAnswerNormal, false,
                               NatTestBlocked, false, ndtest::kMappedZero},
                    SBehaviour{"MappedAddressOfFamily2", ndtest::kReqTest1, ndtest::kAnswerNormal, false,
                               NatTestBlocked, false, ndtest::kMappedFamily6},
                    SBehaviour{"XorMappedAddressOnly", ndtest::kReqTest1, ndtest::kAnswerNormal, false,
                               NatTestOpen, true, ndtest::kMappedXorOnly},
                    // malformed answers that still count by their header and mapped address
                    SBehaviour{"Test1AnswerWithTruncatedTail", ndtest::kReqTest1,
                               ndtest::kAnswerTruncatedTail, false, NatTestOpen, true},
                    // loss and a long path: the waits scaled to the round trip keep
                    // every try and wait for late answers
                    SBehaviour{"FirstTwoTriesOfEachTestLost", ndtest::kReqTest1, ndtest::kAnswerNormal, false,
                               NatTestOpen, true, ndtest::kMappedClassic, 2},
                    SBehaviour{"AnswersAfter300ms", ndtest::kReqTest1, ndtest::kAnswerNormal, false,
                               NatTestOpen, true, ndtest::kMappedClassic, 0, 300},
                    SBehaviour{"ChangeIpDroppedAnswersAfter300ms", ndtest::kReqChangeIp, ndtest::kAnswerDrop,
                               false, NatTestFirewalled, true, ndtest::kMappedClassic, 0, 300}),
    [](const testing::TestParamInfo<SBehaviour>& p) { return std::string(p.param.name); });

TEST(StunNatType, SecondPortInUseFailsAtOnce) {
    CFakeStunServer server(DropAll());
    ASSERT_TRUE(server.Start());
    int port = FreePortPair();
    ASSERT_NE(port, 0);
    int holder = openPort(static_cast<unsigned short>(port + 1), 0, false);
    ASSERT_NE(holder, INVALID_SOCKET);
    StunAddress4 addr = Server(server.Port());
    testing::internal::CaptureStderr();
    EXPECT_EQ(stunNatType(addr, false, nullptr, nullptr, port, nullptr), NatTestFailed);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Port " + std::to_string(port + 1) +
                       " for receiving UDP is in use\nSome problem opening port/interface to send on\n");
    closesocket(holder);
    // the first socket was closed again: its port is free
    int again = openPort(static_cast<unsigned short>(port), 0, false);
    EXPECT_NE(again, INVALID_SOCKET);
    closesocket(again);
    server.Stop();
    EXPECT_TRUE(server.Requests().empty());
}

namespace {

// What the port hooks saw: "opened P Q" / "closing P Q", whether both ports
// were bound at that moment, and how many requests the server had received.
struct SHookSeen {
    std::vector<std::string> calls;
    std::vector<bool> bothBound;
    std::vector<size_t> requestsBefore;
};
SHookSeen* s_seen = nullptr;
const CFakeStunServer* s_hookServer = nullptr;

bool Bound(unsigned short port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bool inUse = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EADDRINUSE;
    close(fd);
    return inUse;
}

void Record(const char* what, unsigned short first, unsigned short second) {
    s_seen->calls.push_back(std::string(what) + " " + std::to_string(first) + " " + std::to_string(second));
    s_seen->bothBound.push_back(Bound(first) && Bound(second));
    s_seen->requestsBefore.push_back(s_hookServer->Requests().size());
}

void Opened(unsigned short first, unsigned short second) {
    Record("opened", first, second);
}

void Closing(unsigned short first, unsigned short second) {
    Record("closing", first, second);
}

}  // namespace

// The packet filter's hooks get the two bound ports once both sockets are
// open, before any request, and again before they close, whether the run ends
// early, runs its schedule or fails; neither is called when a socket cannot
// be opened.
TEST(StunNatType, PortHooksSurroundTheRun) {
    struct SRow {
        const char* name;
        SFakeStunConfig config;
        bool holdSecondPort;
        int expected;
    };
    const SRow rows[] = {
        {"every request answered: early end", SFakeStunConfig(), false, NatTestOpen},
        {"no answer: the whole schedule", DropAll(), false, NatTestBlocked},
        {"second port in use", DropAll(), true, NatTestFailed},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        CFakeStunServer server(row.config);
        ASSERT_TRUE(server.Start());
        int port = FreePortPair();
        ASSERT_NE(port, 0);
        int holder = row.holdSecondPort ? openPort(static_cast<unsigned short>(port + 1), 0, false) : -1;
        SHookSeen seen;
        s_seen = &seen;
        s_hookServer = &server;
        g_stunPortsOpenedHook = Opened;
        g_stunPortsClosingHook = Closing;
        StunAddress4 addr = Server(server.Port());
        testing::internal::CaptureStderr();
        EXPECT_EQ(stunNatType(addr, false, nullptr, nullptr, port, nullptr), row.expected);
        testing::internal::GetCapturedStderr();
        g_stunPortsOpenedHook = nullptr;
        g_stunPortsClosingHook = nullptr;
        if (holder >= 0) {
            closesocket(holder);
        }
        server.Stop();
        const std::string ports = std::to_string(port) + " " + std::to_string(port + 1);
        if (row.holdSecondPort) {
            EXPECT_TRUE(seen.calls.empty());
            continue;
        }
        ASSERT_EQ(seen.calls, (std::vector<std::string>{"opened " + ports, "closing " + ports}));
        EXPECT_TRUE(seen.bothBound[0]) << "both sockets are open when the ports are opened";
        EXPECT_TRUE(seen.bothBound[1]) << "... and still open when they are closed";
        EXPECT_EQ(seen.requestsBefore[0], 0u) << "no request left before the ports were opened";
        EXPECT_FALSE(Bound(static_cast<unsigned short>(port)));
        EXPECT_FALSE(Bound(static_cast<unsigned short>(port + 1)));
    }
}

// Datagrams that keep every wait from timing out cannot hold the test past its
// 15-second limit (test II stays unanswered, so the run cannot end early).
TEST(StunNatType, EndlessDatagramsEndAtTheTimeLimit) {
    SFakeStunConfig config;
    config.flood = true;
    config.mode[ndtest::kReqChangeIp] = ndtest::kAnswerDrop;
    CFakeStunServer server(config);
    ASSERT_TRUE(server.Start());
    int port = FreePortPair();
    ASSERT_NE(port, 0);
    StunAddress4 addr = Server(server.Port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stunNatType(addr, false, nullptr, nullptr, port, nullptr), NatTestFailed);
    long long ms = MsSince(start);
    EXPECT_GE(ms, STUN_TEST_LIMIT_MS);
    EXPECT_LT(ms, STUN_TEST_LIMIT_MS + 10000);
}
