// The NAT test, stun() and GetNatType behind a simulated NAT: the fake STUN
// server reports a mapped address that is none of the host's, so the host
// counts as behind NAT and the hairpin request goes to that address. Runs only
// inside its own namespace (netns_run.sh), where that address is routed into a
// dead end (--dead-end 5.6.7.1/24) and the names below resolve from its hosts
// file; every other name fails to resolve at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/detect_state.h"
#include "base/settings.h"
#include "stun/nat_answer.h"
#include "stun/nat_behaviour.h"
#include "stun/nat_test.h"
#include "stun/stund.h"
#include "stun_test_util.h"
#include "support/fake_stun_server.h"

using ndtest::CFakeStunServer;
using ndtest::SFakeStunConfig;
using namespace stuntest;

namespace {

const uint32_t kMappedIp = 0x05060702;  // 5.6.7.2, behind the dead end
const uint32_t kOtherMappedIp = 0x05060703;
const char kPrimaryName[] = "stun-primary.lab";  // 127.0.0.1 in the namespace's hosts file

void UseServers(const std::string& primary, const std::string& fallback) {
    setenv("NAT_STUN_SERVER", primary.c_str(), 1);
    setenv("NAT_STUN_FALLBACK", fallback.c_str(), 1);
}

class StunNetns : public testing::Test {
protected:
    void SetUp() override {
        const char* ns = getenv("ND_NETNS");
        if (ns == nullptr || ns[0] == '\0') {
            GTEST_SKIP() << "needs its own network namespace: run through ctest (netns_run.sh)";
        }
        // no default server name may ever be looked up or asked
        UseServers("127.0.0.1:80", "127.0.0.1:80");
    }
    void TearDown() override {
        unsetenv("NAT_STUN_SERVER");
        unsetenv("NAT_STUN_FALLBACK");
    }
};

SFakeStunConfig BehindNat() {
    SFakeStunConfig c;
    c.mappedIp = kMappedIp;
    return c;
}

SFakeStunConfig RestrictedCone() {
    SFakeStunConfig c = BehindNat();
    c.mode[ndtest::kReqChangeIp] = ndtest::kAnswerDrop;
    return c;
}

SFakeStunConfig PortRestricted() {
    SFakeStunConfig c = RestrictedCone();
    c.mode[ndtest::kReqChangePort] = ndtest::kAnswerDrop;
    return c;
}

// A symmetric NAT with address-and-port-restricted filtering: another mapping
// towards the server's other IP (and the same towards its other port).
SFakeStunConfig Symmetric() {
    SFakeStunConfig c = PortRestricted();
    c.mappedIpAgain = kOtherMappedIp;
    c.mappedIpOtherPort = kOtherMappedIp;
    return c;
}

SFakeStunConfig Blocked() {
    SFakeStunConfig c;
    for (int k = 0; k < ndtest::kReqKinds; ++k) {
        c.mode[k] = ndtest::kAnswerDrop;
    }
    return c;
}

int Stun(const std::string& name) {
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    return stun(buf.data(), 0);
}

struct SNatRow {
    const char* name;
    std::function<void(SFakeStunConfig&)> setup;
    int expected;
    bool preserved;
    int test1AgainRequests;  // -1: any
};

}  // namespace

