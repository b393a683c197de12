// The firewall rules with the real iptables and ip6tables (comment match),
// inside the fresh network namespace that netns_run.sh made for this binary:
// insert, list, expire and remove, and the signal clean-up of a running
// program for termination requests and crash signals.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/firewall.h"
#include "base/base_time.h"
#include "base/command.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "child_process.h"

namespace {

// Runs only inside the namespace netns_run.sh made (it exports ND_NETNS), so
// the machine's own packet filter is never changed.
bool InOwnNamespace() {
    const char* ns = getenv("ND_NETNS");
    if (ns == nullptr || *ns == '\0' || geteuid() != 0) {
        return false;
    }
    std::string current;
    ExeCmd("ip netns identify", current);
    return current == std::string(ns) + "\n";
}

std::string Listing(const char* tool) {
    std::string out;
    ExeCmd((std::string(tool) + " -S INPUT 2>&1").c_str(), out);
    return out;
}

void Run(const std::string& command) {
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

void InsertTagged(const char* tool, int port, const std::string& comment, bool withTarget = true) {
    Run(std::string(tool) + " -I INPUT -p tcp --dport " + std::to_string(port) + " -m comment --comment " +
        comment + (withTarget ? " -j ACCEPT" : ""));
}

long long Now() {
    return static_cast<uint32_t>(GetUnixTime(false));
}

bool HasPort(const std::string& listing, int port) {
    return listing.find("--dport " + std::to_string(port) + " ") != std::string::npos ||
           listing.find("--dport " + std::to_string(port) + "\n") != std::string::npos;
}

class FirewallLabTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!InOwnNamespace()) {
            GTEST_SKIP() << "needs root inside the namespace made by tests/lab/netns_run.sh";
        }
        g_useIpv6 = GetParam();
        m_tool = g_useIpv6 ? "ip6tables" : "iptables";
        g_iptablesExpiredTime = 300;
        g_firewallCommandHook = nullptr;
        Flush();
    }
    void TearDown() override {
        if (m_tool != nullptr) {
            Flush();
        }
        g_useIpv6 = false;
    }
    void Flush() {
        int rc = system("iptables -F INPUT; ip6tables -F INPUT");
        (void)rc;
    }
    const char* m_tool = nullptr;
};

TEST_P(FirewallLabTest, InsertListRemove) {
    std::string undo;
    long long before = Now();
    AddIptables(3000, undo);
    std::string listing = Listing(m_tool);
    ASSERT_TRUE(HasPort(listing, 3000)) << listing;
    std::string tag = listing.substr(listing.find("--comment zel_nat_") + 10);
    tag = tag.substr(0, tag.find(' '));
    EXPECT_GE(atoll(tag.c_str() + 8), before);
    EXPECT_EQ(undo, std::string(m_tool) +
                        " -t filter -D INPUT -p tcp --dport 3000 -j ACCEPT -m comment --comment " + tag);
    DelAllIptables(undo);
    listing = Listing(m_tool);
    EXPECT_EQ(listing.find("zel_nat_"), std::string::npos) << listing;
    // the undo command is kept; running it again only fails
    EXPECT_FALSE(undo.empty());

    // the NAT type test's UDP rules, in this family only
    ASSERT_TRUE(OpenUdpTestPorts(3001, 3002));
    listing = Listing(m_tool);
    for (int port : {3001, 3002}) {
        EXPECT_NE(
            listing.find("-p udp -m udp --dport " + std::to_string(port) + " -m comment --comment zel_nat_"),
            std::string::npos)
            << listing;
    }
    std::string other = Listing(g_useIpv6 ? "iptables" : "ip6tables");
    EXPECT_EQ(other.find("zel_nat_"), std::string::npos) << other;
    CloseUdpTestPorts();
    listing = Listing(m_tool);
    EXPECT_EQ(listing.find("zel_nat_"), std::string::npos) << listing;
}

TEST_P(FirewallLabTest, ExpiryDeletesOnlyExpiredTaggedRules) {
    // Only the rule at the limit depends on the second not changing until the
    // sweep has read it: it is inserted last, right before the sweep, so a slow
    // (loaded) machine needs a quiet second for two commands, not for nine.
    for (int attempt = 0; attempt < 10; ++attempt) {
        Flush();
        long long start = Now();
        InsertTagged(m_tool, 4001, "zel_nat_" + std::to_string(start - 301));          // expired
        InsertTagged(m_tool, 4003, "zel_nat_" + std::to_string(start + 1000));         // future: kept
        InsertTagged(m_tool, 4004, "zel_nat_abc");                                     // no number: expired
        InsertTagged(m_tool, 4005, "keep_zel_nat_1");                                  // no marker: kept
        InsertTagged(m_tool, 4006, "zel_nat_" + std::to_string(start - 5000), false);  // tag is the last word
        InsertTagged(m_tool, 4007, "\"zel_nat_1 quoted\"");  // printed in quotes: kept
        const char* other = g_useIpv6 ? "iptables" : "ip6tables";
        InsertTagged(other, 4008, "zel_nat_1");  // the other tool's pass
        ::Run(std::string(m_tool) + " -I INPUT -p udp --dport 4009 -m comment --comment zel_nat_" +
              std::to_string(start - 301) + " -j ACCEPT");  // a NAT type test's rule, expired
        long long now = Now();
        InsertTagged(m_tool, 4002, "zel_nat_" + std::to_string(now - 300));  // at the limit: kept
        DelExpiredIptables();
        if (Now() != now) {
            continue;
        }
        std::string listing = Listing(m_tool);
        for (int port : {4002, 4003, 4005, 4007}) {
            EXPECT_TRUE(HasPort(listing, port)) << port << "\n" << listing;
        }
        for (int port : {4001, 4004, 4006, 4009}) {
            EXPECT_FALSE(HasPort(listing, port)) << port << "\n" << listing;
        }
        EXPECT_FALSE(HasPort(Listing(other), 4008));
        return;
    }
    FAIL() << "the clock never stayed within one second";
}