TEST_F(StunNetns, VerdictsBehindNat) {
    const SNatRow rows[] = {
        {"full cone", [](SFakeStunConfig&) {}, NatTestFullCone, true, 1},
        {"restricted cone", [](SFakeStunConfig& c) { c.mode[ndtest::kReqChangeIp] = ndtest::kAnswerDrop; },
         NatTestRestrictedCone, true, 1},
        {"port-restricted cone",
         [](SFakeStunConfig& c) {
             c.mode[ndtest::kReqChangeIp] = ndtest::kAnswerDrop;
             c.mode[ndtest::kReqChangePort] = ndtest::kAnswerDrop;
         },
         NatTestPortRestrictedCone, true, 1},
        {"symmetric, other IP towards the other server address",
         [](SFakeStunConfig& c) {
             c.mode[ndtest::kReqChangeIp] = ndtest::kAnswerDrop;
             c.mappedIpAgain = kOtherMappedIp;
         },
         NatTestSymmetric, true, 1},
        {"symmetric, other port towards the other server address",
         [](SFakeStunConfig& c) {
             c.mode[ndtest::kReqChangeIp] = ndtest::kAnswerDrop;
             c.mappedIpAgain = kMappedIp;
             c.mappedPortAgain = 1000;
         },
         NatTestSymmetric, true, 1},
        // without the server's other IP, restricted and symmetric look alike
        {"no CHANGED-ADDRESS: test I(2) is never sent, no type",
         [](SFakeStunConfig& c) {
             c.mode[ndtest::kReqChangeIp] = ndtest::kAnswerDrop;
             c.mappedIpAgain = kOtherMappedIp;
             c.omitChangedAddress = true;
         },
         NatTestUnknown, true, 0},
        {"CHANGED-ADDRESS names the server's own IP: no type",
         [](SFakeStunConfig& c) {
             c.mode[ndtest::kReqChangeIp] = ndtest::kAnswerDrop;
             c.mappedIpAgain = kOtherMappedIp;
             c.changedIsOwnIp = true;
         },
         NatTestUnknown, true, 0},
        {"no CHANGED-ADDRESS, full cone still known", [](SFakeStunConfig& c) { c.omitChangedAddress = true; },
         NatTestFullCone, true, 0},
        {"XOR-MAPPED-ADDRESS only, decoded",
         [](SFakeStunConfig& c) { c.mappedShape = ndtest::kMappedXorOnly; }, NatTestFullCone, true, 1},
        // answers to test II and III from the address asked prove nothing
        {"server ignoring CHANGE-REQUEST", [](SFakeStunConfig& c) { c.ignoreChangeRequest = true; },
         NatTestPortRestrictedCone, true, 1},
        {"mapped port differs", [](SFakeStunConfig& c) { c.mappedPort = 1000; }, NatTestFullCone, false, 1},
    };
    for (const SNatRow& row : rows) {
        SCOPED_TRACE(row.name);
        SFakeStunConfig config = BehindNat();
        row.setup(config);
        CFakeStunServer server(config);
        ASSERT_TRUE(server.Start());
        int port = FreePortPair();
        ASSERT_NE(port, 0);
        StunAddress4 addr = Server(server.Port());
        bool preserve = !row.preserved;
        bool hairpin = true;
        StunAddress4 source = {0, 0};
        EXPECT_EQ(stunNatType(addr, false, &preserve, &hairpin, port, &source), row.expected);
        EXPECT_EQ(preserve, row.preserved);
        EXPECT_FALSE(hairpin) << "the hairpin request went into the dead end";
        EXPECT_EQ(source.ip, kMappedIp);
        server.Stop();
        if (row.test1AgainRequests >= 0) {
            EXPECT_EQ(server.Count(ndtest::kReqTest1Again), row.test1AgainRequests);
        }
    }
}

namespace {

struct SBehaviourCase {
    const char* name;
    SFakeStunConfig config;
    int result;
    int mapping;
    int filtering;
    int portPreserved;
    int otherPortRequests;  // test I(3) requests the server received
};

const uint32_t kThirdMappedIp = 0x05060704;

// What one stunNatType run against a fake server found.
struct SBehindNatRun {
    int result = -1;
    SNatBehaviour behaviour = {};
    int port = 0;  // the first socket's
    std::vector<ndtest::SFakeStunRequest> requests;
};

// One run against a fake with config (its diagnostics swallowed); false, with
// a failure recorded, when the fake or the ports could not be set up.
bool RunBehindNat(const SFakeStunConfig& config, SBehindNatRun& out) {
    CFakeStunServer server(config);
    out.port = FreePortPair();
    if (!server.Start() || out.port == 0) {
        ADD_FAILURE() << "no fake server or no free port pair";
        return false;
    }
    StunAddress4 addr = Server(server.Port());
    SNatAnswers answers;
    memset(&answers, 0xFF, sizeof(answers));
    testing::internal::CaptureStderr();
    out.result = stunNatType(addr, false, nullptr, nullptr, out.port, nullptr, &answers);
    testing::internal::GetCapturedStderr();
    server.Stop();
    out.behaviour = stunDecideBehaviour(out.result, answers);
    out.requests = server.Requests();
    return true;
}

}  // namespace

// The behaviour words next to the result, for every NAT kind and for servers
// whose other address is unusable: where the server cannot tell, "unknown",
// never a guess. Test I(3) goes out only when test I(2) saw another mapping.
TEST_F(StunNetns, BehaviourBehindNat) {
    const int yes = STUN_MEASURED_YES;
    const int no = STUN_MEASURED_NO;
    const int mEi = STUN_MAPPING_ENDPOINT_INDEPENDENT;
    const int mAd = STUN_MAPPING_ADDRESS_DEPENDENT;
    const int mApd = STUN_MAPPING_ADDRESS_AND_PORT_DEPENDENT;
    const int mUnknown = STUN_MAPPING_UNKNOWN;
    const int fEi = STUN_FILTERING_ENDPOINT_INDEPENDENT;
    const int fAd = STUN_FILTERING_ADDRESS_DEPENDENT;
    const int fApd = STUN_FILTERING_ADDRESS_AND_PORT_DEPENDENT;
    const int fUnknown = STUN_FILTERING_UNKNOWN;
    // CHANGED-ADDRESS as given, behind a symmetric NAT
    auto changed = [](uint8_t family, uint32_t ip, bool ownPort) {
        SFakeStunConfig c = Symmetric();
        c.changedFamily = family;
        c.changedIp = ip;
        c.changedOwnPort = ownPort;
        return c;
    };
    auto with = [](SFakeStunConfig c, const std::function<void(SFakeStunConfig&)>& change) {
        change(c);
        return c;
    };
    const SBehaviourCase rows[] = {
        {"full cone", BehindNat(), NatTestFullCone, mEi, fEi, yes, 0},
        {"restricted cone", RestrictedCone(), NatTestRestrictedCone, mEi, fAd, yes, 0},
        {"port-restricted cone", PortRestricted(), NatTestPortRestrictedCone, mEi, fApd, yes, 0},
        {"symmetric, address-dependent mapping", Symmetric(), NatTestSymmetric, mAd, fApd, yes, 1},
        {"symmetric, address-and-port-dependent mapping",
         with(Symmetric(), [](SFakeStunConfig& c) { c.mappedIpOtherPort = kThirdMappedIp; }),
         NatTestSymmetric, mApd, fApd, yes, 1},
        {"symmetric, only the port differs towards the other port",
         with(Symmetric(), [](SFakeStunConfig& c) { c.mappedPortOtherPort = 1001; }), NatTestSymmetric, mApd,
         fApd, yes, 1},
        {"symmetric, address-dependent filtering",
         with(Symmetric(),
              [](SFakeStunConfig& c) { c.mode[ndtest::kReqChangePort] = ndtest::kAnswerNormal; }),
         NatTestSymmetric, mAd, fAd, yes, 1},
        {"symmetric, test I(3) never answered",
         with(Symmetric(),
              [](SFakeStunConfig& c) { c.mode[ndtest::kReqTest1OtherPort] = ndtest::kAnswerDrop; }),
         NatTestSymmetric, mUnknown, fApd, yes, -1},
        {"full cone with a mapping per destination",
         with(BehindNat(),
              [](SFakeStunConfig& c) {
                  c.mappedIpAgain = kOtherMappedIp;
                  c.mappedIpOtherPort = kThirdMappedIp;
              }),
         NatTestFullCone, mApd, fEi, yes, 1},
        {"test I(2) never answered",
         with(PortRestricted(),
              [](SFakeStunConfig& c) { c.mode[ndtest::kReqTest1Again] = ndtest::kAnswerDrop; }),
         NatTestPortRestrictedCone, mUnknown, fApd, yes, 0},
        {"mapped port differs", with(BehindNat(), [](SFakeStunConfig& c) { c.mappedPort = 1000; }),
         NatTestFullCone, mEi, fEi, no, 0},
        // CHANGED-ADDRESS that names no usable other address
        {"CHANGED-ADDRESS absent", with(Symmetric(), [](SFakeStunConfig& c) { c.omitChangedAddress = true; }),
         NatTestUnknown, mUnknown, fUnknown, yes, 0},
        {"CHANGED-ADDRESS absent, test II answered",
         with(BehindNat(), [](SFakeStunConfig& c) { c.omitChangedAddress = true; }), NatTestFullCone,
         mUnknown, fEi, yes, 0},
        {"CHANGED-ADDRESS of family 2", changed(2, CFakeStunServer::kIpB, false), NatTestUnknown, mUnknown,
         fUnknown, yes, 0},
        {"CHANGED-ADDRESS 0.0.0.0", changed(1, 0, false), NatTestUnknown, mUnknown, fUnknown, yes, 0},
        {"CHANGED-ADDRESS the server's own",
         with(Symmetric(), [](SFakeStunConfig& c) { c.changedIsOwnIp = true; }), NatTestUnknown, mUnknown,
         fUnknown, yes, 0},
        {"CHANGED-ADDRESS broadcast", changed(1, 0xFFFFFFFF, false), NatTestUnknown, mUnknown, fUnknown, yes,
         0},
        {"CHANGED-ADDRESS of family 7 (garbage)", changed(7, CFakeStunServer::kIpB, false), NatTestUnknown,
         mUnknown, fUnknown, yes, 0},
        {"CHANGED-ADDRESS with the server's own port: no test I(3)", changed(1, CFakeStunServer::kIpB, true),
         NatTestSymmetric, mUnknown, fApd, yes, 0},
    };
    for (const SBehaviourCase& row : rows) {
        SCOPED_TRACE(row.name);
        SBehindNatRun run;
        ASSERT_TRUE(RunBehindNat(row.config, run));
        EXPECT_EQ(run.result, row.result);
        const SNatBehaviour& b = run.behaviour;
        EXPECT_STREQ(stunMappingWord(b.mapping), stunMappingWord(row.mapping));
        EXPECT_STREQ(stunFilteringWord(b.filtering), stunFilteringWord(row.filtering));
        EXPECT_EQ(b.portPreserved, row.portPreserved);
        EXPECT_EQ(b.hairpin, STUN_MEASURED_NO) << "the hairpin request went into the dead end";
        int otherPortRequests = 0;
        for (const ndtest::SFakeStunRequest& r : run.requests) {
            if (r.kind == ndtest::kReqTest1OtherPort) {
                ++otherPortRequests;
                EXPECT_EQ(r.srcPort, run.port) << "test I(3) leaves from the first socket";
                EXPECT_EQ(static_cast<unsigned char>(r.bytes[4]), StunTest1OtherPort);
                EXPECT_EQ(r.bytes.substr(20), std::string("\x00\x03\x00\x04\x00\x00\x00\x00", 8));
            }
        }
        if (row.otherPortRequests >= 0) {
            EXPECT_EQ(otherPortRequests, row.otherPortRequests);
        }
    }
}