INSTANTIATE_TEST_SUITE_P(Families, FirewallLabTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "ip6tables" : "iptables";
                         });

struct SSignalCase {
    const char* name;
    int sig;
    const char* mode;  // wait: killed while waiting; crash: a real fault
    bool ipv6;
    bool endsBySignal;  // a crash signal: raised again after the clean-up
};

class SignalLabTest : public ::testing::TestWithParam<SSignalCase> {};

// A termination request ends the program with status 0; a crash signal ends
// it by the same signal, so a crash never reads as success.
TEST_P(SignalLabTest, ChildLogsRemovesRulesAndEndsAsTheSignalSays) {
    if (!InOwnNamespace()) {
        GTEST_SKIP() << "needs root inside the namespace made by tests/lab/netns_run.sh";
    }
    const SSignalCase& c = GetParam();
    const char* tool = c.ipv6 ? "ip6tables" : "iptables";
    int rc = system("iptables -F INPUT; ip6tables -F INPUT");
    (void)rc;
    // an expired rule for the handler's expiry pass
    InsertTagged(tool, 4999, "zel_nat_1000");

    // the child inherits it: a crash leaves no core file behind
    struct rlimit noCore = {0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);

    fwtest::SChild child;
    std::vector<std::string> args = {ND_SIGNAL_CHILD, c.mode, "3457"};
    if (c.ipv6) {
        args.push_back("-6");
    }
    ASSERT_TRUE(fwtest::StartChild(args, &child));
    std::string out;
    ASSERT_TRUE(fwtest::ReadUntil(child, "child ready\n", &out, 10000)) << out;
    std::string before = out;
    ASSERT_TRUE(HasPort(Listing(tool), 3457)) << Listing(tool);

    if (c.sig == SIGINT) {
        // SIGPIPE is ignored: the program goes on
        ASSERT_EQ(kill(child.pid, SIGPIPE), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(fwtest::IsRunning(child));
    }
    if (std::string(c.mode) == "crash") {
        ASSERT_EQ(write(child.in, "go\n", 3), 3);
    } else {
        ASSERT_EQ(kill(child.pid, c.sig), 0);
    }
    EXPECT_TRUE(fwtest::ReadToEnd(child, &out, 20000));
    int status = fwtest::WaitChild(&child, 20000);
    fwtest::EndChild(&child);
    if (c.endsBySignal) {
        ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << out;
        EXPECT_EQ(WTERMSIG(status), c.sig);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    // every line logged before the signal, then the handler's lines
    EXPECT_EQ(out.compare(0, before.size(), before), 0);
    EXPECT_NE(before.find("RegisterSignals\n"), std::string::npos);
    EXPECT_NE(before.find("--dport 3457 -j ACCEPT -m comment --comment zel_nat_"), std::string::npos);
    EXPECT_NE(out.find("receive SIG " + std::to_string(c.sig) + "\n"), std::string::npos) << out;
    if (std::string(c.mode) != "crash") {
        EXPECT_NE(out.find("PID of sender: " + std::to_string(getpid()) + "\n"), std::string::npos) << out;
    }
    EXPECT_NE(out.find(std::string("[") + tool + " -t filter -D INPUT -p tcp --dport 3457 -j ACCEPT"),
              std::string::npos);
    // the NAT type test's rules are on the handler's list too
    for (int port : {3458, 3459}) {
        EXPECT_NE(before.find("-p udp --dport " + std::to_string(port) + " -j ACCEPT"), std::string::npos);
        EXPECT_NE(out.find(std::string("[") + tool + " -t filter -D INPUT -p udp --dport " +
                           std::to_string(port) + " -j ACCEPT"),
                  std::string::npos)
            << out;
    }
    EXPECT_NE(out.find("get timestamp str: 1000\n"), std::string::npos) << out;
    std::string after = Listing("iptables") + Listing("ip6tables");
    EXPECT_EQ(after.find("zel_nat_"), std::string::npos) << after;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalLabTest,
                         ::testing::Values(SSignalCase{"SIGINT", SIGINT, "wait", false, false},
                                           SSignalCase{"SIGTERM", SIGTERM, "wait", false, false},
                                           SSignalCase{"SIGQUIT", SIGQUIT, "wait", false, false},
                                           SSignalCase{"SIGSEGV", SIGSEGV, "wait", false, true},
                                           SSignalCase{"SIGABRT", SIGABRT, "wait", false, true},
                                           SSignalCase{"real_fault", SIGSEGV, "crash", false, true},
                                           SSignalCase{"SIGTERM_ipv6", SIGTERM, "wait", true, false}),
                         [](const ::testing::TestParamInfo<SSignalCase>& p) { return p.param.name; });

}  // namespace