// Lost tries and a long path cannot change the verdict: the waits shrink to
// the round trip, but every test keeps its tries, and answers that come late
// still count. The server ignores the first tries of each kind of request
// (each test's answer then needs a later try, and test I(3) starts late), or
// answers everything 300 or 450 ms late.
TEST_F(StunNetns, VerdictsUnderLossAndDelay) {
    struct SRow {
        const char* name;
        SFakeStunConfig config;
        int result;
        const char* mapping;
        const char* filtering;
    };
    SFakeStunConfig apdMapping = Symmetric();
    apdMapping.mappedIpOtherPort = kThirdMappedIp;
    const SRow kinds[] = {
        {"full cone", BehindNat(), NatTestFullCone, "endpoint-independent", "endpoint-independent"},
        {"restricted cone", RestrictedCone(), NatTestRestrictedCone, "endpoint-independent",
         "address-dependent"},
        {"port-restricted cone", PortRestricted(), NatTestPortRestrictedCone, "endpoint-independent",
         "address-and-port-dependent"},
        {"symmetric", Symmetric(), NatTestSymmetric, "address-dependent", "address-and-port-dependent"},
        {"symmetric, port-dependent", apdMapping, NatTestSymmetric, "address-and-port-dependent",
         "address-and-port-dependent"},
    };
    struct SPath {
        const char* name;
        int dropFirst;
        int delayMs;
    };
    const SPath paths[] = {
        {"first try of each lost", 1, 0},
        {"first two tries of each lost", 2, 0},
        {"answers 300 ms late", 0, 300},
        {"answers 450 ms late: each answer comes after the next try left", 0, 450},
    };
    for (const SPath& path : paths) {
        for (const SRow& row : kinds) {
            SCOPED_TRACE(std::string(path.name) + ": " + row.name);
            SFakeStunConfig config = row.config;
            config.dropFirst = path.dropFirst;
            config.delayMs = path.delayMs;
            SBehindNatRun run;
            ASSERT_TRUE(RunBehindNat(config, run));
            EXPECT_EQ(run.result, row.result);
            EXPECT_STREQ(stunMappingWord(run.behaviour.mapping), row.mapping);
            EXPECT_STREQ(stunFilteringWord(run.behaviour.filtering), row.filtering);
        }
    }
}

// Hairpin requests sent (to 5.6.7.2) while run ran, counted by a rule in this
// namespace's OUTPUT chain; -1 when the count could not be read.
long CountHairpins(const std::function<void()>& run) {
    const std::string rule = "OUTPUT -p udp -d 5.6.7.2 -j ACCEPT";
    if (system(("iptables -w -I " + rule).c_str()) != 0) {
        return -1;
    }
    run();
    std::string count;
    if (FILE* f = popen("iptables -w -L OUTPUT -v -n -x | awk '$NF == \"5.6.7.2\" || $9 == \"5.6.7.2\" "
                        "{ print $1 }'",
                        "r")) {
        char line[64] = {0};
        if (fgets(line, sizeof(line), f) != nullptr) {
            count = std::string(line, strcspn(line, "\n"));
        }
        pclose(f);
    }
    system(("iptables -w -D " + rule).c_str());
    return count.empty() ? -1 : std::stol(count);
}

// The hairpin request goes to the host's own NAT, which may answer each try
// with an ICMP error it rate-limits (Linux: six at once, then one a second):
// the route probe needs that budget to see the NAT as a hop. However short the
// waits scaled to the round trip, it goes out at most once per 300 ms, as in
// the schedule.
TEST_F(StunNetns, HairpinKeepsTheSchedulesPace) {
    auto start = std::chrono::steady_clock::now();
    SBehindNatRun run;
    long tries = CountHairpins([&run] { ASSERT_TRUE(RunBehindNat(PortRestricted(), run)); });
    long long ms = MsSince(start);
    EXPECT_EQ(run.result, NatTestPortRestrictedCone);
    EXPECT_GE(tries, 1);
    EXPECT_LE(tries, 1 + ms / 300) << "hairpin requests in a run of " << ms << " ms";
}

// A detection run holds the hairpin request until its gateway search has
// asked the same router (g_stunHairpinHeldHook): while held, none goes out and
// the rest of the test is as it was; once released, it goes out.
std::atomic<int> s_holdLooks{0};
std::atomic<int> s_holdFor{0};
bool HoldFirstLooks() {
    return s_holdLooks.fetch_add(1) < s_holdFor.load();
}

TEST_F(StunNetns, HeldHairpinWaitsForItsRelease) {
    g_stunHairpinHeldHook = HoldFirstLooks;
    struct Case {
        const char* name;
        int holdFor;  // looks the hook answers "held"
        bool sent;
    } cases[] = {{"held for the whole test", 1 << 30, false}, {"released after two looks", 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_holdLooks.store(0);
        s_holdFor.store(c.holdFor);
        SBehindNatRun run;
        long tries = CountHairpins([&run] { ASSERT_TRUE(RunBehindNat(PortRestricted(), run)); });
        EXPECT_EQ(run.result, NatTestPortRestrictedCone);
        EXPECT_GE(s_holdLooks.load(), 1);
        if (c.sent) {
            EXPECT_GE(tries, 1);
            EXPECT_EQ(run.behaviour.hairpin, STUN_MEASURED_NO);
        } else {
            EXPECT_EQ(tries, 0);
        }
    }
    g_stunHairpinHeldHook = nullptr;
}

// stun() adds 8 when the hairpin request did not come back and 16 when the
// NAT kept the local port; both local sockets use neighbouring random ports.
TEST_F(StunNetns, StunCodeAndFlags) {
    struct SRow {
        const char* name;
        SFakeStunConfig config;
        int expected;
    };
    SFakeStunConfig otherPort = BehindNat();
    otherPort.mappedPort = 1000;
    const SRow rows[] = {
        {"full cone, port kept, no hairpin", BehindNat(), 1 + 8 + 16},
        {"full cone, other port, no hairpin", otherPort, 1 + 8},
        {"open internet on loopback, hairpin back", SFakeStunConfig(), 0 + 16},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        CFakeStunServer server(row.config);
        ASSERT_TRUE(server.Start());
        EXPECT_EQ(Stun(server.Name()), row.expected);
        server.Stop();
        int base = -1;
        for (const ndtest::SFakeStunRequest& r : server.Requests()) {
            if (r.kind == ndtest::kReqTest1) {
                base = r.srcPort;
            }
        }
        EXPECT_GE(base, 1024);
        EXPECT_LE(base, 65523);
        for (const ndtest::SFakeStunRequest& r : server.Requests()) {
            if (r.kind == ndtest::kReqChangeIp || r.kind == ndtest::kReqChangePort) {
                EXPECT_EQ(r.srcPort, base + 1);
            }
        }
    }
}

// A name that gives no server to test is "no type" (7), so that GetNatType asks
// the fallback server; nothing is sent for it.
TEST_F(StunNetns, NameWithoutServerGivesNoType) {
    CFakeStunServer server(BehindNat());
    ASSERT_TRUE(server.Start());
    std::string port = std::to_string(server.Port());
    for (const std::string& name : {std::string("127.0.0.1:80"), std::string("127.0.0.1:"),
                                    std::string("127.0.0.1:70000"), "0.0.0.0:" + port}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Stun(name), 7);
    }
    server.Stop();
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(StunNetns, GetNatTypeAsksTheFallbackOnlyWithoutAUsableAnswer) {
    struct SRow {
        const char* name;
        SFakeStunConfig primary;
        // primary name from its port; empty: the fake's own name
        std::function<std::string(uint16_t)> primaryName;
        SFakeStunConfig fallback;
        int expected;
        bool fallbackAsked;
    };
    SFakeStunConfig flood = BehindNat();
    flood.flood = true;
    const SRow rows[] = {
        {"primary full cone is final", BehindNat(), nullptr, SFakeStunConfig(), 1, false},
        {"primary by name from the hosts file", BehindNat(),
         [](uint16_t p) { return std::string(kPrimaryName) + ":" + std::to_string(p); }, SFakeStunConfig(), 1,
         false},
        {"primary blocked, fallback open", Blocked(), nullptr, SFakeStunConfig(), 0, true},
        {"both blocked", Blocked(), nullptr, Blocked(), 6, true},
        {"primary port below 1024", BehindNat(), [](uint16_t) { return std::string("127.0.0.1:80"); },
         SFakeStunConfig(), 0, true},
        {"primary address 0.0.0.0", BehindNat(), [](uint16_t p) { return "0.0.0.0:" + std::to_string(p); },
         SFakeStunConfig(), 0, true},
        {"primary failed at the time limit", flood, nullptr, BehindNat(), 1, true},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        CFakeStunServer primary(row.primary);
        CFakeStunServer fallback(row.fallback);
        ASSERT_TRUE(primary.Start());
        ASSERT_TRUE(fallback.Start());
        UseServers(row.primaryName ? row.primaryName(primary.Port()) : primary.Name(), fallback.Name());
        g_NATtype = -1;
        EXPECT_EQ(GetNatType(), row.expected);
        EXPECT_EQ(g_NATtype, row.expected);
        primary.Stop();
        fallback.Stop();
        EXPECT_EQ(!fallback.Requests().empty(), row.fallbackAsked);
    }
}

// g_stunReport after GetNatType: the behaviour and mapped address of the
// server whose code was kept, and for each server whether it was asked, its
// name resolved, a test ran and test I was answered at all. Each call starts
// afresh.
TEST_F(StunNetns, GetNatTypeReport) {
    struct SServer {
        bool asked;
        bool resolved;
        bool ran;
        bool test1;
    };
    struct SRow {
        const char* name;
        SFakeStunConfig primary;
        std::function<std::string(uint16_t)> primaryName;  // null: the fake's own name
        int expected;
        const char* mapping;
        const char* filtering;
        bool mapped;  // the report names 5.6.7.2 with the fallback's port kept
        SServer p;
        SServer f;
    };
    SFakeStunConfig noMapped = PortRestricted();
    noMapped.mappedShape = ndtest::kMappedZero;
    const SRow rows[] = {
        {"primary decides",
         PortRestricted(),
         nullptr,
         3,
         "endpoint-independent",
         "address-and-port-dependent",
         true,
         {true, true, true, true},
         {false, false, false, false}},
        {"primary by name from the hosts file",
         Symmetric(),
         [](uint16_t p) { return std::string(kPrimaryName) + ":" + std::to_string(p); },
         4,
         "address-dependent",
         "address-and-port-dependent",
         true,
         {true, true, true, true},
         {false, false, false, false}},
        {"primary silent: the fallback decides",
         Blocked(),
         nullptr,
         1,
         "endpoint-independent",
         "endpoint-independent",
         true,
         {true, true, true, false},
         {true, true, true, true}},
        {"primary answers without a usable mapped address: heard, not counted",
         noMapped,
         nullptr,
         1,
         "endpoint-independent",
         "endpoint-independent",
         true,
         {true, true, true, true},
         {true, true, true, true}},
        {"primary name does not resolve and there is no fallback address",
         PortRestricted(),
         [](uint16_t) { return std::string("no-such-server.invalid"); },
         1,
         "endpoint-independent",
         "endpoint-independent",
         true,
         {true, false, false, false},
         {true, true, true, true}},
        {"primary port refused: nothing looked up",
         PortRestricted(),
         [](uint16_t) { return std::string("127.0.0.1:80"); },
         1,
         "endpoint-independent",
         "endpoint-independent",
         true,
         {true, false, false, false},
         {true, true, true, true}},
    };
    setenv("NAT_STUN_FALLBACK_IP", "", 1);
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        CFakeStunServer primary(row.primary);
        CFakeStunServer fallback(BehindNat());
        ASSERT_TRUE(primary.Start());
        ASSERT_TRUE(fallback.Start());
        UseServers(row.primaryName ? row.primaryName(primary.Port()) : primary.Name(), fallback.Name());
        // what an earlier call left must not show
        memset(&g_stunReport, 0xFF, sizeof(g_stunReport));
        testing::internal::CaptureStderr();
        EXPECT_EQ(GetNatType(), row.expected);
        testing::internal::GetCapturedStderr();
        primary.Stop();
        fallback.Stop();
        const SStunReport& r = g_stunReport;
        EXPECT_STREQ(stunMappingWord(r.behaviour.mapping), row.mapping);
        EXPECT_STREQ(stunFilteringWord(r.behaviour.filtering), row.filtering);
        EXPECT_EQ(r.behaviour.portPreserved, STUN_MEASURED_YES);
        EXPECT_EQ(r.behaviour.hairpin, STUN_MEASURED_NO);
        EXPECT_EQ(r.mapped.ip, row.mapped ? kMappedIp : 0u);
        EXPECT_NE(r.mapped.port, 0);
        const SServer* want[2] = {&row.p, &row.f};
        const SStunServerReport* got[2] = {&r.primary, &r.fallback};
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "primary" : "fallback");
            EXPECT_EQ(got[i]->asked, want[i]->asked);
            EXPECT_EQ(got[i]->resolved, want[i]->resolved);
            EXPECT_EQ(got[i]->testRan, want[i]->ran);
            EXPECT_EQ(got[i]->test1Answered, want[i]->test1);
        }
    }
    unsetenv("NAT_STUN_FALLBACK_IP");

    // both silent: nothing measured, nothing mapped, both asked and unanswered
    CFakeStunServer silent(Blocked());
    ASSERT_TRUE(silent.Start());
    UseServers(silent.Name(), silent.Name());
    EXPECT_EQ(GetNatType(), 6);
    silent.Stop();
    EXPECT_STREQ(stunMappingWord(g_stunReport.behaviour.mapping), "unknown");
    EXPECT_STREQ(stunFilteringWord(g_stunReport.behaviour.filtering), "unknown");
    EXPECT_EQ(g_stunReport.behaviour.portPreserved, STUN_NOT_MEASURED);
    EXPECT_EQ(g_stunReport.behaviour.hairpin, STUN_NOT_MEASURED);
    EXPECT_EQ(g_stunReport.mapped.ip, 0u);
    EXPECT_EQ(g_stunReport.mapped.port, 0);
    EXPECT_TRUE(g_stunReport.fallback.asked && g_stunReport.fallback.testRan);
    EXPECT_FALSE(g_stunReport.primary.test1Answered || g_stunReport.fallback.test1Answered);
}

TEST_F(StunNetns, ParseHostName) {
    const unsigned int fallbackIp = ntohl(inet_addr(GetStunFallbackAddress().c_str()));
    const unsigned int sentinelIp = 0xDEADBEEF;
    struct SRow {
        std::string name;
        bool ok;
        unsigned int ip;
        unsigned short port;
    };
    const SRow rows[] = {
        {"127.0.0.1", true, 0x7F000001, 3478},
        {"127.0.0.1:3478", true, 0x7F000001, 3478},
        {"127.0.0.1:4000", true, 0x7F000001, 4000},
        {"127.0.0.1: 4000", true, 0x7F000001, 4000},
        {"127.0.0.1:abc", true, 0x7F000001, 3478},
        {"127.0.0.1:12x", true, 0x7F000001, 3478},
        {"127.0.0.1:1024", true, 0x7F000001, 1024},
        {"127.0.0.1:65534", true, 0x7F000001, 65534},
        {"127.0.0.1:1023", false, sentinelIp, 7},
        {"127.0.0.1:65535", false, sentinelIp, 7},
        {"127.0.0.1:80", false, sentinelIp, 7},
        {"127.0.0.1:", false, sentinelIp, 7},
        {"127.0.0.1:70000", false, sentinelIp, 7},
        {"127.0.0.1:-3478", false, sentinelIp, 7},
        {std::string(kPrimaryName) + ":5000", true, 0x7F000001, 5000},
        {"no-such-server.invalid", true, fallbackIp, 3478},
        // cut to 511 characters before the colon is looked for
        {std::string(511, 'a') + ":80", true, fallbackIp, 3478},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name.substr(0, 40));
        std::vector<char> buf(row.name.begin(), row.name.end());
        buf.push_back('\0');
        unsigned int ip = sentinelIp;
        unsigned short port = 7;
        EXPECT_EQ(stunParseHostName(buf.data(), ip, port, 3478), row.ok);
        EXPECT_EQ(ip, row.ip);
        EXPECT_EQ(port, row.port);

        StunAddress4 addr = {7, sentinelIp};
        EXPECT_EQ(stunParseServerName(buf.data(), addr), row.ok);
        EXPECT_EQ(addr.ip, row.ip);
        EXPECT_EQ(addr.port, row.ok ? row.port : 65535);
    }
}

namespace {

// Writes value into a sysctl file of this namespace; returns the old value.
std::string SetSysctl(const char* path, const std::string& value) {
    std::string old;
    if (FILE* f = fopen(path, "r")) {
        char line[32] = {0};
        if (fgets(line, sizeof(line), f) != nullptr) {
            old = std::string(line, strcspn(line, "\n"));
        }
        fclose(f);
    }
    if (FILE* f = fopen(path, "w")) {
        fputs(value.c_str(), f);
        fclose(f);
    }
    return old;
}

const char kNonlocalBind[] = "/proc/sys/net/ipv4/ip_nonlocal_bind";

}  // namespace

// Shapes real servers and hosts take, behind a port-restricted or symmetric
// NAT, with a compliant fallback server: no shape may read as "no NAT" (5), and
// where the primary cannot tell, the fallback decides.
TEST_F(StunNetns, RealServerShapesGiveTheRightCode) {
    struct SRow {
        const char* name;
        std::function<void(SFakeStunConfig&)> shape;  // applied to the primary
        bool symmetric;
        bool nonlocalBind;
        int expected;
        bool fallbackAsked;
    };
    const SRow rows[] = {
        {"XOR-MAPPED-ADDRESS only", [](SFakeStunConfig& c) { c.mappedShape = ndtest::kMappedXorOnly; }, false,
         false, 3, false},
        {"XOR-MAPPED-ADDRESS only, symmetric",
         [](SFakeStunConfig& c) { c.mappedShape = ndtest::kMappedXorOnly; }, true, false, 4, false},
        {"SOFTWARE of 5 bytes padded to 8 first", [](SFakeStunConfig& c) { c.paddedSoftwareFirst = true; },
         false, false, 3, false},
        {"MAPPED-ADDRESS of family 2", [](SFakeStunConfig& c) { c.mappedShape = ndtest::kMappedFamily6; },
         false, false, 3, true},
        {"MAPPED-ADDRESS 0.0.0.0:0", [](SFakeStunConfig& c) { c.mappedShape = ndtest::kMappedZero; }, false,
         false, 3, true},
        {"symmetric, no CHANGED-ADDRESS", [](SFakeStunConfig& c) { c.omitChangedAddress = true; }, true,
         false, 4, true},
        {"symmetric, CHANGE-REQUEST ignored and no CHANGED-ADDRESS",
         [](SFakeStunConfig& c) {
             c.omitChangedAddress = true;
             c.ignoreChangeRequest = true;
             c.mode[ndtest::kReqChangeIp] = ndtest::kAnswerNormal;
             c.mode[ndtest::kReqChangePort] = ndtest::kAnswerNormal;
         },
         true, false, 4, true},
        {"host with ip_nonlocal_bind=1, port-restricted", [](SFakeStunConfig&) {}, false, true, 3, false},
        {"host with ip_nonlocal_bind=1, symmetric", [](SFakeStunConfig&) {}, true, true, 4, false},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        SFakeStunConfig primaryConfig = row.symmetric ? Symmetric() : PortRestricted();
        row.shape(primaryConfig);
        CFakeStunServer primary(primaryConfig);
        CFakeStunServer fallback(row.symmetric ? Symmetric() : PortRestricted());
        ASSERT_TRUE(primary.Start());
        ASSERT_TRUE(fallback.Start());
        UseServers(primary.Name(), fallback.Name());
        std::string oldBind = row.nonlocalBind ? SetSysctl(kNonlocalBind, "1") : std::string();
        testing::internal::CaptureStderr();
        int code = GetNatType();
        std::string err = testing::internal::GetCapturedStderr();
        if (row.nonlocalBind) {
            SetSysctl(kNonlocalBind, oldBind.empty() ? "0" : oldBind);
        }
        EXPECT_EQ(code, row.expected);
        primary.Stop();
        fallback.Stop();
        EXPECT_EQ(!fallback.Requests().empty(), row.fallbackAsked);
        if (row.expected == 3 && row.fallbackAsked) {
            EXPECT_NE(err.find("answer to test 1 carries no usable mapped address: not counted"),
                      std::string::npos)
                << err;
        }
    }
}

// With NAT_STUN_FALLBACK_IP set and empty, a name that does not resolve sends
// nothing anywhere; unset, the built-in address is asked. The built-in address
// sits on this namespace's loopback, so both can be seen.
TEST_F(StunNetns, EmptyFallbackAddressSendsNothing) {
    unsetenv("NAT_STUN_FALLBACK_IP");
    const std::string builtIn = GetStunFallbackAddress();
    ASSERT_EQ(system(("ip addr add " + builtIn + "/32 dev lo").c_str()), 0);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at;
    memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_port = htons(3478);
    at.sin_addr.s_addr = inet_addr(builtIn.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    auto received = [fd]() {
        int n = 0;
        char buf[2048];
        pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && recv(fd, buf, sizeof(buf), 0) >= 0) {
            ++n;
        }
        return n;
    };

    setenv("NAT_STUN_FALLBACK_IP", "", 1);
    EXPECT_EQ(Stun("no-such-server.invalid"), 7);
    EXPECT_EQ(received(), 0);

    unsetenv("NAT_STUN_FALLBACK_IP");
    EXPECT_EQ(Stun("no-such-server.invalid") & 7, 6);
    EXPECT_GT(received(), 0) << "the built-in address was asked";

    close(fd);
    system(("ip addr del " + builtIn + "/32 dev lo").c_str());
}
